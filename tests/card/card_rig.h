// A minimal reader driver for the card tests: the card operations registered with the library
// as the driver frame registers them, held-request endings at cleanup and removal, and the
// reader's port window at the virtual reader's address. The presence poll is run by the tests
// themselves (SlotUpdateCardState), so each poll happens exactly when a test wants it.
#pragma once

#include "card_ops.h"
#include "smartcard_test_driver.h"

namespace card_rig {

// The device extension (the skeleton's: the library record first, as the frame has it).
using RigExtension = rigtest::SmartcardDriverExtension;

// The driver entry for kernel::LoadDriver.
NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The library record of the device at the top of a slot's stack.
PSMARTCARD_EXTENSION Smartcard(PDEVICE_OBJECT device);

// Fills a library record as the frame does (values of the library binding), with `reader` as
// its reader record on the virtual reader's port window, and initialises the library.
NTSTATUS InitSmartcard(PSMARTCARD_EXTENSION x, PREADER_EXTENSION reader, ULONG ioBase);

}  // namespace card_rig
