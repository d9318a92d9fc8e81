// The one application object of the rwcheck program; the class library's
// process entry runs its InitInstance.
#include "selftest_app.h"

CSelfTestApp theApp;
