// rwcheck, the reader self-test program: service access and result-code
// names, reader selection, the self-diagnosis run, the main dialog and the
// application, with their resources and texts.
#pragma once

#include "pcsc_binding.h"
#include "reader_select.h"
#include "resource.h"
#include "resources.h"
#include "scard_error.h"
#include "selftest_app.h"
#include "selftest_dlg.h"
#include "service_check.h"
#include "texts.h"
