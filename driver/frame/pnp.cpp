// Plug and Play: start, stop, query and removal, each passed to the bus driver and completed here.
#include "device_extension.h"

NTSTATUS SlotCallLowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->Cancel) {
    Irp->IoStatus.Status = STATUS_CANCELLED;
  }
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SlotCallLowerDriver(PDEVICE_OBJECT AttachedDeviceObject, PIRP Irp) {
  KEVENT Event;
  NTSTATUS Status;

  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, SlotCallLowerCompletion, &Event, TRUE, TRUE, TRUE);
  if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
    Status = PoCallDriver(AttachedDeviceObject, Irp);
  } else {
    Status = IofCallDriver(AttachedDeviceObject, Irp);
  }
  if (Status == STATUS_PENDING) {
    KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
    Status = Irp->IoStatus.Status;
  }
  return Status;
}

VOID SlotStopDevice(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_EXTENSION DeviceExtension;

  if (DeviceObject == NULL) {
    return;
  }
  DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  if (DeviceObject->Timer != NULL) {
    IoStopTimer(DeviceObject);
  }
  KeClearEvent(&DeviceExtension->ReaderWorking);
}

NTSTATUS SlotStartDevice(PDEVICE_OBJECT DeviceObject, PCM_FULL_RESOURCE_DESCRIPTOR ResourceDescriptor) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension = &DeviceExtension->SmartcardExtension;
  PREADER_EXTENSION ReaderExtension = SmartcardExtension->ReaderExtension;
  NTSTATUS Status;
  ULONG Index;

  // The last port descriptor counts; IoBase keeps its former value when there is none.
  if (ResourceDescriptor != NULL) {
    for (Index = 0; Index < ResourceDescriptor->PartialResourceList.Count; ++Index) {
      PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor = &ResourceDescriptor->PartialResourceList.PartialDescriptors[Index];
      if (Descriptor->Type == CmResourceTypePort) {
        ReaderExtension->IoBase = Descriptor->u.Port.Start.LowPart;
      }
    }
  }

  if (ReaderExtension->IoBase == 0) {
    SmartcardLogError(DeviceObject, SLOT_NO_PORT_RESOURCE, NULL, 0);
    Status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    if (DeviceExtension->PnPDeviceName.Buffer != NULL) {
      IoSetDeviceInterfaceState(&DeviceExtension->PnPDeviceName, TRUE);
    }
    (VOID) SlotReaderCommand(SLOT_CMD_RESET_LINK, SmartcardExtension);
    Status = SlotReaderCommand(SLOT_CMD_READ_VERSION, SmartcardExtension);
    if (NT_SUCCESS(Status)) {
      // A short answer leaves the missing version bytes at 0 rather than stale.
      ULONG Available =
          ReaderExtension->ReceiveLength > SLOT_ANSWER_DATA ? ReaderExtension->ReceiveLength - SLOT_ANSWER_DATA : 0;
      if (Available > SLOT_FIRMWARE_VERSION_SIZE) Available = SLOT_FIRMWARE_VERSION_SIZE;
      RtlZeroMemory(ReaderExtension->FirmwareVersion, SLOT_FIRMWARE_VERSION_SIZE);
      RtlCopyMemory(ReaderExtension->FirmwareVersion, ReaderExtension->ReceiveBlock + SLOT_ANSWER_DATA, Available);
      SmartcardExtension->ReaderCapabilities.CurrentState = SCARD_ABSENT;
      IoInitializeTimer(DeviceObject, SlotPollTimer, DeviceExtension);
      IoStartTimer(DeviceObject);
      // Requests held at the gate since a stop go on only now that the start has finished:
      // earlier, one would share the link with the two commands above, overwrite the answer
      // the version is copied from, have its card state overwritten, or run without the poll.
      SlotOpenGate(DeviceExtension);
      Status = STATUS_SUCCESS;
    }
  }

  if (!NT_SUCCESS(Status)) {
    SlotStopDevice(DeviceObject);
  }
  return Status;
}

