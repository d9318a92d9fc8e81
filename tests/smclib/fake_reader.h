// A tiny reader driver for the library tests: it registers the four card operations, records
// every call the library makes into them, and lets a test move the card.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "smclib.h"
#include "smartcard_test_driver.h"

namespace fake_reader {

// Device extension of the fake reader (the skeleton's: the library's record first).
using FakeExtension = rigtest::SmartcardDriverExtension;

// One call of a card operation as the library made it.
struct Call {
  int function;  // RDF_*
  ULONG major;
  ULONG minor;
  std::vector<UCHAR> request;  // IoRequest.RequestBuffer, RequestBufferLength bytes
  ULONG replyLength;
  bool informationSet;  // IoRequest.Information pointed somewhere
};

// Shared record of calls and knobs, reset by Reset().
struct Recorder {
  std::mutex lock;
  std::vector<Call> calls;
  std::atomic<int> inside{0};     // card operations running right now
  std::atomic<int> maxInside{0};  // the most that ever ran at once
  std::atomic<int> transmitDelayMs{0};
  std::atomic<bool> trackingRefuses{false};       // card tracking answers STATUS_UNSUCCESSFUL
  std::atomic<bool> cancelBeforeTracking{false};  // the request is cancelled before tracking starts
  std::atomic<ULONG> transmitOvercount{0};        // transmit claims this many bytes past the buffer
  // Transmit hands the library's T=1 engine one block to make, keeps it in `wire` and gives up
  // (STATUS_IO_TIMEOUT), as a driver whose card stays silent.
  std::atomic<bool> t1GivesUp{false};
  std::vector<std::vector<UCHAR>> wire;  // under `lock`
  // A presence poll on another thread sees the card arrive while card tracking starts, before
  // the cancel routine is in; the thread is left in pollThread for the test to join.
  std::atomic<bool> pollDuringTracking{false};
  std::atomic<bool> pollStarted{false};
  std::atomic<bool> pollFinished{false};
  std::atomic<bool> trackingFoundRequest{false};  // the held request was still there to set up
  std::thread pollThread;
};
Recorder &Rec();
void Reset();
std::vector<Call> Calls();
std::vector<std::vector<UCHAR>> Wire();

// The reader's interface class.
extern const GUID kInterfaceClass;

// The driver entry for kernel::LoadDriver.
NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The library record of the device at the top of a slot's stack.
PSMARTCARD_EXTENSION Smartcard(PDEVICE_OBJECT device);

// Sets the card state as a presence poll would (under OsData->SpinLock) and, when the card
// came or went, completes the held tracking request. Returns true when one was completed.
bool MoveCard(PSMARTCARD_EXTENSION x, ULONG state);

// The ATR the fake card answers a reset with.
extern const UCHAR kAtr[];
extern const ULONG kAtrLength;

}  // namespace fake_reader
