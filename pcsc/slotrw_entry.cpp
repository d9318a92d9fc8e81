// libifdslotrw.so hosts the slotrw driver.
#include "device_extension.h"
#include "host_internal.h"

PDRIVER_INITIALIZE ifd::HostedDriverEntry() { return DriverEntry; }
