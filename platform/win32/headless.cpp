// The headless front: input comes from the test's hook; the picture is read on demand.
#include <algorithm>

#include "screen.h"
#include "win32_headless.h"
#include "win32_text.h"
#include "wnd_internal.h"

namespace win32 {
namespace headless {
namespace {

// The front used by tests: each request for input runs the test's hook, and a wait or poll that
// the hook leaves unanswered becomes a Stalled exception that carries the current screen.
class HeadlessFront final : public Front {
 public:
  // Each call counts as one request, which InputRequests() reports, and then runs the test's hook
  // together with the inHook_ flag.
  void CollectInput() override {
    ++requests_;
    detail::RunInputHook(hook_, inHook_);
  }

  // Returns true only when the hook left a queued message or a window of this thread that needs
  // painting; otherwise it throws, so GetMessageA can never wait forever in a test.
  bool WaitForInput() override {
    CollectInput();
    if (detail::QueueOrPaintPending()) return true;
    throw Stalled("the program waits for input, and the test gives none\n" + Screen());
  }

  // A peekLimit_ of 0 never throws. The count is reset only here and in SetPeekLimit, not when a
  // peek finds something: with a limit of 3, the fourth empty peek since then throws and starts
  // the count again from 0.
  void NothingFound() override {
    if (peekLimit_ && ++idlePeeks_ > peekLimit_) {
      idlePeeks_ = 0;
      throw Stalled("the program keeps polling for input that never comes\n" + Screen());
    }
  }

  InputHook hook_;
  bool inHook_ = false;
  uint64_t requests_ = 0;
  uint64_t peekLimit_ = 0;
  uint64_t idlePeeks_ = 0;
};

// Null when the installed front is of another kind.
HeadlessFront *Current() { return dynamic_cast<HeadlessFront *>(&CurrentFront()); }

// Installs a headless front when another front is current, so the setters below always act on the
// front in use.
HeadlessFront &Require() {
  HeadlessFront *f = Current();
  if (!f) {
    Use();
    f = Current();
  }
  return *f;
}

}  // namespace

void Use() { UseFront(std::make_unique<HeadlessFront>()); }

void SetInputHook(InputHook hook) { Require().hook_ = std::move(hook); }

// The first Require() may install a new front; the second returns that same front, so both fields
// land on it.
void SetPeekLimit(uint64_t polls) {
  Require().peekLimit_ = polls;
  Require().idlePeeks_ = 0;
}

uint64_t InputRequests() { return Require().requests_; }

bool Click(HWND window) { return input::Click(window); }
bool ClickListItem(HWND combo, int index) { return input::ClickListItem(combo, index); }
bool Key(int virtualKey, bool shift) { return input::Key(virtualKey, shift); }
bool Close(HWND window) { return input::Close(window); }
bool Minimise(HWND window) { return input::Minimise(window); }
bool Restore(HWND window) { return input::Restore(window); }

// Returns false for an unknown control or a click that fails. With replace, EM_SETSEL 0,-1 selects
// the whole text so the typed characters overwrite it.
bool Type(HWND control, std::string_view ansi, bool replace) {
  detail::Window *w = detail::Find(control);
  if (!w) return false;
  // Into the field, away from a combo box's drop-down button.
  if (!input::ClickAt(control, detail::kCellW / 2, detail::kCellH / 2)) return false;
  if (replace) {
    detail::Post(control, EM_SETSEL, 0, -1);
    if (ansi.empty()) detail::Post(control, WM_CHAR, 0x08, 1);  // clearing: select all, then delete
  }
  // The cast through unsigned char keeps bytes above 0x7F from becoming negative WPARAM values.
  for (char c : ansi) detail::Post(control, WM_CHAR, static_cast<unsigned char>(c), 1);
  return true;
}

// Visible windows without a parent, oldest shown first. The pointers are gathered under the lock
// and sorted after it is released.
std::vector<HWND> TopLevelWindows() {
  std::vector<detail::Window *> tops;
  detail::State &s = detail::S();
  {
    std::lock_guard guard(s.lock);
    for (auto &[h, w] : s.windows)
      if (!w->parent && (w->style & WS_VISIBLE)) tops.push_back(w.get());
  }
  std::sort(tops.begin(), tops.end(), [](auto *a, auto *b) { return a->shownOrder < b->shownOrder; });
  std::vector<HWND> out;
  for (auto *w : tops) out.push_back(w->handle);
  return out;
}

// Hidden windows count too. With >=, a later window with an equal shownOrder replaces the earlier
// one, so among equal captions the most recently shown window wins.
HWND FindWindowByCaption(std::string_view ansiCaption) {
  detail::State &s = detail::S();
  std::lock_guard guard(s.lock);
  detail::Window *best = nullptr;
  for (auto &[h, w] : s.windows) {
    if (w->parent || w->text != ansiCaption) continue;
    if (!best || w->shownOrder >= best->shownOrder) best = w.get();
  }
  return best ? best->handle : nullptr;
}

// The buffer has one extra byte for the terminator. A negative result from GetWindowTextA gives an
// empty string.
std::string Text(HWND window) {
  int n = GetWindowTextLengthA(window);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  int got = GetWindowTextA(window, out.data(), n + 1);
  out.resize(static_cast<size_t>(std::max(0, got)));
  return out;
}

std::string TextUtf8(HWND window) { return AnsiToUtf8(Text(window)); }

std::vector<std::string> ComboItems(HWND combo) {
  std::vector<std::string> out;
  if (detail::Window *w = detail::Find(combo))
    for (auto &item : w->combo.items) out.push_back(item.text);
  return out;
}

int FirstVisibleLine(HWND edit) { return static_cast<int>(SendMessageA(edit, EM_GETFIRSTVISIBLELINE, 0, 0)); }

// The static vector is refilled on every call, so an earlier returned reference then shows the new
// contents.
const std::vector<ShownMessageBox> &MessageBoxes() {
  static std::vector<ShownMessageBox> copy;
  copy.clear();
  for (auto &b : detail::J().boxes) copy.push_back({b.owner, b.caption, b.text, b.type});
  return copy;
}

const std::vector<std::string> &ShownWindows() { return detail::J().shown; }

// Same static-copy rule as MessageBoxes: each call replaces what an earlier reference sees.
const std::vector<IconDraw> &IconDraws() {
  static std::vector<IconDraw> copy;
  copy.clear();
  for (auto &d : detail::J().draws) copy.push_back({d.window, d.icon, d.x, d.y});
  return copy;
}

std::string Screen(int columns, int rows) {
  detail::Canvas canvas(columns, rows);
  detail::RenderScreen(canvas);
  return canvas.ToText();
}

}  // namespace headless

// Makes a new front without installing it, unlike Use().
std::unique_ptr<Front> MakeHeadlessFront() { return std::make_unique<headless::HeadlessFront>(); }

}  // namespace win32
