// The reader's state lock, with what the status and data registers show between two holders.
//
// The driver reads the status register two or three times for every byte it moves and its value
// seldom changes, so a status read answers from a kept value, without the lock, while it holds.
// A reply whose every byte is already on the register (the instant timing) is read through an
// open window the same way: each data read takes the next byte with one exchange on a single
// word, the status shows data ready while bytes are left. Whoever takes the lock may change what
// the registers show, so taking it drops the kept value and closes the window first, handing the
// bytes read through it back to the holder (`close` below) before anything else is done.
#pragma once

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
  // The longest block the window takes: NAD, PCB, LEN, 255 bytes of INF and the LRC.
  static constexpr size_t kWindowBytes = 259;

  // Called by whoever takes the lock while a window was open: bytes [first, next) of the
  // reply were read through it. Set once, before the lock is first taken.
  using WindowCloser = void (*)(void *owner, size_t first, size_t next);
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
    if (window & kOpen) close_(owner_, windowFirst_, Next(window));
  }
  void unlock() { lock_.unlock(); }

  // Under the lock: `status` holds from now until `untilUs` (exclusive) unless the state changes.
  void KeepStatus(uint8_t status, uint64_t untilUs) {
    kept_.store(std::min(untilUs, kKeptNever) << 8 | status, std::memory_order_release);
  }
  // Without the lock: the kept status when it holds now. A status that holds until the state
  // changes needs no reading of the clock. An open window adds whether bytes are left.
  std::optional<uint8_t> KeptStatus() const {
    if (const uint64_t window = window_.load(std::memory_order_acquire); window & kOpen) {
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

  // Under the lock, in place of KeepStatus: opens a window on `bytes[first..]`, all readable now,
  // while the status register shows `status`, plus data ready as long as bytes are left. False
  // (nothing opened) when the bytes do not fit.
  bool OpenWindow(std::span<const uint8_t> bytes, size_t first, uint8_t status) {
    if (bytes.size() > kWindowBytes || first >= bytes.size()) return false;
    for (size_t k = first; k < bytes.size(); ++k) windowBytes_[k].store(bytes[k], std::memory_order_relaxed);
    windowFirst_ = first;
    // A fresh generation, so that a reader holding a word of an earlier window never takes a
    // byte of this one.
    generation_ = (generation_ + 1) & 0xFFFF;
    const uint64_t window = uint64_t{generation_} << 48 | uint64_t{first} << 32 | uint64_t{bytes.size()} << 16 |
                            kOpen | status;
    KeepStatus(status | kStatusDataReady, kKeptNever);  // what the next holder finds as the previous status
    window_.store(window, std::memory_order_release);
    return true;
  }
  // Without the lock: the next byte of the open window, or nothing (no window, or no byte left:
  // the access then goes through the lock).
  std::optional<uint8_t> TakeWindowByte() {
    uint64_t window = window_.load(std::memory_order_acquire);
    while ((window & kOpen) && Next(window) < End(window)) {
      const uint8_t byte = windowBytes_[Next(window)].load(std::memory_order_relaxed);
      if (window_.compare_exchange_weak(window, window + kNextOne, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return byte;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr uint64_t kKeptNever = (uint64_t{1} << 56) - 1;  // about 2 000 years of us
  // The window word: generation << 48 | next << 32 | end << 16 | open | status.
  static constexpr uint64_t kOpen = uint64_t{1} << 8;
  static constexpr uint64_t kNextOne = uint64_t{1} << 32;
  static size_t Next(uint64_t window) { return (window >> 32) & 0xFFFF; }
  static size_t End(uint64_t window) { return (window >> 16) & 0xFFFF; }

  ShortLock lock_;
  std::atomic<uint64_t> kept_{0};  // until << 8 | status; 0: nothing kept
  uint64_t previous_ = 0;          // under lock_: kept_ when it was taken
  std::atomic<uint64_t> window_{0};
  std::atomic<uint8_t> windowBytes_[kWindowBytes] = {};
  size_t windowFirst_ = 0;  // under lock_, as is the generation
  unsigned generation_ = 0;
  WindowCloser close_ = nullptr;
  void *owner_ = nullptr;
};

}  // namespace sim
