// The card test driver (see card_rig.h): the smart card test-driver skeleton with slotrw's own
// card operations and held-request endings.
#include "card_rig.h"

#include <string.h>

#include "smartcard_test_driver.h"

namespace card_rig {
namespace {

const ULONG kTag = 0x64726143;  // "Card"

// The port window of the virtual reader the tests create (its default address).
constexpr ULONG kIoBase = 0x2E0;

// The reader record on the virtual reader's port window and slotrw's card operations.
VOID PrepareReader(PSMARTCARD_EXTENSION x, PREADER_EXTENSION reader, ULONG ioBase) {
  RtlZeroMemory(reader, sizeof(*reader));
  reader->IoBase = ioBase;
  reader->ReaderPowerState = SLOT_READER_WORKING;
  KeInitializeEvent(&reader->DelayEvent, SynchronizationEvent, FALSE);
  x->ReaderExtension = reader;
  x->ReaderFunction[RDF_CARD_POWER] = SlotCardPower;
  x->ReaderFunction[RDF_TRANSMIT] = SlotTransmit;
  x->ReaderFunction[RDF_SET_PROTOCOL] = SlotSetProtocol;
  x->ReaderFunction[RDF_CARD_TRACKING] = SlotCardTracking;
}

NTSTATUS Prepare(PSMARTCARD_EXTENSION x) {
  auto *reader = (PREADER_EXTENSION)ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), kTag);
  if (reader == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PrepareReader(x, reader, kIoBase);
  return STATUS_SUCCESS;
}

VOID Release(PSMARTCARD_EXTENSION x) { ExFreePool(x->ReaderExtension); }

const rigtest::SmartcardDriverCallbacks kCallbacks = {
    Prepare,
    Release,
    SlotCleanupNotification,
    SlotRemoveNotification,
};

}  // namespace

NTSTATUS InitSmartcard(PSMARTCARD_EXTENSION x, PREADER_EXTENSION reader, ULONG ioBase) {
  rigtest::FillReaderCapabilities(x);
  PrepareReader(x, reader, ioBase);
  return SmartcardInitialize(x);
}

NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
  return rigtest::SmartcardDriverEntry(DriverObject, &kCallbacks);
}

PSMARTCARD_EXTENSION Smartcard(PDEVICE_OBJECT device) { return rigtest::SmartcardOf(device); }

}  // namespace card_rig
