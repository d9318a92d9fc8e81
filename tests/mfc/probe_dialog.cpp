/*
 * Builds and registers the probe dialog's template and implements its handlers, each appending to
 * m_log so tests can check the order of init, data exchange, OK, cancel and Go. Go's default work
 * runs a nested message pump that ends when a nested Go click or a cancel sets m_stop. Painting
 * counts calls and ends the dialog past kPaintLimit; while minimised it paints through a paint
 * context and records whether that context belongs to the window.
 */
#include "probe_dialog.h"

#include "win32_resources.h"

namespace probe {

void RegisterTemplate() {
  win32::DialogTemplate t;
  t.id = IDD_PROBE;
  t.cx = 200;
  t.cy = 80;
  t.style = DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  t.caption = kCaption;
  t.pointSize = 9;
  t.fontName = "MS Gothic";
  // The edit control is listed first so it is the first tab stop; OK carries BS_DEFPUSHBUTTON and
  // so is the default button.
  t.controls = {
      {.className = "EDIT",
       .id = IDC_TEXT,
       .text = "",
       .x = 7,
       .y = 7,
       .cx = 186,
       .cy = 14,
       .style = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL},
      {.className = "BUTTON",
       .id = IDC_GO,
       .text = "Go",
       .x = 7,
       .y = 50,
       .cx = 50,
       .cy = 14,
       .style = WS_TABSTOP | BS_PUSHBUTTON},
      {.className = "BUTTON",
       .id = IDOK,
       .text = "OK",
       .x = 75,
       .y = 50,
       .cx = 50,
       .cy = 14,
       .style = WS_TABSTOP | BS_DEFPUSHBUTTON},
      {.className = "BUTTON",
       .id = IDCANCEL,
       .text = "Cancel",
       .x = 143,
       .y = 50,
       .cx = 50,
       .cy = 14,
       .style = WS_TABSTOP | BS_PUSHBUTTON},
  };
  win32::RegisterDialog(std::move(t));
}

BEGIN_MESSAGE_MAP(CProbeDlg, CDialog)
ON_BN_CLICKED(IDC_GO, &CProbeDlg::OnGo)
ON_WM_QUERYDRAGICON()
ON_WM_PAINT()
ON_MESSAGE(WM_PROBE, &CProbeDlg::OnProbe)
END_MESSAGE_MAP()

void CProbeDlg::DoDataExchange(CDataExchange *pDX) {
  CDialog::DoDataExchange(pDX);
  m_log.push_back(pDX->m_bSaveAndValidate ? "exchange save" : "exchange load");
  DDX_Control(pDX, IDC_GO, m_go);
  DDX_Control(pDX, IDC_TEXT, m_edit);
  // IDC_MISSING is in no control of the template, so this binds a control that does not exist.
  if (m_bindMissing) DDX_Control(pDX, IDC_MISSING, m_missing);
  DDX_Text(pDX, IDC_TEXT, m_strText);
}

BOOL CProbeDlg::OnInitDialog() {
  m_log.push_back("init");
  // The base OnInitDialog runs the load exchange, so the log reads "init" and then "exchange
  // load".
  BOOL result = CDialog::OnInitDialog();
  if (m_onInit) m_onInit(*this);
  return result;
}

void CProbeDlg::OnOK() {
  m_log.push_back("ok");
  CDialog::OnOK();
}

void CProbeDlg::OnCancel() {
  m_log.push_back("cancel");
  m_stop = true;
  CDialog::OnCancel();
}

void CProbeDlg::OnGo() {
  // The outer click has depth 1 and pumps; a click dispatched inside that pump has depth 2, sets
  // m_stop and returns, so the log reads go enter 1, go enter 2, go leave 2, go leave 1.
  ++m_depth;
  m_log.push_back("go enter " + std::to_string(m_depth));
  if (m_onGo) {
    m_onGo(*this);
  } else if (m_depth == 1) {
    PumpUntilStopped();
  } else {
    m_stop = true;
  }
  m_log.push_back("go leave " + std::to_string(m_depth));
  --m_depth;
}

void CProbeDlg::OnPaint() {
  ++m_paints;
  if (m_paints > kPaintLimit) {
    // Painted over and over: the window is never validated. End, so the test fails
    // instead of spinning.
    m_stop = true;
    EndDialog(kPaintedTooOften);
    return;
  }
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  ++m_iconicPaints;
  CPaintDC dc(this);
  m_paintDcOnWindow = ::WindowFromDC(dc.GetSafeHdc()) == m_hWnd;
  dc.DrawIcon(1, 2, ::LoadIconA(nullptr, IDI_APPLICATION));
}

void CProbeDlg::PumpUntilStopped() {
  // Cleared first so a flag left by an earlier cancel or click does not end the pump at once.
  m_stop = false;
  MSG msg;
  while (!m_stop) {
    if (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }
  // Tells apart a pump ended by a nested Go, where the window stays, from one ended by a cancel
  // that closed it.
  m_log.push_back(::IsWindow(m_hWnd) ? "pump ends, window still there" : "pump ends, window gone");
}

}  // namespace probe
