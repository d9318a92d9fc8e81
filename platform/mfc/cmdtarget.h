// CObject and CCmdTarget: the roots of the class tree. A command target owns a message map
// and routes commands to the handlers in it.
#pragma once

#include "afxmsg.h"

// Root of the class library's classes.
class CObject {
 public:
  virtual ~CObject() = default;

 protected:
  CObject() = default;
  CObject(const CObject &) = delete;
  CObject &operator=(const CObject &) = delete;
};

// An object with a message map that can receive commands.
class CCmdTarget : public CObject {
 public:
  // Calls the handler of command nID with notification code nCode from this object's
  // message map (derived classes first); TRUE when a handler was found and called.
  virtual BOOL OnCmdMsg(UINT nID, int nCode);

 protected:
  // The root table: empty, with no base.
  static const AFX_MSGMAP *GetThisMessageMap();
  // The table of the object's most derived class that declares one.
  virtual const AFX_MSGMAP *GetMessageMap() const;
};
