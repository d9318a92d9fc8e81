// I/O manager routines: devices and stacks, request packets, completion, cancel, the device
// I/O timer, device interfaces and symbolic links.
#pragma once

#include "io_types.h"

// ---- devices -------------------------------------------------------------------------------

// Creates a device object of DriverObject with a zeroed extension of DeviceExtensionSize bytes.
// The device starts with DO_DEVICE_INITIALIZING set and a StackSize of 1.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject);

// Deletes a device object; requests still outstanding on it, its pool, a running timer or a
// device still attached on top are verifier violations.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);

// Attaches SourceDevice on top of the stack that holds TargetDevice; returns the device it was
// attached to (the former top), or NULL when the target stack is being removed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);

// Detaches whatever is attached on top of TargetDevice.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);

// The top device of the stack that holds DeviceObject (no reference is taken).
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);

// The top device of the stack, with a reference the caller gives back with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

// Takes and gives back a reference on a device object.
VOID ObReferenceObject(PVOID Object);
VOID ObDereferenceObject(PVOID Object);

// TRUE when the emulated system offers WDM version Major.Minor (Minor in hex: 0x10 is 1.10).
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

// ---- request packets -----------------------------------------------------------------------

// Allocates a request with StackSize stack locations, zeroed; NULL on failure.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);

// Frees a request from IoAllocateIrp once it is no longer in any driver's hands.
VOID IoFreeIrp(PIRP Irp);

// Builds a buffered device-control request for DeviceObject: the input is copied into a system
// buffer, and on completion the output is copied to OutputBuffer, *IoStatusBlock is filled, Event
// is set and the request is freed by the I/O manager.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);

// Moves the request to the next stack location and calls that device's dispatch routine for it.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IoCallDriver(a, b) IofCallDriver(a, b)

// Completes the request: runs the completion routines bottom-up as their invoke flags ask,
// stopping at STATUS_MORE_PROCESSING_REQUIRED, then hands it back to its issuer.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)

// Cancels the request: sets Irp->Cancel and, if a cancel routine is set, clears it and calls it
// with the cancel spin lock held. TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP Irp);

// Takes the one system-wide cancel spin lock (raises to DISPATCH_LEVEL).
VOID IoAcquireCancelSpinLock(PKIRQL Irql);

// Gives the cancel spin lock back and lowers the IRQL to Irql.
VOID IoReleaseCancelSpinLock(KIRQL Irql);

// The stack location of the driver the request is currently with.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }

// The stack location the next-lower driver will see when the request is passed down.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }

// Makes the lower driver see the same stack location as the current one.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

// Copies the current location to the next one, without the completion routine.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

// Installs a completion routine in the next stack location, run on the chosen outcomes.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// Notes in the current stack location that the dispatch routine returns STATUS_PENDING. The
// verifier holds the dispatch routine to it: it must then return STATUS_PENDING, and only then.
VOID IoMarkIrpPending(PIRP Irp);

// Exchanges the request's cancel routine atomically; returns the previous one.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile *)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}

// ---- device I/O timer ----------------------------------------------------------------------

// Sets up (or sets up again) the device's once-a-second timer routine; it is not started.
// DeviceObject->Timer is non-NULL from then on until the device is deleted.
NTSTATUS IoInitializeTimer(PDEVICE_OBJECT DeviceObject, PIO_TIMER_ROUTINE TimerRoutine, PVOID Context);

// Lets the system-wide one-second tick call the device's timer routine at DISPATCH_LEVEL.
VOID IoStartTimer(PDEVICE_OBJECT DeviceObject);

// Stops the calls. Called at PASSIVE_LEVEL from another thread than the one running the
// routine, it also waits for a call already running, so the routine's context may go after.
VOID IoStopTimer(PDEVICE_OBJECT DeviceObject);

// ---- device interfaces and symbolic links --------------------------------------------------

// Registers an interface of the class for the physical device object and returns its symbolic
// name in a buffer allocated by the platform (RtlFreeUnicodeString). Registration is kept
// across calls: the same device and class give the same name. The interface starts disabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);

// Enables or disables a registered interface. Enabling an enabled one answers
// STATUS_OBJECT_NAME_EXISTS; disabling a disabled one STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// Returns the enabled interfaces of the class as a list of zero-terminated names ending with an
// empty one, in pool memory the caller frees with ExFreePool.
NTSTATUS IoGetDeviceInterfaces(const GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR *SymbolicLinkList);

// Makes SymbolicLinkName resolve to DeviceName (a device or interface name, or another link).
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);

// Removes a symbolic link.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
