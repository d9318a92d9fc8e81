// The handler's host with the real driver, in-process.
#include "device_extension.h"
#include "host_internal.h"

PDRIVER_INITIALIZE ifd::HostedDriverEntry() { return DriverEntry; }
