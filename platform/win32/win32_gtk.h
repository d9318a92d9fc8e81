// The desktop front: every top-level window of the window system becomes a GTK 3 window, its
// controls native widgets. The window model stays the one truth: the front mirrors it after
// every change and turns clicks, keys and the close box into the same input the other fronts
// give (win32_front.h), so a program cannot tell which front runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "win32_types.h"

namespace win32::gtk {

// Opens the display named by DISPLAY or WAYLAND_DISPLAY (once per process); false when there is
// none to open.
bool DisplayAvailable();

// Makes a fresh desktop front the current front; false (front unchanged) without a display.
bool Use();

// Called every time the program asks the front for input, after the desktop's events have been
// taken; tests look at the windows and drive them from here. Not re-entered. Empty: removed.
void SetInputHook(std::function<void()> hook);

// Where a control's widget lies within its top-level window, in the window's pixels; nothing
// while the control has no widget on the screen.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Box> ControlBox(HWND control);

// True while the drop-down list of a combo box's widget is open.
bool ListOpen(HWND combo);

// Saves what the top-level window shows now as a PNG file; false when it has no picture yet or
// the file cannot be written.
bool SavePicture(HWND window, const std::string &path);

}  // namespace win32::gtk
