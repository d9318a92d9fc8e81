// Message maps: each class that handles messages lists its handlers in a static table, and
// dispatch looks the message up in the most derived class's table first, then in each base
// class's table in turn. Handlers are named by pointer to member (&CMyDlg::OnRun).
#pragma once

#include <type_traits>

#include "windows.h"

class CCmdTarget;

// A handler as stored in a table: a small function made for each handler that turns the
// message's parameters into the handler's own arguments and its result into an LRESULT.
typedef LRESULT (*AFX_PMSG)(CCmdTarget *pTarget, WPARAM wParam, LPARAM lParam);

// Kinds of table rows.
enum AfxSig : UINT {
  AfxSig_end = 0,  // ends a table
  AfxSig_msg,      // a window message
  AfxSigCmd_v,     // a command or control notification
};

namespace mfc {

template <typename T>
struct MemberOf;
template <typename C, typename F>
struct MemberOf<F C::*> {
  using Class = C;
};

// Passes a handler through unchanged after checking that it has the signature its row needs
// and belongs to the table's class or one of its bases. The pointer is not converted: a member
// pointer converted to a derived class cannot serve as a template argument.
template <typename Want, auto Fn>
constexpr auto Checked() {
  static_assert(std::is_convertible_v<decltype(Fn), Want>, "message map handler has the wrong signature or class");
  return Fn;
}

// The object a handler runs on: the table belongs to the object's class or one of its
// bases, and the handler's class is that class or a base of it.
template <auto Fn>
auto *HandlerObject(CCmdTarget *pTarget) {
  return static_cast<typename MemberOf<decltype(Fn)>::Class *>(pTarget);
}

// void OnX()
template <auto Fn>
LRESULT Thunk_v(CCmdTarget *t, WPARAM, LPARAM) {
  (HandlerObject<Fn>(t)->*Fn)();
  return 0;
}
// HCURSOR OnQueryDragIcon()
template <auto Fn>
LRESULT Thunk_h(CCmdTarget *t, WPARAM, LPARAM) {
  return reinterpret_cast<LRESULT>((HandlerObject<Fn>(t)->*Fn)());
}
// void OnSysCommand(UINT, LPARAM)
template <auto Fn>
LRESULT Thunk_ul(CCmdTarget *t, WPARAM w, LPARAM l) {
  (HandlerObject<Fn>(t)->*Fn)(static_cast<UINT>(w), l);
  return 0;
}
// LRESULT OnMessage(WPARAM, LPARAM)
template <auto Fn>
LRESULT Thunk_wl(CCmdTarget *t, WPARAM w, LPARAM l) {
  return (HandlerObject<Fn>(t)->*Fn)(w, l);
}

}  // namespace mfc

// Code of a plain command in WM_COMMAND (same value as BN_CLICKED).
#define CN_COMMAND 0

// One table row: the message (and for WM_COMMAND the notification code and id range).
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;
  UINT nID;
  UINT nLastID;
  UINT nSig;
  AFX_PMSG pfn;
};

// A class's table and the way to its base class's table (null for the root).
struct AFX_MSGMAP {
  const AFX_MSGMAP *(*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY *lpEntries;
};

#define afx_msg

// Declares the table of a class; put it in the class body.
#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP *GetThisMessageMap(); \
  const AFX_MSGMAP *GetMessageMap() const override;

// Opens the table of theClass, whose base class is baseClass.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP *theClass::GetThisMessageMap() {                                 \
    [[maybe_unused]] typedef theClass ThisClass;                                    \
    typedef baseClass TheBaseClass;                                                 \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// Closes the table.
#define END_MESSAGE_MAP()                                                                       \
  { 0, 0, 0, 0, AfxSig_end, nullptr }                                                           \
  }                                                                                             \
  ;                                                                                             \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                           \
  }

// Window message entries; the handler has the conventional name and signature.
#define ON_WM_PAINT() \
  {WM_PAINT, 0, 0, 0, AfxSig_msg, &mfc::Thunk_v<mfc::Checked<void (ThisClass::*)(), &ThisClass::OnPaint>()>},
#define ON_WM_CLOSE() \
  {WM_CLOSE, 0, 0, 0, AfxSig_msg, &mfc::Thunk_v<mfc::Checked<void (ThisClass::*)(), &ThisClass::OnClose>()>},
#define ON_WM_DESTROY() \
  {WM_DESTROY, 0, 0, 0, AfxSig_msg, &mfc::Thunk_v<mfc::Checked<void (ThisClass::*)(), &ThisClass::OnDestroy>()>},
#define ON_WM_QUERYDRAGICON() \
  {WM_QUERYDRAGICON,          \
   0,                         \
   0,                         \
   0,                         \
   AfxSig_msg,                \
   &mfc::Thunk_h<mfc::Checked<HCURSOR (ThisClass::*)(), &ThisClass::OnQueryDragIcon>()>},
#define ON_WM_SYSCOMMAND() \
  {WM_SYSCOMMAND,          \
   0,                      \
   0,                      \
   0,                      \
   AfxSig_msg,             \
   &mfc::Thunk_ul<mfc::Checked<void (ThisClass::*)(UINT, LPARAM), &ThisClass::OnSysCommand>()>},

// Any message, handled by LRESULT memberFxn(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn) \
  {static_cast<UINT>(message),         \
   0,                                  \
   0,                                  \
   0,                                  \
   AfxSig_msg,                         \
   &mfc::Thunk_wl<mfc::Checked<LRESULT (ThisClass::*)(WPARAM, LPARAM), memberFxn>()>},

// A command (menu, accelerator, button) with the given id, handled by void memberFxn().
#define ON_COMMAND(id, memberFxn) \
  {WM_COMMAND,                    \
   CN_COMMAND,                    \
   static_cast<WORD>(id),         \
   static_cast<WORD>(id),         \
   AfxSigCmd_v,                   \
   &mfc::Thunk_v<mfc::Checked<void (ThisClass::*)(), memberFxn>()>},

// A notification code from the control with the given id, handled by void memberFxn().
#define ON_CONTROL(wNotifyCode, id, memberFxn) \
  {WM_COMMAND,                                 \
   static_cast<WORD>(wNotifyCode),             \
   static_cast<WORD>(id),                      \
   static_cast<WORD>(id),                      \
   AfxSigCmd_v,                                \
   &mfc::Thunk_v<mfc::Checked<void (ThisClass::*)(), memberFxn>()>},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_EDITCHANGE(id, memberFxn) ON_CONTROL(CBN_EDITCHANGE, id, memberFxn)

// Finds the first entry for the message (for WM_COMMAND: code and id) in the table chain
// that starts at pMap; null when no class in the chain handles it.
const AFX_MSGMAP_ENTRY *AfxFindMessageEntry(const AFX_MSGMAP *pMap, UINT nMessage, UINT nCode, UINT nID);
