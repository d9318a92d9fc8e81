// The handler's tests host the small fake reader driver of the library tests.
#include "fake_reader.h"
#include "host_internal.h"

PDRIVER_INITIALIZE ifd::HostedDriverEntry() { return fake_reader::Entry; }
