// A small function driver for testing the kernel stand-in: it attaches to a PC Card slot's bus
// device, registers an interface, records what reaches it, and answers a few control codes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_control.h"
#include "wdm.h"

namespace td {

// {6B2F1C3A-9D4E-4F10-8A77-1C2D3E4F5A6B}
inline constexpr GUID kInterface = {0x6b2f1c3a, 0x9d4e, 0x4f10, {0x8a, 0x77, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b}};

inline constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kHold = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kRelease = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kOverReport = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Echoes what fits of the input and says STATUS_BUFFER_OVERFLOW (a warning) when not all did.
inline constexpr ULONG kEchoPart = CTL_CODE(FILE_DEVICE_SMARTCARD, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kTag = kernel::PoolTag("TdrV");

// The device extension.
struct Extension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  UNICODE_STRING interfaceName;
  KSPIN_LOCK lock;
  PIRP held;       // a request held pending, guarded by the cancel spin lock
  PVOID scratch;   // pool owned by the device between add-device and removal
  ULONG portBase;  // from the last start's translated resources (0: none)
  ULONG portLength;
  ULONG descriptorCount;
  bool rawMatchesTranslated;
};

// What the driver saw, for the tests to read.
struct Record {
  std::mutex lock;
  std::vector<std::string> events;  // "pnp:0", "power:dev:1", "create", "cleanup", "close", ...
  std::atomic<int> timerCalls{0};
  std::atomic<int> timerWrongIrql{0};
  std::atomic<int> powerCompletions{0};
  std::atomic<NTSTATUS> lastPowerCompletionStatus{0};
  std::atomic<bool> failAddDevice{false};
  std::atomic<bool> requestPowerOnSystemIrps{true};

  void Add(std::string e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    events.clear();
  }
};

Record &Seen();

// The driver's entry routine.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The extension of the driver's device in a slot.
Extension *ExtensionOf(int slot);

// The I/O timer routine (public so tests can set it up on devices of their own).
VOID TimerRoutine(PDEVICE_OBJECT device, PVOID context);

}  // namespace td
