// Blocks move without the reader's lock through the lock's windows: a reply whose bytes are all
// on the register is read through a read window, the middle of a block the driver writes goes
// into a write window. Whatever takes the lock meanwhile must find the reader as if every byte
// had gone through the lock: the bytes in order, each once, on the trace, the register, the
// status bits and the firmware's answer as the driver would see them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "hal.h"
#include "sim.h"
#include "state_lock.h"
#include "wire.h"
#include "wire_port.h"

namespace simtest {
namespace {

uint8_t ReadData() { return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{sim::kDefaultPortBase})); }

// Writes bytes as the driver does once its drain is done: each once the status shows not busy.
void Write(WirePort &port, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) {
    while (port.Status() & sim::kStatusBusy) {
    }
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{sim::kDefaultPortBase}), b);
  }
}

// The reader's firmware version command: a 24-byte answer in a 28-byte block.
const Bytes kVersion = {0xD0, 0xC0};
constexpr size_t kReplyLength = 28;

class ReplyWindowTest : public ::testing::Test {
 protected:
  ReplyWindowTest() {
    kernel::UseRealClock();
    reader.SetTiming(*sim::TimingProfile("instant"));
    reader.InsertCard(sim::CardKind::kT0);
  }

  // Puts the version command on the wire, with `fault` (if any) waiting for its reply.
  void Ask(const std::optional<sim::Fault> &fault = std::nullopt) {
    ASSERT_TRUE(link.Resync());
    if (fault) reader.AddFault(*fault);
    reader.ClearTrace();
    ASSERT_TRUE(port.Send(Block(sim::kNadToReader, 0x00, kVersion)));
  }

  // The driver's read of one byte: status, data, then status again for the parity bit.
  struct ByteRead {
    bool ready = false;
    uint8_t value = 0;
    uint8_t statusAfter = 0;
  };
  ByteRead ReadByte() {
    if ((port.Status() & sim::kStatusDataReady) == 0) return {};
    const uint8_t value = ReadData();
    return {true, value, port.Status()};
  }

  // The bytes read from the reader on the trace, and the indexes of those flagged.
  std::pair<Bytes, std::vector<size_t>> TracedReply() {
    Bytes bytes;
    std::vector<size_t> flagged;
    for (const sim::TraceEntry &e : reader.Trace()) {
      if (e.direction != sim::Direction::kFromReader) continue;
      if (e.parityError) flagged.push_back(bytes.size());
      bytes.push_back(e.value);
    }
    return {bytes, flagged};
  }

  sim::Reader reader;
  WirePort port;
  TestLink link{port};
};

// Control calls that take the reader's lock in the middle of a block.
struct Meanwhile {
  const char *what;
  std::function<void(sim::Reader &)> meanwhile;
};

// Runs `row` on the thread moving the bytes (which owns the window) or on another one (which
// must wait for the owner unless every byte went through).
void RunMeanwhile(const Meanwhile &row, sim::Reader &reader, bool elsewhere) {
  if (elsewhere) {
    std::thread([&] { row.meanwhile(reader); }).join();
  } else {
    row.meanwhile(reader);
  }
}
const char *Where(bool elsewhere) { return elsewhere ? " on another thread" : ""; }
const Meanwhile kMeanwhile[] = {
    {"nothing", [](sim::Reader &) {}},
    {"trace read", [](sim::Reader &r) { (void)r.Trace(); }},
    {"firmware version set", [](sim::Reader &r) { r.SetFirmwareVersion(1, 2, 0, 5); }},
    {"wire time cleared", [](sim::Reader &r) { (void)r.ClearWireTime(); }},
    {"slot asked", [](sim::Reader &r) { (void)r.Slot(); }},
};

