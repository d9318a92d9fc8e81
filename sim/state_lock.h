// The reader's state lock, with what the registers do between two holders.
//
// The driver reads the status register two or three times for every byte it moves and its value
// seldom changes, so a status read answers from a kept value, without the lock, while it holds.
// Bytes move without the lock as well, through a window the last holder opened on a block:
// - a reply whose every byte is already on the register (the instant timing) is read through a
//   read window, each data read taking the next byte with one exchange on a single word, the
//   status showing data ready while bytes are left;
// - the middle of a block the driver writes, taken at once (the same timing), goes into a write
//   window, byte by byte, by the thread that wrote the byte before it; the block's last byte,
//   which sets the firmware working, goes through the lock.
// Whoever takes the lock may change what the registers show, so taking it drops the kept value
// and closes the window first, handing the bytes that went through it to the holder (`close`
// below) before anything else is done.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "clock.h"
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
    owner_ = owner;
  }

  void lock() {
    lock_.lock();
    // Only holders write the kept value, so a plain read and write will do.
    previous_ = kept_.load(std::memory_order_relaxed);
    kept_.store(0, std::memory_order_relaxed);
    const uint64_t window = window_.exchange(0, std::memory_order_acq_rel);
    if (window & kOpen) close_(owner_, Closed{(window & kWrite) != 0, windowFirst_, Next(window)});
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
      const uint8_t status = static_cast<uint8_t>(window);
      return Next(window) < End(window) ? status | kStatusDataReady : status;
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
  // are left. False (nothing opened) when the bytes do not fit.
  bool OpenReadWindow(std::span<const uint8_t> bytes, size_t first, uint8_t status) {
    if (bytes.size() > kWindowBytes || first >= bytes.size()) return false;
    for (size_t k = first; k < bytes.size(); ++k) bytes_[k].store(bytes[k], std::memory_order_relaxed);
    KeepStatus(status | kStatusDataReady, kKeptNever);  // what the next holder finds as the previous status
    Open(first, bytes.size(), status, 0);
    return true;
  }
  // Without the lock: the next byte of an open read window, or nothing (no such window, or no
  // byte left: the access then goes through the lock).
  std::optional<uint8_t> TakeWindowByte() {
    uint64_t window = window_.load(std::memory_order_acquire);
    while ((window & (kOpen | kWrite)) == kOpen && Next(window) < End(window)) {
      const uint8_t byte = bytes_[Next(window)].load(std::memory_order_relaxed);
      if (window_.compare_exchange_weak(window, window + kNextOne, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return byte;
      }
    }
    return std::nullopt;
  }

  // Under the lock, in place of KeepStatus: opens a write window on positions [first, end) of
  // the block being written (past its first byte), for this thread only, while the status register shows `status`.
  // A byte goes in at the later of `fromUs` and the coarse clock; one written more than `gapUs`
  // after the byte before it (`lastUs` for the first) goes through the lock instead.
  bool OpenWriteWindow(size_t first, size_t end, uint8_t status, uint64_t fromUs, uint64_t lastUs, uint64_t gapUs) {
    if (end > kWindowBytes || first == 0 || first >= end) return false;
    KeepStatus(status, kKeptNever);
    writer_.store(ThisThread(), std::memory_order_relaxed);
    fromUs_.store(fromUs, std::memory_order_relaxed);
    gapUs_.store(gapUs, std::memory_order_relaxed);
    if (first > 0) times_[first - 1].store(lastUs, std::memory_order_relaxed);
    Open(first, end, status, kWrite);
    return true;
  }
  // Without the lock: puts `value` into an open write window of this thread's; false when it
  // must go through the lock (no such window, the window full, or a pause before it).
  bool PutWindowByte(uint8_t value) {
    uint64_t window = window_.load(std::memory_order_acquire);
    if ((window & (kOpen | kWrite)) != (kOpen | kWrite) || Next(window) >= End(window)) return false;
    if (writer_.load(std::memory_order_relaxed) != ThisThread()) return false;
    const size_t k = Next(window);
    const uint64_t now = std::max(fromUs_.load(std::memory_order_relaxed), kernel::ClockCoarseNowUs());
    const uint64_t last = times_[k - 1].load(std::memory_order_relaxed);
    if (now - last > gapUs_.load(std::memory_order_relaxed)) return false;
    // Only this thread puts bytes in, so the slot is its own until the exchange below shows
    // it to the next holder; a holder that closed the window meanwhile never looks at it (two
    // threads writing into the middle of one block at once garble it, as on the wire, but
    // never each other's memory).
    written_[k].store(value, std::memory_order_relaxed);
    times_[k].store(now, std::memory_order_relaxed);
    return window_.compare_exchange_strong(window, window + kNextOne, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
  }
  // Under the lock, in the closer: what went through a write window.
  uint8_t Written(size_t k) const { return written_[k].load(std::memory_order_relaxed); }
  uint64_t WrittenAtUs(size_t k) const { return times_[k].load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kKeptNever = (uint64_t{1} << 56) - 1;  // about 2 000 years of us
  // The window word: generation << 48 | next << 32 | end << 16 | write | open | status.
  static constexpr uint64_t kOpen = uint64_t{1} << 8;
  static constexpr uint64_t kWrite = uint64_t{1} << 9;
  static constexpr uint64_t kNextOne = uint64_t{1} << 32;
  static size_t Next(uint64_t window) { return (window >> 32) & 0xFFFF; }
  static size_t End(uint64_t window) { return (window >> 16) & 0xFFFF; }
  static uintptr_t ThisThread() { return static_cast<uintptr_t>(pthread_self()); }

  void Open(size_t first, size_t end, uint8_t status, uint64_t kind) {
    windowFirst_ = first;
    // A fresh generation, so that a thread holding a word of an earlier window never takes a
    // byte of this one.
    generation_ = (generation_ + 1) & 0xFFFF;
    window_.store(uint64_t{generation_} << 48 | uint64_t{first} << 32 | uint64_t{end} << 16 | kind | kOpen | status,
                  std::memory_order_release);
  }

  ShortLock lock_;
  std::atomic<uint64_t> kept_{0};  // until << 8 | status; 0: nothing kept
  uint64_t previous_ = 0;          // under lock_: kept_ when it was taken
  std::atomic<uint64_t> window_{0};
  std::atomic<uint8_t> bytes_[kWindowBytes] = {};
  // Write windows: the thread that may write, the earliest time of a byte, the longest pause,
  // each byte and its time.
  std::atomic<uint8_t> written_[kWindowBytes] = {};
  std::atomic<uintptr_t> writer_{0};
  std::atomic<uint64_t> fromUs_{0};
  std::atomic<uint64_t> gapUs_{0};
  std::atomic<uint64_t> times_[kWindowBytes] = {};
  size_t windowFirst_ = 0;  // under lock_, as is the generation
  unsigned generation_ = 0;
  WindowCloser close_ = nullptr;
  void *owner_ = nullptr;
};

}  // namespace sim
