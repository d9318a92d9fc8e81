// Start-up of rwcheck: each failure shows exactly one error box, owned by
// the main dialog that is never shown, and ends the program.
#include <string>

#include "selftest_fixture.h"

namespace selftesttest {
namespace {

using winscard_double::callNames;
using winscard_double::script;

// One start-up failure case. arrange changes the environment after SetUp; message is the expected
// box text.
struct StartUpFailure {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    std::vector<std::string> pcscCalls;  // in order
};

class RwcheckStartUp : public SelfTestBench {
protected:
    // Runs one case as a complete run of its own, calling SetUp and TearDown itself, because one
    // TEST_F loops over many cases.
    void Expect(const StartUpFailure& c)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        c.arrange();
        // The step captures these by reference. That is valid because it runs inside RunProgram,
        // before Expect returns. mainVisibleWithBox starts true, so a box that never appears also
        // fails the visibility check.
        HWND ownerSeen = NULL;
        HWND mainAtBox = NULL;
        bool mainVisibleWithBox = true;
        // Waits for the box, then records its owner, the main dialog's handle and whether that
        // dialog is visible. Enter closes the box.
        Then([&] {
            HWND box = MessageBoxWindow();
            if (box == NULL || !IsWindowVisible(box))
                return false;
            ownerSeen = GetParent(box);
            mainAtBox = MainDialog();
            mainVisibleWithBox = MainDialog() != NULL && IsWindowVisible(MainDialog());
            return win32::headless::Key(VK_RETURN);
        });
        RunProgram();
        EXPECT_EQ(m_nModalResult, IDCANCEL);
        const auto& boxes = win32::headless::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, kTextCaption);
        EXPECT_EQ(boxes[0].text, c.message);
        // The mask compares only the icon and button bits of the box type.
        EXPECT_EQ(boxes[0].type & (MB_ICONMASK | MB_TYPEMASK), static_cast<UINT>(MB_ICONERROR | MB_OK));
        // Owned by the main dialog, which exists but is not shown.
        EXPECT_NE(mainAtBox, static_cast<HWND>(NULL));
        EXPECT_EQ(ownerSeen, mainAtBox);
        EXPECT_EQ(boxes[0].owner, mainAtBox);
        EXPECT_FALSE(mainVisibleWithBox);
        EXPECT_FALSE(MainDialogWasShown());
        // Call names in order. An empty list means the failure came before any winscard call.
        EXPECT_EQ(callNames(), c.pcscCalls);
        TearDown();
    }
};

// The expected box text is kTextExecError followed directly by the code's formatted name.
std::string ExecError(DWORD code)
{
    return std::string(kTextExecError) + [&] {
        char name[kScardErrorNameSize] = {};
        FormatSCardError(name, static_cast<LONG>(code));
        return std::string(name);
    }();
}

