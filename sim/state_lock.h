// The reader's state lock, with what the registers do between two holders.
//
// The driver reads the status register two or three times for every byte it moves and its value
// seldom changes, so a status read answers from a kept value, without the lock, while it holds.
// Bytes move without the lock as well, through a window the last holder opened on a block for
// its own thread (the one moving the block's bytes):
// - a reply whose every byte is already on the register (the instant timing) is read through a
//   read window, the status showing data ready while bytes are left;
// - the middle of a block the driver writes, taken at once (the same timing), goes into a write
//   window; the block's last byte, which sets the firmware working, goes through the lock.
// Only that thread, inside the port access that opened the window or a later one, moves bytes
// through it, so a byte costs plain loads and stores, no locked instruction.
// Whoever takes the lock may change what the registers show, so taking it drops the kept value
// and closes the window first, handing the bytes that went through it to the holder (`close`
// below) before anything else is done. A holder on another thread first waits until the owner is
// out of its access to the reader or waits for the lock, unless every byte of the window went
// through already (the common case: the driver reads a reply to its end), for that waiting costs
// a process-wide barrier. Windows open only inside port accesses, which the HAL marks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "clock.h"
#include "hal.h"
#include "short_lock.h"
#include "sim.h"

namespace sim {

class StateLock {
 public:
  // The longest block a window takes: NAD, PCB, LEN, 255 bytes of INF and the LRC.
  static constexpr size_t kWindowBytes = 259;

  // What went through a closed window: positions [first, next) of the block; for a write
  // window, the bytes and the times they were written are at Written() and WrittenAtUs().
  struct Closed {
    bool write;
    size_t first;
    size_t next;
  };
  // Called by whoever takes the lock while a window was open. Set once, before the lock is
  // first taken.
  using WindowCloser = void (*)(void *owner, const Closed &closed);
  void SetWindowCloser(WindowCloser close, void *owner) {
    close_ = close;
    closeOwner_ = owner;
  }

  void lock() {
    if (!lock_.try_lock()) {
      // A holder closing a window of this thread's must not wait for it while it waits here.
      kernel::ParkedPortAccess parked;
      lock_.lock();
    }
    // Only holders write the kept value, so a plain read and write will do.
    previous_ = kept_.load(std::memory_order_relaxed);
    kept_.store(0, std::memory_order_relaxed);
    const uint64_t window = window_.exchange(0, std::memory_order_acq_rel);
    if (window & kOpen) close_(closeOwner_, Closed{(window & kWrite) != 0, windowFirst_, Settled(window)});
  }
  void unlock() { lock_.unlock(); }

  // Under the lock: `status` holds from now until `untilUs` (exclusive) unless the state changes.
  void KeepStatus(uint8_t status, uint64_t untilUs) {
    kept_.store(std::min(untilUs, kKeptNever) << 8 | status, std::memory_order_release);
  }
  // Without the lock: the kept status when it holds now. A status that holds until the state
  // changes needs no reading of the clock. An open read window adds whether bytes are left.
  std::optional<uint8_t> KeptStatus() const {
    if (const uint64_t window = window_.load(std::memory_order_acquire); (window & (kOpen | kWrite)) == kOpen) {
      const uint64_t next = next_.load(std::memory_order_acquire);
      if (!SameGeneration(window, next)) return std::nullopt;  // changing under us
      const uint8_t status = static_cast<uint8_t>(window);
      return Position(next) < End(window) ? status | kStatusDataReady : status;
    }
    const uint64_t kept = kept_.load(std::memory_order_acquire);
    const uint64_t until = kept >> 8;
    if (until != kKeptNever && kernel::ClockNowUs() >= until) return std::nullopt;
    return static_cast<uint8_t>(kept);
  }
  // Under the lock: when it was taken, a status was kept that held until the state changed, so
  // nothing in the state waited for a time to come (every deadline had passed).
  bool KeptForever() const { return previous_ >> 8 == kKeptNever; }
  // Under the lock: that status.
  uint8_t PreviousStatus() const { return static_cast<uint8_t>(previous_); }

  // Under the lock, in place of KeepStatus: opens a read window on `bytes[first..]`, all
  // readable now, while the status register shows `status`, plus data ready as long as bytes
  // are left. False (nothing opened) when the bytes do not fit or the call is not inside a port
  // access.
  bool OpenReadWindow(std::span<const uint8_t> bytes, size_t first, uint8_t status) {
    if (bytes.size() > kWindowBytes || first >= bytes.size() || kernel::CurrentPortAccess() == nullptr) return false;
    for (size_t k = first; k < bytes.size(); ++k) bytes_[k].store(bytes[k], std::memory_order_relaxed);
    KeepStatus(status | kStatusDataReady, kKeptNever);  // what the next holder finds as the previous status
    Open(first, bytes.size(), status, 0);
    return true;
  }
  // Without the lock: the next byte of an open read window of this thread's, or nothing (no such
  // window, or no byte left: the access then goes through the lock).
  std::optional<uint8_t> TakeWindowByte() {
    const std::optional<uint64_t> next = OwnPosition(kOpen);
    if (!next) return std::nullopt;
    const uint8_t byte = bytes_[Position(*next)].load(std::memory_order_relaxed);
    next_.store(*next + 1, std::memory_order_release);
    return byte;
  }

