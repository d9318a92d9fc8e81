// The fake reader driver (see fake_reader.h): the smart card test-driver skeleton with card
// operations that record their calls.
#include "fake_reader.h"

#include <chrono>
#include <thread>

namespace fake_reader {

// The interface class the tests look up to find and open the reader.
const GUID kInterfaceClass = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
// The ATR CardPower stores and returns on a reset; the tests expect these bytes back.
const UCHAR kAtr[] = {0x3B, 0x02, 0x14, 0x50};
const ULONG kAtrLength = sizeof(kAtr);

namespace {

// Shared by the card operations, the poll thread and the tests. calls and wire are guarded by its
// lock, and the flags and counters are read through load().
Recorder g_recorder;

// Copies the request bytes at call time, so later reuse of the buffer does not change what a test
// sees. The lock is held only for the push.
void Record(PSMARTCARD_EXTENSION x, int function) {
  Call c;
  c.function = function;
  c.major = x->MajorIoControlCode;
  c.minor = x->MinorIoControlCode;
  if (x->IoRequest.RequestBuffer != nullptr) {
    c.request.assign(x->IoRequest.RequestBuffer, x->IoRequest.RequestBuffer + x->IoRequest.RequestBufferLength);
  }
  c.replyLength = x->IoRequest.ReplyBufferLength;
  c.informationSet = x->IoRequest.Information != nullptr;
  std::lock_guard<std::mutex> guard(g_recorder.lock);
  g_recorder.calls.push_back(std::move(c));
}

// Counts card operations running at once, so a test can see that they never overlap.
struct Inside {
  // Raises maxInside to the count on entry. A failed compare_exchange_weak reloads seen, so the
  // loop ends once maxInside is at least now: with one already inside, now is 2 and maxInside goes
  // from 1 to 2.
  Inside() {
    int now = ++g_recorder.inside;
    int seen = g_recorder.maxInside.load();
    while (now > seen && !g_recorder.maxInside.compare_exchange_weak(seen, now)) {
    }
  }
  ~Inside() { --g_recorder.inside; }
};

// A power-down puts the card back to present with no protocol and writes no reply. Any other minor
// stores the ATR and marks the card powered before checking the reply length, so a short buffer
// still leaves the card powered.
NTSTATUS CardPower(PSMARTCARD_EXTENSION x) {
  Inside in;
  Record(x, RDF_CARD_POWER);
  if (x->MinorIoControlCode == SCARD_POWER_DOWN) {
    x->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    x->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    return STATUS_SUCCESS;
  }
  memcpy(x->CardCapabilities.ATR.Buffer, kAtr, kAtrLength);
  x->CardCapabilities.ATR.Length = (UCHAR)kAtrLength;
  x->ReaderCapabilities.CurrentState = SCARD_POWERED;
  if (x->IoRequest.ReplyBufferLength < kAtrLength) return STATUS_BUFFER_TOO_SMALL;
  memcpy(x->IoRequest.ReplyBuffer, kAtr, kAtrLength);
  *x->IoRequest.Information = kAtrLength;
  // Its status becomes the operation's result once the ATR is in place.
  return SmartcardUpdateCardCapabilities(x);
}

NTSTATUS SetProtocol(PSMARTCARD_EXTENSION x) {
  Inside in;
  Record(x, RDF_SET_PROTOCOL);
  // Any minor with the T=1 bit picks T=1, otherwise T=0; a minor of 3 picks T=1.
  ULONG selected = (x->MinorIoControlCode & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  x->CardCapabilities.Protocol.Selected = selected;
  x->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
  memcpy(x->IoRequest.ReplyBuffer, &selected, sizeof(selected));
  *x->IoRequest.Information = sizeof(selected);
  return STATUS_SUCCESS;
}

// Answers every APDU with the header and 90 00.
NTSTATUS Transmit(PSMARTCARD_EXTENSION x) {
  Inside in;
  Record(x, RDF_TRANSMIT);
  if (int ms = g_recorder.transmitDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // Builds the first block with the library's T=1 code, records the block bytes as wire, and
  // returns a timeout so the exchange stops there.
  if (g_recorder.t1GivesUp.load()) {
    const NTSTATUS status = SmartcardT1Request(x);
    if (!NT_SUCCESS(status)) return status;
    const PUCHAR block = x->SmartcardRequest.Buffer;
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    g_recorder.wire.emplace_back(block, block + x->SmartcardRequest.BufferLength);
    return STATUS_IO_TIMEOUT;
  }
  // A normal reply is the request's header echoed plus 90 00, 10 bytes.
  ULONG header = sizeof(SCARD_IO_REQUEST);
  if (x->IoRequest.ReplyBufferLength < header + 2) return STATUS_BUFFER_TOO_SMALL;
  memcpy(x->IoRequest.ReplyBuffer, x->IoRequest.RequestBuffer, header);
  x->IoRequest.ReplyBuffer[header] = 0x90;
  x->IoRequest.ReplyBuffer[header + 1] = 0x00;
  const ULONG past = g_recorder.transmitOvercount.load();
  *x->IoRequest.Information = past != 0 ? x->IoRequest.ReplyBufferLength + past : header + 2;
  return STATUS_SUCCESS;
}

// Runs with the cancel spin lock held and releases it at Irp->CancelIrql before completing. It
// clears NotificationIrp first so no one else completes the request again.
VOID CancelTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto *ext = (FakeExtension *)DeviceObject->DeviceExtension;
  ext->Smartcard.OsData->NotificationIrp = nullptr;
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Returns STATUS_PENDING so the request stays held, unless trackingRefuses makes it return
// STATUS_UNSUCCESSFUL at once.
NTSTATUS Tracking(PSMARTCARD_EXTENSION x) {
  Inside in;
  Record(x, RDF_CARD_TRACKING);
  if (g_recorder.trackingRefuses.load()) return STATUS_UNSUCCESSFUL;
  // A cancellation that arrives before the cancel routine is in finds nothing to call.
  if (g_recorder.cancelBeforeTracking.load()) IoCancelIrp(x->OsData->NotificationIrp);
  if (g_recorder.pollDuringTracking.load()) {
    // The poll runs on its own thread, as a real reader's poll would, and moves the card to
    // present while Tracking is still running.
    g_recorder.pollThread = std::thread([x] {
      g_recorder.pollStarted = true;
      MoveCard(x, SCARD_PRESENT);
      g_recorder.pollFinished = true;
    });
    // Give the poll every chance to run now: until it has started, then a while longer unless
    // it finishes (it cannot while the library shuts it out).
    for (int i = 0; i < 10000 && !g_recorder.pollStarted.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 200 && !g_recorder.pollFinished.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  KIRQL irql;
  // Setting the cancel routine under the cancel spin lock, which MoveCard, Cleanup and Removing
  // also take before taking the request out, keeps setup and removal from interleaving.
  IoAcquireCancelSpinLock(&irql);
  // Taken out and completed by someone else already: nothing to set up.
  PIRP held = x->OsData->NotificationIrp;
  g_recorder.trackingFoundRequest = held != nullptr;
  if (held != nullptr) IoSetCancelRoutine(held, CancelTracking);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// Fills in the four card operations the library calls through ReaderFunction.
NTSTATUS Prepare(PSMARTCARD_EXTENSION x) {
  x->ReaderFunction[RDF_CARD_POWER] = CardPower;
  x->ReaderFunction[RDF_TRANSMIT] = Transmit;
  x->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
  x->ReaderFunction[RDF_CARD_TRACKING] = Tracking;
  return STATUS_SUCCESS;
}

// The handle goes: its held tracking request ends as a cancelled one.
VOID Cleanup(PDEVICE_OBJECT DeviceObject) {
  auto *ext = (FakeExtension *)DeviceObject->DeviceExtension;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP held = ext->Smartcard.OsData->NotificationIrp;
  if (held != nullptr) {
    IoSetCancelRoutine(held, nullptr);
    held->CancelIrql = irql;
    CancelTracking(DeviceObject, held);
  } else {
    IoReleaseCancelSpinLock(irql);
  }
}

// The device goes: its held tracking request ends successfully.
VOID Removing(PSMARTCARD_EXTENSION x) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Swaps the slot to null under the lock, so only one path gets the request. It is completed
  // after the lock is released.
  PIRP held = (PIRP)InterlockedExchangePointer((PVOID volatile *)&x->OsData->NotificationIrp, nullptr);
  if (held) IoSetCancelRoutine(held, nullptr);
  IoReleaseCancelSpinLock(irql);
  if (held) rigtest::CompleteWith(held, STATUS_SUCCESS);
}

const rigtest::SmartcardDriverCallbacks kCallbacks = {Prepare, nullptr, Cleanup, Removing};

}  // namespace

// Tests set the fake's behaviour flags through this before sending requests.
Recorder &Rec() { return g_recorder; }

// Clears every flag, counter and record. It joins a poll thread a previous test left behind, so a
// new one can be assigned later.
void Reset() {
  std::lock_guard<std::mutex> guard(g_recorder.lock);
  g_recorder.calls.clear();
  g_recorder.inside = 0;
  g_recorder.maxInside = 0;
  g_recorder.transmitDelayMs = 0;
  g_recorder.trackingRefuses = false;
  g_recorder.cancelBeforeTracking = false;
  g_recorder.transmitOvercount = 0;
  g_recorder.t1GivesUp = false;
  g_recorder.wire.clear();
  g_recorder.pollDuringTracking = false;
  g_recorder.pollStarted = false;
  g_recorder.pollFinished = false;
  g_recorder.trackingFoundRequest = false;
  if (g_recorder.pollThread.joinable()) g_recorder.pollThread.join();
}

// Returns a copy made under the lock, so tests can read it while card operations keep recording.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> guard(g_recorder.lock);
  return g_recorder.calls;
}

std::vector<std::vector<UCHAR>> Wire() {
  std::lock_guard<std::mutex> guard(g_recorder.lock);
  return g_recorder.wire;
}

NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
  return rigtest::SmartcardDriverEntry(DriverObject, &kCallbacks);
}

PSMARTCARD_EXTENSION Smartcard(PDEVICE_OBJECT device) { return rigtest::SmartcardOf(device); }

// Presence counts as changed only when the state crosses SCARD_PRESENT: absent to powered changes,
// present to powered does not. A held request is completed as cancelled if it was marked
// cancelled, otherwise as successful. The return tells whether one was completed.
bool MoveCard(PSMARTCARD_EXTENSION x, ULONG state) {
  KIRQL irql = KfAcquireSpinLock(&x->OsData->SpinLock);
  ULONG old = x->ReaderCapabilities.CurrentState;
  x->ReaderCapabilities.CurrentState = state;
  bool changed = (old >= SCARD_PRESENT) != (state >= SCARD_PRESENT);
  PIRP held = nullptr;
  if (changed) {
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    held = (PIRP)InterlockedExchangePointer((PVOID volatile *)&x->OsData->NotificationIrp, nullptr);
    if (held) IoSetCancelRoutine(held, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    if (held) rigtest::CompleteWith(held, held->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS);
  }
  KfReleaseSpinLock(&x->OsData->SpinLock, irql);
  return held != nullptr;
}

}  // namespace fake_reader
