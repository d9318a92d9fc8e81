// The wire trace read block by block, and `slotrw-sim trace` fetching it page by page.
#include <gtest/gtest.h>

#include <sstream>

#include "clock.h"
#include "sim.h"
#include "sim_cli.h"
#include "trace_decode.h"

namespace {

// Turns each byte into one trace entry in direction d, timed one microsecond after the last from t
// on; only the entry whose index equals parityAt is flagged, so the default -1 flags none. For
// example, two bytes with t=1000 land at 1000 and 1001.
std::vector<sim::TraceEntry> Wire(sim::Direction d, std::vector<uint8_t> bytes, uint64_t t = 1000, int parityAt = -1) {
  std::vector<sim::TraceEntry> out;
  for (size_t i = 0; i < bytes.size(); ++i) out.push_back({t + i, d, bytes[i], int(i) == parityAt});
  return out;
}

// Builds a whole block: NAD, PCB, LEN taken from the INF size, the INF bytes, then the LRC; INF
// must stay at most 255 bytes for LEN to match.
std::vector<uint8_t> Block(uint8_t nad, uint8_t pcb, std::vector<uint8_t> inf) {
  // Byte by byte: GCC 12 reports a false bounds error for a vector insert here at -O2.
  std::vector<uint8_t> b;
  b.push_back(nad);
  b.push_back(pcb);
  b.push_back(uint8_t(inf.size()));
  for (uint8_t x : inf) b.push_back(x);
  // The LRC is taken over b before it is appended, so it covers NAD through the last INF byte.
  b.push_back(sim::Lrc(b));
  return b;
}

// One stretch of wire that must decode to exactly one line holding every string in contains.
struct Case {
  const char *what;
  std::vector<sim::TraceEntry> wire;
  std::vector<std::string> contains;  // in the one line
};

TEST(TraceDecode, NamesBlocksCommandsAndStatuses) {
  using D = sim::Direction;
  auto bad = Block(0x21, 0x00, {0xC0, 0x00, 0x00, 0x00});
  // Inverting every bit of the LRC makes it differ from the computed one, so the line must read
  // LRC BAD.
  bad.back() ^= 0xFF;
  // The expectations show how the decoder reads these fields: entries at t=1000 print as 1.000 ms,
  // PCB 0x40 reads as I(1) and 0x20 as more following.
  const Case cases[] = {
      {"version command",
       Wire(D::kToReader, Block(0x12, 0x00, {0xD0, 0xC0})),
       {"1.000 ms", "->", "I(0)", "to reader", "D0 C0", "read version", "LRC ok"}},
      {"warm reset, N(S) 1", Wire(D::kToReader, Block(0x12, 0x40, {0xD0, 0xE6, 0x01, 0x00})), {"I(1)", "warm reset"}},
      {"answer with status",
       Wire(D::kFromReader, Block(0x21, 0x40, {0x23, 0x00, 0x02, 0xAD, 0x6F, 0x00})),
       {"<-", "from reader", "answer to 23", "status AD card removed", "2 data bytes", "6F 00"}},
      {"chained card block", Wire(D::kFromReader, Block(0x00, 0x20, {1, 2, 3})), {"I(0,more)", "card T=1"}},
      {"R-block with EDC error", Wire(D::kToReader, Block(0x12, 0x91, {})), {"R(1,EDC error)"}},
      {"WTX request", Wire(D::kFromReader, Block(0x21, 0xC3, {0x01})), {"S(WTX request)", "01"}},
      {"resynch response", Wire(D::kFromReader, Block(0x21, 0xE0, {})), {"S(RESYNCH response)"}},
      {"bad LRC", Wire(D::kFromReader, bad), {"LRC BAD"}},
      {"parity flagged", Wire(D::kFromReader, Block(0x21, 0x00, {0xE1, 0, 0, 0}), 1000, 2), {"PARITY ERROR"}},
      {"cut short", Wire(D::kFromReader, {0x21, 0x00, 0x05, 0xC0}), {"incomplete block: 21 00 05 C0"}},
      {"two bytes only", Wire(D::kToReader, {0x12, 0x00}), {"incomplete block: 12 00"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = tracedecode::DecodeTrace(c.wire);
    // Asserted rather than expected, so the find below never indexes past an empty result.
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string &part : c.contains)
      EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0] << " lacks " << part;
  }
  // Two blocks in one run, then the other direction.
  auto wire = Wire(D::kToReader, Block(0x12, 0x00, {0xD0, 0xE1}));
  // Same direction right after the first block, so the decoder must cut at LEN, not at a change of
  // direction.
  auto second = Wire(D::kToReader, Block(0x12, 0xC0, {}), 2000);
  wire.insert(wire.end(), second.begin(), second.end());
  auto reply = Wire(D::kFromReader, Block(0x21, 0x00, {0xE1, 0, 0, 0}), 3000);
  wire.insert(wire.end(), reply.begin(), reply.end());
  const auto lines = tracedecode::DecodeTrace(wire);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("power down"), std::string::npos);
  EXPECT_NE(lines[1].find("S(RESYNCH request)"), std::string::npos);
  EXPECT_NE(lines[2].find("status 00 ok"), std::string::npos);
  // An empty trace yields no lines at all.
  EXPECT_TRUE(tracedecode::DecodeTrace({}).empty());
}

