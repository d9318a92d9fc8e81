// Timing profiles and the wire time the reader reports for what it models.
#include <gtest/gtest.h>

#include <algorithm>

#include "clock.h"
#include "hal.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::HandleControlLine;

// GET CHALLENGE of 8 bytes as a T=0 TPDU through the reader's exchange command.
const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

struct ProfileCase {
  const char *profile;
  uint64_t wireUs;  // worked out by hand from the profile's figures
};

// The link block D0 23 + TPDU is 11 bytes (10 byte-in gaps); the card line carries the TPDU,
// one procedure byte, 8 data bytes and SW1 SW2 (16 characters) after the firmware's work and
// before the card's; the answer block is 18 bytes (17 byte-out gaps).
const ProfileCase kProfiles[] = {
    {"fast", 10 * 10 + 300 + 16 * 100 + 2000 + 17 * 10},
    {"realistic", 10 * 10 + 300 + 16 * 1250 + 2000 + 17 * 10},
    {"instant", 0},
};

TEST_F(SimTest, WireTimeOfAT0ExchangeFollowsTheProfile) {
  for (const ProfileCase &c : kProfiles) {
    SCOPED_TRACE(c.profile);
    ASSERT_EQ(HandleControlLine(reader, std::string("timing ") + c.profile), std::string("ok timing=") + c.profile);
    PowerUp(sim::CardKind::kT0);
    reader.ClearWireTime();
    const uint64_t start = kernel::ClockNowUs();
    auto answer = T0(link, kGetChallenge);
    const uint64_t elapsed = kernel::ClockNowUs() - start;
    ASSERT_TRUE(answer);
    EXPECT_EQ(AnswerData(*answer).size(), 10u);
    const sim::WireTime wire = reader.ClearWireTime();
    EXPECT_EQ(wire.blocks, 1u);
    EXPECT_EQ(wire.us, c.wireUs);
    // The test link polls at one microsecond a port access: it can only be slower, by little.
    EXPECT_GE(elapsed, wire.us);
    EXPECT_LE(elapsed, wire.us + wire.us / 20 + 200);
    EXPECT_EQ(reader.GetWireTime().us, 0u);
  }
}

// A T=1 card block: the card line carries both blocks, and the card adds its turnaround.
TEST_F(SimTest, WireTimeOfACardT1BlockCountsBothDirections) {
  ASSERT_EQ(HandleControlLine(reader, "timing realistic"), "ok timing=realistic");
  PowerUp(sim::CardKind::kT1);
  reader.ClearWireTime();
  const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
  const Reply r = port.Exchange(Block(0x00, 0x00, apdu), 2000000);
  ASSERT_TRUE(r.Sound());
  ASSERT_EQ(r.block.size(), 4u + 10u);
  const sim::WireTime wire = reader.GetWireTime();
  EXPECT_EQ(wire.blocks, 1u);
  EXPECT_EQ(wire.us, 8u * 10 + 300 + (9 + 14) * 1250 + 200 + 2000 + 13 * 10);
}

TEST_F(SimTest, TimingControlLines) {
  EXPECT_EQ(HandleControlLine(reader, "timing realistic"), "ok timing=realistic");
  EXPECT_EQ(reader.GetTiming().cardCharUs, sim::kRealisticCharUs);
  EXPECT_FALSE(reader.GetTiming().cardWorkUs.has_value());
  EXPECT_EQ(HandleControlLine(reader, "set card-work-us 5"), "ok");
  EXPECT_EQ(reader.GetTiming().cardWorkUs, 5u);
  EXPECT_EQ(HandleControlLine(reader, "set card-work-us card"), "ok");
  EXPECT_FALSE(reader.GetTiming().cardWorkUs.has_value());
  EXPECT_EQ(HandleControlLine(reader, "set card-turnaround-us 7"), "ok");
  EXPECT_EQ(reader.GetTiming().cardTurnaroundUs, 7u);
  EXPECT_EQ(HandleControlLine(reader, "wire"), "ok wire-us=0 blocks=0");
  for (const char *bad : {"timing", "timing slow", "timing fast now", "wire all", "set card-work-us -1",
                          "set card-work-us cards", "set card-turnaround-us x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(HandleControlLine(reader, bad).rfind("error ", 0), 0u);
  }
  EXPECT_EQ(reader.GetTiming().cardCharUs, sim::kRealisticCharUs);
  EXPECT_EQ(reader.GetTiming().cardTurnaroundUs, 7u);
  EXPECT_EQ(HandleControlLine(reader, "timing fast"), "ok timing=fast");
  EXPECT_EQ(reader.GetTiming().cardCharUs, sim::Timing{}.cardCharUs);
  ASSERT_TRUE(link.Resync());
  EXPECT_EQ(HandleControlLine(reader, "wire clear"),
            "ok wire-us=" + std::to_string(3 * 10 + 300 + 3 * 10) + " blocks=1");
  EXPECT_EQ(HandleControlLine(reader, "wire"), "ok wire-us=0 blocks=0");
}

// The trace keeps the newest entries in order however often it wraps round, also when its
// limit changes while full.
TEST_F(SimTest, TraceKeepsTheNewestBytesInOrder) {
  ASSERT_TRUE(link.Resync());
  reader.SetTraceLimit(5);
  reader.ClearTrace();
  Bytes written;
  for (uint8_t i = 0; i < 13; ++i) {  // an unfinished block: bytes only, no reply
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(sim::kDefaultPortBase)), i == 2 ? 0xFE : i);
    written.push_back(i == 2 ? 0xFE : i);
    kernel::ClockAdvanceUs(20);
    const auto trace = reader.Trace();
    ASSERT_EQ(trace.size(), std::min<size_t>(written.size(), 5));
    for (size_t k = 0; k < trace.size(); ++k) {
      EXPECT_EQ(trace[k].value, written[written.size() - trace.size() + k]);
      if (k > 0) {
        EXPECT_GT(trace[k].timeUs, trace[k - 1].timeUs);
      }
    }
  }
  reader.SetTraceLimit(3);
  auto trace = reader.Trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].value, 10);
  EXPECT_EQ(trace[2].value, 12);
  reader.SetTraceLimit(6);
  WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(sim::kDefaultPortBase)), 0x77);
  trace = reader.Trace();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[0].value, 10);
  EXPECT_EQ(trace[3].value, 0x77);
}

}  // namespace
}  // namespace simtest
