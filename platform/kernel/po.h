// Power manager routines.
#pragma once

#include "io_types.h"

typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE *PREQUEST_POWER_COMPLETE;

// Passes a power request to DeviceObject (the power manager's IofCallDriver).
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Tells the power manager that the device may get its next power request.
VOID PoStartNextPowerIrp(PIRP Irp);

// Records the device's new power state; returns the previous one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);

// Builds a device power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER) and sends it to the
// top of DeviceObject's stack; CompletionFunction runs once it has completed. Returns
// STATUS_PENDING when the request was issued.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp);
