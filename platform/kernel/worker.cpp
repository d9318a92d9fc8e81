// The system worker thread: runs deferred work (a close after the last request, a remove after
// a surprise removal) at PASSIVE_LEVEL, in order. It starts with the first work queued and runs
// until StopWorker.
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
  std::thread thread;
  bool running = false;   // from the start of the thread until a stop has joined it
  bool stopping = false;  // the thread leaves once the queue is empty
};

Worker &W() { return Record<Worker>(); }

void Run() {
  EnterSystemThread();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> guard(W().lock);
      W().ready.wait(guard, [] { return !W().queue.empty() || W().stopping; });
      if (W().queue.empty()) return;
      work = std::move(W().queue.front());
      W().queue.pop_front();
    }
    work();
  }
}

}  // namespace

void QueueWork(std::function<void()> work) {
  Worker &w = W();
  {
    std::lock_guard<std::mutex> guard(w.lock);
    w.queue.push_back(std::move(work));
    // While a stop drains the queue the thread still runs and takes this too.
    if (!w.running) {
      w.running = true;
      w.thread = std::thread(Run);
    }
  }
  w.ready.notify_one();
}

size_t WorkerThreadCount() {
  std::lock_guard<std::mutex> guard(W().lock);
  return W().running ? 1 : 0;
}

void StopWorker() {
  Worker &w = W();
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    if (!w.running || w.stopping) return;  // the stop under way joins it
    w.stopping = true;
    thread = std::move(w.thread);
  }
  w.ready.notify_all();
  thread.join();
  std::lock_guard<std::mutex> guard(w.lock);
  w.stopping = false;
  w.running = false;
  // Work queued after the thread saw the queue empty gets a thread of its own.
  if (!w.queue.empty()) {
    w.running = true;
    w.thread = std::thread(Run);
  }
}

}  // namespace kernel
