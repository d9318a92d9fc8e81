// Settings of the stand-in: read from the environment once, overridable from C++.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "settings_internal.h"
#include "win32_consts.h"

namespace win32 {
namespace detail {
namespace {

// Folds case byte by byte with std::tolower; the unsigned char cast keeps bytes above 0x7F from
// becoming negative arguments.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Entries are separated by ';' and each is name=path, trimmed; blank entries are skipped, but one
// entry without '=' or with an empty side rejects the whole text. E.g. " WinSCard = /lib/x.so ; "
// gives {"winscard.dll": "/lib/x.so"}.
std::optional<std::map<std::string, std::string>> ParseDllMap(std::string_view mapText) {
  std::map<std::string, std::string> entries;
  while (!mapText.empty()) {
    size_t semi = mapText.find(';');
    std::string_view entry = Trim(mapText.substr(0, semi));
    mapText = semi == std::string_view::npos ? std::string_view{} : mapText.substr(semi + 1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = Trim(entry.substr(0, eq));
    std::string_view path = Trim(entry.substr(eq + 1));
    if (name.empty() || path.empty()) return std::nullopt;
    // Keys go through NormalDllName, so a later entry whose name normalises the same overwrites an
    // earlier one.
    entries[NormalDllName(name)] = std::string(path);
  }
  return entries;
}

// Case and surrounding spaces are ignored; an unknown word gives nullopt and the caller keeps its
// value.
std::optional<SmartCardService> ParseService(std::string_view s) {
  std::string v = Lower(Trim(s));
  if (v == "auto") return SmartCardService::kAuto;
  if (v == "running") return SmartCardService::kRunning;
  if (v == "stopped") return SmartCardService::kStopped;
  if (v == "start-pending") return SmartCardService::kStartPending;
  if (v == "stop-pending") return SmartCardService::kStopPending;
  if (v == "paused") return SmartCardService::kPaused;
  if (v == "absent") return SmartCardService::kAbsent;
  if (v == "denied") return SmartCardService::kDenied;
  return std::nullopt;
}

// Starts from defaults with winscard.dll mapped to pcsclite, then applies each variable; a
// malformed DLL map or OS version is reported on stderr and ignored, while an unknown service word
// or installed value is ignored silently.
Settings FromEnvironment() {
  Settings s;
  s.dllMap["winscard.dll"] = "libpcsclite.so.1";
  if (const char *v = std::getenv("SLOTRW_WIN32_DLLMAP")) {
    if (auto m = ParseDllMap(v)) {
      // Parsed entries are merged over the default, so mapping winscard.dll replaces
      // libpcsclite.so.1 and other names are added beside it.
      for (auto &[k, path] : *m) s.dllMap[k] = path;
    } else {
      std::fprintf(stderr, "win32: SLOTRW_WIN32_DLLMAP not understood, ignored: %s\n", v);
    }
  }
  if (const char *v = std::getenv("SLOTRW_WIN32_OSVERSION")) {
    if (auto os = ParseOsVersion(v)) {
      s.os = *os;
    } else {
      std::fprintf(stderr, "win32: SLOTRW_WIN32_OSVERSION not understood, ignored: %s\n", v);
    }
  }
  if (const char *v = std::getenv("SLOTRW_WIN32_SYSDIR")) s.systemDirectory = v;
  if (const char *v = std::getenv("SLOTRW_WIN32_SCARDSVR_INSTALLED")) {
    std::string x = Lower(Trim(v));
    // Only "yes" or "no" (any case) change the setting; anything else leaves it unset.
    if (x == "yes") s.programInstalled = true;
    if (x == "no") s.programInstalled = false;
  }
  if (const char *v = std::getenv("SLOTRW_WIN32_SCARDSVR")) {
    if (auto st = ParseService(v)) s.service = *st;
  }
  return s;
}

struct Store {
  std::mutex lock;
  // The environment is read when the store is created, that is on the first St() call.
  Settings settings = FromEnvironment();
};

Store &St() {
  // Never deleted, so the settings stay reachable during process exit.
  static Store *s = new Store;
  return *s;
}

}  // namespace

Settings CurrentSettings() {
  Store &s = St();
  std::lock_guard guard(s.lock);
  // Returns a copy, so a caller keeps a consistent snapshot after the lock is released.
  return s.settings;
}

// E.g. "C:\\Windows\\WINSCARD" becomes "winscard.dll": lower-cased, everything up to the last
// slash or backslash dropped, and ".dll" added only when no dot remains.
std::string NormalDllName(std::string_view name) {
  std::string n = Lower(Trim(name));
  size_t slash = n.find_last_of("\\/");
  if (slash != std::string::npos) n = n.substr(slash + 1);
  if (n.find('.') == std::string::npos) n += ".dll";
  return n;
}

}  // namespace detail

// Expects a platform word (nt or 9x, any case), a space, then major.minor or major.minor.build in
// decimal; e.g. "NT 5.1.2600" gives 5, 1, 2600, and "nt 6.0" gives build 0.
std::optional<OsVersion> ParseOsVersion(std::string_view text) {
  std::string_view t = detail::Trim(text);
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string platform = detail::Lower(t.substr(0, space));
  std::string_view rest = detail::Trim(t.substr(space + 1));
  OsVersion v;
  if (platform == "nt") {
    v.platformId = VER_PLATFORM_WIN32_NT;
  } else if (platform == "9x") {
    v.platformId = VER_PLATFORM_WIN32_WINDOWS;
  } else {
    return std::nullopt;
  }
  DWORD parts[3] = {0, 0, 0};
  int count = 0;
  const char *p = rest.data();
  const char *end = rest.data() + rest.size();
  while (p < end && count < 3) {
    // from_chars skips no spaces, accepts no sign and fails on a value too large for a DWORD.
    auto r = std::from_chars(p, end, parts[count]);
    if (r.ec != std::errc{}) return std::nullopt;
    ++count;
    p = r.ptr;
    if (p == end) break;
    if (*p != '.') return std::nullopt;
    ++p;
    // A trailing dot, as in "5.", fails rather than giving an empty part.
    if (p == end) return std::nullopt;
  }
  // A fourth part leaves p before the end and fails; a single number fails the count check.
  if (p != end || count < 2) return std::nullopt;
  v.major = parts[0];
  v.minor = parts[1];
  v.build = count == 3 ? parts[2] : 0;
  return v;
}

void SetOsVersion(const OsVersion &version) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings.os = version;
}

// Merges into the current map instead of replacing it; on a parse error nothing changes and false
// is returned.
bool SetDllMap(std::string_view mapText) {
  auto m = detail::ParseDllMap(mapText);
  if (!m) return false;
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  for (auto &[k, path] : *m) s.settings.dllMap[k] = path;
  return true;
}

void MapDll(std::string_view dllName, std::string_view libraryPath) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings.dllMap[detail::NormalDllName(dllName)] = std::string(libraryPath);
}

