// The one application object of the rwcheck program, and the process entry: --help and
// --version are answered here, anything else starts the class library's application, which
// runs the object's InitInstance.
#include <cstdio>
#include <cstring>

#include "selftest_app.h"
#include "slotrw_version.h"
#include "winapp.h"

CSelfTestApp theApp;

namespace {

const char kUsage[] =
    "usage: rwcheck [--help | --version]\n"
    "\n"
    "Self-tests a smart card reader through PC/SC (pcscd): checks that the smart card\n"
    "service is installed and running, lets you choose a reader, and on each press of\n"
    "the run button waits for a card, powers it on, keeps it powered for five seconds,\n"
    "powers it off and logs every step in Japanese.\n"
    "\n"
    "The window front is chosen by SLOTRW_WIN32_FRONT, else from what is attached.\n"
    "Other settings: SLOTRW_WIN32_DLLMAP, SLOTRW_WIN32_SCARDSVR,\n"
    "SLOTRW_WIN32_SCARDSVR_INSTALLED, SLOTRW_WIN32_OSVERSION, SLOTRW_WIN32_SYSDIR.\n"
    "See rwcheck(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("rwcheck (slotrw) %s\n", SLOTRW_VERSION);
            return 0;
        }
        // The program has no settings on its command line: a word here is a mistake, not a wish.
        std::fprintf(stderr, "rwcheck: unknown argument '%s' (try --help)\n", argv[1]);
        return 2;
    }
    return AfxWinMain(argc, argv);
}
