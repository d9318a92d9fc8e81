// The call gate the handler hands out for its stop routine: a page written once and sealed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ifd_host.h"

namespace {

// The stop routine's gate, once written, can never change: its page cannot be made writable,
// nor its file written or resized, and it still leads where it should.
int Seven() { return 7; }

TEST(IfdCallGate, ThePageCanNeverBeWrittenAgain) {
  void *gate = ifd::MakeCallGate(reinterpret_cast<void (*)()>(&Seven));
  ASSERT_NE(gate, nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_NE(mprotect(gate, page, PROT_READ | PROT_WRITE), 0);
  EXPECT_NE(mprotect(gate, page, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  // The mapped file opened anew, as only a privileged process can.
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/map_files/%lx-%lx", reinterpret_cast<unsigned long>(gate),
                reinterpret_cast<unsigned long>(gate) + page);
  const int fd = open(name, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    const uint8_t trap = 0xCC;
    EXPECT_EQ(pwrite(fd, &trap, 1, 0), -1) << "the gate's file took a write";
    EXPECT_NE(ftruncate(fd, 0), 0) << "the gate's file was cut";
    close(fd);
  } else {
    EXPECT_NE(geteuid(), 0u) << name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(reinterpret_cast<int (*)()>(gate)(), 7);
  ifd::FreeCallGate(gate);
}

}  // namespace
