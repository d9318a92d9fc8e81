// Settings of the stand-in, from C++. Each overrides the environment variable documented in
// windows.h; ResetSettings returns to what the environment says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "win32_consts.h"

namespace win32 {

// What GetVersionExA reports.
struct OsVersion {
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  DWORD major = 5;
  DWORD minor = 1;
  DWORD build = 2600;
};

// Parses "<platform> <major>.<minor>[.<build>]" ("NT 5.1", "9x 4.10", "NT 4.0.1381");
// std::nullopt when the text does not have that form.
std::optional<OsVersion> ParseOsVersion(std::string_view text);
// Sets what GetVersionExA reports.
void SetOsVersion(const OsVersion &version);

// Parses a DLL map setting ("name=path[;name=path...]") and applies it over the default map;
// false (map unchanged) when an entry has no '=' or an empty name or path.
bool SetDllMap(std::string_view mapText);
// Maps one DLL name to a library path (or file name the dynamic loader can find).
void MapDll(std::string_view dllName, std::string_view libraryPath);
// The library a DLL name maps to, or an empty text when it is not mapped.
std::string MappedLibrary(std::string_view dllName);

// The state QueryServiceStatus gives "SCardSvr".
enum class SmartCardService {
  kAuto,  // running when pcscd answers on its socket, else stopped
  kRunning,
  kStopped,
  kStartPending,
  kStopPending,
  kPaused,
  kAbsent,  // OpenServiceA does not know the service
  kDenied,  // OpenSCManagerA refuses full access
};
void SetSmartCardService(SmartCardService state);

// The text GetSystemDirectoryA returns (any length).
void SetSystemDirectory(std::string path);
// Whether Scardsvr.exe appears in the system directory; std::nullopt: when pcscd is installed.
void SetServiceProgramInstalled(std::optional<bool> installed);

// The source of GetTickCount; an empty function restores the host's monotonic clock.
using TickSource = std::function<DWORD()>;
void SetTickSource(TickSource source);

// Returns every setting to what the environment variables give.
void ResetSettings();

}  // namespace win32
