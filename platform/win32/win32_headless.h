// The headless front, for tests: no display; input is injected and every window can be read.
//
// A program under test runs its modal loops and its own PeekMessageA pumps on the test's
// thread, so the test cannot inject input "later" by itself. Instead it installs an input hook:
// the front calls it every time the program asks for input (each PeekMessageA and GetMessageA).
// The hook looks at the windows and, when it is time, injects the next input, e.g.
//
//   win32::headless::SetInputHook([&] {
//     HWND dlg = win32::headless::FindWindowByCaption(kMainCaption);
//     if (step == 0 && dlg && win32::headless::Text(GetDlgItem(dlg, 1006)).ends_with(kLine)) {
//       win32::headless::Click(GetDlgItem(dlg, 1000));
//       ++step;
//     }
//   });
//
// When the program waits for input (GetMessageA, a modal loop) and the hook has injected
// nothing, the wait cannot end: GetMessageA throws Stalled, whose text holds the screen
// picture, rather than hanging. SetPeekLimit does the same for busy PeekMessageA loops.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "win32_front.h"
#include "win32_types.h"

namespace win32::headless {

// The program waited for input that no one will give.
class Stalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes a fresh headless front the current front (no hook, no limit, empty records).
void Use();

// Called every time the program asks the front for input; may inspect windows and inject input.
// The hook is not re-entered. An empty function removes it.
using InputHook = std::function<void()>;
void SetInputHook(InputHook hook);
// After `polls` PeekMessageA calls in a row that found no message, the next throws Stalled;
// 0 (default) never.
void SetPeekLimit(uint64_t polls);
// Number of times the front was asked for input so far.
uint64_t InputRequests();

// ---- Input (the same as win32::input, here for convenience) ----
bool Click(HWND window);
bool ClickListItem(HWND combo, int index);
bool Key(int virtualKey, bool shift = false);
// Clicks into the control (focusing it), selects all its text when `replace`, then types;
// typing nothing with `replace` clears the field.
bool Type(HWND control, std::string_view ansi, bool replace = true);
bool Close(HWND window);
bool Minimise(HWND window);
bool Restore(HWND window);

// ---- Reading ----

// Visible top-level windows, bottom to top.
std::vector<HWND> TopLevelWindows();
// The top-level window (visible or not) whose caption is `ansiCaption`, topmost first; NULL.
HWND FindWindowByCaption(std::string_view ansiCaption);
// The window's text in CP932 bytes / converted to UTF-8.
std::string Text(HWND window);
std::string TextUtf8(HWND window);
// Items of a combo box, CP932 bytes.
std::vector<std::string> ComboItems(HWND combo);
// The first line a multi-line edit shows.
int FirstVisibleLine(HWND edit);

// A message box that was shown (in order of showing).
struct ShownMessageBox {
  HWND owner;
  std::string caption;  // CP932
  std::string text;     // CP932
  UINT type;
};
const std::vector<ShownMessageBox> &MessageBoxes();
// Captions (CP932) of top-level windows in the order they first became visible.
const std::vector<std::string> &ShownWindows();

// One DrawIcon call.
struct IconDraw {
  HWND window;
  HICON icon;
  int x, y;
};
const std::vector<IconDraw> &IconDraws();

// Plain-text picture (UTF-8, one line per row) of the visible windows, drawn as the terminal
// front draws them on a screen of `columns` x `rows` cells.
std::string Screen(int columns = 80, int rows = 25);

}  // namespace win32::headless
