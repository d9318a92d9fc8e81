// Module map, service control manager, system directory and file search, version, ticks, and
// CP932 text round trips.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "win32_fixture.h"

namespace win32test {
namespace {

class SystemTest : public Win32Test {};

// The library's own function types (pcsc-lite's: long and unsigned long).
using EstablishFn = long (*)(unsigned long, const void *, const void *, long *);
using ListFn = long (*)(long, const char *, char *, unsigned long *);

// An entry point with its real type (through void(*)(), as FARPROC is not that type).
template <typename Fn>
Fn Entry(HMODULE m, const char *name) {
  // A function pointer can be reinterpret_cast to another function pointer type, and a null value
  // stays null, so a missing export still shows up as nullptr in the checks that follow.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

// The map is set to the fake library before the first load, so both spellings of the name resolve
// to the same module.
TEST_F(SystemTest, WinscardMapsToTheConfiguredLibraryAndItsUnsuffixedNames) {
  ASSERT_TRUE(win32::SetDllMap(std::string("winscard.dll=") + FAKE_WINSCARD_PATH));
  HMODULE m = LoadLibraryA("winscard.dll");
  ASSERT_NE(m, nullptr);
  // This second load raises the module's reference count to two, which is why FreeLibrary succeeds
  // twice below. GetModuleHandleA on the next line takes no reference.
  EXPECT_EQ(LoadLibraryA("WINSCARD"), m);  // the same module, without case or extension
  EXPECT_EQ(GetModuleHandleA("winscard.dll"), m);
  auto establish = Entry<EstablishFn>(m, "SCardEstablishContext");
  auto list = Entry<ListFn>(m, "SCardListReadersA");
  ASSERT_NE(establish, nullptr);
  ASSERT_NE(list, nullptr);
  long context = 0;
  // The fake library's context value is passed straight into the list call. That call only
  // succeeds when it gets a context it accepts.
  EXPECT_EQ(establish(0, nullptr, nullptr, &context), 0);
  EXPECT_EQ(context, 0x1000);
  char buffer[64] = {};
  unsigned long length = sizeof buffer;
  EXPECT_EQ(list(context, nullptr, buffer, &length), 0);
  // The second name starts at offset 9, so the first name takes 9 bytes with its zero and "Reader
  // B" takes 9 more. One final zero makes 19.
  EXPECT_EQ(length, 19u);  // two names with their zeros, and the final zero
  EXPECT_STREQ(buffer + 9, "Reader B");
  // SCardConnectA maps to SCardConnect, which this library lacks; its own "A" export is not used.
  EXPECT_EQ(GetProcAddress(m, "SCardConnectA"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The fake library does not export this name either, so it resolves to nothing.
  EXPECT_EQ(GetProcAddress(m, "SCardDisconnect"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_TRUE(FreeLibrary(m));
  // The two references are used up, so a third release is refused. After that the stale handle
  // yields no entry points and the module name is no longer loaded.
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetProcAddress(m, "SCardEstablishContext"), nullptr);
  EXPECT_EQ(GetModuleHandleA("winscard.dll"), nullptr);
  // A null name asks for the program's own module, which stays loaded whatever happens to mapped
  // libraries.
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

TEST_F(SystemTest, DefaultMapReachesTheInstalledPcscLibrary) {
  // With no setting applied, the name maps to the system pcsc-lite library.
  EXPECT_EQ(win32::MappedLibrary("winscard.dll"), "libpcsclite.so.1");
  HMODULE m = LoadLibraryA("winscard.dll");
  ASSERT_NE(m, nullptr) << "libpcsclite.so.1 is a dependency of this project";
  for (const char *name : {"SCardEstablishContext", "SCardReleaseContext", "SCardListReadersA", "SCardGetStatusChangeA",
                           "SCardConnectA", "SCardDisconnect"})
    EXPECT_NE(GetProcAddress(m, name), nullptr) << name;
  FreeLibrary(m);
}

TEST_F(SystemTest, UnmappedOrBrokenModulesFailCleanly) {
  // A name absent from the map fails with ERROR_MOD_NOT_FOUND instead of being searched for.
  EXPECT_EQ(LoadLibraryA("kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // The mapping is accepted, but the target path does not exist, so the load itself fails.
  win32::MapDll("missing.dll", "/nonexistent/libmissing.so");
  EXPECT_EQ(LoadLibraryA("missing.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA(""), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  // This handle was never returned by a load, so lookups through it fail.
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x10), "x"), nullptr);
  // A map setting that does not parse changes nothing.
  for (const char *bad : {"winscard.dll", "=lib.so", "winscard.dll=", "a=b;c"}) {
    // Each of these lacks an '=', has an empty side, or has an entry without '='. The whole
    // setting is rejected and the default winscard entry stays in force.
    EXPECT_FALSE(win32::SetDllMap(bad)) << bad;
    EXPECT_EQ(win32::MappedLibrary("winscard.dll"), "libpcsclite.so.1") << bad;
  }
  // Spaces around names and a trailing ';' are accepted. Lookups ignore case and an optional
  // ".dll" suffix, so "A.DLL" and "b" both match.
  EXPECT_TRUE(win32::SetDllMap(" a = liba.so ; B=libb.so;"));
  EXPECT_EQ(win32::MappedLibrary("A.DLL"), "liba.so");
  EXPECT_EQ(win32::MappedLibrary("b"), "libb.so");
}

// A listening socket standing for pcscd, at a private path named by PCSCLITE_CSOCK_NAME.
class FakePcscdSocket {
 public:
  // The environment variable is set before Start, so a query made before Start looks at a path
  // where nothing listens yet.
  FakePcscdSocket() {
    path_ = (std::filesystem::temp_directory_path() / ("win32-pcscd-" + std::to_string(getpid()))).string();
    setenv("PCSCLITE_CSOCK_NAME", path_.c_str(), 1);
  }
  ~FakePcscdSocket() {
    Stop();
    unsetenv("PCSCLITE_CSOCK_NAME");
  }
  void Start() {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size-1 bytes are copied, so sun_path always keeps a terminating
    // zero.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // A file left at this path by an earlier run would make bind fail, so it is removed first.
    unlink(path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd_, 4), 0);
  }
  void Stop() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 makes a later Stop, as the destructor runs, skip the close.
    fd_ = -1;
    // Removing the socket file is what makes the service read as stopped again.
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Returns the smart card service's current state, or 0 when the manager, the service or its status
// cannot be had. The handles are closed service first, then manager.
DWORD QueryState() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return 0;
  SC_HANDLE service = OpenServiceA(manager, "SCardSvr", SERVICE_ALL_ACCESS);
  DWORD state = 0;
  SERVICE_STATUS status{};
  if (service && QueryServiceStatus(service, &status)) state = status.dwCurrentState;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return state;
}

// The reported state follows the listening socket: stopped before Start, running while it listens,
// and stopped again after Stop removes it.
TEST_F(SystemTest, SmartCardServiceRunsExactlyWhilePcscdAnswers) {
  FakePcscdSocket pcscd;
  EXPECT_EQ(QueryState(), static_cast<DWORD>(SERVICE_STOPPED));
  pcscd.Start();
  EXPECT_EQ(QueryState(), static_cast<DWORD>(SERVICE_RUNNING));
  pcscd.Stop();
  EXPECT_EQ(QueryState(), static_cast<DWORD>(SERVICE_STOPPED));
}

// The setting overrides the socket check. kAbsent and kDenied both give 0 from QueryState, because
// either the service or the full-access manager cannot be opened.
TEST_F(SystemTest, ServiceSettingsGiveEveryAnswerTheProgramDistinguishes) {
  struct Case {
    win32::SmartCardService setting;
    DWORD state;  // 0: the manager or the service cannot be opened
  };
  const Case cases[] = {
      {win32::SmartCardService::kRunning, SERVICE_RUNNING},
      {win32::SmartCardService::kStopped, SERVICE_STOPPED},
      {win32::SmartCardService::kStartPending, SERVICE_START_PENDING},
      {win32::SmartCardService::kStopPending, SERVICE_STOP_PENDING},
      {win32::SmartCardService::kPaused, SERVICE_PAUSED},
      {win32::SmartCardService::kAbsent, 0},
      {win32::SmartCardService::kDenied, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setting));
    win32::SetSmartCardService(c.setting);
    EXPECT_EQ(QueryState(), c.state);
  }
  win32::SetSmartCardService(win32::SmartCardService::kDenied);
  // Under kDenied only the full-access request is refused, with ERROR_ACCESS_DENIED. A
  // connect-only manager still opens.
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(connectOnly, nullptr);
  CloseServiceHandle(connectOnly);
}

TEST_F(SystemTest, UnknownServicesAndStaleHandlesAreRefused) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // Only the smart card service is known, so any other name gives ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(OpenServiceA(manager, "Spooler", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Service names compare without case, so the lower-case spelling opens the same service.
  SC_HANDLE service = OpenServiceA(manager, "scardsvr", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  EXPECT_FALSE(QueryServiceStatus(manager, &status));  // a manager is no service
  EXPECT_TRUE(CloseServiceHandle(service));
  // Once closed, the handle is stale: querying it fails, and closing it a second time fails too.
  EXPECT_FALSE(QueryServiceStatus(service, &status));
  EXPECT_FALSE(CloseServiceHandle(service));
  // A remote machine name is refused; only the local manager can be opened.
  EXPECT_EQ(OpenSCManagerA("\\\\other", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  CloseServiceHandle(manager);
}

TEST_F(SystemTest, ServiceProgramAppearsInTheSystemDirectoryWhenInstalled) {
  // Both states are checked in one test, so a result cannot come from the previous state left
  // behind.
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    win32::SetServiceProgramInstalled(installed);
    char dir[100] = {};
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    // When the directory fits, the returned count excludes the terminating zero.
    EXPECT_EQ(n, std::strlen(dir));
    std::string path = std::string(dir) + "\\Scardsvr.exe";
    WIN32_FIND_DATAA found{};
    HANDLE h = FindFirstFileA(path.c_str(), &found);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, installed);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_STREQ(found.cFileName, "Scardsvr.exe");
      // The search matches exactly one file, so the next call ends it with ERROR_NO_MORE_FILES.
      EXPECT_FALSE(FindNextFileA(h, &found));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
      EXPECT_TRUE(FindClose(h));
    }
    // Names compare without case, as on the home platform; wildcards work.
    HANDLE upper = FindFirstFileA((std::string(dir) + "\\SCARDSVR.EXE").c_str(), &found);
    EXPECT_EQ(upper != INVALID_HANDLE_VALUE, installed);
    if (upper != INVALID_HANDLE_VALUE) FindClose(upper);
    HANDLE any = FindFirstFileA((std::string(dir) + "\\*.exe").c_str(), &found);
    EXPECT_EQ(any != INVALID_HANDLE_VALUE, installed);
    if (any != INVALID_HANDLE_VALUE) FindClose(any);
  }
  // A path outside the system directory finds nothing, even with a null result buffer. A handle
  // that was never issued cannot be closed.
  EXPECT_EQ(FindFirstFileA("D:\\other\\Scardsvr.exe", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(0x77)));
}

TEST_F(SystemTest, SystemDirectoryMatchesWhateverItsTrailingBackslashes) {
  win32::SetServiceProgramInstalled(true);
  struct Case {
    const char *systemDirectory;
    const char *search;
    bool found;
  } const cases[] = {
      {"C:\\", "C:\\\\Scardsvr.exe", true},  // a root directory plus "\Scardsvr.exe"
      {"C:\\WINNT\\system32\\", "C:\\WINNT\\system32\\Scardsvr.exe", true},
      {"", "\\Scardsvr.exe", false},  // no system directory names no folder
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.search);
    win32::SetSystemDirectory(c.systemDirectory);
    WIN32_FIND_DATAA found{};
    HANDLE h = FindFirstFileA(c.search, &found);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.found);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
}

// A buffer that is too small gets nothing written. The return is the size needed with the zero: 3
// + 120 + 1 = 124.
TEST_F(SystemTest, LongSystemDirectoryIsNeverWrittenPastTheBuffer) {
  std::string longDir = "C:\\" + std::string(120, 'x');
  win32::SetSystemDirectory(longDir);
  char buffer[100];
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), longDir.size() + 1);  // the size needed
  EXPECT_EQ(buffer[0], '\0');                                                 // nothing written
  // Ninety-nine characters plus the zero fill all 100 bytes. The return of 99 counts the
  // characters only.
  win32::SetSystemDirectory(std::string(99, 'y'));
  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 99u);  // exactly fits with its zero
  EXPECT_EQ(buffer[99], '\0');
}

TEST_F(SystemTest, FindFirstFileLooksUpHostPathsWithBackslashes) {
  auto dir = std::filesystem::temp_directory_path() / ("win32-find-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the search. Five bytes give nFileSizeLow 5.
  std::ofstream(dir / "data.bin") << "12345";
  // A host directory joined to a file name with a backslash, as the program writes Windows paths.
  // The search must still find the host file.
  std::string winPath = dir.string() + "\\data.bin";
  WIN32_FIND_DATAA found{};
  HANDLE h = FindFirstFileA(winPath.c_str(), &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(found.cFileName, "data.bin");
  EXPECT_EQ(found.nFileSizeLow, 5u);
  FindClose(h);
  EXPECT_EQ(FindFirstFileA((dir.string() + "\\none.bin").c_str(), &found), INVALID_HANDLE_VALUE);
  // A missing host file fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::filesystem::remove_all(dir);
}

TEST_F(SystemTest, VersionSettingSelectsWhatGetVersionExReports) {
  struct Case {
    const char *text;
    DWORD platform, major, minor;
  };
  // The platform word ignores case, and "9x" selects the Windows platform. A third number is
  // accepted but not reported.
  const Case cases[] = {
      {"NT 5.1", VER_PLATFORM_WIN32_NT, 5, 1},        {"NT 4.0", VER_PLATFORM_WIN32_NT, 4, 0},
      {"NT 5.0", VER_PLATFORM_WIN32_NT, 5, 0},        {"nt 6.1.7601", VER_PLATFORM_WIN32_NT, 6, 1},
      {"9x 4.10", VER_PLATFORM_WIN32_WINDOWS, 4, 10}, {"9x 4.0.950", VER_PLATFORM_WIN32_WINDOWS, 4, 0},
  };
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));  // default: NT 5.1
  EXPECT_EQ(v.dwMajorVersion, 5u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = win32::ParseOsVersion(c.text);
    ASSERT_TRUE(parsed.has_value());
    win32::SetOsVersion(*parsed);
    OSVERSIONINFOA r{};
    // 148 is sizeof(OSVERSIONINFOA) on Windows, five DWORDs plus a 128-byte string, so the size
    // the program sets is accepted.
    r.dwOSVersionInfoSize = 148;
    ASSERT_TRUE(GetVersionExA(&r));
    EXPECT_EQ(r.dwPlatformId, c.platform);
    EXPECT_EQ(r.dwMajorVersion, c.major);
    EXPECT_EQ(r.dwMinorVersion, c.minor);
  }
  // Rejected: a missing or empty number, an unknown platform word, trailing letters, and more than
  // three numbers.
  for (const char *bad : {"", "NT", "NT 5", "XP 5.1", "NT 5.1x", "NT .1", "NT 5.", "NT 5.1.2.3"})
    EXPECT_FALSE(win32::ParseOsVersion(bad).has_value()) << bad;
  OSVERSIONINFOA wrong{};
  // Any size other than the structure's is refused, as is a null pointer.
  wrong.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&wrong));
  EXPECT_FALSE(GetVersionExA(nullptr));
}

