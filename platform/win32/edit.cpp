// Edit controls: single-line (optionally scrolling horizontally) and multi-line, read-only or not.
#include <algorithm>

#include "edit_text.h"
#include "edit_wrap.h"

namespace win32::detail {
namespace {

bool Multi(const Window &w) { return (w.style & ES_MULTILINE) != 0; }
bool ReadOnly(const Window &w) { return (w.style & ES_READONLY) != 0; }

void Scroll(Window &w) {
  if (!WrapsLines(w)) {
    ScrollToCaret(w.text, w.edit, Multi(w), EditVisibleLines(w), EditVisibleCells(w));
    return;
  }
  int line = DisplayLineOf(DisplayLines(w), w.edit.caret);
  int visible = EditVisibleLines(w);
  if (line < w.edit.firstLine) w.edit.firstLine = line;
  if (line >= w.edit.firstLine + visible) w.edit.firstLine = line - visible + 1;
}

void Repaint(Window &w) {
  w.needsPaint = true;
  Changed();
}

}  // namespace

// Window procedure for edit controls. Every message reads and changes the Window's text and its
// EditState, and changes to the text are reported to the parent with EN_CHANGE. Messages it does
// not handle go to DefWindowProcA.
LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(hwnd);
  if (!w) return 0;
  EditState &e = w->edit;
  const std::string &text = w->text;
  switch (msg) {
    case WM_SETTEXT: {
      const char *s = reinterpret_cast<const char *>(lParam);
      w->text = s ? s : "";
      // Resets caret, selection and scroll but keeps the limit. Setting the text this way sends no
      // EN_CHANGE.
      e = EditState{.limit = e.limit};
      Repaint(*w);
      return TRUE;
    }
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_HASSETSEL | DLGC_WANTCHARS | DLGC_WANTARROWS;
      const MSG *m = reinterpret_cast<const MSG *>(lParam);
      // Only a multi-line ES_WANTRETURN edit claims Enter. Other edits leave it to the dialog's
      // default button.
      if (m && m->message == WM_KEYDOWN && m->wParam == VK_RETURN && Multi(*w) && (w->style & ES_WANTRETURN))
        code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_LBUTTONDOWN:
      if (IsWindowEnabled(hwnd)) SetFocus(hwnd);
      return 0;
    case WM_LBUTTONUP: return 0;
    case WM_SETFOCUS:
      Notify(hwnd, EN_SETFOCUS);
      // The EN_SETFOCUS handler may destroy the control, so it is looked up again before
      // repainting.
      if (Window *again = Find(hwnd)) Repaint(*again);
      return 0;
    case WM_KILLFOCUS: Notify(hwnd, EN_KILLFOCUS); return 0;
    case WM_CHAR: {
      // Read-only edits ignore typed characters. Key presses still reach EditKey with the
      // read-only flag, so the caret can still move.
      if (ReadOnly(*w)) return 0;
      if (TypeByte(w->text, e, static_cast<unsigned char>(wParam), Multi(*w) && (w->style & ES_WANTRETURN))) {
        Scroll(*w);
        Repaint(*w);
        Notify(hwnd, EN_CHANGE);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      // Scrolls and repaints on every key, since caret movement alone needs it. EN_CHANGE goes out
      // only when the text changed.
      bool changed = EditKey(w->text, e, wParam, Multi(*w), ReadOnly(*w));
      Scroll(*w);
      Repaint(*w);
      if (changed) Notify(hwnd, EN_CHANGE);
      return 0;
    }
    case EM_GETSEL: {
      DWORD a = static_cast<DWORD>(std::min(e.anchor, e.caret));
      DWORD b = static_cast<DWORD>(std::max(e.anchor, e.caret));
      if (wParam) *reinterpret_cast<DWORD *>(wParam) = a;
      if (lParam) *reinterpret_cast<DWORD *>(lParam) = b;
      return MAKELRESULT(std::min<DWORD>(a, 0xFFFF), std::min<DWORD>(b, 0xFFFF));
    }
    case EM_SETSEL:
      SetSelection(text, e, static_cast<long>(static_cast<int>(wParam)), static_cast<long>(static_cast<int>(lParam)));
      Repaint(*w);
      return 0;
    case EM_SCROLLCARET:
      Scroll(*w);
      Repaint(*w);
      return TRUE;
    // Counts display lines, so a wrapped line counts more than once. A single-line edit always
    // reports 1.
    case EM_GETLINECOUNT: return Multi(*w) ? static_cast<LRESULT>(DisplayLines(*w).size()) : 1;
    case EM_LINEINDEX: {
      if (!Multi(*w)) return (static_cast<int>(wParam) == 0 || static_cast<int>(wParam) == -1) ? 0 : -1;
      auto lines = DisplayLines(*w);
      int line = static_cast<int>(wParam);
      // -1 stands for the caret's line.
      if (line == -1) line = DisplayLineOf(lines, e.caret);
      if (line < 0 || static_cast<size_t>(line) >= lines.size()) return -1;
      return static_cast<LRESULT>(lines[static_cast<size_t>(line)].start);
    }
    case EM_LINEFROMCHAR: {
      long i = static_cast<long>(static_cast<int>(wParam));
      if (!Multi(*w)) return 0;
      // A negative index means the caret. An index past the end is clamped to the text size.
      return DisplayLineOf(DisplayLines(*w), i < 0 ? e.caret : std::min(static_cast<size_t>(i), text.size()));
    }
    case EM_LINELENGTH: {
      long i = static_cast<long>(static_cast<int>(wParam));
      // A single-line edit returns the whole text's length whatever the index.
      if (!Multi(*w)) return static_cast<LRESULT>(text.size());
      auto lines = DisplayLines(*w);
      const DisplayLine &l = lines[static_cast<size_t>(
          DisplayLineOf(lines, i < 0 ? e.caret : std::min(static_cast<size_t>(i), text.size())))];
      return static_cast<LRESULT>(l.end - l.start);
    }
    // A single-line edit reports its horizontal scroll here instead of a line.
    case EM_GETFIRSTVISIBLELINE: return Multi(*w) ? e.firstLine : static_cast<LRESULT>(e.scrollX);
    case EM_LINESCROLL:
      if (Multi(*w)) {
        int count = static_cast<int>(DisplayLines(*w).size());
        // Scrolls by lParam lines and ignores wParam. The result is clamped to [0, count - 1].
        e.firstLine = std::clamp(e.firstLine + static_cast<int>(lParam), 0, count - 1);
        Repaint(*w);
      }
      return TRUE;
    case EM_REPLACESEL: {
      const char *s = reinterpret_cast<const char *>(lParam);
      // EN_CHANGE goes out only when ReplaceSelection reports a change, so an empty replacement of
      // an empty selection sends none.
      if (ReplaceSelection(w->text, e, s ? s : "")) {
        Scroll(*w);
        Repaint(*w);
        Notify(hwnd, EN_CHANGE);
      }
      return 0;
    }
    case EM_SETREADONLY:
      if (wParam) {
        w->style |= ES_READONLY;
      } else {
        w->style &= ~static_cast<DWORD>(ES_READONLY);
      }
      Repaint(*w);
      return TRUE;
    // A limit of 0 is replaced by 0x7FFFFFFE, as in CB_LIMITTEXT.
    case EM_LIMITTEXT: e.limit = wParam ? static_cast<size_t>(wParam) : 0x7FFFFFFE; return 0;
    case EM_GETMODIFY: return e.modified ? TRUE : FALSE;
    case EM_SETMODIFY: e.modified = wParam != 0; return 0;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace win32::detail
