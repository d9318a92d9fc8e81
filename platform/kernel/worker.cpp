// The system worker thread: runs deferred work (a close after the last request, a remove after
// a surprise removal) at PASSIVE_LEVEL, in order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kernel_internal.h"

namespace kernel {
namespace {

struct Worker {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
};

Worker &W() {
  static Worker *worker = new Worker;
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::function<void()> work;
        {
          std::unique_lock<std::mutex> guard(W().lock);
          W().ready.wait(guard, [] { return !W().queue.empty(); });
          work = std::move(W().queue.front());
          W().queue.pop_front();
        }
        work();
      }
    }).detach();
  });
  return *worker;
}

}  // namespace

void QueueWork(std::function<void()> work) {
  Worker &w = W();
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.queue.push_back(std::move(work));
  }
  w.ready.notify_one();
}

}  // namespace kernel
