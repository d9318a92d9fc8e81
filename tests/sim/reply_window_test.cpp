// A reply whose bytes are all on the register is read without the reader's lock, through the
// lock's window. Whatever takes the lock meanwhile must find the reader as if every byte had
// gone through the lock: the bytes in order, each once, on the trace, the register and the
// status bits as the driver would read them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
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

TEST_F(ReplyWindowTest, WhateverTakesTheLockMidReplyFindsEveryByteReadSoFar) {
  struct Row {
    const char *what;
    std::function<void(sim::Reader &)> meanwhile;
  };
  const Row rows[] = {
      {"nothing", [](sim::Reader &) {}},
      {"trace read", [](sim::Reader &r) { (void)r.Trace(); }},
      {"firmware version set", [](sim::Reader &r) { r.SetFirmwareVersion(1, 2, 0, 5); }},
      {"wire time cleared", [](sim::Reader &r) { (void)r.ClearWireTime(); }},
      {"slot asked", [](sim::Reader &r) { (void)r.Slot(); }},
  };
  for (const size_t after : {size_t{1}, size_t{2}, size_t{14}, kReplyLength - 1, kReplyLength}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.what) + " after byte " + std::to_string(after));
      Ask();
      Bytes block;
      for (ByteRead r = ReadByte(); r.ready; r = ReadByte()) {
        block.push_back(r.value);
        EXPECT_EQ(r.statusAfter & sim::kStatusParityError, 0);
        if (block.size() == after) row.meanwhile(reader);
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

// The window itself, hammered: two threads take bytes while a third takes the lock over and
// over and opens the window again on what is left, as the reader does. Every byte is taken
// once, each taker sees them in order, and the bytes handed back to the holders are exactly
// those taken, in one run.
TEST(StateLockWindow, EachByteIsTakenOnceWhileHoldersCloseAndReopen) {
  sim::StateLock lock;
  std::vector<uint8_t> bytes(256);  // each value once, so that the order shows
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  struct HandedBack {
    size_t next = 0;  // where the bytes handed back so far end
    size_t count = 0;
    bool gap = false;
  } handed;
  lock.SetWindowCloser(
      [](void *owner, size_t first, size_t next) {
        HandedBack &h = *static_cast<HandedBack *>(owner);
        if (first != h.next) h.gap = true;
        h.count += next - first;
        h.next = next;
      },
      &handed);

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    handed = HandedBack{};
    {
      std::lock_guard<sim::StateLock> guard(lock);
      ASSERT_TRUE(lock.OpenWindow(bytes, 0, sim::kStatusCardPresent));
    }
    std::atomic<size_t> taken{0};
    std::atomic<bool> outOfOrder{false};
    auto taker = [&] {
      int last = -1;
      for (int misses = 0; misses < 200;) {
        if (const std::optional<uint8_t> b = lock.TakeWindowByte()) {
          if (*b <= last) outOfOrder.store(true);
          last = *b;
          taken.fetch_add(1);
        } else {
          ++misses;
          std::this_thread::yield();
        }
      }
    };
    std::thread a(taker), b(taker);
    for (int i = 0; i < 20; ++i) {
      std::lock_guard<sim::StateLock> guard(lock);
      if (handed.next < bytes.size()) (void)lock.OpenWindow(bytes, handed.next, sim::kStatusCardPresent);
    }
    a.join();
    b.join();
    { std::lock_guard<sim::StateLock> guard(lock); }  // hands back what was taken last
    EXPECT_FALSE(outOfOrder.load());
    EXPECT_FALSE(handed.gap);
    EXPECT_EQ(handed.count, taken.load());
    // Nothing is taken from a closed window.
    EXPECT_FALSE(lock.TakeWindowByte().has_value());
  }
}

TEST(StateLockWindow, StatusShowsDataReadyWhileBytesAreLeft) {
  sim::StateLock lock;
  size_t handedBack = 0;
  lock.SetWindowCloser([](void *owner, size_t first, size_t next) { *static_cast<size_t *>(owner) += next - first; },
                       &handedBack);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  {
    std::lock_guard<sim::StateLock> guard(lock);
    ASSERT_TRUE(lock.OpenWindow(bytes, 1, sim::kStatusCardPresent));
    // Longer than the window: refused, and the window above stays as it was.
    EXPECT_FALSE(lock.OpenWindow(std::vector<uint8_t>(sim::StateLock::kWindowBytes + 1), 0, 0));
  }
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent | sim::kStatusDataReady);
  EXPECT_EQ(lock.TakeWindowByte(), 2);
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent | sim::kStatusDataReady);
  EXPECT_EQ(lock.TakeWindowByte(), 3);
  EXPECT_EQ(lock.KeptStatus(), sim::kStatusCardPresent);
  EXPECT_FALSE(lock.TakeWindowByte().has_value());
  {
    std::lock_guard<sim::StateLock> guard(lock);
    EXPECT_EQ(handedBack, 2u);
    // The next holder finds the status the window opened with, kept until the state changes.
    EXPECT_TRUE(lock.KeptForever());
    EXPECT_EQ(lock.PreviousStatus(), sim::kStatusCardPresent | sim::kStatusDataReady);
  }
  EXPECT_FALSE(lock.TakeWindowByte().has_value());
}

}  // namespace
}  // namespace simtest