TEST_F(ReplyWindowTest, WhateverTakesTheLockMidReplyFindsEveryByteReadSoFar) {
  for (const size_t after : {size_t{1}, size_t{2}, size_t{14}, kReplyLength - 1, kReplyLength}) {
    for (const Meanwhile &row : kMeanwhile) {
      for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + Where(elsewhere) + " after byte " + std::to_string(after));
        Ask();
        Bytes block;
        for (ByteRead r = ReadByte(); r.ready; r = ReadByte()) {
          block.push_back(r.value);
          EXPECT_EQ(r.statusAfter & sim::kStatusParityError, 0);
          if (block.size() == after) RunMeanwhile(row, reader, elsewhere);
          ASSERT_LE(block.size(), kReplyLength);
        }
        ASSERT_EQ(block.size(), kReplyLength);
        EXPECT_EQ(block[0], sim::kNadFromReader);
        EXPECT_EQ(block[2], kReplyLength - 4);
        EXPECT_EQ(block[3], 0xC0);
        EXPECT_EQ(block[6], sim::kRsOk);
        uint8_t lrc = 0;
        for (const uint8_t b : block) lrc ^= b;
        EXPECT_EQ(lrc, 0);
        // The register keeps the last byte and shows nothing more to read.
        EXPECT_EQ(ReadData(), block.back());
        EXPECT_EQ(port.Status() & sim::kStatusDataReady, 0);
        // Every byte on the trace once, in order: the read above repeated nothing.
        EXPECT_EQ(TracedReply().first, block);
      }
    }
  }
}

TEST_F(ReplyWindowTest, AParityErrorStillShowsAfterItsByteOnly) {
  for (const uint32_t index : {0u, 1u, 5u, uint32_t{kReplyLength - 1}}) {
    SCOPED_TRACE("parity error on byte " + std::to_string(index));
    Ask(sim::Fault::Of(sim::FaultKind::kParity).Index(index));
    std::vector<size_t> flagged;
    size_t count = 0;
    for (ByteRead r = ReadByte(); r.ready; r = ReadByte()) {
      if (r.statusAfter & sim::kStatusParityError) flagged.push_back(count);
      ++count;
    }
    EXPECT_EQ(count, kReplyLength);
    EXPECT_EQ(flagged, std::vector<size_t>{index});
    EXPECT_EQ(TracedReply().second, std::vector<size_t>{index});
  }
}

TEST_F(ReplyWindowTest, WhateverTakesTheLockMidBlockFindsEveryByteWrittenSoFar) {
  // A SELECT by name with a 200-byte name: a 209-byte driver block, nearly all of it written
  // through the window.
  Bytes command = {0xD0, 0x23, 0x00, 0x00, 0x00, 0xA4, 0x04, 0x00, 200};
  command.resize(command.size() + 200);
  std::iota(command.end() - 200, command.end(), uint8_t{0});
  const Bytes block = Block(sim::kNadToReader, 0x00, command);
  std::optional<Bytes> first;  // the reply when nothing happens meanwhile
  for (const size_t after : {size_t{3}, size_t{4}, size_t{100}, block.size() - 2, block.size() - 1}) {
    for (const Meanwhile &row : kMeanwhile) {
      for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + Where(elsewhere) + " after byte " + std::to_string(after));
        ASSERT_TRUE(link.Resync());
        reader.ClearTrace();
        Write(port, std::span(block).first(after));
        RunMeanwhile(row, reader, elsewhere);
        Write(port, std::span(block).subspan(after));
        const Reply reply = port.Receive();
        ASSERT_TRUE(reply.Sound());
        if (!first) first = reply.block;
        EXPECT_EQ(reply.block, *first);  // the same firmware answer whatever came between
        Bytes written;
        for (const sim::TraceEntry &e : reader.Trace()) {
          if (e.direction == sim::Direction::kToReader) written.push_back(e.value);
        }
        EXPECT_EQ(written, block);
      }
    }
  }
}

// A pause inside a block longer than the reader's receive gap makes it forget the bytes before,
// whether they went through the window or not: the block is never answered, and the next whole
// block is answered on its own.
TEST_F(ReplyWindowTest, APauseInsideABlockForgetsItsBeginning) {
  sim::Timing timing = *sim::TimingProfile("instant");
  timing.rxGapUs = 20000;
  reader.SetTiming(timing);
  const Bytes block = Block(sim::kNadToReader, 0x00, kVersion);
  for (const size_t pausedAfter : {size_t{2}, size_t{3}, size_t{4}, block.size() - 1}) {
    SCOPED_TRACE("paused after byte " + std::to_string(pausedAfter));
    ASSERT_TRUE(link.Resync());
    ASSERT_TRUE(port.Send(Bytes(block.begin(), block.begin() + static_cast<ptrdiff_t>(pausedAfter))));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Write(port, std::span(block).subspan(pausedAfter));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(port.Status() & sim::kStatusDataReady, 0);
    ASSERT_TRUE(port.Send(block));
    const Reply reply = port.Receive();
    ASSERT_TRUE(reply.Sound());
    EXPECT_EQ(reply.Inf().at(0), 0xC0);
    EXPECT_EQ(reply.Inf().at(3), sim::kRsOk);
  }
}

