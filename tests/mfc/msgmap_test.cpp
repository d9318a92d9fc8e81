// Message maps: lookup in the most derived class first, then the base classes; handler
// signatures and results; virtual handlers named in a base map; commands a dialog leaves
// unhandled reaching the application object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afxwin.h"

namespace {

// kBoth is mapped in both window classes, kOnlyBase only in the base; kRangeFirst to kRangeLast,
// 20 to 29, is handled by one range entry.
constexpr UINT kOnlyBase = 11;
constexpr UINT kBoth = 10;
constexpr UINT kControl = 12;
constexpr UINT kBaseHandlerInDerivedMap = 13;
constexpr UINT kRangeFirst = 20;
constexpr UINT kRangeLast = 29;
constexpr UINT WM_PROBE = WM_APP + 7;

// Handlers append their names here; the fixture clears it before each test.
std::vector<std::string> g_calls;

// The using declaration makes WindowProc public, so tests can send messages straight to the object
// with no window created.
class CBaseWnd : public CWnd {
 public:
  using CWnd::WindowProc;

 protected:
  afx_msg void OnPaint() { g_calls.push_back("base paint"); }
  afx_msg void OnBoth() { g_calls.push_back("base both"); }
  afx_msg void OnOnlyBase() { g_calls.push_back("base only"); }
  afx_msg HCURSOR OnQueryDragIcon() {
    g_calls.push_back("base drag icon");
    // The handle value returned here is what WindowProc must hand back as the message result.
    return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x1234));
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseWnd, CWnd)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_COMMAND(kBoth, &CBaseWnd::OnBoth)
ON_COMMAND(kOnlyBase, &CBaseWnd::OnOnlyBase)
END_MESSAGE_MAP()

class CDerivedWnd : public CBaseWnd {
 public:
  UINT m_lastSysCommand = 0;
  LPARAM m_lastSysParam = 0;

 protected:
  afx_msg void OnBothDerived() { g_calls.push_back("derived both"); }
  afx_msg void OnClicked() { g_calls.push_back("derived clicked"); }
  afx_msg void OnChanged() { g_calls.push_back("derived changed"); }
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam) {
    m_lastSysCommand = nID;
    m_lastSysParam = lParam;
  }
  afx_msg LRESULT OnProbe(WPARAM wParam, LPARAM lParam) { return static_cast<LRESULT>(wParam) * 1000 + lParam; }
  DECLARE_MESSAGE_MAP()
};

// This map names CBaseWnd as its base, so an id absent here is looked up in the base map next;
// kBoth here hides the base entry.
BEGIN_MESSAGE_MAP(CDerivedWnd, CBaseWnd)
ON_COMMAND(kBoth, &CDerivedWnd::OnBothDerived)
ON_BN_CLICKED(kControl, &CDerivedWnd::OnClicked)
ON_EN_CHANGE(kControl, &CDerivedWnd::OnChanged)
ON_WM_SYSCOMMAND()
ON_MESSAGE(WM_PROBE, &CDerivedWnd::OnProbe)
ON_COMMAND(kBaseHandlerInDerivedMap, &CDerivedWnd::OnOnlyBase)  // a base handler: its type names the base
END_MESSAGE_MAP()

// A map entry for a range of ids, written out as a class library user may do.
class CRangeTarget : public CCmdTarget {
 public:
  int m_hits = 0;

 protected:
  void OnAny() { ++m_hits; }
  DECLARE_MESSAGE_MAP()
};

// An entry written out by hand: message, notification code, first and last id, handler signature
// and thunk; both ids are inclusive.
BEGIN_MESSAGE_MAP(CRangeTarget, CCmdTarget){WM_COMMAND, CN_COMMAND,  kRangeFirst,
                                            kRangeLast, AfxSigCmd_v, &mfc::Thunk_v<&CRangeTarget::OnAny>},
    END_MESSAGE_MAP()

        class MessageMap : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
};

// kBoth reaches the derived handler, kOnlyBase falls through to the base, and an id or
// notification with no entry returns FALSE without a call.
TEST_F(MessageMap, CommandsResolveInTheMostDerivedMapFirst) {
  struct Case {
    UINT id;
    int code;
    BOOL handled;
    const char *call;
  } const cases[] = {
      {kBoth, CN_COMMAND, TRUE, "derived both"},
      {kOnlyBase, CN_COMMAND, TRUE, "base only"},
      {kBaseHandlerInDerivedMap, CN_COMMAND, TRUE, "base only"},
      {kControl, BN_CLICKED, TRUE, "derived clicked"},
      {kControl, EN_CHANGE, TRUE, "derived changed"},
      {kControl, EN_KILLFOCUS, FALSE, nullptr},
      {99, CN_COMMAND, FALSE, nullptr},
  };
  CDerivedWnd wnd;
  for (const auto &c : cases) {
    g_calls.clear();
    EXPECT_EQ(wnd.OnCmdMsg(c.id, c.code), c.handled) << c.id << "/" << c.code;
    if (c.call) {
      EXPECT_EQ(g_calls, std::vector<std::string>{c.call}) << c.id;
    } else {
      EXPECT_TRUE(g_calls.empty()) << c.id;
    }
  }
  // On its own the base uses its own kBoth entry and has nothing for kControl.
  CBaseWnd base;
  EXPECT_TRUE(base.OnCmdMsg(kBoth, CN_COMMAND));
  EXPECT_EQ(g_calls.back(), "base both");
  EXPECT_FALSE(base.OnCmdMsg(kControl, BN_CLICKED));
}

