// The dialog class library: application, windows, dialogs, controls, data exchange,
// message maps, strings and drawing, over the window system in windows.h.
#pragma once

#include "windows.h"

#include "afxmsg.h"
#include "afxres.h"
#include "afxstr.h"
#include "cmdtarget.h"
#include "ctrls.h"
#include "ddx.h"
#include "dialog.h"
#include "gdi.h"
#include "winapp.h"
#include "wnd.h"