// A reader answer chained over several blocks reads as one answer in parts: only its first part
// carries the answer's header, so a later part read as a new answer shows nonsense fields.
TEST(TraceDecode, ChainedAnswersReadAsOneAnswerInParts) {
  using D = sim::Direction;
  // One block of a chain and the strings its own line must and must not hold.
  struct Step {
    D direction;
    std::vector<uint8_t> block;
    std::vector<std::string> contains;  // in this block's line
    std::vector<std::string> lacks;
  };
  struct Chain {
    const char *what;
    std::vector<Step> steps;
  };
  // A T=0 signature's GET RESPONSE: 256 bytes and 90 00 behind the answer's 4 header bytes, as
  // 254 bytes and then 8.
  std::vector<uint8_t> first = {0x23, 0x01, 0x02, 0x00};
  // Four header bytes and 250 data bytes make 254 INF bytes; the header's length bytes 01 02 give
  // 0x0102 = 258, the 256 data bytes and 90 00.
  for (int k = 0; k < 250; ++k) first.push_back(uint8_t(k));
  // The last 8 bytes bring the 250 already sent up to 258, so this block ends the answer as part 2
  // of 2.
  const std::vector<uint8_t> rest = {0xFA, 0xFB, 0xFC, 0xFD, 0x2B, 0x97, 0x90, 0x00};
  auto damaged = Block(0x21, 0x40, rest);
  // Only the LRC is spoiled, so the INF still reads as part 2 while the line reports LRC BAD.
  damaged.back() ^= 0xFF;
  const std::vector<uint8_t> getResponse = {0xD0, 0x23, 0x00, 0xC0, 0x00, 0x00, 0x00};
  const Chain chains[] = {
      {"two parts",
       {{D::kToReader, Block(0x12, 0x00, getResponse), {"T=0 exchange"}, {}},
        {D::kFromReader,
         Block(0x21, 0x20, first),
         {"I(0,more)", "answer to 23, status 00 ok, 258 data bytes", "part 1, more follow"},
         {}},
        {D::kToReader, Block(0x12, 0x90, {}), {"R(1)"}, {}},
        {D::kFromReader, Block(0x21, 0x40, rest), {"answer to 23, part 2 of 2: FA FB FC FD 2B 97 90 00"}, {"status"}}}},
      {"three parts",
       {{D::kToReader, Block(0x12, 0x40, {0xD0, 0xC0}), {"read version"}, {}},
        {D::kFromReader, Block(0x21, 0x60, {0xC0, 0x00, 0x14, 0x00, 'R', 'W'}), {"20 data bytes", "part 1"}, {}},
        {D::kToReader, Block(0x12, 0x80, {}), {}, {}},
        {D::kFromReader, Block(0x21, 0x20, {'-', '3', '0', '0'}), {"answer to C0, part 2, more follow: 2D 33"}, {"of"}},
        {D::kToReader, Block(0x12, 0x90, {}), {}, {}},
        {D::kFromReader, Block(0x21, 0x40, {' ', 'F', 'W'}), {"answer to C0, part 3 of 3: 20 46 57"}, {}}}},
      {"a damaged part asked for again",
       {{D::kToReader, Block(0x12, 0x00, getResponse), {}, {}},
        {D::kFromReader, Block(0x21, 0x20, first), {"part 1"}, {}},
        {D::kToReader, Block(0x12, 0x90, {}), {}, {}},
        {D::kFromReader, damaged, {"part 2 of 2", "LRC BAD"}, {"again"}},
        {D::kToReader, Block(0x12, 0x92, {}), {"R(1,other error)"}, {}},
        {D::kFromReader, Block(0x21, 0x40, rest), {"part 2 of 2", "(again)", "LRC ok"}, {"part 3"}}}},
      {"a resynchronisation ends the answer under way; the next command has its own",
       {{D::kToReader, Block(0x12, 0x00, getResponse), {}, {}},
        {D::kFromReader, Block(0x21, 0x20, first), {"part 1"}, {}},
        {D::kToReader, Block(0x12, 0xC0, {}), {"S(RESYNCH request)"}, {}},
        {D::kFromReader, Block(0x21, 0xE0, {}), {"S(RESYNCH response)"}, {}},
        {D::kToReader, Block(0x12, 0x00, {0xD0, 0xE1}), {"power down"}, {}},
        {D::kFromReader, Block(0x21, 0x00, {0xE1, 0, 0, 0}), {"answer to E1, status 00 ok, 0 data bytes"}, {"part"}}}},
      {"a trace that begins inside an answer",
       {{D::kToReader, Block(0x12, 0x90, {}), {}, {}},
        {D::kFromReader, Block(0x21, 0x40, rest), {"later part of an answer begun before the trace: FA"}, {"status"}}}},
  };
  for (const Chain &c : chains) {
    SCOPED_TRACE(c.what);
    std::vector<sim::TraceEntry> wire;
    uint64_t t = 1000;
    for (const Step &s : c.steps) {
      // Every step starts 1000 us after the one before, so each block decodes to its own line.
      const auto bytes = Wire(s.direction, s.block, t);
      wire.insert(wire.end(), bytes.begin(), bytes.end());
      t += 1000;
    }
    const auto lines = tracedecode::DecodeTrace(wire);
    // One line per block, in step order, lets contains and lacks be checked by index.
    ASSERT_EQ(lines.size(), c.steps.size());
    for (size_t k = 0; k < lines.size(); ++k) {
      for (const std::string &part : c.steps[k].contains)
        EXPECT_NE(lines[k].find(part), std::string::npos) << lines[k] << " lacks " << part;
      for (const std::string &part : c.steps[k].lacks)
        EXPECT_EQ(lines[k].find(part), std::string::npos) << lines[k] << " has " << part;
    }
  }
}

