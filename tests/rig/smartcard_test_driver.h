// The skeleton of the small smart card reader drivers the tests load in place of slotrw: device
// creation with the library record and the reader interface, create and close under the remove
// lock, device control through the library, PnP (start enables the interface, removal tears
// down), power and system control passed down. What differs between test drivers (the reader
// side of the library record, held-request endings) comes in as callbacks; the reader's
// capabilities are the driver's own (SlotFillReaderCapabilities).
#pragma once

#include "smclib.h"

namespace rigtest {

// The device extension: the library's record first, as drivers have it.
struct SmartcardDriverExtension {
  SMARTCARD_EXTENSION Smartcard;
  PDEVICE_OBJECT Lower;
  UNICODE_STRING Interface;
};

// What one test driver does its own way. Every callback may be null, except Prepare.
struct SmartcardDriverCallbacks {
  // Fills the reader side of a fresh library record before SmartcardInitialize: the reader
  // record and the card operations (the capabilities are filled already).
  NTSTATUS (*Prepare)(PSMARTCARD_EXTENSION x);
  // Gives back what Prepare took, once the library has let the record go.
  VOID (*Release)(PSMARTCARD_EXTENSION x);
  // IRP_MJ_CLEANUP of a handle: ends the held tracking request.
  VOID (*Cleanup)(PDEVICE_OBJECT device);
  // IRP_MN_REMOVE_DEVICE, before the remove lock is drained: ends what the device still holds.
  VOID (*Removing)(PSMARTCARD_EXTENSION x);
};

// Installs the skeleton's routines with `callbacks`, which must outlive the driver. One
// skeleton driver is loaded at a time.
NTSTATUS SmartcardDriverEntry(PDRIVER_OBJECT DriverObject, const SmartcardDriverCallbacks *callbacks);

// The library record of a skeleton driver's device.
PSMARTCARD_EXTENSION SmartcardOf(PDEVICE_OBJECT device);

// The capabilities and vendor attributes slotrw puts in its library record.
VOID FillReaderCapabilities(PSMARTCARD_EXTENSION x);

// Completes a request with `status` and no output.
NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status);

}  // namespace rigtest
