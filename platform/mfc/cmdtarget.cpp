/*
 * Finds message handlers by searching a message map and then each of its base maps in turn, and
 * calls the command handlers it finds. OnCmdMsg starts from the virtual GetMessageMap, so a
 * derived class's entries are seen before those of its bases.
 */
#include "cmdtarget.h"

const AFX_MSGMAP_ENTRY *AfxFindMessageEntry(const AFX_MSGMAP *pMap, UINT nMessage, UINT nCode, UINT nID) {
  for (; pMap != nullptr; pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY *e = pMap->lpEntries; e != nullptr && e->nSig != AfxSig_end; ++e) {
      if (e->nMessage != nMessage) continue;
      if (nMessage != WM_COMMAND) return e;
      // A command entry also needs the same notification code and an id within nID..nLastID; for
      // example, an entry for 100..105 takes nID 103.
      if (e->nCode == nCode && e->nID <= nID && nID <= e->nLastID) return e;
    }
  }
  return nullptr;
}

const AFX_MSGMAP *CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}

const AFX_MSGMAP *CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
  const AFX_MSGMAP_ENTRY *e = AfxFindMessageEntry(GetMessageMap(), WM_COMMAND, static_cast<UINT>(nCode), nID);
  if (e == nullptr || e->nSig != AfxSigCmd_v || e->pfn == nullptr) return FALSE;
  e->pfn(this, 0, 0);
  return TRUE;
}
