// The reader taking port accesses from one thread while control calls come from another, on the
// real clock (as under pcscd with its control socket).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clock.h"
#include "sim.h"
#include "wire_port.h"

namespace {

TEST(ReaderThreads, CommandsStayWholeWhileControlCallsComeIn) {
  kernel::UseRealClock();
  sim::Reader reader;
  reader.SetTiming(*sim::TimingProfile("instant"));
  reader.SetTraceLimit(4096);
  reader.InsertCard(sim::CardKind::kT0);
  simtest::WirePort port;
  simtest::TestLink link(port);
  ASSERT_TRUE(link.Resync());

  std::atomic<bool> done{false};
  std::atomic<int> controlCalls{0};
  std::thread control([&] {
    while (!done.load()) {
      EXPECT_TRUE(reader.Slot().present);
      EXPECT_LE(reader.Trace().size(), 4096u);
      (void)reader.ClearWireTime();
      reader.SetFirmwareVersion(1, 2, 0, 5);
      controlCalls.fetch_add(1);
      // Paced like a busy control socket: a thread that never lets go of the reader would starve
      // the port side past the reader's receive gap on a loaded machine, which no client does.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Joined on every way out, so that a failed command does not end the process.
  struct Joiner {
    std::atomic<bool> &done;
    std::thread &thread;
    ~Joiner() {
      done.store(true);
      if (thread.joinable()) thread.join();
    }
  } joiner{done, control};
  const sim::Bytes version = {'R', 'W', '-', '3', '0', '0', ' ', 'F', 'W', ' ', ' ', '1', '.', '2', '0', '5'};
  for (int i = 0; i < 300; ++i) {
    std::optional<sim::Bytes> answer = link.Command({0xD0, 0xC0});
    ASSERT_TRUE(answer.has_value()) << "command " << i;
    ASSERT_EQ(answer->size(), 24u) << "command " << i;
    EXPECT_EQ((*answer)[0], 0xC0);
    EXPECT_EQ((*answer)[3], sim::kRsOk);
    EXPECT_EQ(sim::Bytes(answer->begin() + 4, answer->begin() + 20), version) << "command " << i;
  }
  // Both sides really ran side by side: the control thread got its turns meanwhile.
  for (int i = 0; i < 1000 && controlCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done.store(true);
  control.join();
  EXPECT_GT(controlCalls.load(), 0);
}

}  // namespace
