// Front selection, and the input a front reports, turned into queued messages.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32_front.h"
#include "wnd_internal.h"

namespace win32 {

std::unique_ptr<Front> MakeHeadlessFront();
std::unique_ptr<Front> MakeTerminalFront();
std::unique_ptr<Front> MakeGtkFront();  // nullptr without a display

namespace {

std::unique_ptr<Front> &Slot() {
  // The slot is allocated once and never deleted, so the front is never destroyed as static
  // objects are torn down at exit.
  static std::unique_ptr<Front> *f = new std::unique_ptr<Front>;
  return *f;
}

[[noreturn]] void NoFront(const char *why) {
  // Prints the program's short name and the reason, then exits with status 2.
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
  std::exit(2);
}

// The desktop when there is a display, else the terminal when there is one; the headless front
// only when asked for (tests, scripts): it has no person to answer its windows.
std::unique_ptr<Front> FromEnvironment() {
  const char *v = std::getenv("SLOTRW_WIN32_FRONT");
  std::string asked = v ? v : "";
  bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  // An explicit choice always wins. An unknown value ends the program instead of falling back to
  // another front.
  if (asked == "headless") return MakeHeadlessFront();
  if (asked == "terminal") return MakeTerminalFront();
  if (asked == "gtk") {
    if (auto front = MakeGtkFront()) return front;
    // NoFront does not return, so a failed "gtk" request never falls through to the checks below.
    NoFront("SLOTRW_WIN32_FRONT=gtk, but no display can be opened (DISPLAY, WAYLAND_DISPLAY)");
  }
  if (!asked.empty()) NoFront("SLOTRW_WIN32_FRONT must be gtk, terminal or headless");
  // With no choice made, the desktop comes first. The terminal is used only when both standard
  // input and standard output are terminals.
  if (auto front = MakeGtkFront()) return front;
  if (terminal) return MakeTerminalFront();
  NoFront("no display (DISPLAY, WAYLAND_DISPLAY) and no terminal to show the windows on");
}

}  // namespace

void UseFront(std::unique_ptr<Front> front) {
  auto &slot = Slot();
  // The old front is shut down before the move destroys it.
  if (slot) slot->Shutdown();
  slot = std::move(front);
}

Front &CurrentFront() {
  auto &slot = Slot();
  // The first call chooses a front from the environment, and every later call reuses it.
  if (!slot) slot = FromEnvironment();
  return *slot;
}

namespace detail {
void RunInputHook(const std::function<void()> &hook, bool &running) {
  // running stops the hook from running again inside itself, for example when the hook collects
  // input. On an exception the flag is reset before rethrowing, so later input can still run the
  // hook.
  if (!hook || running) return;
  running = true;
  try {
    hook();
  } catch (...) {
    running = false;
    throw;
  }
  running = false;
}
}  // namespace detail

void ResetWindowSystem() {
  detail::DropAllWindows();
  detail::J() = detail::Journal{};
}

namespace input {
namespace {

using detail::Find;
using detail::Window;

// A window a person can reach: it exists, is shown, and neither it nor a parent is disabled.
bool Reachable(HWND hwnd) {
  Window *w = Find(hwnd);
  if (!w || !IsWindowVisible(hwnd)) return false;
  // Walks up from the window through its parents: any disabled window on the way makes it
  // unreachable.
  for (; w; w = Find(w->parent)) {
    if (w->style & WS_DISABLED) return false;
    // A minimised top-level blocks its controls but not itself, so a minimised window can still be
    // restored.
    if (!w->parent && w->iconic && w->handle != hwnd) return false;
  }
  return true;
}

bool PostPair(HWND hwnd, UINT down, UINT up, WPARAM wDown, WPARAM wUp, LPARAM lDown, LPARAM lUp) {
  // The up message is posted only if the down message was.
  return detail::Post(hwnd, down, wDown, lDown) && detail::Post(hwnd, up, wUp, lUp);
}

// Where a plain click lands: the middle of a control; on a combo box, its drop-down button.
POINT ClickPoint(const Window &w) {
  RECT r = detail::ClientRect(w);
  // On a combo box the point is one cell in from the right edge, halfway down the field. On any
  // other control it is the horizontal middle and at most half a cell down.
  if (w.kind == detail::Kind::kCombo) return POINT{r.right - detail::kCellW, detail::kComboFieldH / 2};
  return POINT{r.right / 2, std::min<LONG>(r.bottom / 2, detail::kCellH / 2)};
}

}  // namespace

bool ClickAt(HWND window, int x, int y) {
  if (!Reachable(window)) return false;
  LPARAM at = MAKELPARAM(x, y);
  return PostPair(window, WM_LBUTTONDOWN, WM_LBUTTONUP, MK_LBUTTON, 0, at, at);
}

bool Click(HWND window) {
  Window *w = Find(window);
  if (!w) return false;
  POINT p = ClickPoint(*w);
  return ClickAt(window, p.x, p.y);
}

bool ClickListItem(HWND combo, int index) {
  Window *w = Find(combo);
  if (!w || w->kind != detail::Kind::kCombo || !w->combo.dropped || index < 0 ||
      static_cast<size_t>(index) >= w->combo.items.size())
    return false;
  int row = index - w->combo.firstItem;
  // The list's visible rows are the combo's height less its field and two cell heights, counted in
  // cells and at least one. Only an item inside those rows, counted from firstItem, can be
  // clicked.
  int rows = (w->rect.bottom - w->rect.top - detail::kComboFieldH - 2 * detail::kCellH) / detail::kCellH;
  if (row < 0 || row >= std::max(1, rows)) return false;
  // The row's middle lies below the field, one cell of offset and `row` whole cells.
  int y = detail::kComboFieldH + detail::kCellH + row * detail::kCellH + detail::kCellH / 2;
  return ClickAt(combo, detail::kCellW, y);
}

bool Key(int virtualKey, bool shift) {
  HWND target = GetFocus();
  if (!target) target = GetActiveWindow();
  if (!target || !Reachable(target)) return false;
  detail::State &s = detail::S();
  // The caller's shift state is saved, replaced for the two posted messages and then put back.
  bool oldShift = s.shift;
  s.shift = shift;
  detail::PostToFocus(WM_KEYDOWN, static_cast<WPARAM>(virtualKey), 1);
  detail::PostToFocus(WM_KEYUP, static_cast<WPARAM>(virtualKey), static_cast<LPARAM>(0xC0000001u));
  s.shift = oldShift;
  return true;
}

bool Chars(std::string_view ansi) {
  HWND target = GetFocus();
  if (!target || !Reachable(target)) return false;
  // Each byte is posted as its own WM_CHAR, so a double-byte character arrives as two messages.
  for (char c : ansi) detail::PostToFocus(WM_CHAR, static_cast<unsigned char>(c), 1);
  return true;
}

bool Close(HWND window) {
  Window *w = Find(window);
  // Only a reachable top-level window can be closed, and the same holds for minimising and
  // restoring below.
  if (!w || w->parent || !Reachable(window)) return false;
  return detail::Post(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

bool Minimise(HWND window) {
  Window *w = Find(window);
  // Minimising also needs a minimise box and a window that is not already minimised.
  if (!w || w->parent || !(w->style & WS_MINIMIZEBOX) || w->iconic || !Reachable(window)) return false;
  return detail::Post(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
}

bool Restore(HWND window) {
  Window *w = Find(window);
  if (!w || w->parent || !w->iconic || !Reachable(window)) return false;
  return detail::Post(window, WM_SYSCOMMAND, SC_RESTORE, 0);
}

}  // namespace input
}  // namespace win32