TEST_F(MessageMap, WindowMessagesReachInheritedHandlersWithTheirResults) {
  CDerivedWnd wnd;
  // A handler returning void yields 0, and the returned cursor handle comes back as 0x1234.
  EXPECT_EQ(wnd.WindowProc(WM_PAINT, 0, 0), 0);
  EXPECT_EQ(wnd.WindowProc(WM_QUERYDRAGICON, 0, 0), 0x1234);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"base paint", "base drag icon"}));
  EXPECT_EQ(wnd.WindowProc(WM_PROBE, 3, 4), 3004);
  wnd.WindowProc(WM_SYSCOMMAND, SC_MINIMIZE, 77);
  EXPECT_EQ(wnd.m_lastSysCommand, static_cast<UINT>(SC_MINIMIZE));
  EXPECT_EQ(wnd.m_lastSysParam, 77);
  g_calls.clear();
  // WM_COMMAND is split into the id in the low word and the notification in the high word before
  // the maps are searched.
  wnd.WindowProc(WM_COMMAND, MAKEWPARAM(kControl, BN_CLICKED), 0);
  wnd.WindowProc(WM_COMMAND, MAKEWPARAM(kOnlyBase, CN_COMMAND), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"derived clicked", "base only"}));
}

// 19 and 30 miss, while 20, 25 and 29 match, giving three hits.
TEST_F(MessageMap, IdRangesMatchEveryIdInside) {
  CRangeTarget t;
  EXPECT_FALSE(t.OnCmdMsg(kRangeFirst - 1, CN_COMMAND));
  EXPECT_TRUE(t.OnCmdMsg(kRangeFirst, CN_COMMAND));
  EXPECT_TRUE(t.OnCmdMsg(25, CN_COMMAND));
  EXPECT_TRUE(t.OnCmdMsg(kRangeLast, CN_COMMAND));
  EXPECT_FALSE(t.OnCmdMsg(kRangeLast + 1, CN_COMMAND));
  EXPECT_EQ(t.m_hits, 3);
}

// OnOK and OnCancel are virtual and named in CDialog's own map: an override in a class
// without map entries of its own is still what a command reaches.
class COverridingDlg : public CDialog {
 public:
  // The template id is never used, since tests only call OnCmdMsg and no window is created.
  COverridingDlg() : CDialog(1u) {}
  void OnOK() override { g_calls.push_back("ok override"); }
  void OnCancel() override { g_calls.push_back("cancel override"); }
};

TEST_F(MessageMap, BaseMapEntriesCallVirtualOverrides) {
  COverridingDlg dlg;
  EXPECT_TRUE(dlg.OnCmdMsg(IDOK, BN_CLICKED));
  EXPECT_TRUE(dlg.OnCmdMsg(IDCANCEL, BN_CLICKED));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"ok override", "cancel override"}));
}

class CHelpApp : public CWinApp {
 public:
  CHelpApp() : CWinApp("help probe") {}
  int m_helps = 0;
  int m_systemCommands = 0;

 protected:
  void OnHelpProbe() { ++m_helps; }
  void OnSystemRange() { ++m_systemCommands; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CHelpApp, CWinApp)
ON_COMMAND(ID_HELP, &CHelpApp::OnHelpProbe)
ON_COMMAND(SC_CLOSE, &CHelpApp::OnSystemRange)
END_MESSAGE_MAP()

TEST_F(MessageMap, CommandsADialogLeavesUnhandledGoToTheApplication) {
  // The dialog's own maps have no ID_HELP, so the command is passed to AfxGetApp, whose map counts
  // it.
  CHelpApp app;
  ASSERT_EQ(AfxGetApp(), &app);
  COverridingDlg dlg;
  EXPECT_TRUE(dlg.OnCmdMsg(ID_HELP, CN_COMMAND));
  EXPECT_EQ(app.m_helps, 1);
  // System commands and control notifications stay with the dialog.
  EXPECT_FALSE(dlg.OnCmdMsg(SC_CLOSE, CN_COMMAND));
  EXPECT_FALSE(dlg.OnCmdMsg(ID_HELP, EN_CHANGE));
  EXPECT_EQ(app.m_systemCommands, 0);
  EXPECT_EQ(app.m_helps, 1);
}

// The base application class accepts ID_HELP, so a forwarded help command counts as handled.
TEST_F(MessageMap, TheDefaultHelpHandlerAcceptsTheCommand) {
  CWinApp app("plain");
  COverridingDlg dlg;
  EXPECT_TRUE(dlg.OnCmdMsg(ID_HELP, CN_COMMAND));
}

TEST_F(MessageMap, NoApplicationMeansCommandsStayUnhandled) {
  ASSERT_EQ(AfxGetApp(), nullptr);
  COverridingDlg dlg;
  // With no application object there is nowhere to pass the command, so it stays unhandled.
  EXPECT_FALSE(dlg.OnCmdMsg(ID_HELP, CN_COMMAND));
}

}  // namespace
