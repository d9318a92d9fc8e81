// Bounds for the waits of tests whose faults show as something that never ends: a request never
// completed, a thread that never comes back. Each bounded wait names what it waits for; one that
// is still not over after kStuckAfter fails the running test with that name and ends the test
// program, since the threads left inside the code under test can neither be joined nor cleaned
// up (the program would otherwise hang until ctest's timeout, and every test after it with it).
// A watchdog does the same wherever else a test hangs: after kStuckAfter once the test has
// failed, after kTestStuckAfter in any case.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

// Far beyond what any wait of a sound run takes (milliseconds, tens under a sanitizer).
inline constexpr std::chrono::seconds kStuckAfter{10};
// A whole test, under the slowest sanitizer; still well inside ctest's limit.
inline constexpr std::chrono::seconds kTestStuckAfter{120};

// Says which test is stuck on what, and ends the program.
[[noreturn]] inline void EndStuck(const std::string &what) {
  const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
  std::fflush(stdout);
  std::fprintf(stderr, "[  STUCK   ] %s: %s; the program ends here, its threads cannot be cleaned up\n", name.c_str(),
               what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Polls `done` until it answers true; false after `limit`.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = kStuckAfter) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The final status of a request (anything with WaitFor(ms) answering an optional), which must
// end within kStuckAfter.
template <typename Request>
auto Finish(Request &request, const std::string &what) {
  const auto status = request.WaitFor(uint32_t(std::chrono::milliseconds(kStuckAfter).count()));
  if (!status) EndStuck(what + " never ended");
  return *status;
}

// A thread whose end is awaited with a bound: Join fails the test by name when it does not come
// back. Joined (with the same bound) when it goes out of scope.
class BoundedThread {
 public:
  BoundedThread(std::string what, std::function<void()> body)
      : what_(std::move(what)), done_(std::async(std::launch::async, std::move(body))) {}
  ~BoundedThread() { Join(); }
  BoundedThread(const BoundedThread &) = delete;
  BoundedThread &operator=(const BoundedThread &) = delete;

  void Join() {
    if (!done_.valid()) return;
    if (done_.wait_for(kStuckAfter) != std::future_status::ready) EndStuck(what_ + " never came back");
    done_.get();
  }

 private:
  std::string what_;
  std::future<void> done_;
};

// Ends a test program whose running test hangs wherever that may be (inside a stand-in's wait,
// a destructor, a teardown): kStuckAfter after the test's first failure, kTestStuckAfter after
// its start.
class Watchdog : public testing::EmptyTestEventListener {
 public:
  static void Install() {
    static const bool installed = [] {
      testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);  // owned by gtest
      return true;
    }();
    (void)installed;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Shared with a thread that outlives the listener (never joined: the program may end while it
  // sleeps), so it is never freed; a static keeps it reachable for the leak checker after gtest
  // has deleted the listener.
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> deadline;
    std::string why;
  };
  static State *SharedState() {
    static State *const state = new State;
    return state;
  }

  Watchdog() : state_(SharedState()) {}

  // Started with the first test rather than with the program, which may count its threads.
  void StartThread() {
    if (started_) return;
    started_ = true;
    std::thread([s = state_] {
      std::unique_lock<std::mutex> guard(s->lock);
      for (;;) {
        if (!s->deadline) {
          s->changed.wait(guard);
        } else if (s->changed.wait_until(guard, *s->deadline) == std::cv_status::timeout && s->deadline &&
                   Clock::now() >= *s->deadline) {
          EndStuck(s->why);
        }
      }
    }).detach();
  }

  void Arm(Clock::time_point deadline, std::string why) {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->deadline && *state_->deadline <= deadline) return;
    state_->deadline = deadline;
    state_->why = std::move(why);
    state_->changed.notify_all();
  }

  void OnTestStart(const testing::TestInfo &) override {
    StartThread();
    Arm(Clock::now() + kTestStuckAfter, "still running after " + std::to_string(kTestStuckAfter.count()) + " s");
  }
  void OnTestPartResult(const testing::TestPartResult &result) override {
    if (!result.failed()) return;
    Arm(Clock::now() + kStuckAfter, "still running " + std::to_string(kStuckAfter.count()) +
                                        " s after its failure at " + (result.file_name() ? result.file_name() : "?") +
                                        ":" + std::to_string(result.line_number()));
  }
  void OnTestEnd(const testing::TestInfo &) override {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->deadline.reset();
    state_->changed.notify_all();
  }

  State *state_;
  bool started_ = false;
};

// Every program that includes this header has the watchdog.
inline const bool kWatchdogInstalled = (Watchdog::Install(), true);

}  // namespace testing_support
