// The held card-tracking request on real threads: polls (timer and power form), cancellations,
// cleanups, removals and new tracking requests all at once, round after round. Every request
// must complete exactly once (the verifier stops the test on a second completion), none may be
// left held, and a request may end only with one of the statuses its endings give.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "presence_fixture.h"

namespace cardtest {
namespace {

class TrackingStressTest : public PresenceTest {};

TEST_F(TrackingStressTest, EveryRequestEndsExactlyOnce) {
  constexpr int kRounds = 60;
  constexpr int kRequestsPerRound = 100;
  size_t total = 0, succeeded = 0, cancelled = 0, busy = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::mutex lock;
    std::vector<std::unique_ptr<kernel::AsyncIoControl>> requests;
    std::atomic<bool> stop{false};
    auto other = Open();
    ASSERT_NE(other, nullptr);

    // The presence poll, with the card coming and going, and now and then the power form.
    testing_support::BoundedThread poll("the poll", [&, seed = round] {
      std::minstd_rand random(seed);
      while (!stop.load()) {
        Presence(random() % 2 ? 0x20 : 0x00);
        SlotUpdateCardState(x(), random() % 8 == 0 ? FALSE : TRUE);
        std::this_thread::yield();
      }
    });
    // Cancellations of whatever was started, and the removal ending.
    testing_support::BoundedThread canceller("the canceller", [&, seed = round + 1000] {
      std::minstd_rand random(seed);
      while (!stop.load()) {
        {
          std::lock_guard<std::mutex> guard(lock);
          if (!requests.empty()) requests[random() % requests.size()]->Cancel();
        }
        if (random() % 16 == 0) SlotRemoveNotification(x());
        std::this_thread::yield();
      }
    });
    // Cleanup through a second handle, closed and opened again.
    testing_support::BoundedThread cleaner("the cleaner", [&] {
      while (!stop.load()) {
        if (other) {
          kernel::CloseDevice(other);
          other.reset();
        } else {
          other = Open();
        }
        std::this_thread::yield();
      }
    });
    // New tracking requests: mostly one at a time, a moment after the last one ended (or did
    // not end soon), so most are held and ended by one of the others.
    for (int i = 0; i < kRequestsPerRound; ++i) {
      auto request = Track();
      ASSERT_NE(request, nullptr);
      kernel::AsyncIoControl *latest = request.get();
      {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(std::move(request));
      }
      for (int spin = 0; spin < 2000 && !latest->Done(); ++spin) std::this_thread::yield();
    }
    stop = true;
    poll.Join();
    canceller.Join();
    cleaner.Join();
    if (other) kernel::CloseDevice(other);

    // Whatever is still held ends with the cleanup of the last handle.
    if (round % 4 == 3) {
      EXPECT_EQ(kernel::CloseDevice(handle()), STATUS_SUCCESS);
      handle().reset();
    } else {
      SlotCleanupNotification(device());
    }
    EXPECT_FALSE(Held());
    for (const auto &request : requests) {
      const NTSTATUS status = Result(request);
      ++total;
      if (status == STATUS_SUCCESS) {
        ++succeeded;
      } else if (status == STATUS_CANCELLED) {
        ++cancelled;
      } else if (status == STATUS_DEVICE_BUSY) {
        ++busy;  // a second request while one was held
      } else {
        ADD_FAILURE() << "request ended with 0x" << std::hex << status;
      }
    }
    requests.clear();
    // Every fourth round the device goes away and comes back.
    if (!handle()) {
      ASSERT_EQ(kernel::RemoveSlot(0), STATUS_SUCCESS);
      ASSERT_EQ(kernel::PopulateSlot(0, DriverObject()), STATUS_SUCCESS);
      handle() = Open();
      ASSERT_NE(handle(), nullptr);
      Refresh();
    }
  }
  EXPECT_EQ(total, size_t{kRounds} * kRequestsPerRound);
  // The mix really happened.
  EXPECT_GT(succeeded, 0u);
  EXPECT_GT(cancelled, 0u);
  RecordProperty("succeeded", int(succeeded));
  RecordProperty("cancelled", int(cancelled));
  RecordProperty("busy", int(busy));
}

}  // namespace
}  // namespace cardtest
