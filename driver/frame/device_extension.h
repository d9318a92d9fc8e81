// The driver's frame: entry, device creation and teardown, Plug and Play, power and the
// dispatch of requests through a handle. A host loads the driver by calling DriverEntry with a
// driver object, as the system does; everything else reaches the driver through that object.
#pragma once

#include "wdm.h"
#include "smclib.h"
#include "reader_link.h"
#include "card_ops.h"

// Event log codes (no message texts of their own).
#define SLOT_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC0100003L)  // device object, reader record or library
#define SLOT_NO_PORT_RESOURCE ((NTSTATUS)0xC0100005L)        // start without an I/O port window

// Pool tag of the reader record ("SCS4" as a pool dump shows it).
#define SLOT_POOL_TAG 0x34534353UL

// Readers served at once; each holds one unit number.
#define SLOT_MAX_READERS 2

// Vendor attribute defaults, and the longest registry override (bytes once converted to ANSI).
#define SLOT_DEFAULT_VENDOR_NAME "Vornake/Celdra"
#define SLOT_DEFAULT_IFD_TYPE "RW-100/RW-200XK/RW-300"
#define SLOT_MAX_VENDOR_STRING 32

// The attribute the driver answers itself: the reader's firmware version, 4 bytes.
#define SLOT_ATTR_FIRMWARE_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x01F0)  // 0x701F0

// Firmware version bytes whose low four bits make up the attribute.
#define SLOT_VERSION_MAJOR_BYTE 11
#define SLOT_VERSION_MINOR_HIGH_BYTE 13
#define SLOT_VERSION_MINOR_LOW_BYTE 14
#define SLOT_VERSION_BUILD_BYTE 15

typedef struct _DEVICE_EXTENSION {
  SMARTCARD_EXTENSION SmartcardExtension;  // first: a pointer to one is a pointer to the other
  PDEVICE_OBJECT AttachedDeviceObject;     // next-lower device; every request passed on goes there
  UNICODE_STRING PnPDeviceName;            // reader interface's symbolic name; null buffer: none
  LONG IoCount;                            // device-control requests in flight
  KSPIN_LOCK SpinLock;                     // guards IoCount, SleepPending and every gate decision
  KEVENT ReaderRemoved;                    // set once, at removal
  KEVENT ReaderWorking;                    // set while new device-control requests may proceed
  KEVENT ReaderClosed;                     // set while no handle is open
  BOOLEAN LegacyWdm;                       // the system lacks WDM 1.10
  UNICODE_STRING LinkName;                 // the library's symbolic link (legacy systems only)
  // The card power-down on the way to sleep must not overlap a card operation: while it waits
  // for the requests in flight, SleepPending holds new ones at the gate, and ReaderIdle (set
  // while IoCount is 0) tells when the last one has left.
  BOOLEAN SleepPending;
  KEVENT ReaderIdle;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// One flag per unit number, TRUE while a device holds it; only add and remove touch it.
extern BOOLEAN UnitInUse[SLOT_MAX_READERS];

// ---- entry and device creation -------------------------------------------------------------

// Registers the dispatch routines, the add-device and the unload routine; always succeeds.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Does nothing: every device is gone by the time the driver is unloaded.
VOID SlotUnload(PDRIVER_OBJECT DriverObject);

// Creates the reader's device for a physical device of the bus: unit number, device object,
// reader record, library, attachment, interface (or symbolic link), registry overrides of the
// vendor name and IFD type. A third reader gets STATUS_INSUFFICIENT_RESOURCES, not logged; a
// failure leaves nothing behind.
NTSTATUS SlotAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// The reader's capabilities, the library version, the buffer sizes and the vendor attribute
// defaults in a library record that is not yet initialised.
VOID SlotFillReaderCapabilities(PSMARTCARD_EXTENSION SmartcardExtension);

// Tears a device down in a fixed order (interface, unit number, held tracking request, remove
// lock drain, library, names, reader record, detach, delete). A null device does nothing.
VOID SlotRemoveDevice(PDEVICE_OBJECT DeviceObject);

// ---- Plug and Play ---------------------------------------------------------------------------

// Answers a Plug and Play request and always completes it.
NTSTATUS SlotPnP(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Passes a request down and waits for it; the request comes back uncompleted.
NTSTATUS SlotCallLowerDriver(PDEVICE_OBJECT AttachedDeviceObject, PIRP Irp);

// Stops completion at this driver and wakes SlotCallLowerDriver (Context: its event).
NTSTATUS SlotCallLowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Takes the port window from the translated resources, resets the link, reads the firmware
// version and starts the presence poll. No port window: logged, STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SlotStartDevice(PDEVICE_OBJECT DeviceObject, PCM_FULL_RESOURCE_DESCRIPTOR ResourceDescriptor);

// Stops the presence poll (if it was ever set up) and closes the gate.
VOID SlotStopDevice(PDEVICE_OBJECT DeviceObject);

// ---- power -----------------------------------------------------------------------------------

// Answers a power request: asks for D3 or D0 for itself when the system sleeps or wakes, powers
// a powered card down before D3, resets the link's sequence bits on the way to D0.
NTSTATUS SlotPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Runs when the D0 request has been completed below: the reader works again, the gate opens.
NTSTATUS SlotPowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Completion function of the device power requests the driver asks for (Context: an event).
VOID SlotPowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus);

// ---- requests through a handle ---------------------------------------------------------------

// Open (one handle at a time; a second open gets STATUS_UNSUCCESSFUL) and close.
NTSTATUS SlotCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Completes a held card-tracking request as cancelled, then the cleanup request.
NTSTATUS SlotCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The gate, then the firmware version attribute or the library with the poll paused. After
// removal: STATUS_DEVICE_REMOVED.
NTSTATUS SlotDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Passes the request down untouched.
NTSTATUS SlotSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- inside the frame ------------------------------------------------------------------------

// Opens the gate (ReaderWorking) and ends a sleep's hold on new requests.
VOID SlotOpenGate(PDEVICE_EXTENSION DeviceExtension);

// Counts a device-control request out of IoCount; ReaderIdle is set when none is left.
VOID SlotCountOut(PDEVICE_EXTENSION DeviceExtension);

// Reads the "VendorName" and "IfdType" overrides from the device's hardware key into VendorAttr
// when both are 1 to 32 ANSI bytes; anything else leaves both defaults.
VOID SlotReadVendorOverrides(PDEVICE_EXTENSION DeviceExtension, PDEVICE_OBJECT PhysicalDeviceObject);
