// A library an NSS database's module list (pkcs11.txt) names, standing in for a user's code:
// loading it leaves a mark, the file $SLOTRW_PROBE_MARK, and then takes $SLOTRW_PROBE_SLEEP_MS
// milliseconds, as a module that is slow to set up would. It offers NSS no module.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void Loaded() {
  if (const char *mark = std::getenv("SLOTRW_PROBE_MARK")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  if (const char *ms = std::getenv("SLOTRW_PROBE_SLEEP_MS")) usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
}

}  // namespace