// Runs calls inside port accesses, where the reader's own run: the HAL marks each, and windows
// open only there.
class AccessDoor : public kernel::PortDevice {
 public:
  static constexpr ULONG kPort = 0x7F0;
  AccessDoor() : registered_(kernel::RegisterPortDevice(kPort, 1, this)) {}
  ~AccessDoor() override {
    if (registered_) kernel::UnregisterPortDevice(this);
  }
  bool Registered() const { return registered_; }
  void Run(const std::function<void()> &call) {
    inside = &call;
    (void)READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{kPort}));
    inside = nullptr;
  }
  UCHAR ReadPort(ULONG) override {
    (*inside)();
    return 0;
  }
  void WritePort(ULONG, UCHAR) override {}

 private:
  static thread_local const std::function<void()> *inside;
  const bool registered_;
};
thread_local const std::function<void()> *AccessDoor::inside = nullptr;

// The window itself, hammered: the thread reading the bytes takes them through the window and,
// when it finds none, takes the lock and opens the window again on what is left, as the reader
// does; another thread takes the lock over and over meanwhile, opening a window of its own now
// and then. Every byte is read once and in order, and the bytes handed back to the holders are
// exactly those taken through windows, in one run: a holder that did not wait for the owner's
// byte in flight would hand back one byte short, and that byte would be read twice. The owner
// waits for the lock inside its access while the other holds it: were it not parked there, the
// other would wait for it for ever.
TEST(StateLockWindow, EachByteIsTakenOnceWhileHoldersCloseAndReopen) {
  AccessDoor door;
  ASSERT_TRUE(door.Registered());
  sim::StateLock lock;
  std::vector<uint8_t> bytes(256);  // each value once, so that the order shows
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  struct HandedBack {
    size_t next = 0;  // where the bytes handed back so far end
    size_t count = 0;
    bool gap = false;
  } handed;
  lock.SetWindowCloser(
      [](void *owner, const sim::StateLock::Closed &c) {
        HandedBack &h = *static_cast<HandedBack *>(owner);
        if (c.write || c.first != h.next) h.gap = true;
        h.count += c.next - c.first;
        h.next = c.next;
      },
      &handed);

  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    handed = HandedBack{};
    bool opened = false;
    door.Run([&] {
      std::lock_guard<sim::StateLock> guard(lock);
      opened = lock.OpenReadWindow(bytes, 0, sim::kStatusCardPresent);
    });
    ASSERT_TRUE(opened);
    std::atomic<bool> started{false}, done{false};
    std::thread other([&] {
      for (int i = 0; !done.load(); ++i) {
        door.Run([&] {
          std::lock_guard<sim::StateLock> guard(lock);
          if (i % 8 == 0 && handed.next < bytes.size()) (void)lock.OpenReadWindow(bytes, handed.next, 0);
        });
        started.store(true);
      }
    });
    while (!started.load()) std::this_thread::yield();
    Bytes read;
    size_t takenThroughWindows = 0;
    for (bool left = true; left;) {
      door.Run([&] {
        if (const std::optional<uint8_t> b = lock.TakeWindowByte()) {
          read.push_back(*b);
          ++takenThroughWindows;
          return;
        }
        std::lock_guard<sim::StateLock> guard(lock);
        left = handed.next < bytes.size();
        if (left && !lock.OpenReadWindow(bytes, handed.next, 0)) {
          ADD_FAILURE() << "no window on the bytes from " << handed.next;
          left = false;
        }
      });
    }
    done.store(true);
    other.join();
    EXPECT_EQ(read, bytes);
    EXPECT_FALSE(handed.gap);
    EXPECT_EQ(handed.count, takenThroughWindows);
    // Nothing is taken from a closed window.
    door.Run([&] { EXPECT_FALSE(lock.TakeWindowByte().has_value()); });
  }
}