TEST_F(SystemTest, TickCountWrapsAtThirtyTwoBitsAndCanBeScripted) {
  DWORD a = GetTickCount();
  DWORD b = GetTickCount();
  // The unsigned DWORD difference stays correct across a wrap of the 32-bit count.
  EXPECT_LT(static_cast<DWORD>(b - a), 1000u);
  DWORD scripted[] = {0xFFFFFFF0u, 0x10u};
  int i = 0;
  win32::SetTickSource([&] { return scripted[i++]; });
  DWORD start = GetTickCount();
  // The difference wraps past 2^32: 0x10 - 0xFFFFFFF0 = 0x20.
  EXPECT_EQ(static_cast<DWORD>(GetTickCount() - start), 0x20u);
  // Message traffic does not consume a scripted source: only the program's own calls do.
  int calls = 0;
  win32::SetTickSource([&] { return static_cast<DWORD>(++calls); });
  PostMessageA(nullptr, WM_APP, 0, 0);
  MSG m;
  EXPECT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // Posting and peeking a message made no call to the tick source.
  EXPECT_EQ(calls, 0);
  // An empty function restores the real clock, so the next reading is close to b again.
  win32::SetTickSource({});
  EXPECT_LT(static_cast<DWORD>(GetTickCount() - b), 1000u);
}

