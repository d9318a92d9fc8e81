// The front: what shows the windows to a person (or a test) and turns their input into
// messages. The window system calls it; a front calls back only through the input functions
// below. Fronts: headless (win32_headless.h), terminal, and the desktop (win32_gtk.h).
// CurrentFront() picks the desktop when a display can be opened, else the terminal when stdin
// and stdout are one, else it says so on stderr and ends the process with exit code 2;
// SLOTRW_WIN32_FRONT=gtk|terminal|headless overrides.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "win32_types.h"

namespace win32 {

class Front {
 public:
  virtual ~Front() = default;
  // Turns pending user input into queued messages; called by PeekMessageA and GetMessageA
  // before they look at the queue. Must not block.
  virtual void CollectInput() = 0;
  // Called by GetMessageA when nothing is queued and nothing needs painting. Returns after input
  // may have arrived; false when no input can come any more (GetMessageA then gives up).
  virtual bool WaitForInput() = 0;
  // The picture may have changed (a window appeared, moved, changed text or state).
  virtual void Invalidate() {}
  // PeekMessageA found no message (a busy loop may be waiting for something).
  virtual void NothingFound() {}
  // MessageBeep was called.
  virtual void Beep() {}
  // The program ended its use of the window system; a front restores the terminal etc.
  virtual void Shutdown() {}
};

// Replaces the current front (the old one is shut down).
void UseFront(std::unique_ptr<Front> front);
// The current front; chosen as above on first use.
Front &CurrentFront();

// Input a front reports, as a person would give it. Each returns false (and queues nothing)
// when the target cannot take input now: unknown, hidden or disabled, or in a window that a
// modal dialog has disabled.
namespace input {
// A mouse click on a window (a control, or a dialog's client area); on a combo box it opens or
// closes the drop-down list.
bool Click(HWND window);
// A mouse click at a point of the window's client area, in pixels.
bool ClickAt(HWND window, int x, int y);
// A click on item `index` of an open combo box drop-down list.
bool ClickListItem(HWND combo, int index);
// A key press (WM_KEYDOWN, WM_KEYUP) with Shift held when asked. Like typed characters, it goes
// to the window that has the focus when the program takes it from the queue (so a Tab pressed
// before it has moved the focus already); false when no window could take keys now.
bool Key(int virtualKey, bool shift = false);
// Typed characters (code page 932 bytes), as WM_CHAR.
bool Chars(std::string_view ansi);
// The close box of a top-level window.
bool Close(HWND window);
// The minimise and restore commands of a top-level window.
bool Minimise(HWND window);
bool Restore(HWND window);
}  // namespace input

// Destroys every window, empties the queues, forgets the focus and the modal dialogs, and
// restores the default front settings; resources and settings stay (tests).
void ResetWindowSystem();

}  // namespace win32
