// Setting up and tearing down the library's per-reader state, and the remove lock.
#include <string>

#include "kernel_internal.h"
#include "smclib_private.h"

namespace {

PSMCLIB_PRIVATE Private(PSMARTCARD_EXTENSION x) {
  return (x != nullptr && x->OsData != nullptr) ? x->OsData->Private : nullptr;
}

// The lock this thread gave a reference back to last, with no acquire since: on a system
// without WDM 1.10 removal gives back the reference of a handle the old system never closes
// before the release-and-wait, and the verifier looks for exactly that.
thread_local PSMCLIB_PRIVATE lastReleased = nullptr;

PUCHAR AllocateBuffer(ULONG Size) { return (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Size, SMCLIB_POOL_TAG); }

}  // namespace

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (x == nullptr) return STATUS_INVALID_PARAMETER;
  if (x->OsData != nullptr) return STATUS_INVALID_DEVICE_STATE;  // initialised twice
  if (x->Version > SMCLIB_VERSION) return STATUS_INVALID_PARAMETER;

  // Each buffer must hold at least one full T=1 block (3 + 254 + 2 bytes).
  if (x->SmartcardRequest.BufferSize == 0) x->SmartcardRequest.BufferSize = SMCLIB_DEFAULT_BUFFER_SIZE;
  if (x->SmartcardReply.BufferSize == 0) x->SmartcardReply.BufferSize = SMCLIB_DEFAULT_BUFFER_SIZE;
  if (x->SmartcardRequest.BufferSize < 259 || x->SmartcardReply.BufferSize < 259) {
    return STATUS_INVALID_PARAMETER;
  }

  POS_DEP_DATA os = (POS_DEP_DATA)ExAllocatePoolWithTag(NonPagedPool, sizeof(OS_DEP_DATA), SMCLIB_POOL_TAG);
  PSMCLIB_PRIVATE priv = (PSMCLIB_PRIVATE)ExAllocatePoolWithTag(NonPagedPool, sizeof(SMCLIB_PRIVATE), SMCLIB_POOL_TAG);
  PUCHAR request = AllocateBuffer(x->SmartcardRequest.BufferSize);
  PUCHAR reply = AllocateBuffer(x->SmartcardReply.BufferSize);
  if (os == nullptr || priv == nullptr || request == nullptr || reply == nullptr) {
    if (os) ExFreePool(os);
    if (priv) ExFreePool(priv);
    if (request) ExFreePool(request);
    if (reply) ExFreePool(reply);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(os, sizeof(*os));
  RtlZeroMemory(priv, sizeof(*priv));
  RtlZeroMemory(request, x->SmartcardRequest.BufferSize);
  RtlZeroMemory(reply, x->SmartcardReply.BufferSize);
  KeInitializeSpinLock(&os->SpinLock);
  KeInitializeSpinLock(&priv->RemoveLockSpin);
  KeInitializeEvent(&priv->RemoveEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&priv->CardOperation, SynchronizationEvent, TRUE);
  os->Private = priv;

  x->OsData = os;
  x->SmartcardRequest.Buffer = request;
  x->SmartcardRequest.BufferLength = 0;
  x->SmartcardReply.Buffer = reply;
  x->SmartcardReply.BufferLength = 0;
  if (x->T1.IFSD == 0) {
    ULONG m = x->ReaderCapabilities.MaxIFSD;
    x->T1.IFSD = (UCHAR)((m == 0 || m > 254) ? 254 : m);
  }
  if (x->T1.IFSC == 0) x->T1.IFSC = 32;
  SmclibT1Reset(x);
  return STATUS_SUCCESS;
}

VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMARTCARD_EXTENSION x = SmartcardExtension;
  if (x == nullptr) return;
  if (x->SmartcardRequest.Buffer != nullptr) {
    ExFreePool(x->SmartcardRequest.Buffer);
    x->SmartcardRequest.Buffer = nullptr;
  }
  if (x->SmartcardReply.Buffer != nullptr) {
    ExFreePool(x->SmartcardReply.Buffer);
    x->SmartcardReply.Buffer = nullptr;
  }
  x->SmartcardRequest.BufferLength = 0;
  x->SmartcardReply.BufferLength = 0;
  if (x->OsData != nullptr) {
    PSMCLIB_PRIVATE p = x->OsData->Private;
    if (p != nullptr && p->RemoveCount > 0) {
      kernel::Violate("REMOVE_LOCK_HELD_AT_EXIT",
                      std::to_string(p->RemoveCount) + " remove-lock reference(s) still held at SmartcardExit");
    }
    if (lastReleased == p) lastReleased = nullptr;
    if (p != nullptr) ExFreePool(p);
    ExFreePool(x->OsData);
    x->OsData = nullptr;
  }
}

NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMCLIB_PRIVATE p = Private(SmartcardExtension);
  if (p == nullptr) return STATUS_DEVICE_REMOVED;
  KIRQL irql = KfAcquireSpinLock(&p->RemoveLockSpin);
  NTSTATUS status = STATUS_SUCCESS;
  if (p->Removed) {
    status = STATUS_DELETE_PENDING;
  } else {
    ++p->RemoveCount;
    p->EverAcquired = TRUE;
  }
  KfReleaseSpinLock(&p->RemoveLockSpin, irql);
  if (lastReleased == p) lastReleased = nullptr;
  return status;
}

VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMCLIB_PRIVATE p = Private(SmartcardExtension);
  if (p == nullptr) return;
  KIRQL irql = KfAcquireSpinLock(&p->RemoveLockSpin);
  // A release without a matching acquire would let removal finish while a reference is still
  // in use: reported, and the count stays at 0.
  const bool unheld = p->RemoveCount == 0;
  bool last = false;
  if (!unheld) {
    --p->RemoveCount;
    last = p->RemoveCount == 0 && p->Removed;
  }
  KfReleaseSpinLock(&p->RemoveLockSpin, irql);
  if (unheld) {
    kernel::Violate("REMOVE_LOCK_RELEASED_UNHELD", "SmartcardReleaseRemoveLock without a reference held");
    return;
  }
  lastReleased = p;
  // The waiting removal may free the lock as soon as the event is set: nothing touches it after.
  if (last) KeSetEvent(&p->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION SmartcardExtension) {
  PSMCLIB_PRIVATE p = Private(SmartcardExtension);
  if (p == nullptr) return;
  // On a system without WDM 1.10 the caller gives one reference back just before (the open
  // handle's, or its own when no handle is open); elsewhere it must still hold its own.
  const bool legacy = !IoIsWdmVersionAvailable(1, 0x10);
  const bool releasedJustBefore = lastReleased == p;
  lastReleased = nullptr;
  KIRQL irql = KfAcquireSpinLock(&p->RemoveLockSpin);
  p->Removed = TRUE;
  const bool everAcquired = p->EverAcquired;
  const bool held = p->RemoveCount > 0;
  // The caller's own reference, when it holds one (a device that failed creation holds none).
  if (held) --p->RemoveCount;
  bool wait = p->RemoveCount > 0;
  if (!wait) KeSetEvent(&p->RemoveEvent, IO_NO_INCREMENT, FALSE);
  KfReleaseSpinLock(&p->RemoveLockSpin, irql);
  if (everAcquired && legacy && !releasedJustBefore) {
    kernel::Violate("REMOVE_LOCK_LEGACY_HANDLE_REFERENCE",
                    "on a system without WDM 1.10 removal must give back one reference before "
                    "SmartcardReleaseRemoveLockAndWait (the open handle's, which is never closed first)");
  } else if (everAcquired && !legacy && !held) {
    kernel::Violate("REMOVE_LOCK_WAIT_WITHOUT_REFERENCE",
                    "SmartcardReleaseRemoveLockAndWait by a caller that holds no reference");
  }
  if (wait) KeWaitForSingleObject(&p->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