TEST_F(SystemTest, AnsiTextRoundTripsThroughCodePage932) {
  const char *texts[] = {
      "Smart Card Base Componentsがインストールされていません。",
      "PC/SCﾃｽﾄﾌﾟﾛｸﾞﾗﾑ",
      "ＯＫ",
      "ＭＳ ゴシック",
      "\r\n自己診断を中断しました。\r\n",
      "エラーコード：0x80100069",
  };
  // Each text goes to CP932 and back, and must come back unchanged.
  for (const char *t : texts) {
    std::string ansi = win32::Utf8ToAnsi(t);
    EXPECT_EQ(win32::AnsiToUtf8(ansi), t);
  }
  EXPECT_EQ(win32::Utf8ToAnsi("テスト"), "\x83\x65\x83\x58\x83\x67");
  // Half-width katakana take one CP932 byte each, while the full-width characters above take two.
  EXPECT_EQ(win32::Utf8ToAnsi("ﾃｽﾄ"), "\xC3\xBD\xC4");  // half-width: one byte each
  // TextCells counts two screen cells for each double-byte character (2 × 2 = 4) and one for each
  // single byte (3).
  EXPECT_EQ(win32::TextCells(win32::Utf8ToAnsi("ＯＫ")), 4);
  EXPECT_EQ(win32::TextCells(win32::Utf8ToAnsi("ﾃｽﾄ")), 3);
  // A lead byte with no trail byte, or a byte that decodes to no character, becomes U+FFFD (EF BF
  // BD in UTF-8).
  EXPECT_EQ(win32::AnsiToUtf8("\x83"), "\xEF\xBF\xBD");       // a lead byte at the end
  EXPECT_EQ(win32::AnsiToUtf8("a\xA0z"), "a\xEF\xBF\xBDz");   // a byte with no character
  // A four-byte UTF-8 character that has no CP932 form becomes '?'; the text around it is kept.
  EXPECT_EQ(win32::Utf8ToAnsi("a\xF0\x9F\x98\x80z"), "a?z");  // no CP932 character for it
}