TEST_F(RwcheckStartUp, EachShowsItsMessageAndNeverTheMainDialog)
{
    const std::vector<std::string> none;
    const std::vector<std::string> establish{"SCardEstablishContext"};
    const std::vector<std::string> listing{"SCardEstablishContext", "SCardListReaders"};
    // Each row gives the case, its arrangement, the expected box text and the expected winscard
    // calls. In the 9x row a stopped service goes unnoticed, and the failure comes from the
    // context call instead.
    const StartUpFailure cases[] = {
        {"winscard cannot be loaded", [] { win32::MapDll("winscard.dll", "/nonexistent/libwinscard-none.so"); },
         kTextNotInstalled, none},
        {"library first, then the file: both missing",
         [] {
             win32::MapDll("winscard.dll", "/nonexistent/libwinscard-none.so");
             win32::SetServiceProgramInstalled(false);
         },
         kTextNotInstalled, none},
        {"Scardsvr.exe missing", [] { win32::SetServiceProgramInstalled(false); }, kTextNotInstalled, none},
        {"system directory too long for the file name",
         [] { win32::SetSystemDirectory("C:\\" + std::string(84, 'd')); }, kTextNotInstalled, none},
        {"service stopped", [] { win32::SetSmartCardService(win32::SmartCardService::kStopped); }, kTextServiceStopped,
         none},
        {"service control manager refuses full access",
         [] { win32::SetSmartCardService(win32::SmartCardService::kDenied); }, kTextServiceStopped, none},
        {"service unknown", [] { win32::SetSmartCardService(win32::SmartCardService::kAbsent); }, kTextServiceStopped,
         none},
        {"NT 4.0 queries the service",
         [] {
             win32::SetOsVersion({VER_PLATFORM_WIN32_NT, 4, 0, 1381});
             win32::SetSmartCardService(win32::SmartCardService::kStopped);
         },
         kTextServiceStopped, none},
        {"9x skips the service query; the context tells instead",
         [] {
             win32::SetOsVersion({VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222});
             win32::SetSmartCardService(win32::SmartCardService::kStopped);
             script().establishResult = 0x8010001D;
         },
         kTextServiceStopped, establish},
        {"context: no service", [] { script().establishResult = 0x8010001D; }, kTextServiceStopped, establish},
        {"context: other failure, name with a leading blank", [] { script().establishResult = 0x80100006; },
         ExecError(0x80100006), establish},
        {"context: code without a name", [] { script().establishResult = 0x80100018; }, ExecError(0x80100018),
         establish},
        {"entry points missing", [] { win32::MapDll("winscard.dll", EmptyDoublePath()); },
         std::string(kTextExecError) + "0xFFFFFFFF", none},
        {"listing: no readers", [] { UseReaders({}); }, kTextNoReader, listing},
        {"listing: names need more room", [] { script().listResult = 0x80100008; }, ExecError(0x80100008), listing},
        {"listing: empty multi-string", [] { script().rawListing = std::string(2, '\0'); }, kTextNoReader, listing},
        {"listing: only a name too long for the table", [] { UseReaders({std::string(100, 'R')}); }, kTextNoReader,
         listing},
        // The whole listing buffer filled with no zero anywhere in the length the library
        // reports: nothing may be read past the buffer.
        {"listing: no terminating zero in the whole buffer", [] { script().rawListing = std::string(5000, 'R'); },
         kTextNoReader, listing},
    };
    for (const auto& c : cases)
        Expect(c);
}

TEST_F(SelfTestBench, ExecErrorBoxShowsThreeLines)
{
    winscard_double::script().establishResult = 0x80100006;
    Then(CloseMessageBox());
    RunProgram();
    ASSERT_EQ(win32::headless::MessageBoxes().size(), 1u);
    const std::string text = win32::headless::MessageBoxes()[0].text;
    // Heading, an empty line, then the label with the name right behind it.
    const std::string expected = std::string(kTextExecError) + " SCARD_E_NO_MEMORY(0x80100006)";
    EXPECT_EQ(text, expected);
    // The blank line begins 18 bytes before the end of kTextExecError. The heading and the empty
    // line therefore come from the constant, and the name follows its label.
    EXPECT_EQ(text.find("\r\n\r\n"), std::string(kTextExecError).size() - 18);
}

TEST_F(SelfTestBench, CancelledSelectionEndsSilentlyWithoutReleasingTheContext)
{
    // Escape on the selection dialog cancels it.
    Then([] {
        HWND dlg = SelectDialog();
        return dlg != NULL && IsWindowVisible(dlg) && win32::headless::Key(VK_ESCAPE);
    });
    RunProgram();
    EXPECT_EQ(m_nModalResult, IDCANCEL);
    EXPECT_TRUE(win32::headless::MessageBoxes().empty());
    EXPECT_FALSE(MainDialogWasShown());
    // The module stays loaded, and the call list shows that nothing ran after the listing.
    EXPECT_NE(g_hWinscard, static_cast<HMODULE>(NULL));
    EXPECT_EQ(callNames(), (std::vector<std::string>{"SCardEstablishContext", "SCardListReaders"}));
}

