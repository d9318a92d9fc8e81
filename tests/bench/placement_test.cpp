// SharedProcessor must leave both processes as it found them: a bench that left pcscd on one
// processor would skew every figure taken after it.
#include "placement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// sched_getaffinity with 0 reads the calling thread; any other id may name a thread of this
// process or the forked child. A failed read is a test failure and yields the empty set.
cpu_set_t SetOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
  return set;
}

bool Same(const cpu_set_t &a, const cpu_set_t &b) { return CPU_EQUAL(&a, &b); }

// Each test gets this thread's set as it was before any pinning, and a second process that only
// sleeps, so that two processes can be pinned and given back.
class SharedProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mine_ = SetOf(0);
    // With one processor, a pin could not be told apart from the set it replaces.
    if (CPU_COUNT(&mine_) < 2) GTEST_SKIP() << "this process may run on one processor only";
    child_ = fork();
    ASSERT_GE(child_, 0);
    // The child waits in pause() until TearDown kills it; _exit keeps it out of gtest and out of
    // the parent's exit handlers.
    if (child_ == 0) {
      pause();
      _exit(0);
    }
  }
  void TearDown() override {
    if (child_ > 0) {
      // SIGKILL, since pause() returns only for a caught signal; waitpid reaps the child.
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  cpu_set_t mine_;
  pid_t child_ = -1;
};

TEST_F(SharedProcessorTest, PinsBothProcessesToOneProcessorAndGivesEveryThreadItsSetBack) {
  std::atomic<bool> done{false};
  std::atomic<pid_t> beforeTid{0};
  std::thread before([&] {
    beforeTid = gettid();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (beforeTid == 0) std::this_thread::yield();
  pid_t startedMeanwhile = 0;
  std::thread meanwhile;
  {
    // Pinning lasts for this scope: the closing brace must give all four threads back their sets.
    bench::SharedProcessor one(child_);
    ASSERT_TRUE(one.Complete());
    cpu_set_t expected;
    CPU_ZERO(&expected);
    CPU_SET(one.Processor(), &expected);
    EXPECT_TRUE(Same(SetOf(0), expected));
    EXPECT_TRUE(Same(SetOf(child_), expected));
    EXPECT_TRUE(Same(SetOf(beforeTid), expected));
    std::atomic<pid_t> tid{0};
    meanwhile = std::thread([&] {
      tid = gettid();
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid == 0) std::this_thread::yield();
    startedMeanwhile = tid;
    EXPECT_TRUE(Same(SetOf(startedMeanwhile), expected)) << "a new thread inherits the one processor";
  }
  EXPECT_TRUE(Same(SetOf(0), mine_));
  EXPECT_TRUE(Same(SetOf(child_), mine_));
  EXPECT_TRUE(Same(SetOf(beforeTid), mine_));
  // This thread had no set of its own before pinning, yet it must come back with the process's
  // set, not the one processor.
  EXPECT_TRUE(Same(SetOf(startedMeanwhile), mine_)) << "a thread started while pinned is not left pinned";
  done = true;
  before.join();
  meanwhile.join();
}

// Both sides are the same process, so a second record of its set, taken after the pin, must not be
// what is restored.
TEST_F(SharedProcessorTest, TheSameProcessNamedTwiceIsStillGivenItsOwnSetBack) {
  { bench::SharedProcessor one(getpid()); }
  EXPECT_TRUE(Same(SetOf(0), mine_));
}

}  // namespace