TEST_F(SystemTest, WindowTextKeepsItsBytesAndNeverSplitsACharacter) {
  // Dialog 900 holds one edit control with id 1, which onInit fills and reads back.
  RegisterTestDialog(900, "t", {Control("EDIT", 1, "", 0, 0, 50, 10, ES_AUTOHSCROLL)});
  DialogScript s;
  s.onInit = [](HWND dlg) -> BOOL {
    std::string text = win32::Utf8ToAnsi("テスト");
    HWND edit = GetDlgItem(dlg, 1);
    EXPECT_TRUE(SetWindowTextA(edit, text.c_str()));
    char full[16];
    EXPECT_EQ(GetWindowTextA(edit, full, sizeof full), 6);
    EXPECT_EQ(std::string(full), text);
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes leave room for three and the zero. "テ" takes two, and "ス" would need two more, so
    // only 2 bytes are copied.
    EXPECT_EQ(GetWindowTextA(edit, small, sizeof small), 2);  // "テ" only: "ス" would not fit whole
    EXPECT_EQ(std::string(small), win32::Utf8ToAnsi("テ"));
    // A zero-size buffer copies nothing and returns 0. The full length is still 6, three
    // double-byte characters.
    EXPECT_EQ(GetWindowTextA(edit, small, 0), 0);
    EXPECT_EQ(GetWindowTextLengthA(edit), 6);
    EndDialog(dlg, 1);
    return TRUE;
  };
  RunDialog(900, s);
}

}  // namespace
}  // namespace win32test