// An unmapped name gives an empty string.
std::string MappedLibrary(std::string_view dllName) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  auto it = s.settings.dllMap.find(detail::NormalDllName(dllName));
  return it == s.settings.dllMap.end() ? std::string() : it->second;
}

void SetSmartCardService(SmartCardService state) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings.service = state;
}

void SetSystemDirectory(std::string path) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings.systemDirectory = std::move(path);
}

void SetServiceProgramInstalled(std::optional<bool> installed) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings.programInstalled = installed;
}

void SetTickSource(TickSource source) {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings.ticks = std::move(source);
}

// Re-reads the environment, dropping every C++ override, the tick source included.
void ResetSettings() {
  auto &s = detail::St();
  std::lock_guard guard(s.lock);
  s.settings = detail::FromEnvironment();
}

}  // namespace win32

namespace win32::detail {

// The source is copied under the lock and called after it is released, so a source that reads the
// settings itself does not deadlock on the non-recursive mutex.
DWORD CurrentTicks() {
  TickSource source;
  {
    auto &s = St();
    std::lock_guard guard(s.lock);
    if (s.settings.ticks) source = s.settings.ticks;
  }
  if (source) return source();
  return HostTicks();
}

DWORD HostTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // E.g. 2 s and 500000000 ns give 2500 ms.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps at 32 bits like the home platform's counter
}

}  // namespace win32::detail
