// Control calls take the reader's lock in the middle of a block the driver writes or reads, where
// the reader keeps the status it showed between two bytes. Whatever they do must leave the block
// as the driver moves it: the bytes in order, each once, on the trace, the register, the status
// bits and the firmware's answer as the driver would see them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "hal.h"
#include "sim.h"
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

class MidBlockTest : public ::testing::Test {
 protected:
  MidBlockTest() {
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

// Runs `row` on the thread moving the bytes or on another one.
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

TEST_F(MidBlockTest, WhateverTakesTheLockMidReplyFindsEveryByteReadSoFar) {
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

TEST_F(MidBlockTest, AParityErrorStillShowsAfterItsByteOnly) {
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

TEST_F(MidBlockTest, WhateverTakesTheLockMidBlockFindsEveryByteWrittenSoFar) {
  // A SELECT by name with a 200-byte name: a 209-byte driver block.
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
// though each was taken at once: the block is never answered, and the next whole block is
// answered on its own.
TEST_F(MidBlockTest, APauseInsideABlockForgetsItsBeginning) {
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

}  // namespace
}  // namespace simtest
