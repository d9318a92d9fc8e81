// The number of threads the process runs now, for tests that check that threads started by the
// code under test are gone again.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <thread>

namespace testing_support {

// Threads of the process now. A sanitizer's runtime starts a thread of its own with the first
// thread a program makes: one is made first, so that it does not count as the system's.
size_t ProcessThreads() {
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  size_t count = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

}  // namespace testing_support