TEST(StateLockWindow, StatusShowsDataReadyWhileTheOwnerHasBytesLeft) {
  AccessDoor door;
  ASSERT_TRUE(door.Registered());
  sim::StateLock lock;
  size_t handedBack = 0;
  lock.SetWindowCloser(
      [](void *owner, const sim::StateLock::Closed &c) { *static_cast<size_t *>(owner) += c.next - c.first; },
      &handedBack);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  {
    std::lock_guard<sim::StateLock> guard(lock);
    // Outside a port access no window opens: nothing would tell its thread to a holder.
    EXPECT_FALSE(lock.OpenReadWindow(bytes, 1, sim::kStatusCardPresent));
  }
  door.Run([&] {
    std::lock_guard<sim::StateLock> guard(lock);
    EXPECT_TRUE(lock.OpenReadWindow(bytes, 1, sim::kStatusCardPresent));
    // Longer than the window: refused, and the window above stays as it was.
    EXPECT_FALSE(lock.OpenReadWindow(std::vector<uint8_t>(sim::StateLock::kWindowBytes + 1), 0, 0));
  });
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent | sim::kStatusDataReady);
  // Only the thread that opened the window takes bytes from it, inside an access; another, or
  // a call from outside the ports, goes through the lock.
  std::optional<uint8_t> other;
  std::thread([&] { door.Run([&] { other = lock.TakeWindowByte(); }); }).join();
  EXPECT_FALSE(other.has_value());
  EXPECT_FALSE(lock.TakeWindowByte().has_value());
  std::vector<std::optional<uint8_t>> taken(3);
  door.Run([&] { taken[0] = lock.TakeWindowByte(); });
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent | sim::kStatusDataReady);
  door.Run([&] { taken[1] = lock.TakeWindowByte(); });
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent);
  door.Run([&] { taken[2] = lock.TakeWindowByte(); });
  EXPECT_EQ(taken, (std::vector<std::optional<uint8_t>>{2, 3, std::nullopt}));
  {
    std::lock_guard<sim::StateLock> guard(lock);
    EXPECT_EQ(handedBack, 2u);
    // The next holder finds the status the window opened with, kept until the state changes.
    EXPECT_TRUE(lock.KeptForever());
    EXPECT_EQ(lock.PreviousStatus(), sim::kStatusCardPresent | sim::kStatusDataReady);
  }
  door.Run([&] { EXPECT_FALSE(lock.TakeWindowByte().has_value()); });
}

TEST(StateLockWindow, OnlyTheWritingThreadPutsBytesIntoAWriteWindow) {
  AccessDoor door;
  ASSERT_TRUE(door.Registered());
  sim::StateLock lock;
  std::vector<std::pair<size_t, size_t>> closed;
  lock.SetWindowCloser(
      [](void *owner, const sim::StateLock::Closed &c) {
        if (c.write) static_cast<std::vector<std::pair<size_t, size_t>> *>(owner)->emplace_back(c.first, c.next);
      },
      &closed);
  kernel::UseRealClock();
  const uint64_t now = kernel::ClockNowUs();
  door.Run([&] {
    std::lock_guard<sim::StateLock> guard(lock);
    EXPECT_TRUE(lock.OpenWriteWindow(3, 6, sim::kStatusCardPresent, now, now, 50000));
  });
  auto put = [&](uint8_t value) {
    bool in = false;
    door.Run([&] { in = lock.PutWindowByte(value); });
    return in;
  };
  EXPECT_TRUE(put(0x11));
  bool other = true;
  std::thread([&] { other = put(0x22); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(put(0x33));
  EXPECT_TRUE(put(0x44));
  EXPECT_FALSE(put(0x55));  // position 6 ends the window: through the lock
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent);
  door.Run([&] {
    std::lock_guard<sim::StateLock> guard(lock);
    ASSERT_EQ(closed, (std::vector<std::pair<size_t, size_t>>{{3, 6}}));
    EXPECT_EQ((Bytes{lock.Written(3), lock.Written(4), lock.Written(5)}), (Bytes{0x11, 0x33, 0x44}));
    EXPECT_LE(lock.WrittenAtUs(3), lock.WrittenAtUs(5));
    EXPECT_GE(lock.WrittenAtUs(3), now);
    // A window that would start at the block's first byte, or run past the buffer, is refused.
    EXPECT_FALSE(lock.OpenWriteWindow(0, 4, 0, now, now, 50000));
    EXPECT_FALSE(lock.OpenWriteWindow(3, sim::StateLock::kWindowBytes + 1, 0, now, now, 50000));
  });
  EXPECT_FALSE(put(0x66));
}

}  // namespace
}  // namespace simtest
