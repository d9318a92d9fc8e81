// What host.cpp and channel.cpp share: the channel record and the process-wide host.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ifd_host.h"
#include "kernel_control.h"
#include "sim.h"

namespace ifd {

// The driver the handler hosts; defined by what links the handler (libifdslotrw.so: the
// driver's DriverEntry; the handler's own tests: a small test driver).
PDRIVER_INITIALIZE HostedDriverEntry();

struct Channel {
  uint32_t reader = 0;  // Lun >> 16
  int slot = -1;
  ULONG portBase = 0;
  std::string socketPath;
  std::unique_ptr<sim::Reader> device;
  std::unique_ptr<sim::ControlServer> server;
  std::shared_ptr<kernel::UserHandle> handle;

  std::mutex atrLock;
  std::vector<uint8_t> atr;  // of the last power up or reset

  std::mutex trackingLock;
  std::shared_ptr<kernel::AsyncIoControl> held;  // the card-tracking request kept for pcscd
  ULONG heldCode = 0;
  // Under trackingLock: pcscd's polling thread is inside its wait now; a stop that found it
  // outside is kept for its next call (pendingStop), which then returns at once.
  bool waiting = false;
  bool pendingStop = false;
  // What pcscd last heard from IFDHICCPresence: -1 nothing yet, 0 absent, 1 present.
  std::atomic<int> reported{-1};
  std::atomic<bool> stopping{false};
  // The card pcscd knew left (a held IS_ABSENT ended): presence answers "no card", even when
  // another card is in the slot already, until the polling thread waits again.
  std::atomic<bool> leftUnreported{false};
  // One bit per Refusal kind already written at error level (refusal_log.cpp).
  std::atomic<uint32_t> refusalsLogged{0};
  // pcscd has had the polling function (TakePollingFunction).
  std::atomic<bool> pollingFunctionTaken{false};

  // Under powerLock: pcscd has the card powered (its last power-up or reset worked, and it has
  // neither powered the card down since nor been told that it went).
  std::mutex powerLock;
  bool pcscdPowered = false;
  // Under powerLock: when a failed exchange last held the client back for the driver's poll.
  std::chrono::steady_clock::time_point pollTurn{};
  // The driver's card state was found below powered while pcscd had the card powered: the card
  // lost power behind pcscd. Kept until a presence answer has told pcscd the card went.
  std::atomic<bool> powerLost{false};

  // Under wireLock: the wire trace entries already written to the log (LogWire).
  std::mutex wireLock;
  uint64_t wireLogged = 0;
};

// The channel of reader Lun >> 16, or null.
std::shared_ptr<Channel> FindChannel(uint32_t lun);

// Cancels a held card-tracking request and refuses new ones: the channel is going away.
void StopTracking(Channel &channel);

// After every handler call: the driver's event log entries and new verifier findings go to
// pcscd's log.
void Pump();

// At kWire detail: the reader's wire trace since the last call (the trace itself is kept).
void LogWire(Channel &channel);

// The reader's firmware version through the vendor's attribute, empty when not answered.
inline constexpr uint32_t kFirmwareVersionTag = 0x701F0;
std::vector<uint8_t> FirmwareVersion(Channel &channel);

// The one line at pcscd's default level saying a reader is served, with the package's and the
// reader's firmware versions.
void AnnounceReader(Channel &channel, const std::string &deviceName);

// A client's request refused before the driver: the first of its kind on the channel at error
// level, later ones at debug level with how many there were.
void LogRefusal(Channel &channel, Refusal kind, const std::string &line);

// One line for a call at kCalls detail (and errors always).
void LogCall(const Channel &channel, const std::string &what, NTSTATUS status, Ifd answer);

}  // namespace ifd
