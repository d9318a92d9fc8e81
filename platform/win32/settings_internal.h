// The current settings of the stand-in (environment, then C++ overrides).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "win32_settings.h"

namespace win32::detail {

struct Settings {
  OsVersion os;
  std::map<std::string, std::string> dllMap;  // lower-case DLL name -> library
  SmartCardService service = SmartCardService::kAuto;
  std::string systemDirectory = "C:\\WINDOWS\\system32";
  std::optional<bool> programInstalled;
  TickSource ticks;
};

// A copy of the current settings.
Settings CurrentSettings();
// Lower-case DLL name with ".dll" added when it has no extension.
std::string NormalDllName(std::string_view name);

}  // namespace win32::detail

namespace win32::detail {
// GetTickCount's value from the configured source.
DWORD CurrentTicks();
// Milliseconds of the host's monotonic clock, wrapping at 32 bits (message times: they must
// not consume a test's scripted tick source).
DWORD HostTicks();
}  // namespace win32::detail
