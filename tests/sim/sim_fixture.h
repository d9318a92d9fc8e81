// A reader on the default port window under the virtual clock, with a driver-side link.
#pragma once

#include <gtest/gtest.h>

#include "clock.h"
#include "sim.h"
#include "wire_port.h"

namespace simtest {

class SimTest : public ::testing::Test {
 protected:
  SimTest() { kernel::UseVirtualClock(1000000); }

  // Inserts `kind`, resynchronises and cold-resets; the reset answer.
  Bytes PowerUp(sim::CardKind kind) {
    reader.InsertCard(kind);
    EXPECT_TRUE(link.Resync());
    auto answer = ColdReset(link);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Bytes{});
  }

  sim::Reader reader;
  WirePort port;
  TestLink link{port};
};

}  // namespace simtest
