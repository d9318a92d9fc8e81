// Drop-down combo boxes with an editable field. Items keep the order they were inserted in;
// CB_ADDSTRING alone honours CBS_SORT.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "edit_text.h"

namespace win32::detail {
namespace {

// WPARAM is unsigned, so an index of -1 arrives as the largest size_t value and fails the same
// bound check as any index at or past the end.
bool ValidIndex(const ComboState &c, WPARAM i) { return static_cast<size_t>(i) < c.items.size(); }

// The selection and the open list's highlight stay on their items when an item is inserted
// (`by` 1) or deleted (`by` -1) at `at`, and are on none when their own item is deleted.
void KeepMarksOnTheirItems(ComboState &c, size_t at, int by) {
  // A mark before `at` keeps its value. Inserting at 2 moves a mark on 2 or 3 to 3 or 4. Deleting
  // at 2 sets a mark on 2 to -1 and moves a mark on 5 to 4. A mark of -1 is always below `at`, so
  // it stays -1.
  for (int *mark : {&c.cursel, &c.hot}) {
    if (*mark < static_cast<int>(at)) continue;
    *mark = by < 0 && *mark == static_cast<int>(at) ? -1 : *mark + by;
  }
}

// Items the open list shows at once.
int ListRows(const Window &w) {
  // Two cell heights come off for the frame rows above and below the items. A window kComboFieldH
  // + 10 * kCellH tall gives 8 rows. The division rounds down, and at least one row is kept even
  // when the window is too short.
  int h = (w.rect.bottom - w.rect.top) - kComboFieldH - 2 * kCellH;  // the list has a frame
  return std::max(1, h / kCellH);
}

// Every state change in this file ends here, so the control is redrawn and Changed is told.
void Repaint(Window &w) {
  w.needsPaint = true;
  Changed();
}

// Scrolls the list just enough to keep `hot` inside [firstItem, firstItem + rows). With 5 rows,
// firstItem 0 and hot 7, firstItem becomes 3 and the list shows items 3 to 7. A hot of -1 scrolls
// back to the top.
void KeepHotVisible(Window &w) {
  ComboState &c = w.combo;
  int rows = ListRows(w);
  if (c.hot < c.firstItem) c.firstItem = std::max(0, c.hot);
  if (c.hot >= c.firstItem + rows) c.firstItem = c.hot - rows + 1;
}

// Copies the item's text into the field, or clears the field for -1 or an index out of range, and
// selects the whole field. It sends no notification; callers such as Choose send CBN_SELCHANGE
// themselves.
void SelectItem(Window &w, int index) {
  ComboState &c = w.combo;
  c.cursel = index;
  if (c.dropped) {  // the open list's highlight is the selection, whoever sets it
    c.hot = index;
    KeepHotVisible(w);
  }
  w.text = (index >= 0 && static_cast<size_t>(index) < c.items.size()) ? c.items[static_cast<size_t>(index)].text : "";
  // Caret, anchor and scroll referred to the old text. Only the text limit set by CB_LIMITTEXT
  // carries over.
  w.edit = EditState{.limit = w.edit.limit};
  SetSelection(w.text, w.edit, 0, -1);
  Repaint(w);
}

// Does nothing when the window is gone or the list is already in the requested state.
void ShowList(HWND hwnd, bool show) {
  Window *w = Find(hwnd);
  if (!w || w->combo.dropped == show) return;
  ComboState &c = w->combo;
  if (show) {
    // CBN_DROPDOWN goes out before the list is marked open, so the parent can still fill it. Its
    // handler may destroy the window, so the window is looked up again.
    Notify(hwnd, CBN_DROPDOWN);
    if (!(w = Find(hwnd))) return;
    w->combo.dropped = true;
    w->combo.hot = w->combo.cursel;
    int rows = ListRows(*w);
    // Puts the selection at the top of the list, but never so low that the last page is left
    // short. With 20 items, 8 rows and selection 15, firstItem is min(15, 12) = 12 and items 12 to
    // 19 show. A selection of -1, or fewer items than rows, gives 0.
    w->combo.firstItem = std::max(0, std::min(w->combo.hot, static_cast<int>(w->combo.items.size()) - rows));
  } else {
    // The list is marked closed before CBN_CLOSEUP, so the parent's handler sees it closed.
    c.dropped = false;
    Notify(hwnd, CBN_CLOSEUP);
  }
  if ((w = Find(hwnd))) Repaint(*w);
}

// A choice from the list: the selection, the field, CBN_SELCHANGE.
void Choose(HWND hwnd, int index) {
  Window *w = Find(hwnd);
  // An index out of range is ignored, which also covers clicks on empty rows below the last item.
  if (!w || index < 0 || static_cast<size_t>(index) >= w->combo.items.size()) return;
  SelectItem(*w, index);
  Notify(hwnd, CBN_SELCHANGE);
  // CBN_SELENDOK and the close happen only when the choice came from the open list. Arrow keys on
  // a closed box send CBN_SELCHANGE alone.
  if ((w = Find(hwnd)) && w->combo.dropped) {
    Notify(hwnd, CBN_SELENDOK);
    ShowList(hwnd, false);
  }
}

// Searches case-insensitively, starting after `start` and wrapping around once. With 5 items and
// start 2, the order is 3, 4, 0, 1, 2. A start of -1, or one at or past the end, searches from 0.
// A prefix search compares only strlen(s) bytes. An empty list or a null string gives CB_ERR.
int Find(const ComboState &c, WPARAM start, const char *s, bool exact) {
  if (!s) return CB_ERR;
  size_t n = c.items.size();
  size_t len = std::strlen(s);
  size_t first = (static_cast<int>(start) < 0 || static_cast<size_t>(start) >= n) ? 0 : static_cast<size_t>(start) + 1;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (first + k) % n;
    const std::string &t = c.items[i].text;
    bool hit = exact ? strcasecmp(t.c_str(), s) == 0 : strncasecmp(t.c_str(), s, len) == 0;
    if (hit) return static_cast<int>(i);
  }
  return CB_ERR;
}

}  // namespace

