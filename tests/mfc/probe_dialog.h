// A small dialog of the tests' own, run on the headless front: a Go button, a text field
// bound by data exchange, and a record of what happened in which order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "afxwin.h"
#include "win32_headless.h"

namespace probe {

constexpr int IDD_PROBE = 700;
constexpr int IDC_GO = 1000;
constexpr int IDC_TEXT = 1001;
constexpr int IDC_MISSING = 1099;
constexpr UINT WM_PROBE = WM_APP + 9;
constexpr int kPaintLimit = 200;
constexpr int kPaintedTooOften = -99;

// "Probe" and two kanji in code page 932, one with an ASCII-looking trail byte.
inline constexpr char kCaption[] = "Probe \x8e\xc0\x8d\x73";

// Registers the probe template: OK (default), Cancel, Go and the text field, which is the
// first tab stop.
void RegisterTemplate();

class CProbeDlg : public CDialog {
 public:
  explicit CProbeDlg(CWnd *pParent = nullptr) : CDialog(IDD_PROBE, pParent) {}

  CButton m_go;
  CEdit m_edit;
  CEdit m_missing;
  CString m_strText;
  HICON m_hIcon = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x4321));

  // Setup of a test.
  bool m_bindMissing = false;                 // DoDataExchange also binds a control that is not there
  std::function<void(CProbeDlg &)> m_onInit;  // runs at the end of OnInitDialog
  std::function<void(CProbeDlg &)> m_onGo;    // replaces the Go button's default work

  // What happened.
  std::vector<std::string> m_log;
  int m_depth = 0;
  bool m_stop = false;
  int m_paints = 0;
  int m_iconicPaints = 0;
  bool m_paintDcOnWindow = false;

  // Default work of Go: the first click pumps messages one at a time until a later click
  // (arriving as a nested call) or a cancel sets m_stop.
  void PumpUntilStopped();

 protected:
  void DoDataExchange(CDataExchange *pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  afx_msg void OnGo();
  // Minimised: draws the system's application icon at 1,2 through a paint context; else
  // the default painting.
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon() { return m_hIcon; }
  afx_msg LRESULT OnProbe(WPARAM wParam, LPARAM lParam) { return static_cast<LRESULT>(wParam) * 1000 + lParam; }
  DECLARE_MESSAGE_MAP()
};

// Steps the test plays as input: the current step is tried every time the program asks
// for input, and the next one once it reports done.
class Script {
 public:
  Script &Then(std::function<bool()> step) {
    m_steps.push_back(std::move(step));
    return *this;
  }
  void Install() {
    win32::headless::SetInputHook([this] {
      if (m_next < m_steps.size() && m_steps[m_next]()) ++m_next;
    });
  }
  bool Finished() const { return m_next == m_steps.size(); }

 private:
  std::vector<std::function<bool()>> m_steps;
  std::size_t m_next = 0;
};

// True once the dialog is up and showing.
inline bool Showing(const CDialog &dlg) { return dlg.m_hWnd != nullptr && ::IsWindowVisible(dlg.m_hWnd); }

}  // namespace probe
