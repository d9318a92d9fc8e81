// Moving whole processes' threads between processor sets through /proc/PID/task.
#include "placement.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bench {
namespace {

// Lists a process's thread ids from the entries of /proc/PID/task. "." and ".." and any
// non-numeric name give atoi 0 and are dropped. An unreadable directory, such as that of a process
// that has ended, gives an empty list.
std::vector<pid_t> Threads(pid_t process) {
  std::vector<pid_t> threads;
  const std::string path = "/proc/" + std::to_string(process) + "/task";
  if (DIR *dir = opendir(path.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (tid > 0) threads.push_back(tid);
    }
    closedir(dir);
  }
  return threads;
}

}  // namespace

SharedProcessor::SharedProcessor(pid_t pcscd) : pcscd_(pcscd) {
  const int cpu = sched_getcpu();
  // sched_getcpu returns -1 when it fails, and processor 0 is taken then.
  processor_ = cpu < 0 ? 0 : cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor_, &one);
  CPU_ZERO(&pcscdFirst_);
  CPU_ZERO(&selfFirst_);
  // A process's pid is also its first thread's id, so these sets serve as the fallback for threads
  // that have no entry in saved_ when the destructor runs.
  sched_getaffinity(pcscd, sizeof pcscdFirst_, &pcscdFirst_);
  sched_getaffinity(getpid(), sizeof selfFirst_, &selfFirst_);
  for (pid_t process : {pcscd, getpid()}) {
    for (pid_t tid : Threads(process)) {
      if (saved_.count(tid) > 0) continue;  // the same process named twice
      cpu_set_t before;
      if (sched_getaffinity(tid, sizeof before, &before) != 0) continue;  // ended meanwhile
      if (sched_setaffinity(tid, sizeof one, &one) != 0) {
        complete_ = false;
        continue;
      }
      // Only threads that were actually moved are recorded, so a thread that failed to move gets
      // its process's first set back later.
      saved_[tid] = before;
    }
  }
}

SharedProcessor::~SharedProcessor() {
  for (pid_t process : {pcscd_, getpid()}) {
    const cpu_set_t &first = process == pcscd_ ? pcscdFirst_ : selfFirst_;
    for (pid_t tid : Threads(process)) {
      const auto it = saved_.find(tid);
      const cpu_set_t &set = it != saved_.end() ? it->second : first;
      // An empty set, such as a zeroed first set whose read failed, is skipped because
      // sched_setaffinity rejects a mask with no processors. The thread lists are read again here,
      // so threads that ended meanwhile are simply absent.
      if (CPU_COUNT(&set) > 0) sched_setaffinity(tid, sizeof set, &set);
    }
  }
}

}  // namespace bench