  // Under the lock, in place of KeepStatus: opens a write window on positions [first, end) of
  // the block being written (past its first byte), for this thread only, while the status register shows `status`;
  // false when the window would not fit or the call is not inside a port access.
  // A byte goes in at the later of `fromUs` and the coarse clock; one written more than `gapUs`
  // after the byte before it (`lastUs` for the first) goes through the lock instead.
  bool OpenWriteWindow(size_t first, size_t end, uint8_t status, uint64_t fromUs, uint64_t lastUs, uint64_t gapUs) {
    if (end > kWindowBytes || first == 0 || first >= end || kernel::CurrentPortAccess() == nullptr) return false;
    KeepStatus(status, kKeptNever);
    fromUs_.store(fromUs, std::memory_order_relaxed);
    gapUs_.store(gapUs, std::memory_order_relaxed);
    if (first > 0) times_[first - 1].store(lastUs, std::memory_order_relaxed);
    Open(first, end, status, kWrite);
    return true;
  }
  // Without the lock: puts `value` into an open write window of this thread's; false when it
  // must go through the lock (no such window, the window full, or a pause before it).
  bool PutWindowByte(uint8_t value) {
    if ((window_.load(std::memory_order_relaxed) & (kOpen | kWrite)) != (kOpen | kWrite)) return false;
    const std::optional<uint64_t> next = OwnPosition(kOpen | kWrite);
    if (!next) return false;
    const size_t k = Position(*next);
    const uint64_t now = std::max(fromUs_.load(std::memory_order_relaxed), kernel::ClockCoarseNowUs());
    if (now - times_[k - 1].load(std::memory_order_relaxed) > gapUs_.load(std::memory_order_relaxed)) return false;
    written_[k].store(value, std::memory_order_relaxed);
    times_[k].store(now, std::memory_order_relaxed);
    next_.store(*next + 1, std::memory_order_release);
    return true;
  }
  // Under the lock, in the closer: what went through a write window.
  uint8_t Written(size_t k) const { return written_[k].load(std::memory_order_relaxed); }
  uint64_t WrittenAtUs(size_t k) const { return times_[k].load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kKeptNever = (uint64_t{1} << 56) - 1;  // about 2 000 years of us
  // The window word: generation << 48 | end << 16 | write | open | status. The position word:
  // generation << 32 | next.
  static constexpr uint64_t kOpen = uint64_t{1} << 8;
  static constexpr uint64_t kWrite = uint64_t{1} << 9;
  static size_t End(uint64_t window) { return (window >> 16) & 0xFFFF; }
  static bool SameGeneration(uint64_t window, uint64_t next) { return (window >> 48) == ((next >> 32) & 0xFFFF); }
  static size_t Position(uint64_t next) { return next & 0xFFFF; }
  // The position word of an open window of `kind` that belongs to this thread's port access
  // and has a byte left, or nothing. A holder closing the window from another thread either waits
  // until this access is over or is seen here as closed: the HAL marked the access before the
  // window is looked at.
  std::optional<uint64_t> OwnPosition(uint64_t kind) const {
    const uint64_t window = window_.load(std::memory_order_acquire);
    if ((window & (kOpen | kWrite)) != kind) return std::nullopt;
    const kernel::PortAccess *access = kernel::CurrentPortAccess();
    if (access == nullptr || access != owner_.load(std::memory_order_relaxed) ||
        access->window.load(std::memory_order_relaxed) != ownerWindow_.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    const uint64_t next = next_.load(std::memory_order_relaxed);
    if (!SameGeneration(window, next) || Position(next) >= End(window)) return std::nullopt;
    return next;
  }

  // Under the lock, the window just closed: where its bytes end, once its owner can no longer
  // move them. A window gone through to its end needs no waiting: its owner finds no byte left.
  size_t Settled(uint64_t window) {
    uint64_t next = next_.load(std::memory_order_acquire);
    const kernel::PortAccess *owner = owner_.load(std::memory_order_relaxed);
    if (Position(next) < End(window) && owner != kernel::CurrentPortAccess()) {
      kernel::WaitForPortAccess(owner, ownerWindow_.load(std::memory_order_relaxed));
      next = next_.load(std::memory_order_acquire);
    }
    return Position(next);
  }

  void Open(size_t first, size_t end, uint8_t status, uint64_t kind) {
    windowFirst_ = first;
    // A fresh generation, so that a thread holding a word of an earlier window never takes a
    // byte of this one.
    generation_ = (generation_ + 1) & 0xFFFF;
    const kernel::PortAccess *access = kernel::CurrentPortAccess();
    owner_.store(access, std::memory_order_relaxed);
    ownerWindow_.store(access->window.load(std::memory_order_relaxed), std::memory_order_relaxed);
    next_.store(uint64_t{generation_} << 32 | first, std::memory_order_relaxed);
    window_.store(uint64_t{generation_} << 48 | uint64_t{end} << 16 | kind | kOpen | status, std::memory_order_release);
  }

  ShortLock lock_;
  std::atomic<uint64_t> kept_{0};  // until << 8 | status; 0: nothing kept
  uint64_t previous_ = 0;          // under lock_: kept_ when it was taken
  std::atomic<uint64_t> window_{0};
  std::atomic<uint64_t> next_{0};  // written by the window's owner only, once it is open
  // The port access that opened the window, and the ports it was inside.
  std::atomic<const kernel::PortAccess *> owner_{nullptr};
  std::atomic<const void *> ownerWindow_{nullptr};
  std::atomic<uint8_t> bytes_[kWindowBytes] = {};
  // Write windows: the earliest time of a byte, the longest pause, each byte and its time.
  std::atomic<uint8_t> written_[kWindowBytes] = {};
  std::atomic<uint64_t> fromUs_{0};
  std::atomic<uint64_t> gapUs_{0};
  std::atomic<uint64_t> times_[kWindowBytes] = {};
  size_t windowFirst_ = 0;  // under lock_, as is the generation
  unsigned generation_ = 0;
  WindowCloser close_ = nullptr;
  void *closeOwner_ = nullptr;
};

}  // namespace sim
