// The wire demo's blocks: cut where LEN says, and timed at the reader's pace rather than at the
// pace the host happened to read them.
#include <gtest/gtest.h>

#include "wire_view.h"

namespace {

using D = sim::Direction;

// Bytes of one direction, `gapUs` apart on the clock, starting at `t`.
void Append(std::vector<sim::TraceEntry> &trace, D d, std::vector<uint8_t> bytes, uint64_t t, uint64_t gapUs) {
  for (size_t i = 0; i < bytes.size(); ++i) trace.push_back({t + i * gapUs, d, bytes[i], false});
}

TEST(WireView, BlocksTakeTheReadersPaceWhateverTheHostsPace) {
  sim::Timing timing;
  timing.byteInUs = 10;
  timing.byteOutUs = 25;
  struct Case {
    const char *what;
    uint64_t hostGapUs;  // how far apart the host touched the bytes
  };
  for (const Case &c : {Case{"host as quick as the reader", 10}, Case{"host polling slowly", 900},
                        Case{"host preempted for ages", 250000}}) {
    SCOPED_TRACE(c.what);
    std::vector<sim::TraceEntry> trace;
    Append(trace, D::kToReader, {0x12, 0x00, 0x02, 0xD0, 0xC0, 0x00}, 1000, c.hostGapUs);
    Append(trace, D::kFromReader, {0x21, 0x00, 0x04, 0xC0, 0x00, 0x00, 0x00, 0xE5}, 900000, c.hostGapUs);
    const auto blocks = demo::SplitBlocks(trace, timing);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].complete);
    EXPECT_TRUE(blocks[1].complete);
    EXPECT_EQ(blocks[0].wireUs, 5u * 10) << "6 bytes taken in, one every 10 us after the first";
    EXPECT_EQ(blocks[1].wireUs, 7u * 25) << "8 bytes out, one every 25 us after the first";
    EXPECT_NE(demo::FormatBlock(blocks[1], 1000).find("0.175 ms"), std::string::npos)
        << demo::FormatBlock(blocks[1], 1000);
  }
}

TEST(WireView, SplitsOnLenAndOnDirectionAndKeepsABrokenBlock) {
  sim::Timing timing;
  std::vector<sim::TraceEntry> trace;
  // Two whole blocks back to back in one direction, then three bytes of a reply that broke off,
  // then a lone byte the other way.
  Append(trace, D::kToReader, {0x12, 0xC0, 0x00, 0xD2, 0x12, 0x00, 0x01, 0xAA, 0xB9}, 0, 10);
  Append(trace, D::kFromReader, {0x21, 0x00, 0x05}, 500, 10);
  Append(trace, D::kToReader, {0x12}, 900, 10);
  const auto blocks = demo::SplitBlocks(trace, timing);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].bytes.size(), 4u);
  EXPECT_EQ(blocks[1].bytes.size(), 5u);
  EXPECT_TRUE(blocks[0].complete && blocks[1].complete);
  EXPECT_FALSE(blocks[2].complete);
  EXPECT_EQ(demo::DescribeBlock(blocks[2]), "broken off after 3 bytes");
  EXPECT_EQ(blocks[2].wireUs, 2u * timing.byteOutUs);
  EXPECT_EQ(blocks[3].wireUs, 0u) << "a single byte has no span of its own";
}

}  // namespace
