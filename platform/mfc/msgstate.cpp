/*
 * Keeps a per-thread stack of the messages being handled: each MsgScope links to the previous top
 * and restores it when destroyed.
 */
#include "msgstate.h"

namespace mfc {

namespace {
thread_local MsgState *t_current = nullptr;
}  // namespace

MsgState *CurrentMsg() { return t_current; }

MsgScope::MsgScope(CWnd *wnd, UINT message, WPARAM wParam, LPARAM lParam)
    : m_state{wnd, message, wParam, lParam, false, t_current} {
  t_current = &m_state;
}

MsgScope::~MsgScope() { t_current = m_state.outer; }

}  // namespace mfc
