// Settings of the emulated system: its WDM version and its ANSI code page.
#include <iconv.h>

#include <atomic>
#include <string>

#include "kernel_internal.h"

namespace {
// The major version sits in the high byte and the minor in the low byte: version 1.0x10 is 0x110.
std::atomic<unsigned> wdmVersion{(1u << 8) | 0x10};
std::atomic<unsigned> codePage{932};
}  // namespace

namespace kernel {

void SetWdmVersion(UCHAR major, UCHAR minor) { wdmVersion.store((unsigned{major} << 8) | minor); }

// Checks first that iconv can convert UTF-16LE to "CP" plus the page number. A page it cannot use
// returns false and keeps the current page.
bool SetAnsiCodePage(unsigned page) {
  const std::string name = "CP" + std::to_string(page);
  iconv_t probe = iconv_open(name.c_str(), "UTF-16LE");
  if (probe == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(probe);
  codePage.store(page);
  return true;
}

unsigned AnsiCodePage() { return codePage.load(); }

void ResetSettings() {
  SetWdmVersion(1, 0x10);
  codePage.store(932);
}

}  // namespace kernel

// Packed like wdmVersion: with 0x110 set, 1.0x20 (0x120) is not available and 1.0x00 is.
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  return ((unsigned{MajorVersion} << 8) | MinorVersion) <= wdmVersion.load() ? TRUE : FALSE;
}