// The first full descriptor of the translated resources, if the list has one.
static PCM_FULL_RESOURCE_DESCRIPTOR SlotTranslatedResources(PIO_STACK_LOCATION Stack) {
  PCM_RESOURCE_LIST List = Stack->Parameters.StartDevice.AllocatedResourcesTranslated;
  if (List == NULL || List->Count == 0) {
    return NULL;
  }
  return &List->List[0];
}

NTSTATUS SlotPnP(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION DeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PSMARTCARD_EXTENSION SmartcardExtension = &DeviceExtension->SmartcardExtension;
  PDEVICE_OBJECT AttachedDeviceObject = DeviceExtension->AttachedDeviceObject;
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  BOOLEAN ReleaseLock = TRUE;
  NTSTATUS Status;
  KIRQL Irql;

  PAGED_CODE();

  Status = SmartcardAcquireRemoveLock(SmartcardExtension);
  if (!NT_SUCCESS(Status)) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
  }

  switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      if (NT_SUCCESS(Status)) {
        Status = SlotStartDevice(DeviceObject, SlotTranslatedResources(Stack));
      }
      break;

    case IRP_MN_QUERY_REMOVE_DEVICE:
      Status = IoSetDeviceInterfaceState(&DeviceExtension->PnPDeviceName, FALSE);
      if (!NT_SUCCESS(Status)) {
        break;
      }
      if (!DeviceExtension->LegacyWdm && KeReadStateEvent(&DeviceExtension->ReaderClosed) == 0) {
        IoSetDeviceInterfaceState(&DeviceExtension->PnPDeviceName, TRUE);
        Status = STATUS_UNSUCCESSFUL;
        break;
      }
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      break;

    case IRP_MN_REMOVE_DEVICE:
      if (DeviceExtension->LegacyWdm) {
        // The old system never closes an open handle before removal: its reference goes here.
        SmartcardReleaseRemoveLock(SmartcardExtension);
      }
      KeSetEvent(&DeviceExtension->ReaderRemoved, IO_NO_INCREMENT, FALSE);
      SlotStopDevice(DeviceObject);
      // Requests waiting at the gate go on now and are refused as removed, instead of waiting
      // for a start that never comes.
      SlotOpenGate(DeviceExtension);
      SlotRemoveDevice(DeviceObject);
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      ReleaseLock = FALSE;  // the release-and-wait of the teardown took this reference
      break;

    case IRP_MN_CANCEL_REMOVE_DEVICE:
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      if (Status == STATUS_SUCCESS) {
        Status = IoSetDeviceInterfaceState(&DeviceExtension->PnPDeviceName, TRUE);
      }
      break;

    case IRP_MN_STOP_DEVICE:
      SlotStopDevice(DeviceObject);
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      break;

    case IRP_MN_QUERY_STOP_DEVICE:
      Irql = KfAcquireSpinLock(&DeviceExtension->SpinLock);
      if (DeviceExtension->IoCount > 0) {
        KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
        Status = STATUS_DEVICE_BUSY;
        break;
      }
      KeClearEvent(&DeviceExtension->ReaderWorking);
      KfReleaseSpinLock(&DeviceExtension->SpinLock, Irql);
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      break;

    case IRP_MN_CANCEL_STOP_DEVICE:
      Status = SlotCallLowerDriver(AttachedDeviceObject, Irp);
      // IoCount is left as it stands: after a refused query-stop a request may still be in
      // flight, and forcing the count to 0 would let it go below 0 on its way out.
      SlotOpenGate(DeviceExtension);
      break;

    default:
      (VOID) SlotCallLowerDriver(AttachedDeviceObject, Irp);
      Status = Irp->IoStatus.Status;
      break;
  }

  Irp->IoStatus.Status = Status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  if (ReleaseLock) {
    SmartcardReleaseRemoveLock(SmartcardExtension);
  }
  return Status;
}
