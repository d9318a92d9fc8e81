// Extensions of the class library; everything a dialog program needs is in afxwin.h.
#pragma once

#include "afxwin.h"