TEST_F(SelfTestBench, PendingOrPausedServicePassesTheCheck)
{
    using S = win32::SmartCardService;
    // Four service states pass with 0. Stopped, absent and denied fail with -1.
    for (S state : {S::kRunning, S::kStartPending, S::kStopPending, S::kPaused}) {
        win32::SetSmartCardService(state);
        EXPECT_EQ(CheckServiceState(), 0);
    }
    for (S state : {S::kStopped, S::kAbsent, S::kDenied}) {
        win32::SetSmartCardService(state);
        EXPECT_EQ(CheckServiceState(), -1);
    }
}

TEST_F(SelfTestBench, ServiceFileFitsTheDirectoryBufferExactly)
{
    // 86 bytes of directory, 13 of "\Scardsvr.exe" and the terminator make 100.
    win32::SetSystemDirectory("C:\\" + std::string(83, 'd'));
    EXPECT_EQ(CheckServiceFile(), 0);
    // One more directory byte makes 101, which is refused. A far longer directory is refused as
    // well.
    win32::SetSystemDirectory("C:\\" + std::string(84, 'd'));
    EXPECT_EQ(CheckServiceFile(), -1);
    win32::SetSystemDirectory("C:\\" + std::string(300, 'd'));
    EXPECT_EQ(CheckServiceFile(), -1);
    // No directory reported: the bare "\Scardsvr.exe" is not looked for.
    win32::SetSystemDirectory("");
    EXPECT_EQ(CheckServiceFile(), -1);
    win32::SetSystemDirectory("C:\\WINDOWS\\system32");
    // A directory that fits still fails when the service program is not installed.
    win32::SetServiceProgramInstalled(false);
    EXPECT_EQ(CheckServiceFile(), -1);
}

TEST(RwcheckOsClass, VersionsAndTheirClasses)
{
    struct Row {
        DWORD platform, major, minor;
        int cls;
    };
    // Every 9x minor version maps to OS_WIN9X. NT 3.51 and 4.x map to OS_NT4, 5.0 to OS_WIN2000,
    // and 5.1 and later, including 6.1 and 10.0, to OS_WINXP.
    const Row rows[] = {
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, OS_WIN9X},  {VER_PLATFORM_WIN32_WINDOWS, 4, 10, OS_WIN9X},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, OS_WIN9X}, {VER_PLATFORM_WIN32_NT, 4, 0, OS_NT4},
        {VER_PLATFORM_WIN32_NT, 5, 0, OS_WIN2000},     {VER_PLATFORM_WIN32_NT, 5, 1, OS_WINXP},
        {VER_PLATFORM_WIN32_NT, 5, 2, OS_WINXP},       {VER_PLATFORM_WIN32_NT, 6, 1, OS_WINXP},
        {VER_PLATFORM_WIN32_NT, 10, 0, OS_WINXP},      {VER_PLATFORM_WIN32_NT, 3, 51, OS_NT4},
        {VER_PLATFORM_WIN32_NT, 4, 1, OS_NT4},
    };
    for (const Row& r : rows)
        EXPECT_EQ(OsClassFromVersion(r.platform, r.major, r.minor), r.cls)
            << r.platform << " " << r.major << "." << r.minor;
}

TEST_F(SelfTestBench, OsClassComesFromTheReportedVersion)
{
    // GetOsClass uses the version set through win32::SetOsVersion.
    win32::SetOsVersion({VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222});
    EXPECT_EQ(GetOsClass(), OS_WIN9X);
    win32::SetOsVersion({VER_PLATFORM_WIN32_NT, 5, 0, 2195});
    EXPECT_EQ(GetOsClass(), OS_WIN2000);
    win32::SetOsVersion({VER_PLATFORM_WIN32_NT, 6, 1, 7601});
    EXPECT_EQ(GetOsClass(), OS_WINXP);
}

}  // namespace
}  // namespace selftesttest
