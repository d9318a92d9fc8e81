// The slot's lasting state kept beside the control socket: a reader made anew (pcscd stopped
// and started again) finds the card and timing the last one had, never a scripted fault, and a
// state file that is damaged, planted or asks for more than a control client may is ignored; a
// save that fails says so once and leaves nothing beside the state.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "probe_database.h"
#include "sim.h"
#include "wire_port.h"

namespace {

class SlotStateKept : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/slotrw-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/control.sock";
    state_ = sim::StatePathFor(socket_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs a reader with its state kept: restores, answers `lines`, stops. The reports it made.
  std::vector<std::string> Run(sim::Reader &reader, const std::vector<std::string> &lines) {
    std::vector<std::string> reports;
    sim::ControlServer server(reader);
    server.KeepState(state_, [&](const std::string &line) { reports.push_back(line); });
    std::string error;
    EXPECT_TRUE(server.Start(socket_, &error)) << error;
    for (const std::string &line : lines) {
      std::string reply;
      EXPECT_TRUE(sim::ControlRequest(socket_, line, &reply, &error)) << error;
      EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
    }
    server.Stop();
    return reports;
  }

  void Write(const std::string &text, mode_t mode = 0600) {
    unlink(state_.c_str());
    std::ofstream(state_) << text;
    chmod(state_.c_str(), mode);
  }

  std::string Saved() const {
    std::ostringstream text;
    text << std::ifstream(state_).rdbuf();
    return text.str();
  }

  // The names in the folder that start with `prefix`.
  std::vector<std::string> Named(const std::string &prefix) const {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
      while (const dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  std::string dir_, socket_, state_;
};

TEST_F(SlotStateKept, TheCardAndTimingOutlastTheReaderAndFaultsDoNot) {
  EXPECT_EQ(state_, dir_ + "/control.state");
  sim::Timing expected;
  {
    sim::Reader first(0x340);
    // rx-gap-us before byte-in-us is the only order the control lines take; the file must
    // replay it from the profile whatever order the fields are kept in.
    EXPECT_TRUE(Run(first, {"timing realistic", "set rx-gap-us 70000", "set byte-in-us 60000", "set card-work-us 5",
                            "insert t1 3B021450", "fault slow-card 9000", "fault no-reply 3"})
                    .empty());
    expected = first.GetTiming();
  }
  struct stat st;
  ASSERT_EQ(lstat(state_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  sim::Reader second(0x350);
  EXPECT_TRUE(Run(second, {}).empty());
  const sim::SlotInfo slot = second.Slot();
  EXPECT_TRUE(slot.present);
  EXPECT_EQ(slot.cardName, "t1");
  EXPECT_EQ(sim::HexString(slot.atr, '\0'), "3B021450");
  const sim::Timing t = second.GetTiming();
  EXPECT_EQ(t.cardCharUs, sim::kRealisticCharUs);
  EXPECT_EQ(t.rxGapUs, 70000u);
  EXPECT_EQ(t.byteInUs, 60000u);
  EXPECT_EQ(t.cardWorkUs, std::optional<uint32_t>(5));
  EXPECT_EQ(t.resetUs, expected.resetUs);
  EXPECT_EQ(second.PendingFaults(), 0u);

  // Taken out, and put in and taken out again: the slot stays empty.
  sim::Reader third(0x360);
  Run(third, {"remove"});
  sim::Reader fourth(0x370);
  Run(fourth, {"insert dual", "remove"});
  sim::Reader fifth(0x380);
  Run(fifth, {});
  EXPECT_FALSE(fifth.Slot().present);
  EXPECT_EQ(fifth.GetTiming().rxGapUs, 70000u) << "the timing is kept while the card comes and goes";
}

// A restored file that put a card in and took it out again leaves nothing to put back, even
// when a card comes into the slot by other means than a control line before the next save.
TEST_F(SlotStateKept, ACardTakenOutInTheRestoredFileStaysOut) {
  Write("slotrw-slot-state 1\ninsert t1\nremove\n");
  sim::Reader reader(0x340);
  {
    sim::ControlServer server(reader);
    server.KeepState(state_, nullptr);
    std::string error;
    ASSERT_TRUE(server.Start(socket_, &error)) << error;
    ASSERT_TRUE(server.WaitRestored(std::chrono::seconds(10)));
    EXPECT_FALSE(reader.Slot().present);
    reader.InsertCard(sim::CardKind::kT0);
    server.Stop();
  }
  EXPECT_EQ(Saved().find("insert t1"), std::string::npos) << Saved();
  sim::Reader next(0x350);
  Run(next, {});
  EXPECT_NE(next.Slot().cardName, "t1");
}

// The card leaves halfway through an exchange by a scripted pull; a timing line then writes the
// state. The reader made next starts with an empty slot and the timing.
TEST_F(SlotStateKept, ACardPulledDuringAnExchangeIsNotKept) {
  // The link's waits run on the virtual clock; the tests after this one on the real one.
  struct RealClockAfter {
    ~RealClockAfter() { kernel::UseRealClock(); }
  } realClockAfter;
  kernel::UseVirtualClock(1000000);
  {
    sim::Reader first(sim::kDefaultPortBase);
    sim::ControlServer server(first);
    server.KeepState(state_, nullptr);
    std::string error, reply;
    ASSERT_TRUE(server.Start(socket_, &error)) << error;
    simtest::WirePort port;
    simtest::TestLink link(port);
    auto control = [&](const std::string &line) {
      return sim::ControlRequest(socket_, line, &reply, &error) && reply.rfind("ok", 0) == 0;
    };
    ASSERT_TRUE(control("insert t0")) << error << reply;
    ASSERT_TRUE(link.Resync());
    ASSERT_TRUE(simtest::ColdReset(link));
    ASSERT_TRUE(control("fault pull-card")) << error << reply;
    const auto answer = simtest::T0(link, {0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_TRUE(answer);
    EXPECT_EQ(simtest::AnswerStatus(*answer), sim::kRsCardRemoved);
    ASSERT_FALSE(first.Slot().present);
    ASSERT_TRUE(control("set rx-gap-us 70000")) << error << reply;
    EXPECT_EQ(Saved().find("insert"), std::string::npos) << "written at the set line:\n" << Saved();
    server.Stop();
  }
  sim::Reader second(0x350);
  EXPECT_TRUE(Run(second, {}).empty());
  EXPECT_FALSE(second.Slot().present);
  EXPECT_EQ(second.GetTiming().rxGapUs, 70000u);
}

// The state path taken by a folder with something in it: the move over it fails. Said once,
// and no temporary file is left beside it, however many lines try again.
TEST_F(SlotStateKept, ASaveThatCannotMoveItsFileSaysSoAndLeavesNoTemporaryFile) {
  ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
  std::ofstream(state_ + "/inside") << "x";
  sim::Reader reader(0x340);
  const std::vector<std::string> reports = Run(reader, {"insert t1", "set rx-gap-us 70000", "remove"});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("was ignored"), std::string::npos) << reports[0];
  EXPECT_NE(reports[1].find("not kept"), std::string::npos) << reports[1];
  EXPECT_NE(reports[1].find("cannot move it over " + state_), std::string::npos) << reports[1];
  const std::string base = state_.substr(dir_.size() + 1);
  EXPECT_EQ(Named(base), std::vector<std::string>{base}) << "only the folder itself";
}

TEST_F(SlotStateKept, AFileThatIsDamagedPlantedOrAsksForMoreIsIgnoredWithOneReport) {
  const std::string header = "slotrw-slot-state 1\n";
  std::ofstream(dir_ + "/elsewhere") << header << "insert t1\n";
  chmod((dir_ + "/elsewhere").c_str(), 0600);
  // A file of exactly `size` bytes the reader takes: the card, then timing lines padded with
  // spaces, none longer than a control line may be.
  auto sized = [&](size_t size) {
    std::string text = header + "insert t1\n";
    while (text.size() < size) {
      const size_t left = size - text.size();
      std::string line = "timing realistic";
      line.resize((left > 620 ? 600 : left) - 1, ' ');
      text += line + "\n";
    }
    return text;
  };
  struct Case {
    const char *what;
    std::string text;
    mode_t mode;
    bool link;
    bool taken = false;
  };
  const Case cases[] = {
      {"no header", "insert t1\n", 0600, false},
      {"a fault", header + "insert t1\nfault stuck-busy\n", 0600, false},
      {"a system power line", header + "insert t1\nsleep\n", 0600, false},
      {"a line the reader refuses, after one it took", header + "insert t1\nset rx-gap-us 5\n", 0600, false},
      {"an unknown card", header + "insert no-such-card\n", 0600, false},
      {"binary bytes", header + "insert t1\n\x01\xff\n", 0600, false},
      {"writable by others", header + "insert t1\n", 0666, false},
      {"too large", header + std::string(9000, '#') + "\n", 0600, false},
      {"one byte over the limit", sized(8193), 0600, false},
      {"exactly at the limit", sized(8192), 0600, false, true},
      {"a link to a good file", "", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link) {
      unlink(state_.c_str());
      ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), state_.c_str()), 0);
    } else {
      Write(c.text, c.mode);
    }
    sim::Reader reader(0x340);
    // The reader's socket must not answer a line while it restores: nothing is sent here.
    std::vector<std::string> reports;
    {
      sim::ControlServer server(reader);
      server.KeepState(state_, [&](const std::string &line) { reports.push_back(line); });
      std::string error;
      ASSERT_TRUE(server.Start(socket_, &error)) << error;
      ASSERT_TRUE(server.WaitRestored(std::chrono::seconds(10)));
      EXPECT_EQ(reader.Slot().present, c.taken);
      EXPECT_EQ(reader.GetTiming().rxGapUs, c.taken ? sim::TimingProfile("realistic")->rxGapUs : sim::Timing{}.rxGapUs);
      EXPECT_EQ(reader.PendingFaults(), 0u);
      server.Stop();
    }
    if (c.taken) {
      EXPECT_TRUE(reports.empty()) << reports[0];
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("was ignored"), std::string::npos) << reports[0];
    // The state written over it is the reader's own, and a planted link is replaced, not followed.
    struct stat st;
    ASSERT_EQ(lstat(state_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  std::ifstream elsewhere(dir_ + "/elsewhere");
  std::string first, second;
  std::getline(elsewhere, first);
  std::getline(elsewhere, second);
  EXPECT_EQ(second, "insert t1") << "the link's target is left as it was";
}

// A kept CAC card names its database folder: the replay judges it again as the reader starts,
// and a folder another user could have filled, or whose certificates are a FIFO, is refused
// without its module running and without the replay waiting; the slot stays as a reader starts.
TEST_F(SlotStateKept, AKeptCardsFolderIsJudgedAgainAndRefusedWithoutWaiting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
  struct Case {
    const char *what;
    std::function<int(const simtest::ProbeDatabase &)> spoil;
    const char *refusal;
  };
  const Case cases[] = {
      {"the folder is another user's", [](auto &p) { return chown(p.db.c_str(), 65534, 65534); },
       "belongs to user 65534"},
      {"the certificates are a FIFO",
       [](auto &p) { return unlink((p.db + "/cert9.db").c_str()) + mkfifo((p.db + "/cert9.db").c_str(), 0600); },
       "cert9.db is not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    simtest::ProbeDatabase probe;
    ASSERT_TRUE(probe.made);
    ASSERT_EQ(c.spoil(probe), 0);
    Write("slotrw-slot-state 1\ntiming realistic\ninsert cac " + probe.db + "\n");
    sim::Reader reader(0x340);
    std::vector<std::string> reports;
    {
      sim::ControlServer server(reader);
      server.KeepState(state_, [&](const std::string &line) { reports.push_back(line); });
      std::string error;
      ASSERT_TRUE(server.Start(socket_, &error)) << error;
      const bool restored = server.WaitRestored(std::chrono::seconds(10));
      if (!restored) {
        // Let a reader stuck on the FIFO go, or the server could not stop.
        close(open((probe.db + "/cert9.db").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
      EXPECT_TRUE(restored) << "the replay waited for something";
      EXPECT_FALSE(reader.Slot().present);
      EXPECT_EQ(reader.GetTiming().rxGapUs, sim::Timing{}.rxGapUs);
      server.Stop();
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("was ignored: the reader refused"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("the NSS database folder " + probe.db + " is not used: "), std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find(c.refusal), std::string::npos) << reports[0];
    EXPECT_FALSE(probe.Loaded()) << "the folder's module ran in this process";
  }
}

}  // namespace
