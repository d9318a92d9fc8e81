// Base functions: version, ticks, the system directory and file search.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "settings_internal.h"
#include "windows.h"

namespace win32::detail {
namespace {

// One directory entry as a search reports it; Fill splits size into the high and low DWORDs.
struct Found {
  std::string name;
  bool directory = false;
  uint64_t size = 0;
};

// The matches of one FindFirstFileA call, all collected up front, and the index of the next one
// FindNextFileA returns.
struct Search {
  std::vector<Found> matches;
  size_t next = 0;
};

// Every open search, keyed by the value handed out as its HANDLE; lock guards both the map and the
// handle counter.
struct Searches {
  std::mutex lock;
  std::map<uintptr_t, std::unique_ptr<Search>> open;
  uintptr_t nextHandle = 0x5EA0010;
};

// The table is allocated once and never deleted, so its destructor never runs at exit.
Searches &Srch() {
  static Searches *s = new Searches;
  return *s;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// pcscd counts as installed when either of the two host paths exists.
bool PcscdInstalled() {
  struct stat st {};
  return stat("/usr/sbin/pcscd", &st) == 0 || stat("/usr/bin/pcscd", &st) == 0;
}

// Names in the emulated system directory.
std::vector<Found> SystemDirectoryListing(const Settings &s) {
  std::vector<Found> names;
  // An explicit programInstalled setting wins; otherwise the host check decides. The listing holds
  // the one fixed-size entry only when the answer is yes.
  bool installed = s.programInstalled.value_or(PcscdInstalled());
  if (installed) names.push_back({"Scardsvr.exe", false, 24576});
  return names;
}

// Clears the whole record, then copies the name cut to fit cFileName with its terminator, so a
// name longer than the array keeps sizeof - 1 characters.
void Fill(const Found &f, LPWIN32_FIND_DATAA out) {
  *out = WIN32_FIND_DATAA{};
  out->dwFileAttributes = f.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  out->nFileSizeHigh = static_cast<DWORD>(f.size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(f.size);
  size_t n = std::min(f.name.size(), sizeof out->cFileName - 1);
  std::memcpy(out->cFileName, f.name.data(), n);
  out->cFileName[n] = '\0';
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

DWORD WINAPI GetTickCount(void) { return CurrentTicks(); }

void WINAPI Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

// Only a size equal to sizeof(OSVERSIONINFOA) is accepted; a size set for any other structure
// fails.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  win32::OsVersion v = CurrentSettings().os;
  lpVersionInformation->dwMajorVersion = v.major;
  lpVersionInformation->dwMinorVersion = v.minor;
  // On a 9x platform, version 4.10 build 2222 is reported as build 0x040A08AE; other platforms get
  // v.build unchanged.
  lpVersionInformation->dwPlatformId = v.platformId;
  // 9x systems keep the version in the high word of the build number.
  lpVersionInformation->dwBuildNumber =
      v.platformId == VER_PLATFORM_WIN32_WINDOWS ? ((v.major << 24) | (v.minor << 16) | (v.build & 0xFFFF)) : v.build;
  // szCSDVersion is returned empty.
  std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  return TRUE;
}

// A null or too small buffer returns the size needed including the terminator, and success returns
// the length without it. Example: a 10-character directory needs 11, and with uSize 11 it copies
// and returns 10.
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  std::string dir = CurrentSettings().systemDirectory;
  UINT need = static_cast<UINT>(dir.size() + 1);
  if (!lpBuffer || uSize < need) return need;
  std::memcpy(lpBuffer, dir.c_str(), need);
  return need - 1;
}

// Splits the path at its last backslash into folder and wildcard pattern and collects every match
// before returning. The first match is filled in here and the rest come through FindNextFileA.
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (!lpFileName || !lpFindFileData || !*lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Settings s = CurrentSettings();
  std::string path = lpFileName;
  size_t cut = path.find_last_of('\\');
  std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut);
  std::string pattern = cut == std::string::npos ? path : path.substr(cut + 1);
  auto search = std::make_unique<Search>();
  std::string sysdir = s.systemDirectory;
  // "C:\\x" and "C:\\\\x" name the same folder; an empty system directory names none.
  while (!sysdir.empty() && sysdir.back() == '\\') sysdir.pop_back();
  std::string folder = dir;
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  // In the emulated system folder, both the folder name and the pattern match case-insensitively.
  if (!sysdir.empty() && Lower(folder) == Lower(sysdir)) {
    for (const Found &f : SystemDirectoryListing(s)) {
      if (fnmatch(Lower(pattern).c_str(), Lower(f.name).c_str(), 0) == 0) search->matches.push_back(f);
    }
  } else if (dir.size() >= 2 && dir[1] == ':') {
    // Another drive of the emulated system: nothing there.
  } else {
    // Any other path is read from the host with backslashes turned into slashes. A bare pattern
    // searches the current directory and a leading backslash searches the root. Host matching is
    // case-sensitive, and results are sorted by name.
    std::string hostDir = dir;
    std::replace(hostDir.begin(), hostDir.end(), '\\', '/');
    if (hostDir.empty()) hostDir.push_back(cut == 0 ? '/' : '.');
    if (DIR *d = opendir(hostDir.c_str())) {
      while (dirent *e = readdir(d)) {
        if (fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
        struct stat st {};
        std::string full = hostDir + "/" + e->d_name;
        if (stat(full.c_str(), &st) != 0) continue;
        search->matches.push_back({e->d_name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)});
      }
      closedir(d);
      std::sort(search->matches.begin(), search->matches.end(),
                [](const Found &a, const Found &b) { return a.name < b.name; });
    }
  }
  // No match hands out no handle, so there is nothing to close.
  if (search->matches.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Fill(search->matches[0], lpFindFileData);
  search->next = 1;
  Searches &all = Srch();
  std::lock_guard guard(all.lock);
  // Handles begin at a fixed value and step by 4, taken under the lock.
  uintptr_t h = all.nextHandle;
  all.nextHandle += 4;
  all.open[h] = std::move(search);
  return reinterpret_cast<HANDLE>(h);
}

// An unknown handle and a null output both fail with ERROR_INVALID_HANDLE; the lock is held while
// the entry is read.
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  Searches &all = Srch();
  std::lock_guard guard(all.lock);
  auto it = all.open.find(reinterpret_cast<uintptr_t>(hFindFile));
  if (it == all.open.end() || !lpFindFileData) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Search &s = *it->second;
  if (s.next >= s.matches.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(s.matches[s.next++], lpFindFileData);
  return TRUE;
}

// Erasing the entry frees its matches, so a handle closed twice fails the second time.
BOOL WINAPI FindClose(HANDLE hFindFile) {
  Searches &all = Srch();
  std::lock_guard guard(all.lock);
  if (all.open.erase(reinterpret_cast<uintptr_t>(hFindFile)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
