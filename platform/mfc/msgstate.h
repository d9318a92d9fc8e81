// The message a window object is handling right now, kept per thread as a stack so that
// handlers entered again from inside another handler (nested message pumping) each see their
// own message.
#pragma once

#include "windows.h"

class CWnd;

namespace mfc {

struct MsgState {
  CWnd *wnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool defaultRequested;
  MsgState *outer;
};

// The innermost message being handled on this thread, or null.
MsgState *CurrentMsg();

// Pushes a message for the lifetime of the scope.
class MsgScope {
 public:
  MsgScope(CWnd *wnd, UINT message, WPARAM wParam, LPARAM lParam);
  ~MsgScope();
  MsgScope(const MsgScope &) = delete;
  MsgScope &operator=(const MsgScope &) = delete;
  // TRUE when a handler asked for the default processing of this message.
  bool DefaultRequested() const { return m_state.defaultRequested; }

 private:
  MsgState m_state;
};

}  // namespace mfc
