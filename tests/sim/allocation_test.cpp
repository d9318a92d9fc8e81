// A warm reader answers the driver without allocating: every APDU of a busy reader farm passes
// through the port window, the firmware and the card model, so each of them reuses its buffers.
// This program counts the allocations of its own thread, hence a binary of its own.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <span>

#include "clock.h"
#include "hal.h"
#include "sim.h"
#include "wire.h"
#include "wire_port.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

void *operator new(size_t size) {
  if (counting) ++allocations;
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair above and below is malloc and free, whatever the compiler makes of the names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace simtest {
namespace {

PUCHAR Port(ULONG port) { return reinterpret_cast<PUCHAR>(ULONG_PTR{port}); }

// The driver's side of one exchange, on buffers of the caller's: writes `block` byte by byte
// once the reader is not busy, then reads the answer while data is ready. The answer's length.
size_t Exchange(std::span<const uint8_t> block, std::span<uint8_t> answer) {
  const ULONG data = sim::kDefaultPortBase, status = sim::kDefaultPortBase + 1;
  for (const uint8_t b : block) {
    while (READ_PORT_UCHAR(Port(status)) & sim::kStatusBusy) {
    }
    WRITE_PORT_UCHAR(Port(data), b);
  }
  size_t n = 0;
  for (long polls = 0; polls < 10'000'000 && n < answer.size(); ++polls) {
    if ((READ_PORT_UCHAR(Port(status)) & sim::kStatusDataReady) == 0) continue;
    answer[n++] = READ_PORT_UCHAR(Port(data));
    if (n >= 3 && n == size_t{answer[2]} + 4) break;
  }
  return n;
}

TEST(ReaderAllocations, AWarmT1CardExchangeAllocatesNothing) {
  kernel::UseRealClock();
  sim::Reader reader;
  ASSERT_TRUE(reader.Registered());
  reader.SetTiming(*sim::TimingProfile("instant"));
  reader.InsertCard(sim::CardKind::kT1);
  WirePort port;
  TestLink link{port};
  ASSERT_TRUE(link.Resync());
  ASSERT_TRUE(ColdReset(link).has_value());

  // A GET CHALLENGE and a command of 30 bytes, whose middle goes into the reader's write window;
  // each sent twice, with the card's two sequence numbers, to warm every buffer first.
  const Bytes getChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  Bytes update = {0x00, 0xD6, 0x00, 0x00, 25};  // no file selected: refused
  update.resize(update.size() + 25, 0x5A);
  std::vector<Bytes> blocks;
  for (const Bytes &apdu : {getChallenge, update}) {
    for (const uint8_t pcb : {0x00, 0x40}) blocks.push_back(Block(sim::kNadCard, pcb, apdu));
  }
  std::array<uint8_t, 259> answer{};
  for (const Bytes &b : blocks) ASSERT_GE(Exchange(b, answer), 4u + 2u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::array<size_t, 4> lengths{};
    std::array<uint8_t, 4> sw1{};
    allocations = 0;
    counting = true;
    for (size_t k = 0; k < blocks.size(); ++k) {
      lengths[k] = Exchange(blocks[k], answer);
      sw1[k] = lengths[k] >= 6 ? answer[lengths[k] - 3] : 0;
    }
    counting = false;
    EXPECT_EQ(allocations, 0u);
    // Answers, not silence: the card's I-blocks, eight bytes of challenge and the status words.
    EXPECT_EQ(lengths, (std::array<size_t, 4>{14, 14, 6, 6}));
    EXPECT_EQ(sw1, (std::array<uint8_t, 4>{0x90, 0x90, 0x69, 0x69}));
  }
}

}  // namespace
}  // namespace simtest