// A trace longer than one control answer comes whole through `slotrw-sim trace`.
TEST(TraceDecode, ToolFetchesEveryPage) {
  // The virtual clock makes the busy and data-ready waits below advance time without sleeping; the
  // real clock comes back at the end.
  kernel::UseVirtualClock();
  // mkdtemp replaces the trailing XXXXXX in place, giving a fresh directory for the socket.
  char dir[] = "/tmp/slotrw-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/control.sock";
  sim::Reader reader(0x360);
  sim::ControlServer server(reader);
  std::string error;
  // The server must listen before any RunSimTool call connects to path.
  ASSERT_TRUE(server.Start(path, &error)) << error;
  // 150 version commands: 900 bytes out and their answers back, far more than one page.
  uint8_t ns = 0;
  for (int n = 0; n < 150; ++n) {
    // The send sequence bit alternates per command, so PCB is 0x00 then 0x40 and so on.
    auto block = Block(0x12, uint8_t(ns << 6), {0xD0, 0xC0});
    for (uint8_t b : block) {
      while (reader.ReadPort(1) & sim::kStatusBusy) kernel::ClockAdvanceUs(10);
      reader.WritePort(0, b);
    }
    for (int k = 0; k < 4 + 24; ++k) {
      // Waits at most 10000 polls of 10 us, 100 ms of virtual time, for each of the 28 answer
      // bytes.
      for (int wait = 0; wait < 10000 && !(reader.ReadPort(1) & sim::kStatusDataReady); ++wait)
        kernel::ClockAdvanceUs(10);
      reader.ReadPort(0);
    }
    ns ^= 1;
  }
  const size_t recorded = reader.Trace().size();
  // 150 blocks of 6 bytes are 900 bytes out; with the answers the trace passes 1000 entries, more
  // than one page.
  ASSERT_GT(recorded, 1000u);
  std::ostringstream out, err;
  ASSERT_EQ(simcli::RunSimTool({"--socket", path, "trace"}, out, err), 0) << err.str();
  const std::string text = out.str();
  size_t versions = 0;
  // Advancing at past each match keeps the same occurrence from being counted twice.
  for (size_t at = 0; (at = text.find("read version", at)) != std::string::npos; ++at) ++versions;
  EXPECT_EQ(versions, 150u) << text.substr(0, 400);
  std::ostringstream raw;
  ASSERT_EQ(simcli::RunSimTool({"--socket", path, "trace", "--raw"}, raw, err), 0);
  // The first command went out with sequence bit 0, so its raw bytes are 12 00 02 D0 C0.
  EXPECT_NE(raw.str().find("-> 12 00 02 D0 C0"), std::string::npos);
  ASSERT_EQ(simcli::RunSimTool({"--socket", path, "trace", "clear"}, out, err), 0);
  std::ostringstream empty;
  // After clear the tool still succeeds, printing only the empty-trace message.
  ASSERT_EQ(simcli::RunSimTool({"--socket", path, "trace"}, empty, err), 0);
  EXPECT_EQ(empty.str(), "no bytes on the wire recorded\n");
  // The server stops before its directory is removed.
  server.Stop();
  rmdir(dir);
  kernel::UseRealClock();
}

}  // namespace
