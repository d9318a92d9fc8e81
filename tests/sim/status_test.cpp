// The status register answers from a kept value between changes: every change made through the
// control side shows at the very next status read, and every change that time brings shows once
// its time has come, with nothing else touching the reader in between.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "clock.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::Fault;
using sim::FaultKind;

constexpr uint8_t kPresentNew = sim::kStatusCardPresent | sim::kStatusNotResetSinceInsert;

TEST_F(SimTest, StatusShowsEachControlChangeAtTheNextRead) {
  struct Row {
    const char *what;
    std::function<void(sim::Reader &)> before;  // brings the reader to the state read first
    std::function<void(sim::Reader &)> change;
    uint8_t statusBefore;
    uint8_t statusAfter;
  };
  const Row rows[] = {
      {"card inserted", [](sim::Reader &) {}, [](sim::Reader &r) { r.InsertCard(sim::CardKind::kT0); }, 0, kPresentNew},
      {"card removed", [](sim::Reader &r) { r.InsertCard(sim::CardKind::kT0); }, [](sim::Reader &r) { r.RemoveCard(); },
       kPresentNew, 0},
      {"stuck busy", [](sim::Reader &) {}, [](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kStuckBusy)); }, 0,
       sim::kStatusBusy},
      {"faults cleared", [](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kStuckBusy)); },
       [](sim::Reader &r) { r.ClearFaults(); }, sim::kStatusBusy, 0},
      {"presence bits", [](sim::Reader &r) { r.InsertCard(sim::CardKind::kT0); },
       [](sim::Reader &r) { r.AddFault(Fault::Of(FaultKind::kPresence).Value(0x00)); }, kPresentNew, 0},
      {"unplugged", [](sim::Reader &) {}, [](sim::Reader &r) { r.Unplug(); }, 0, 0xFF},
      {"plugged again", [](sim::Reader &r) { r.Unplug(); }, [](sim::Reader &r) { r.Replug(); }, 0xFF, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    sim::Reader reader2(sim::kDefaultPortBase + 0x100);
    ASSERT_TRUE(reader2.Registered());
    WirePort port2(sim::kDefaultPortBase + 0x100);
    row.before(reader2);
    // Read twice, so the second read is answered from what the first one kept.
    EXPECT_EQ(port2.Status(), row.statusBefore);
    EXPECT_EQ(port2.Status(), row.statusBefore);
    row.change(reader2);
    EXPECT_EQ(port2.Status(), row.statusAfter);
    EXPECT_EQ(port2.Status(), row.statusAfter);
  }
}

TEST_F(SimTest, StatusChangesWhenItsTimeComesWithOnlyStatusReadsBetween) {
  struct Row {
    const char *what;
    Fault fault;
    uint8_t mask;
    uint8_t during;
    uint8_t after;
  };
  const Row rows[] = {
      {"busy for a while", Fault::Of(FaultKind::kStuckBusy).Us(300), sim::kStatusBusy, sim::kStatusBusy, 0},
      {"presence bits for a while", Fault::Of(FaultKind::kPresence).Value(0x00).Us(300), kPresentNew, 0, kPresentNew},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    reader.ClearFaults();
    reader.InsertCard(sim::CardKind::kT0);
    reader.AddFault(row.fault);
    const uint64_t end = kernel::ClockNowUs() + row.fault.us;
    // Each read costs the virtual clock one microsecond; the register turns exactly at the end.
    uint64_t turnedAt = 0;
    for (int i = 0; i < 1000 && turnedAt == 0; ++i) {
      const uint8_t status = port.Status() & row.mask;
      const uint64_t now = kernel::ClockNowUs();
      if (status == row.after) {
        turnedAt = now;
      } else {
        ASSERT_EQ(status, row.during) << "at +" << now - (end - row.fault.us) << " us";
      }
    }
    EXPECT_EQ(turnedAt, end);
    // A jump of time with no access at all in between is seen as well.
    reader.AddFault(row.fault);
    EXPECT_EQ(port.Status() & row.mask, row.during);
    kernel::ClockAdvanceUs(row.fault.us);
    EXPECT_EQ(port.Status() & row.mask, row.after);
  }
}

// A poller on another thread reads without the lock, keeping each state's value, while the
// card comes and goes: once it knows a change has returned, its next read shows that change.
TEST_F(SimTest, StatusOnAnotherThreadShowsEachChangeThatReturned) {
  constexpr int kChanges = 2000;
  std::atomic<int> done{0};  // changes that have returned
  std::atomic<int> checked{0};
  std::atomic<int> stale{0};
  std::thread poller([&] {
    for (int seen = 0; seen < kChanges;) {
      const int now = done.load(std::memory_order_acquire);
      if (now == seen) {
        std::this_thread::yield();
        continue;
      }
      for (int read = 0; read < 2; ++read) {
        const bool present = (port.Status() & sim::kStatusCardPresent) != 0;
        if (present != (now % 2 == 1)) stale.fetch_add(1);
      }
      seen = now;
      checked.store(now, std::memory_order_release);
    }
  });
  for (int i = 1; i <= kChanges; ++i) {
    if (i % 2 == 1) {
      reader.InsertCard(sim::CardKind::kT0);
    } else {
      reader.RemoveCard();
    }
    done.store(i, std::memory_order_release);
    while (checked.load(std::memory_order_acquire) != i) std::this_thread::yield();
  }
  poller.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace simtest
