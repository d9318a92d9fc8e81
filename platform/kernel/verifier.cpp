// Driver Verifier style findings: fatal by default, collected while a test captures them.
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kernel_internal.h"

namespace kernel {
namespace {

// Shared record of findings. While captures is above zero, Violate appends to seen instead of
// aborting; captures counts the VerifierCapture objects now alive.
struct Findings {
  std::mutex lock;
  int captures = 0;
  std::vector<Violation> seen;
  // Lets Size read the count without the lock.
  std::atomic<size_t> count{0};  // seen.size(), changed with it under the lock
};

Findings &State() { return Record<Findings>(); }

}  // namespace

void Violate(const char *check, const std::string &message) {
  Findings &f = State();
  {
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.captures > 0) {
      f.seen.push_back(Violation{check, message});
      // The release store after the push lets an acquire load in Size see the new size.
      f.count.store(f.seen.size(), std::memory_order_release);
      return;
    }
  }
  // With no capture active, the finding is printed and the process aborts; the lock is already
  // released by this point.
  std::fprintf(stderr, "DRIVER VERIFIER: %s: %s\n", check, message.c_str());
  std::fflush(stderr);
  std::abort();
}

int ActiveCaptures() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().captures;
}

VerifierCapture::VerifierCapture() {
  std::lock_guard<std::mutex> guard(State().lock);
  // Only the first of nested captures clears the list. Inner captures share it, so an outer
  // capture still sees what was found inside them.
  if (State().captures++ == 0) {
    State().seen.clear();
    State().count.store(0, std::memory_order_release);
  }
}

VerifierCapture::~VerifierCapture() {
  std::lock_guard<std::mutex> guard(State().lock);
  --State().captures;
}

std::vector<Violation> VerifierCapture::Violations() const {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().seen;
}

size_t VerifierCapture::Size() const { return State().count.load(std::memory_order_acquire); }

size_t VerifierCapture::Count(std::string_view check) const {
  std::lock_guard<std::mutex> guard(State().lock);
  size_t n = 0;
  for (const Violation &v : State().seen) n += v.check == check;
  return n;
}

}  // namespace kernel
