// The line a bug report asks for, written when a reader starts being served: which reader,
// which package and which firmware, at pcscd's default log level.
#include "host_internal.h"
#include "slotrw_version.h"

namespace ifd {

void AnnounceReader(Channel &c, const std::string &deviceName) {
  LogInfo("serving reader " + std::to_string(c.reader) + " (" + deviceName + "): slotrw " + SLOTRW_VERSION +
          ", reader firmware " + FirmwareText(FirmwareVersion(c)));
}

}  // namespace ifd
