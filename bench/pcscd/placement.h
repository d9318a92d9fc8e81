// Where the bench's threads and pcscd's run. On a virtual machine a thread woken on another
// processor can wait tens of microseconds for that processor to wake, so one SCardTransmit
// costs 12 or 80 microseconds depending on where the scheduler happened to put the client and
// pcscd's thread for it; the state lasts seconds and flips unprompted. Sharing one processor
// takes that out of the comparison.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <map>

namespace bench {

// While alive, every thread of this process and of pcscd runs on the processor this thread was
// on when it was made; threads started meanwhile inherit that. Gives each thread back the
// processors it had (a thread started meanwhile gets its process's first thread's set) when
// destroyed. Threads that cannot be moved are left where they are; Complete() says whether any was.
class SharedProcessor {
 public:
  explicit SharedProcessor(pid_t pcscd);
  ~SharedProcessor();
  SharedProcessor(const SharedProcessor &) = delete;
  SharedProcessor &operator=(const SharedProcessor &) = delete;

  bool Complete() const { return complete_; }
  int Processor() const { return processor_; }

 private:
  pid_t pcscd_;
  int processor_ = 0;
  bool complete_ = true;
  std::map<pid_t, cpu_set_t> saved_;  // by thread id
  cpu_set_t pcscdFirst_{}, selfFirst_{};
};

}  // namespace bench
