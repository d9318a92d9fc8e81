// Internal state of the window system: the window table, message queues, focus, journals.
// Shared by the files of this folder only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32_resources.h"
#include "windows.h"

namespace win32::detail {

// Pixels per dialog unit and per character cell.
constexpr int kPxPerDluX = 2;
constexpr int kPxPerDluY = 2;
constexpr int kCellW = 8;
constexpr int kCellH = 16;
constexpr int kScreenW = 640;
constexpr int kScreenH = 400;
// Frame of a top-level window: one cell on each side, the caption in the top row.
constexpr int kFrameX = kCellW;
constexpr int kFrameY = kCellH;

enum class Kind { kDialog, kPushButton, kGroupBox, kCheckBox, kEdit, kStatic, kCombo, kOther };

struct EditState {
  size_t anchor = 0;  // selection is [min(anchor, caret), max(...))
  size_t caret = 0;
  int firstLine = 0;   // multi-line: first visible line
  size_t scrollX = 0;  // single-line: first visible byte
  size_t limit = 30000;
  int pendingLead = -1;  // a lead byte typed as WM_CHAR, waiting for its trail byte
  bool modified = false;
};

struct ComboItem {
  std::string text;
  LPARAM data = 0;
};

struct ComboState {
  std::vector<ComboItem> items;
  int cursel = -1;
  bool dropped = false;
  int hot = -1;       // highlighted item of the open list
  int firstItem = 0;  // first item the open list shows
};

struct DialogState {
  DLGPROC proc = nullptr;
  LONG_PTR msgResult = 0;
  LONG_PTR user = 0;
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
};

struct Window {
  HWND handle = nullptr;
  std::string className;  // upper case
  Kind kind = Kind::kOther;
  DWORD style = 0;
  DWORD exStyle = 0;
  int id = 0;
  std::string text;
  HWND parent = nullptr;  // child windows
  HWND owner = nullptr;   // top-level windows
  std::vector<HWND> children;
  RECT rect{};  // pixels: screen for top-level windows, parent client for children
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  std::thread::id thread;
  bool iconic = false;
  bool needsPaint = false;
  bool pushed = false;  // a button between press and release
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  HICON staticIcon = nullptr;  // SS_ICON statics
  HFONT font = nullptr;
  std::string fontName;  // dialogs: the template's font (CP932) and size, for a desktop front
  int fontPoints = 0;
  EditState edit;
  ComboState combo;
  std::optional<DialogState> dialog;
  uint64_t shownOrder = 0;   // z-order of top-level windows: higher is on top
  HWND lastFocus = nullptr;  // top-level windows: the control to give the focus back to
  bool everShown = false;
};

struct QueuedMessage {
  MSG msg{};
  bool shift = false;
  bool control = false;
  bool toFocus = false;  // keyboard input: goes to whatever has the focus when it is taken
};

// Global state. Windows are created and used on their thread; the lock guards the table and
// the queues for PostMessageA from other threads.
struct State {
  std::recursive_mutex lock;
  std::map<uintptr_t, std::unique_ptr<Window>> windows;
  uintptr_t nextHandle = 0x10010;
  std::map<std::thread::id, std::deque<QueuedMessage>> queues;
  HWND focus = nullptr;
  HWND active = nullptr;
  uint64_t zCounter = 0;
  bool shift = false;
  bool control = false;
  HWND capture = nullptr;
};

State &S();

// The window, or nullptr when the handle names none.
Window *Find(HWND hwnd);
// Creates a window record (no messages sent); returns its handle.
HWND NewWindow(std::unique_ptr<Window> w);
// The top-level window that contains `hwnd` (itself when top-level).
HWND TopLevelOf(HWND hwnd);
// True when `hwnd` is `ancestor` or lies inside it.
bool IsSelfOrDescendant(HWND hwnd, HWND ancestor);
// Class procedures.
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
// Sends WM_COMMAND with a notification code from a control to its parent.
void Notify(HWND control, WORD code);
// Marks the picture changed (the front redraws).
void Changed();
// Puts a message into the queue of the window's thread (NULL window: the calling thread).
bool Post(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool front = false);
// Queues keyboard input for the calling thread; its window is the focus at the time it is taken.
void PostToFocus(UINT msg, WPARAM wParam, LPARAM lParam);
// Destroys windows without messages (reset).
void DropAllWindows();
// Lines of a multi-line edit that fit its client area.
int EditVisibleLines(const Window &w);
// Cells of a single-line edit or combo field.
int EditVisibleCells(const Window &w);
// Client rectangle (pixels) of a window.
RECT ClientRect(const Window &w);
// Height of a combo box's field in pixels.
constexpr int kComboFieldH = kCellH;

// Runs a front's input hook unless it is running already: a hook may pump messages itself,
// which asks the front for input again. An exception leaves the hook runnable.
void RunInputHook(const std::function<void()> &hook, bool &running);

// True when the calling thread has a queued message or a window to paint.
bool QueueOrPaintPending();

// Journals the headless front reads.
struct Journal {
  struct Box {
    HWND owner;
    std::string caption, text;
    UINT type;
  };
  struct Draw {
    HWND window;
    HICON icon;
    int x, y;
  };
  std::vector<Box> boxes;
  std::vector<std::string> shown;
  std::vector<Draw> draws;
};
Journal &J();

// Icons: the image set behind a handle.
struct IconObject {
  int resourceId = 0;  // program icon id, or the stock id (32512...)
  bool stock = false;
};
const IconObject *FindIcon(HICON icon);

// Makes the (hidden) dialog window and its controls from a template; NULL on failure.
HWND CreateDialogWindow(const win32::DialogTemplate &t, HWND owner, DLGPROC proc);
// Runs a dialog modally (DialogBoxParamA without the template lookup).
INT_PTR RunModalDialog(const win32::DialogTemplate &t, HWND owner, DLGPROC proc, LPARAM param);

}  // namespace win32::detail
