// The per-thread message queues: sending, posting, peeking, waiting and dispatching.
#include <algorithm>

#include "settings_internal.h"
#include "win32_front.h"
#include "wnd_internal.h"

namespace win32::detail {

namespace {

// A message as queued now, with the modifier keys as they stand. Caller holds s.lock.
QueuedMessage Queued(const State &s, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Records shift and control as they are at post time. TakeQueued restores them when it removes
  // the message, so the handler sees the modifiers as they were when the key was posted.
  QueuedMessage q;
  q.msg.hwnd = hwnd;
  q.msg.message = msg;
  q.msg.wParam = wParam;
  q.msg.lParam = lParam;
  q.msg.time = HostTicks();
  q.shift = s.shift;
  q.control = s.control;
  return q;
}

}  // namespace

// A message for a window goes to the queue of the thread that owns that window. A null hwnd goes
// to the caller's own queue, as WM_QUIT does. front puts the message at the head of the queue.
// Returns false only for an unknown window.
bool Post(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool front) {
  State &s = S();
  std::lock_guard guard(s.lock);
  std::thread::id tid = std::this_thread::get_id();
  if (hwnd) {
    Window *w = Find(hwnd);
    if (!w) return false;
    tid = w->thread;
  }
  QueuedMessage q = Queued(s, hwnd, msg, wParam, lParam);
  auto &queue = s.queues[tid];
  if (front) {
    queue.push_front(q);
  } else {
    queue.push_back(q);
  }
  return true;
}

// The target window is chosen only when TakeQueued reaches the message, not when it is posted.
void PostToFocus(UINT msg, WPARAM wParam, LPARAM lParam) {
  State &s = S();
  std::lock_guard guard(s.lock);
  QueuedMessage q = Queued(s, nullptr, msg, wParam, lParam);
  q.toFocus = true;
  s.queues[std::this_thread::get_id()].push_back(q);
}

namespace {

// An hwnd of -1 matches only messages without a window, and a null hwnd matches every message. Any
// other hwnd matches that window and its descendants. A range of 0,0 accepts every message;
// otherwise the range is inclusive at both ends.
bool Matches(const MSG &m, HWND hwnd, UINT lo, UINT hi) {
  if (hwnd == reinterpret_cast<HWND>(-1)) {
    if (m.hwnd) return false;
  } else if (hwnd && !IsSelfOrDescendant(m.hwnd, hwnd)) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes the first matching queued message; false when there is none.
bool TakeQueued(LPMSG out, HWND hwnd, UINT lo, UINT hi, bool remove) {
  State &s = S();
  std::lock_guard guard(s.lock);
  auto it = s.queues.find(std::this_thread::get_id());
  if (it == s.queues.end()) return false;
  auto &q = it->second;
  for (auto m = q.begin(); m != q.end();) {
    // This step runs even on a peek that does not remove the message, and it clears toFocus, so
    // later peeks keep the same target. With neither a focus nor an active window, the message is
    // dropped.
    if (m->toFocus) {
      // Keys reach the window that has the focus now, as the earlier keys left it.
      HWND target = s.focus ? s.focus : s.active;
      if (!target) {
        m = q.erase(m);
        continue;
      }
      m->msg.hwnd = target;
      m->toFocus = false;
    }
    if (!Matches(m->msg, hwnd, lo, hi)) {
      ++m;
      continue;
    }
    *out = m->msg;
    // A peek without removal leaves the modifier state untouched.
    if (remove) {
      s.shift = m->shift;
      s.control = m->control;
      q.erase(m);
    }
    return true;
  }
  return false;
}

// Makes WM_PAINT for the first visible window of this thread that needs painting.
bool TakePaint(LPMSG out, HWND hwnd, UINT lo, UINT hi) {
  // The message is built from the needsPaint flag and nothing is removed, so the same window is
  // offered again while its flag stays set. Here an hwnd of -1 does not narrow the windows, unlike
  // Matches.
  if (!(lo == 0 && hi == 0) && !(WM_PAINT >= lo && WM_PAINT <= hi)) return false;
  State &s = S();
  std::lock_guard guard(s.lock);
  auto tid = std::this_thread::get_id();
  for (auto &[h, w] : s.windows) {
    if (!w->needsPaint || w->thread != tid || !IsWindowVisible(w->handle)) continue;
    if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !IsSelfOrDescendant(w->handle, hwnd)) continue;
    *out = MSG{};
    out->hwnd = w->handle;
    out->message = WM_PAINT;
    out->time = HostTicks();
    return true;
  }
  return false;
}

bool HasQueued() {
  State &s = S();
  std::lock_guard guard(s.lock);
  auto it = s.queues.find(std::this_thread::get_id());
  return it != s.queues.end() && !it->second.empty();
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  WNDPROC proc = w->proc;
  return proc ? proc(hWnd, Msg, wParam, lParam) : DefWindowProcA(hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!Post(hWnd, Msg, wParam, lParam)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode) { Post(nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0); }

// Input is collected first, and queued messages win over paint. NothingFound is told only when
// both are empty, which is where the headless peek limit counts.
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) return FALSE;
  win32::Front &front = win32::CurrentFront();
  front.CollectInput();
  bool remove = (wRemoveMsg & PM_REMOVE) != 0;
  if (TakeQueued(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, remove)) return TRUE;
  if (TakePaint(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax)) return TRUE;
  front.NothingFound();
  return FALSE;
}

// Returns FALSE for WM_QUIT. Returns -1 for a null MSG, an unknown window, or when WaitForInput
// gives up. Otherwise it loops, collecting input again after each wait.
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) return -1;
  if (hWnd && hWnd != reinterpret_cast<HWND>(-1) && !Find(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  win32::Front &front = win32::CurrentFront();
  for (;;) {
    front.CollectInput();
    if (TakeQueued(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true) ||
        TakePaint(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax)) {
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
    if (!front.WaitForInput()) return -1;
  }
}

// Only these five keys produce a character; every other key returns FALSE and posts nothing.
BOOL WINAPI TranslateMessage(const MSG *lpMsg) {
  if (!lpMsg || lpMsg->message != WM_KEYDOWN) return FALSE;
  char c = 0;
  switch (lpMsg->wParam) {
    case VK_RETURN: c = '\r'; break;
    case VK_ESCAPE: c = 0x1B; break;
    case VK_TAB: c = '\t'; break;
    case VK_BACK: c = 0x08; break;
    case VK_SPACE: c = ' '; break;
    default: return FALSE;
  }
  // The character comes next, before anything queued after the key.
  Post(lpMsg->hwnd, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), lpMsg->lParam, true);
  return TRUE;
}

// Messages without a window are not dispatched and give 0.
LRESULT WINAPI DispatchMessageA(const MSG *lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0;
  return SendMessageA(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!lpPrevWndFunc) return DefWindowProcA(hWnd, Msg, wParam, lParam);
  return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

}  // extern "C"

namespace win32::detail {
// Used by the headless front to decide whether a wait can end.
bool QueueOrPaintPending() {
  // TakePaint only builds a MSG and consumes nothing, so probing for pending paint here does not
  // use it up.
  if (HasQueued()) return true;
  MSG m;
  return TakePaint(&m, nullptr, 0, 0);
}
}  // namespace win32::detail
