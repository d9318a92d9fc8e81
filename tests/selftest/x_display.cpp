/*
 * Starts Xvfb as a child process and points this process's environment at it. It then acts as a
 * client on the top-level windows of whatever display DISPLAY names: finding a window by its UTF-8
 * title, reading the sizes of its icon images, and sending a window-manager style close request.
 * Each client function opens and closes its own connection, so they can be called in any order
 * once DISPLAY is set. `g_server` carries the child's pid from StartVirtualDisplay to
 * StopVirtualDisplay.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace selftesttest {
namespace {
// -1 means no server; StopVirtualDisplay restores it, so a second stop does nothing.
pid_t g_server = -1;
}

bool StartVirtualDisplay(std::string& why)
{
    // Checking first gives a reason, instead of a child that exits 127 and leaves an empty read.
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        why = "Xvfb is not installed";
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        why = "no pipe";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        // -displayfd lets Xvfb pick a free display number and write it to the pipe, and -noreset
        // keeps the server running when its last client leaves.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closing the parent's write end lets read see end of file if the child dies without writing;
    // otherwise the read would block forever.
    close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    // If fork failed, the write end was already closed, so the read hit end of file at once and
    // `number` is empty.
    if (pid < 0 || number.empty()) {
        why = "Xvfb did not start";
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return false;
    }
    g_server = pid;
    // For example, "0" becomes ":0". Removing WAYLAND_DISPLAY and forcing GDK's x11 backend makes
    // GTK programs started from this environment use Xvfb.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    return true;
}

void StopVirtualDisplay()
{
    if (g_server <= 0)
        return;
    kill(g_server, SIGTERM);
    waitpid(g_server, nullptr, 0);
    g_server = -1;
}

unsigned long FindWindowTitled(const std::string& utf8)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = XInternAtom(display, "UTF8_STRING", False);
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    // Only direct children of the root are examined, and the search stops at the first match.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            Atom actual;
            int format;
            unsigned long items, after;
            unsigned char* value = nullptr;
            // Reads at most 1024 32-bit units (4096 bytes) of the title, so a longer title is cut
            // short and cannot match.
            if (XGetWindowProperty(display, children[i], name, 0, 1024, False, type, &actual, &format, &items, &after,
                                   &value) == Success &&
                value) {
                if (actual == type && std::string(reinterpret_cast<char*>(value), items) == utf8)
                    found = children[i];
                XFree(value);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

std::vector<std::pair<int, int>> IconSizes(unsigned long window)
{
    std::vector<std::pair<int, int>> sizes;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return sizes;
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 16, False, XA_CARDINAL,
                           &actual, &format, &items, &after, &value) == Success &&
        value) {
        // 32-bit items come as longs: width, height, then width * height pixels, per image.
        const long* data = reinterpret_cast<const long*>(value);
        // Walks the images in turn: width and height, then width * height pixels. For example,
        // 2+16*16+2+32*32 items give (16,16),(32,32). A non-positive size stops the walk, and an
        // image that claims more than remains ends it at the next check.
        for (unsigned long i = 0; i + 2 <= items;) {
            long w = data[i], h = data[i + 1];
            if (w <= 0 || h <= 0)
                break;
            sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
            i += 2 + static_cast<unsigned long>(w * h);
        }
        XFree(value);
    }
    XCloseDisplay(display);
    return sizes;
}

bool SendCloseRequest(unsigned long window)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // Builds the ClientMessage for WM_DELETE_WINDOW: type WM_PROTOCOLS, format 32, the atom in
    // l[0] and a timestamp in l[1]. With no event mask it goes to the window's creator. A true
    // return means only that the display opened, not that the window exists or closed.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &e);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

}  // namespace selftesttest