// Window procedure for combo boxes. Every message reads and changes the Window's ComboState, its
// field text and its EditState. Messages it does not handle go to DefWindowProcA.
LRESULT CALLBACK ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window *w = detail::Find(hwnd);
  if (!w) return 0;
  ComboState &c = w->combo;
  switch (msg) {
    // The text limit survives a reset; the items, both marks, the scroll position and the field
    // text do not.
    case CB_RESETCONTENT:
      c.items.clear();
      c.cursel = -1;
      c.hot = -1;
      c.firstItem = 0;
      w->text.clear();
      w->edit = EditState{.limit = w->edit.limit};
      Repaint(*w);
      return CB_OKAY;
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      const char *s = reinterpret_cast<const char *>(lParam);
      // A null string adds an empty item. New items start with data 0.
      ComboItem item{s ? s : "", 0};
      size_t at = c.items.size();
      if (msg == CB_INSERTSTRING) {
        int i = static_cast<int>(wParam);
        // A negative index appends. An index equal to the count also appends, and one past the
        // count is an error.
        if (i >= 0) {
          if (static_cast<size_t>(i) > c.items.size()) return CB_ERR;
          at = static_cast<size_t>(i);
        }
      } else if (w->style & CBS_SORT) {
        // The new item goes after every item that compares less than or equal to it
        // case-insensitively, so equal texts stay in the order they were added. With "apple",
        // "Banana", "cherry", adding "banana" lands at 2.
        at = 0;
        while (at < c.items.size() && strcasecmp(c.items[at].text.c_str(), item.text.c_str()) <= 0) ++at;
      }
      c.items.insert(c.items.begin() + static_cast<long>(at), std::move(item));
      KeepMarksOnTheirItems(c, at, 1);
      Repaint(*w);
      // The result is the index the item landed at, which for sorted boxes may differ from the
      // end.
      return static_cast<LRESULT>(at);
    }
    case CB_DELETESTRING:
      if (!ValidIndex(c, wParam)) return CB_ERR;
      c.items.erase(c.items.begin() + static_cast<long>(wParam));
      KeepMarksOnTheirItems(c, static_cast<size_t>(wParam), -1);
      Repaint(*w);
      // The result is the number of items left.
      return static_cast<LRESULT>(c.items.size());
    case CB_GETCOUNT: return static_cast<LRESULT>(c.items.size());
    case CB_GETCURSEL: return c.cursel;
    case CB_SETCURSEL: {
      int i = static_cast<int>(wParam);
      if (i < 0 || static_cast<size_t>(i) >= c.items.size()) {
        // Any index out of range clears the selection and empties the field.
        SelectItem(*w, -1);
        return CB_ERR;  // also for -1, which only clears the selection
      }
      SelectItem(*w, i);
      return i;
    }
    case CB_GETLBTEXT: {
      if (!ValidIndex(c, wParam) || !lParam) return CB_ERR;
      const std::string &t = c.items[wParam].text;
      // No buffer size is passed, so the buffer must hold at least CB_GETLBTEXTLEN bytes plus one
      // for the terminator.
      std::memcpy(reinterpret_cast<char *>(lParam), t.c_str(), t.size() + 1);
      return static_cast<LRESULT>(t.size());
    }
    case CB_GETLBTEXTLEN: return ValidIndex(c, wParam) ? static_cast<LRESULT>(c.items[wParam].text.size()) : CB_ERR;
    case CB_SETITEMDATA:
      if (!ValidIndex(c, wParam)) return CB_ERR;
      c.items[wParam].data = lParam;
      return CB_OKAY;
    case CB_GETITEMDATA: return ValidIndex(c, wParam) ? c.items[wParam].data : CB_ERR;
    case CB_FINDSTRING: return Find(c, wParam, reinterpret_cast<const char *>(lParam), false);
    case CB_FINDSTRINGEXACT: return Find(c, wParam, reinterpret_cast<const char *>(lParam), true);
    case CB_SELECTSTRING: {
      int i = Find(c, wParam, reinterpret_cast<const char *>(lParam), false);
      // Uses the prefix search and selects the match without sending CBN_SELCHANGE.
      if (i != CB_ERR) SelectItem(*w, i);
      return i;
    }
    case CB_SHOWDROPDOWN: ShowList(hwnd, wParam != 0); return TRUE;
    case CB_GETDROPPEDSTATE: return c.dropped ? TRUE : FALSE;
    // A limit of 0 is replaced by 0x7FFFFFFE.
    case CB_LIMITTEXT: w->edit.limit = wParam ? static_cast<size_t>(wParam) : 0x7FFFFFFE; return TRUE;
    case CB_GETEDITSEL: {
      // Anchor and caret are put in order, so the pair reads as start and end whichever way the
      // selection was made. The packed result caps each at 0xFFFF; the pointers get the full
      // values.
      DWORD a = static_cast<DWORD>(std::min(w->edit.anchor, w->edit.caret));
      DWORD b = static_cast<DWORD>(std::max(w->edit.anchor, w->edit.caret));
      if (wParam) *reinterpret_cast<DWORD *>(wParam) = a;
      if (lParam) *reinterpret_cast<DWORD *>(lParam) = b;
      return MAKELRESULT(std::min<DWORD>(a, 0xFFFF), std::min<DWORD>(b, 0xFFFF));
    }
    case CB_SETEDITSEL:
      // Start and end come from lParam's low and high words. Read as short, a word of 0xFFFF
      // becomes -1.
      SetSelection(w->text, w->edit, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
      Repaint(*w);
      return TRUE;
    case EM_SETSEL:  // what the dialog manager sends to controls with DLGC_HASSETSEL
      SetSelection(w->text, w->edit, static_cast<long>(static_cast<int>(wParam)),
                   static_cast<long>(static_cast<int>(lParam)));
      Repaint(*w);
      return 0;
    case WM_SETTEXT: {
      const char *s = reinterpret_cast<const char *>(lParam);
      // Changes only the field. The selected index stays, even if the new text no longer matches
      // its item.
      w->text = s ? s : "";
      w->edit = EditState{.limit = w->edit.limit};
      Repaint(*w);
      return TRUE;
    }
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_HASSETSEL | DLGC_WANTCHARS | DLGC_WANTARROWS;
      const MSG *m = reinterpret_cast<const MSG *>(lParam);
      // While the list is open, Enter and Escape are claimed, so IsDialogMessageA hands them to
      // the combo to close the list instead of pressing the default or cancel button.
      if (c.dropped && m && m->message == WM_KEYDOWN && (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE))
        code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_LBUTTONDOWN: {
      if (!IsWindowEnabled(hwnd)) return 0;
      // SetFocus can run other windows' handlers, so the window is looked up again.
      SetFocus(hwnd);
      if (!(w = detail::Find(hwnd))) return 0;
      int x = GET_X_LPARAM(lParam);
      int y = GET_Y_LPARAM(lParam);
      int width = w->rect.right - w->rect.left;
      if (w->combo.dropped && y >= kComboFieldH) {
        // A click in the open list: its frame row first, then one row per item.
        int row = (y - kComboFieldH - kCellH) / kCellH;
        // Integer division rounds toward zero, so a click inside the frame row would also give row
        // 0. The first test rules that click out.
        if (y - kComboFieldH >= kCellH && row < ListRows(*w)) Choose(hwnd, w->combo.firstItem + row);
        return 0;
      }
      // Only clicks on the rightmost three cells of the field toggle the list. Anywhere else the
      // click just focuses the box.
      if (x >= width - 3 * kCellW) ShowList(hwnd, !w->combo.dropped);
      return 0;
    }
    case WM_LBUTTONUP: return 0;
    // Losing focus closes the list, which sends CBN_CLOSEUP.
    case WM_KILLFOCUS: ShowList(hwnd, false); return 0;
    case WM_CHAR:
      // CBN_EDITCHANGE goes out only when TypeByte reports that the text changed.
      if (TypeByte(w->text, w->edit, static_cast<unsigned char>(wParam), false)) {
        ScrollToCaret(w->text, w->edit, false, 1, EditVisibleCells(*w));
        Repaint(*w);
        Notify(hwnd, CBN_EDITCHANGE);
      }
      return 0;
    case WM_KEYDOWN:
      switch (wParam) {
        case VK_F4: ShowList(hwnd, !c.dropped); return 0;
        case VK_UP:
        case VK_DOWN: {
          int n = static_cast<int>(c.items.size());
          if (n == 0) return 0;
          // With the list open, arrows move the highlight and leave the selection alone until
          // Enter. With it closed, they change the selection at once. With no current mark, either
          // arrow goes to item 0. At either end the value is clamped.
          int from = c.dropped ? c.hot : c.cursel;
          int to = wParam == VK_UP ? std::max(0, from - 1) : std::min(n - 1, from + 1);
          if (from < 0) to = 0;
          if (c.dropped) {
            c.hot = to;
            KeepHotVisible(*w);
            Repaint(*w);
          } else if (to != c.cursel) {
            Choose(hwnd, to);
          }
          return 0;
        }
        case VK_RETURN:
          if (c.dropped) {
            if (c.hot >= 0) {
              // Enter chooses the highlighted item, or just closes the list when none is
              // highlighted.
              Choose(hwnd, c.hot);
            } else {
              ShowList(hwnd, false);
            }
          }
          return 0;
        case VK_ESCAPE:
          if (c.dropped) {
            // CBN_SELENDCANCEL comes before the close, and the selection stays as it was.
            Notify(hwnd, CBN_SELENDCANCEL);
            ShowList(hwnd, false);
          }
          return 0;
        default:
          // CBN_EDITCHANGE may destroy the window, so it is looked up again. Scrolling and
          // repainting still run when only the caret moved.
          if (EditKey(w->text, w->edit, wParam, false, false)) Notify(hwnd, CBN_EDITCHANGE);
          if ((w = detail::Find(hwnd))) {
            ScrollToCaret(w->text, w->edit, false, 1, EditVisibleCells(*w));
            Repaint(*w);
          }
          return 0;
      }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace win32::detail
