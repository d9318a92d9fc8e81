// Message boxes: a dialog made on the fly from the text, the icon and the buttons asked for.
#include <algorithm>

#include "screen.h"
#include "win32_text.h"
#include "wnd_internal.h"

namespace win32::detail {
namespace {

constexpr int kTextId = 0xFFFF;
// IconSetter::Proc finds the icon static by this id, so the icon control added to the template
// must use the same value.
constexpr int kIconId = 20;

// One push button: the command id the dialog ends with, and its label as UTF-8, which is converted
// to the ANSI code page only when the template is built.
struct BoxButton {
  int id;
  const char *utf8;
};

// Only the MB_TYPEMASK bits choose the set, and any type not listed, MB_OK included, gets a lone
// OK button. The order here is the left-to-right order on screen and the index the MB_DEFBUTTON
// bits pick.
std::vector<BoxButton> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "キャンセル"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "中止(&A)"}, {IDRETRY, "再試行(&R)"}, {IDIGNORE, "無視(&I)"}};
    case MB_YESNOCANCEL: return {{IDYES, "はい(&Y)"}, {IDNO, "いいえ(&N)"}, {IDCANCEL, "キャンセル"}};
    case MB_YESNO: return {{IDYES, "はい(&Y)"}, {IDNO, "いいえ(&N)"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "再試行(&R)"}, {IDCANCEL, "キャンセル"}};
    default: return {{IDOK, "OK"}};
  }
}

// Reaches the dialog procedure as the WM_INITDIALOG lParam. It lives on MessageBoxA's stack, so
// the stored pointer is good only while RunModalDialog runs.
struct BoxContext {
  UINT type;
  std::vector<BoxButton> buttons;
};

INT_PTR CALLBACK BoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      // Kept in DWLP_USER because later messages such as WM_COMMAND carry no pointer to the
      // context.
      SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
      auto *box = reinterpret_cast<BoxContext *>(lParam);
      // MB_DEFBUTTON2 gives 1, the second button. An index past the last button, such as
      // MB_DEFBUTTON3 on an OK/Cancel box, falls back to the first.
      size_t def = ((box->type & MB_DEFMASK) >> 8);
      if (def >= box->buttons.size()) def = 0;
      SetFocus(GetDlgItem(hwnd, box->buttons[def].id));
      // FALSE tells the dialog manager that focus was set here and must not be moved to the first
      // tab stop.
      return FALSE;
    }
    case WM_COMMAND: {
      auto *box = reinterpret_cast<BoxContext *>(GetWindowLongPtrA(hwnd, DWLP_USER));
      if (!box) return FALSE;
      int id = LOWORD(wParam);
      // Only ids of this box's own buttons end it, with that id as the result. On a Yes/No box,
      // Esc sends IDCANCEL, which is neither button, so the box stays open.
      bool known =
          std::any_of(box->buttons.begin(), box->buttons.end(), [id](const BoxButton &b) { return b.id == id; });
      if (known) {
        EndDialog(hwnd, id);
      } else if (id == IDCANCEL && box->buttons.size() == 1) {
        EndDialog(hwnd, box->buttons.front().id);  // Esc or the close box on an OK-only box
      }
      // TRUE for every command, whether or not it ended the dialog.
      return TRUE;
    }
    default: return FALSE;
  }
}

// The stock icon id for the icon bits of the type, or null. A null result also means the box gets
// no icon control and no text indent.
LPCSTR IconIdOf(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return IDI_HAND;
    case MB_ICONQUESTION: return IDI_QUESTION;
    case MB_ICONEXCLAMATION: return IDI_EXCLAMATION;
    case MB_ICONASTERISK: return IDI_ASTERISK;
    default: return nullptr;
  }
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  // Null text shows as an empty box, and a null caption takes the default caption converted from
  // UTF-8.
  std::string text = lpText ? lpText : "";
  std::string caption = lpCaption ? lpCaption : win32::Utf8ToAnsi("エラー");
  // Every box is recorded in the journal before it is laid out and shown.
  J().boxes.push_back(Journal::Box{hWnd, caption, text, uType});
  BoxContext box{uType, ButtonsOf(uType)};

  // Layout in dialog units: 4 per cell across, 8 per cell down.
  std::vector<std::string> lines = SplitTextLines(text);
  int textCells = 0;
  for (const auto &l : lines) textCells = std::max(textCells, win32::TextCells(l));
  LPCSTR icon = IconIdOf(uType);
  // With an icon, the text starts after a 7-unit margin, the 20-unit icon and an 8-unit gap.
  int textX = icon ? 7 + 20 + 8 : 8;
  int textW = std::max(4, textCells) * 4;
  int textH = static_cast<int>(lines.size()) * 8;
  int buttonsW = static_cast<int>(box.buttons.size()) * 56 - 6;
  int top = std::max(icon ? 20 : 0, textH) + 16;
  // Example: one line "Hello" (5 cells) with an icon, a 5-cell caption and MB_OK gives textX 35,
  // textW 20, buttonsW 50 and top max(20, 8) + 16 = 36. The width is then max(63, 66, 52) = 66, so
  // here the button row sets the width.
  int width = std::max({textX + textW + 8, buttonsW + 16, (win32::TextCells(caption) + 8) * 4});
  win32::DialogTemplate t;
  // The width is capped at 2 * 320 - 16 = 624 units, while the controls keep their computed sizes.
  // The height is the button row's top, the 14-unit button and an 8-unit margin.
  t.cx = std::min(width, 2 * 320 - 16);
  t.cy = top + 14 + 8;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.caption = caption;
  if (icon) t.controls.push_back({"STATIC", kIconId, "", 7, 8, 20, 20, SS_ICON, 0});
  t.controls.push_back({"STATIC", kTextId, text, textX, 8, textW, textH, SS_LEFT | SS_NOPREFIX, 0});
  // Buttons are centred as a group: in the example above, x = (66 - 50) / 2 = 8.
  int x = (t.cx - buttonsW) / 2;
  size_t def = (uType & MB_DEFMASK) >> 8;
  for (size_t i = 0; i < box.buttons.size(); ++i) {
    DWORD style = WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    t.controls.push_back(
        {"BUTTON", box.buttons[i].id, win32::Utf8ToAnsi(box.buttons[i].utf8), x, top, 50, 14, style, 0});
    // Each button is 50 units wide with a 6-unit gap, which is why buttonsW is count * 56 - 6.
    x += 56;
  }
  // The box is owned by the top-level window that contains hWnd, not by hWnd itself.
  HWND owner = hWnd ? TopLevelOf(hWnd) : nullptr;
  // The icon static needs its picture before the dialog shows; the dialog procedure sets it.
  if (icon) {
    struct IconSetter {
      // A static member of a local struct, so it can be passed as a plain dialog procedure. It
      // gives the icon static its picture on WM_INITDIALOG and then forwards every message, that
      // one included, to BoxProc.
      static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_INITDIALOG) {
          auto *box = reinterpret_cast<BoxContext *>(lParam);
          if (Window *s = Find(GetDlgItem(hwnd, kIconId))) {
            s->staticIcon = LoadIconA(nullptr, IconIdOf(box->type));
          }
        }
        return BoxProc(hwnd, msg, wParam, lParam);
      }
    };
    return static_cast<int>(RunModalDialog(t, owner, IconSetter::Proc, reinterpret_cast<LPARAM>(&box)));
  }
  return static_cast<int>(RunModalDialog(t, owner, BoxProc, reinterpret_cast<LPARAM>(&box)));
}

}  // extern "C"
