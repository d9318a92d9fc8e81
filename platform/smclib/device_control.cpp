// Smart card device-control requests: length checks, card state checks, one card operation at a
// time per reader, and the held card-tracking request.
#include "smclib_private.h"

namespace {

NTSTATUS Complete(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  if (!NT_SUCCESS(Status)) Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

ULONG ReadUlong(const UCHAR *p) {
  ULONG v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Checks the buffer lengths a request needs, before anything is read from it.
NTSTATUS CheckLengths(ULONG Code, const UCHAR *In, ULONG InLength, ULONG OutLength) {
  switch (Code) {
    case IOCTL_SMARTCARD_POWER:
      if (InLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      if (ReadUlong(In) > SCARD_WARM_RESET) return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    case IOCTL_SMARTCARD_GET_ATTRIBUTE:
    case IOCTL_SMARTCARD_SET_ATTRIBUTE: return InLength < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    case IOCTL_SMARTCARD_SET_PROTOCOL:
      if (InLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      return OutLength < sizeof(ULONG) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    case IOCTL_SMARTCARD_TRANSMIT: {
      if (InLength < sizeof(SCARD_IO_REQUEST)) return STATUS_INVALID_PARAMETER;
      SCARD_IO_REQUEST header;
      memcpy(&header, In, sizeof(header));
      // The header's own length must lie inside the request and leave room for an APDU.
      if (header.cbPciLength < sizeof(SCARD_IO_REQUEST) || header.cbPciLength >= InLength) {
        return STATUS_INVALID_PARAMETER;
      }
      return OutLength < header.cbPciLength ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    }
    case IOCTL_SMARTCARD_GET_STATE:
    case IOCTL_SMARTCARD_GET_LAST_ERROR: return OutLength < sizeof(ULONG) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    case IOCTL_SMARTCARD_IS_PRESENT:
    case IOCTL_SMARTCARD_IS_ABSENT: return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

ULONG CardState(PSMARTCARD_EXTENSION x) {
  KIRQL irql = KfAcquireSpinLock(&x->OsData->SpinLock);
  ULONG state = x->ReaderCapabilities.CurrentState;
  KfReleaseSpinLock(&x->OsData->SpinLock, irql);
  return state;
}

NTSTATUS ReplyUlong(PSMARTCARD_EXTENSION x, ULONG Value) {
  memcpy(x->IoRequest.ReplyBuffer, &Value, sizeof(Value));
  *x->IoRequest.Information = sizeof(Value);
  return STATUS_SUCCESS;
}

// Holds a card-tracking request and lets the driver watch for the change. *Held is set when
// the request was handed over (someone else completes it).
//
// OsData->SpinLock is held from storing the request until the driver's callback has returned:
// the driver's presence poll and power handling take that lock before they look at the held
// request, so they cannot complete it before the driver has made it cancellable. (Cancellation,
// cleanup and removal take only the cancel spin lock; the driver finds the request gone then.)
// The order OsData->SpinLock before the cancel spin lock is the driver's own.
NTSTATUS TrackCard(PSMARTCARD_EXTENSION x, PIRP Irp, bool *Held) {
  PRDF_FUNCTION tracking = x->ReaderFunction[RDF_CARD_TRACKING];
  if (tracking == nullptr) return STATUS_NOT_SUPPORTED;
  KIRQL stateIrql = KfAcquireSpinLock(&x->OsData->SpinLock);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (x->OsData->NotificationIrp != nullptr) {
    IoReleaseCancelSpinLock(irql);
    KfReleaseSpinLock(&x->OsData->SpinLock, stateIrql);
    return STATUS_DEVICE_BUSY;  // one tracking request at a time
  }
  if (Irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    KfReleaseSpinLock(&x->OsData->SpinLock, stateIrql);
    return STATUS_CANCELLED;
  }
  IoMarkIrpPending(Irp);
  x->OsData->NotificationIrp = Irp;
  IoReleaseCancelSpinLock(irql);
  *Held = true;

  NTSTATUS status = tracking(x);

  // Take the request back when the driver refused to track it, or when it was cancelled before
  // the driver installed its cancel routine (that cancellation found no routine to call and
  // would otherwise leave the request waiting for the next card event). Whoever else ends it
  // takes it out of NotificationIrp under the cancel spin lock first, so while it is still
  // there it is ours to look at.
  IoAcquireCancelSpinLock(&irql);
  bool ours = x->OsData->NotificationIrp == Irp && (status != STATUS_PENDING || Irp->Cancel);
  if (ours) {
    x->OsData->NotificationIrp = nullptr;
    IoSetCancelRoutine(Irp, nullptr);
  }
  IoReleaseCancelSpinLock(irql);
  KfReleaseSpinLock(&x->OsData->SpinLock, stateIrql);
  if (ours) Complete(Irp, status == STATUS_PENDING ? STATUS_CANCELLED : status);
  return STATUS_PENDING;
}

NTSTATUS Dispatch(PSMARTCARD_EXTENSION x, PIRP Irp, ULONG Code, bool *Held) {
  ULONG state = CardState(x);
  switch (Code) {
    case IOCTL_SMARTCARD_POWER:
      if (x->ReaderFunction[RDF_CARD_POWER] == nullptr) return STATUS_NOT_SUPPORTED;
      if (state < SCARD_PRESENT) return STATUS_NO_MEDIA;
      SmclibT1Reset(x);
      return x->ReaderFunction[RDF_CARD_POWER](x);
    case IOCTL_SMARTCARD_SET_PROTOCOL:
      if (x->ReaderFunction[RDF_SET_PROTOCOL] == nullptr) return STATUS_NOT_SUPPORTED;
      if (state < SCARD_PRESENT) return STATUS_NO_MEDIA;
      if (state < SCARD_POWERED) return STATUS_INVALID_DEVICE_STATE;
      return x->ReaderFunction[RDF_SET_PROTOCOL](x);
    case IOCTL_SMARTCARD_TRANSMIT: {
      if (x->ReaderFunction[RDF_TRANSMIT] == nullptr) return STATUS_NOT_SUPPORTED;
      if (state < SCARD_PRESENT) return STATUS_NO_MEDIA;
      if (state != SCARD_SPECIFIC) return STATUS_INVALID_DEVICE_STATE;
      SCARD_IO_REQUEST header;
      memcpy(&header, x->IoRequest.RequestBuffer, sizeof(header));
      if ((header.dwProtocol & x->CardCapabilities.Protocol.Selected) == 0) {
        return STATUS_INVALID_DEVICE_STATE;
      }
      // A previous exchange that the driver gave up on must not leak into this one.
      x->T1.State = 0;
      x->SmartcardRequest.BufferLength = 0;
      x->SmartcardReply.BufferLength = 0;
      return x->ReaderFunction[RDF_TRANSMIT](x);
    }
    case IOCTL_SMARTCARD_IS_PRESENT:
      if (state >= SCARD_PRESENT) return STATUS_SUCCESS;
      return TrackCard(x, Irp, Held);
    case IOCTL_SMARTCARD_IS_ABSENT:
      if (state <= SCARD_ABSENT) return STATUS_SUCCESS;
      return TrackCard(x, Irp, Held);
    case IOCTL_SMARTCARD_GET_STATE: return ReplyUlong(x, state);
    case IOCTL_SMARTCARD_GET_LAST_ERROR: return ReplyUlong(x, x->LastError);
    case IOCTL_SMARTCARD_GET_ATTRIBUTE: return SmclibGetAttribute(x);
    case IOCTL_SMARTCARD_SET_ATTRIBUTE: return SmclibSetAttribute(x);
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (Irp == nullptr) return STATUS_INVALID_PARAMETER;
  if (x == nullptr || x->OsData == nullptr || x->OsData->Private == nullptr) {
    return Complete(Irp, STATUS_INVALID_DEVICE_STATE);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PUCHAR system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  if ((inLength != 0 || outLength != 0) && system == nullptr) return Complete(Irp, STATUS_INVALID_PARAMETER);

  NTSTATUS status = CheckLengths(code, system, inLength, outLength);
  if (!NT_SUCCESS(status)) return Complete(Irp, status);

  // The input and the output share one system buffer; the card operations get a copy of the
  // input so that writing the answer can never overwrite the command still being read. A
  // request of common length costs no allocation: the reader's own buffer, which only the
  // operation holding CardOperation uses, takes it.
  PSMCLIB_PRIVATE priv = x->OsData->Private;
  PUCHAR allocated = nullptr;
  if (inLength > sizeof(priv->RequestCopy)) {
    allocated = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, inLength, SMCLIB_POOL_TAG);
    if (allocated == nullptr) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  KeWaitForSingleObject(&priv->CardOperation, Executive, KernelMode, FALSE, nullptr);
  PUCHAR input = inLength == 0 ? nullptr : allocated != nullptr ? allocated : priv->RequestCopy;
  if (input != nullptr) memcpy(input, system, inLength);
  x->OsData->CurrentIrp = Irp;
  Irp->IoStatus.Information = 0;
  x->IoRequest.RequestBuffer = input;
  x->IoRequest.RequestBufferLength = inLength;
  x->IoRequest.ReplyBuffer = system;
  x->IoRequest.ReplyBufferLength = outLength;
  x->IoRequest.Information = &Irp->IoStatus.Information;
  x->MajorIoControlCode = code;
  x->MinorIoControlCode = inLength >= sizeof(ULONG) ? ReadUlong(input) : 0;

  bool held = false;
  status = Dispatch(x, Irp, code, &held);

  x->IoRequest.RequestBuffer = nullptr;
  x->IoRequest.RequestBufferLength = 0;
  x->IoRequest.ReplyBuffer = nullptr;
  x->IoRequest.ReplyBufferLength = 0;
  x->IoRequest.Information = nullptr;
  x->OsData->CurrentIrp = nullptr;
  if (!NT_SUCCESS(status)) x->LastError = (ULONG)status;
  KeSetEvent(&priv->CardOperation, IO_NO_INCREMENT, FALSE);
  if (allocated != nullptr) ExFreePool(allocated);

  // A held request belongs to whoever completes it now; it must not be touched here.
  if (held) return STATUS_PENDING;
  // Only card tracking may leave a request pending; any other card operation finishes here.
  if (status == STATUS_PENDING) status = STATUS_INVALID_DEVICE_STATE;
  // A count past the output would make the I/O manager copy past the caller's buffer.
  if (Irp->IoStatus.Information > outLength) {
    status = STATUS_INVALID_DEVICE_STATE;
  }
  return Complete(Irp, status);
}
