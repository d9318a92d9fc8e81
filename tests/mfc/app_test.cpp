// The application object and the class library's process entry: which object is the
// application, InitInstance deciding between the message loop and an immediate exit, the
// exit code, the default name, icons from the program's resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afxwin.h"
#include "win32_front.h"
#include "win32_headless.h"
#include "win32_resources.h"

namespace {

// An application whose InitInstance result and exit code are fixed when it is built; each
// overridden call appends its name to m_calls, so a test can check which calls the entry made and
// in what order.
class CScriptedApp : public CWinApp {
 public:
  explicit CScriptedApp(BOOL initResult, int exitCode = 0)
      : CWinApp("scripted"), m_initResult(initResult), m_exitCode(exitCode) {}
  std::vector<std::string> m_calls;
  // Optional hook run inside InitInstance before it returns, so a test can post messages while the
  // application is starting.
  std::function<void()> m_duringInit;

  BOOL InitInstance() override {
    m_calls.push_back("init");
    if (m_duringInit) m_duringInit();
    return m_initResult;
  }
  int ExitInstance() override {
    m_calls.push_back("exit");
    // A negative exit code defers to the base ExitInstance, which lets the code of a quit message
    // come back; any other value, such as 9, is returned unchanged.
    return m_exitCode < 0 ? CWinApp::ExitInstance() : m_exitCode;
  }

 private:
  BOOL m_initResult;
  int m_exitCode;
};

class Application : public ::testing::Test {
 protected:
  // Each test runs between two calls of ResetWindowSystem, with the headless front selected before
  // any window or message is touched.
  void SetUp() override {
    win32::ResetWindowSystem();
    win32::headless::Use();
  }
  void TearDown() override { win32::ResetWindowSystem(); }
  char m_arg0[32] = "/opt/bin/probe.exe";
  char m_arg1[8] = "-x";
  char m_arg2[8] = "two";
  // The buffers are writable because argv is char *, and the null entry ends argv as in a C main;
  // with argc 3 the command line is "-x two", the two arguments after the program joined by one
  // space.
  char *m_argv[4] = {m_arg0, m_arg1, m_arg2, nullptr};
};

TEST_F(Application, WithoutAnApplicationObjectTheEntryFails) {
  ASSERT_EQ(AfxGetApp(), nullptr);
  // With no application object alive the entry has nothing to run and returns -1.
  EXPECT_EQ(AfxWinMain(1, m_argv), -1);
  EXPECT_STREQ(AfxGetAppName(), "");
}

TEST_F(Application, InitInstanceFalseGoesStraightToExitInstance) {
  CScriptedApp app(FALSE, 9);
  // A message waiting in the queue would be taken by a message loop; it must stay.
  ::PostMessageA(nullptr, WM_APP, 0, 0);
  // FALSE from InitInstance sends the entry straight to ExitInstance, whose 9 becomes the result.
  EXPECT_EQ(AfxWinMain(3, m_argv), 9);
  EXPECT_EQ(app.m_calls, (std::vector<std::string>{"init", "exit"}));
  MSG msg;
  // Finding the WM_APP message still queued proves that no message loop ran between the two calls.
  EXPECT_TRUE(::PeekMessageA(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_STREQ(app.m_lpszCmdLine, "-x two");
}

TEST_F(Application, InitInstanceTrueRunsTheLoopUntilQuit) {
  CScriptedApp app(TRUE, -1);
  // The quit message is queued before the loop starts; the loop stops on it, and the base
  // ExitInstance, reached through -1, gives back its code 5.
  app.m_duringInit = [] { ::PostQuitMessage(5); };
  EXPECT_EQ(AfxWinMain(1, m_argv), 5);
  EXPECT_EQ(app.m_calls, (std::vector<std::string>{"init", "exit"}));
}

TEST_F(Application, FirstApplicationObjectIsTheApplication) {
  CScriptedApp first(FALSE);
  {
    // A second application object made while the first lives does not replace it, and destroying
    // it does not clear it either.
    CWinApp second("second");
    EXPECT_EQ(AfxGetApp(), &first);
  }
  EXPECT_EQ(AfxGetApp(), &first);
  EXPECT_STREQ(AfxGetAppName(), "scripted");
}

TEST_F(Application, DefaultNameIsTheProgramFileName) {
  CWinApp app;
  // The default constructor takes the name from the test program's own file name.
  EXPECT_STREQ(app.m_pszAppName, "mfc_app_test");
  EXPECT_STREQ(AfxGetAppName(), app.m_pszAppName);
}

TEST_F(Application, IconsComeFromTheProgramsResources) {
  win32::IconResource icon;
  icon.id = 128;
  icon.images.push_back({32, 32, std::vector<uint8_t>(32 * 32, 9)});
  icon.images.push_back({16, 16, std::vector<uint8_t>(16 * 16, 9)});
  // Icon 128 is registered with a 32 by 32 and a 16 by 16 image, each pixel set to 9.
  ASSERT_TRUE(win32::RegisterIcon(icon));
  CWinApp app("icons");
  HICON mine = app.LoadIcon(128);
  EXPECT_NE(mine, nullptr);
  // Loading by number and by MAKEINTRESOURCEA resolves to the same handle; 129 was never
  // registered and gives null.
  EXPECT_EQ(app.LoadIcon(MAKEINTRESOURCEA(128)), mine);
  EXPECT_EQ(app.LoadIcon(129), nullptr);
  EXPECT_NE(app.LoadStandardIcon(IDI_ERROR), nullptr);
  EXPECT_TRUE(app.Enable3dControlsStatic());
}

TEST_F(Application, AfxMessageBoxIsOwnedByTheMainWindowWithTheApplicationName) {
  CWinApp app("box owner");
  win32::headless::SetInputHook([] {
    // The hook presses Enter only once a window with the application's caption exists, which
    // answers the box.
    if (win32::headless::FindWindowByCaption("box owner")) win32::headless::Key(VK_RETURN);
  });
  EXPECT_EQ(AfxMessageBox("text", MB_OK | MB_ICONINFORMATION), IDOK);
  // Clearing the hook before the checks keeps it from acting on windows of later code.
  win32::headless::SetInputHook({});
  const auto &boxes = win32::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "box owner");
  // No main window is set on this application, so the recorded owner is null.
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
}

}  // namespace
