// A virtual X server for the desktop front's tests, and what a window manager would do there.
// Kept apart from the program's headers: Xlib's names clash with the window system's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace selftesttest {

// Starts Xvfb on a free display and points DISPLAY at it (WAYLAND_DISPLAY removed); false,
// with the reason in `why`, when Xvfb is missing or does not start.
bool StartVirtualDisplay(std::string& why);
// Stops the server started above.
void StopVirtualDisplay();

// The top-level X window whose title (_NET_WM_NAME) is exactly the UTF-8 text; 0 when there is
// none. (xdotool's own search reads only Latin-1 titles.)
unsigned long FindWindowTitled(const std::string& utf8);

// Width and height of each image of the window's icon (_NET_WM_ICON), in order.
std::vector<std::pair<int, int>> IconSizes(unsigned long window);

// Asks the top-level window with the X id to close, as a window manager does when its close
// box is clicked (WM_DELETE_WINDOW); false when the display cannot be opened.
bool SendCloseRequest(unsigned long window);

}  // namespace selftesttest
