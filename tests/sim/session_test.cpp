// Recorded sessions: the file format read strictly, a session recorded from a card in the slot,
// the same session replayed as the card (strict and loose, under faults and timings), and the
// care taken with the paths a control client names.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atr_info.h"
#include "card.h"
#include "replay_card.h"
#include "session_file.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::Bytes;
using sim::SessionEventKind;

// A private folder under /tmp, removed with everything in it.
class TempDir {
 public:
  // mkdtemp fills in the six X's in place and creates the folder for this user alone (mode 0700),
  // so path_ copies the name out of the local array before the array goes out of scope.
  TempDir() {
    char name[] = "/tmp/slotrw-session-test.XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  // The error_code overload keeps the destructor from throwing, and any failure is ignored;
  // remove_all deletes the links the tests plant, not what they point to.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Joins with a single slash and normalizes nothing, so a name such as "../good.session" or
  // "open/.." reaches the code under test exactly as written.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

// The temporary stream writes and closes within this one statement, in binary so that CR LF
// reaches the file unchanged; a file that cannot be created is not reported.
void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Copies the file's bytes unchanged through its stream buffer.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The header line that starts every good session; it is 17 characters, so the header plus "card"
// is the 21 characters checked when a forced recording rewrites a file.
constexpr const char *kHead = "slotrw-session 1\n";

TEST(SessionFile, GoodFilesAreReadWhole) {
  struct Row {
    const char *what;
    std::string text;
    Bytes atr;
    std::vector<SessionEventKind> kinds;
  };
  // The second row has no card line, so its ATR must come from the power-on event; "3b8c80" shows
  // that hex pairs run together still give three bytes.
  const Row rows[] = {
      {"a recording of one card",
       std::string(kHead) +
           "card 3B 14 11 53 4C 54 30\npower-on 3B 14 11 53 4C 54 30\napdu 2000 00 A4 00 0C 02 3F 00 -> 90 00\n"
           "reset 3B 14 11 53 4C 54 30\npower-down\ncard-left\n",
       {0x3B, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x30},
       {SessionEventKind::kCard, SessionEventKind::kPowerOn, SessionEventKind::kApdu, SessionEventKind::kReset,
        SessionEventKind::kPowerDown, SessionEventKind::kCardLeft}},
      {"edited by hand: comments, blank lines, tabs, lower case, pairs run together, CR LF",
       std::string(kHead) + "# a note\n\npower-on\t3b8c80\r\n  apdu 0 00a40400 ->  6a82 \n",
       {0x3B, 0x8C, 0x80},
       {SessionEventKind::kPowerOn, SessionEventKind::kApdu}},
      {"an ATR alone", std::string(kHead) + "card 3B 00\n", {0x3B, 0x00}, {SessionEventKind::kCard}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    sim::Session s;
    std::string error;
    // On failure the streamed error text shows why that row's file was refused.
    ASSERT_TRUE(sim::ParseSession(row.text, &s, &error)) << error;
    EXPECT_EQ(s.atr, row.atr);
    std::vector<SessionEventKind> kinds;
    for (const auto &e : s.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, row.kinds);
  }
  // An exchange as written reads back as it was, its line number kept.
  sim::Session s;
  std::string error;
  ASSERT_TRUE(
      sim::ParseSession(std::string(kHead) + "card 3B 00\n\napdu 1850 00 B0 00 00 02 -> 01 02 90 00\n", &s, &error));
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].line, 4u);
  // The number after "apdu" is kept in us as the card's time for the exchange.
  EXPECT_EQ(s.events[1].us, 1850u);
  EXPECT_EQ(s.events[1].command, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}));
  EXPECT_EQ(s.events[1].response, (Bytes{0x01, 0x02, 0x90, 0x00}));
  // Formatting writes the event back in upper-case, space-separated hex, which here matches the
  // input line byte for byte.
  EXPECT_EQ(sim::FormatSessionEvent(s.events[1]), "apdu 1850 00 B0 00 00 02 -> 01 02 90 00");
}

TEST(SessionFile, DamagedFilesAreRefusedWithTheirLine) {
  struct Row {
    const char *what;
    std::string text;
    std::string error;  // the start of the error
  };
  const std::string card = "card 3B 00\n";
  const Row rows[] = {
      {"empty file", "", "line 1: empty"},
      {"no version line", card, "line 1: the first line must be"},
      {"another version", "slotrw-session 2\n" + card, "line 1: the first line must be"},
      {"truncated last line", kHead + card + "apdu 0 00 A4 00 00 -> 90", "line 3: cut short"},
      {"odd hex digit in a command", kHead + card + "apdu 0 00 A4 0 00 -> 90 00\n", "line 3: command: odd number"},
      {"odd hex digit at the end of a response", kHead + card + "apdu 0 00 A4 00 00 -> 90 0\n",
       "line 3: response: odd number"},
      {"not hex", kHead + card + "apdu 0 00 A4 00 0G -> 90 00\n", "line 3: command: 'G' is no hex digit"},
      {"response shorter than two status bytes", kHead + card + "apdu 0 00 A4 00 00 -> 90\n",
       "line 3: a response has at least its two status bytes"},
      {"empty response", kHead + card + "apdu 0 00 A4 00 00 ->\n", "line 3: a response has at least"},
      {"command too short", kHead + card + "apdu 0 00 A4 00 -> 90 00\n", "line 3: a command has at least 4"},
      {"no arrow", kHead + card + "apdu 0 00 A4 00 00 90 00\n", "line 3: apdu wants COMMAND -> RESPONSE"},
      {"no time", kHead + card + "apdu 00A40000 -> 9000\n", "line 3: apdu wants the card's time"},
      {"time too long", kHead + card + "apdu 600000001 00 A4 00 00 -> 90 00\n", "line 3: apdu wants the card's time"},
      {"missing ATR before a command", std::string(kHead) + "apdu 0 00 A4 00 00 -> 90 00\n",
       "line 2: a command before any ATR"},
      {"missing ATR altogether", std::string(kHead) + "power-down\ncard-left\n", "line 3: the session names no ATR"},
      {"ATR of 34 bytes",
       kHead + std::string("card") +
           [] {
             // Thirty-four " 3B" pairs, one more than the 33 bytes the error allows.
             std::string hex;
             for (int i = 0; i < 34; ++i) hex += " 3B";
             return hex;
           }() +
           "\n",
       "line 2: an ATR is 1 to 33 bytes"},
      {"unknown event", kHead + card + "warm-reset 3B 00\n", "line 3: unknown event 'warm-reset'"},
      {"words after power-down", kHead + card + "power-down now\n", "line 3: power-down takes nothing more"},
      {"an event after card-left", kHead + card + "card-left\npower-on 3B 00\n", "line 4: nothing may follow"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    sim::Session s;
    // The output starts out non-empty so that the last check can show a refused file leaves it
    // untouched.
    s.atr = {0x01};
    std::string error;
    EXPECT_FALSE(sim::ParseSession(row.text, &s, &error));
    // Only the start of the message is compared, so the wording after it may change freely.
    EXPECT_EQ(error.substr(0, row.error.size()), row.error) << error;
    EXPECT_EQ(s.atr, Bytes{0x01});  // left as it was
  }
}

sim::Session Steps(std::initializer_list<std::pair<Bytes, Bytes>> steps) {
  sim::Session s;
  s.atr = {0x3B, 0x00};
  size_t line = 2;
  for (const auto &[command, response] : steps) {
    sim::SessionEvent e;
    e.command = command;
    e.response = response;
    e.line = line++;
    e.us = 100 * line;
    s.events.push_back(e);
  }
  return s;
}

// The two SELECTs differ only in their last byte.
const Bytes kSelectA = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01};
const Bytes kSelectB = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x02};
const Bytes kRead = {0x00, 0xB0, 0x00, 0x00, 0x02};
const Bytes kOk = {0x90, 0x00};
// The answer a replay gives to a command it cannot match, as the tests below expect.
const Bytes kUnanswered = {0x6F, 0x00};

TEST(ReplayApp, StrictFollowsTheSessionAndNamesWhereACommandLeavesIt) {
  std::vector<std::string> log;
  // false asks for strict replay; each log line is kept so that the message for a refused step can
  // be checked.
  sim::ReplayApp app(Steps({{kSelectA, kOk}, {kRead, {0x11, 0x22, 0x90, 0x00}}, {kRead, {0x33, 0x44, 0x90, 0x00}}}),
                     false, [&](const std::string &line) { log.push_back(line); });
  uint64_t us = 0;
  EXPECT_EQ(app.Transmit(kSelectA, &us), kOk);
  // Step 1's time from Steps: 100 × (1 + 2) = 300 us.
  EXPECT_EQ(us, 300u);
  // Another SELECT where the session reads: refused, named by step, session line and byte.
  EXPECT_EQ(app.Transmit(kSelectB, &us), kUnanswered);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("step 2 (session line 3)"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("byte 2 (counted from 1) is A4 where the session has B0"), std::string::npos) << log[0];
  // The step is still the one to come: the recorded command goes on from there.
  EXPECT_EQ(app.NextStep(), 2u);
  // A refused command does not use up its step, which is why this kRead still gets step 2's
  // answer.
  EXPECT_EQ(app.Transmit(kRead, &us), (Bytes{0x11, 0x22, 0x90, 0x00}));
  // A command that only differs in length names the byte where it ends.
  EXPECT_EQ(app.Transmit({0x00, 0xB0, 0x00, 0x00}, &us), kUnanswered);
  // The 4-byte command matches every byte it has, so the mismatch is placed at byte 5, just past
  // its end.
  EXPECT_NE(log.back().find("byte 5 (counted from 1): the command is 4 bytes long, the session's 5"), std::string::npos)
      << log.back();
  EXPECT_EQ(app.Transmit(kRead, &us), (Bytes{0x33, 0x44, 0x90, 0x00}));
  // All three steps are used, so a fourth command is refused and logged as lying beyond the
  // session's end.
  EXPECT_EQ(app.Transmit(kRead, &us), kUnanswered);
  EXPECT_NE(log.back().find("step 4: the session ends after step 3"), std::string::npos) << log.back();
}

TEST(ReplayApp, LooseAnswersSkippedAndRepeatedSteps) {
  std::vector<std::string> log;
  // true asks for loose replay, where a command may be matched against a later or an earlier step,
  // not only the next one.
  sim::ReplayApp app(
      Steps({{kSelectA, kOk}, {kRead, {0x11, 0x90, 0x00}}, {kSelectB, {0x6A, 0x82}}, {kRead, {0x22, 0x90, 0x00}}}),
      true, [&](const std::string &line) { log.push_back(line); });
  uint64_t us = 0;
  struct Row {
    const char *what;
    Bytes command;
    Bytes response;
  };
  // The rows run in order against one app, so each row depends on what the rows before it used:
  // kSelectB first takes step 3, kRead then takes steps 2 and 4 in turn, and a third kRead gets
  // step 4's answer again.
  const Row rows[] = {
      {"a later step first", kSelectB, {0x6A, 0x82}},
      {"the first unused equal command", kRead, {0x11, 0x90, 0x00}},
      {"the next unused one", kRead, {0x22, 0x90, 0x00}},
      {"all used: the last answer given to it again", kRead, {0x22, 0x90, 0x00}},
      {"a skipped step still there", kSelectA, kOk},
      {"repeated after others", kSelectB, {0x6A, 0x82}},
      {"a command the session never saw", {0x00, 0x84, 0x00, 0x00, 0x08}, kUnanswered},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(app.Transmit(row.command, &us), row.response);
  }
  // Only the command that no step has is logged; skipped, repeated and reused steps are answered
  // without a log line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no step of the session has the command 00 84 00 00 08"), std::string::npos) << log[0];
}

TEST(ReplayCard, ProtocolAskedForRewritesTheAtrOrIsRefused) {
  const Bytes t0Atr = {0x3B, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x30};
  const Bytes t1Atr = {0x3B, 0x84, 0x81, 0x31, 0xFE, 0x45, 0x53, 0x4C, 0x54, 0x31, 0x00};
  // t1Atr ends in a placeholder check byte, which the loop below replaces with a correct TCK.
  Bytes t1Good = t1Atr;
  uint8_t tck = 0;
  // TCK is the XOR of every byte from T0 (index 1) up to but not including TCK itself, so that T0
  // through TCK XOR to zero, as ISO 7816-3 requires.
  for (size_t i = 1; i + 1 < t1Good.size(); ++i) tck ^= t1Good[i];
  t1Good.back() = tck;
  struct Row {
    const char *what;
    Bytes atr;
    // 0 keeps the recorded protocol; the rows show that 1 yields a T=0 profile and 2 a T=1
    // profile.
    int protocol;
    bool ok;
    bool t0, t1;
  };
  const Row rows[] = {
      {"T=0 ATR as it is", t0Atr, 0, true, true, false},
      {"T=0 ATR asked for T=1", t0Atr, 2, true, false, true},
      {"T=1 ATR as it is", t1Good, 0, true, false, true},
      {"T=1 ATR asked for T=0", t1Good, 1, true, true, false},
      {"an ATR cut short", {0x3B, 0x84, 0x81}, 0, false, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    sim::Session s;
    s.atr = row.atr;
    sim::ReplayOptions options;
    options.protocol = row.protocol;
    sim::CardProfile p;
    std::string error;
    ASSERT_EQ(sim::ReplayProfile(s, options, &p, &error), row.ok) << error;
    // A refused ATR yields no profile to check.
    if (!row.ok) continue;
    EXPECT_EQ(p.acceptsT0, row.t0);
    EXPECT_EQ(p.acceptsT1, row.t1);
    // Whatever was rewritten must still parse as a well-formed ATR that offers T=1 exactly when
    // the profile accepts T=1.
    const sim::AtrInfo info = sim::ParseAtr(p.atr);
    EXPECT_TRUE(info.wellFormed);
    EXPECT_EQ(info.offersT1, row.t1);
    // Only when no protocol is asked for must the bytes match the recorded ones.
    if (row.protocol == 0) {
      EXPECT_EQ(p.atr, row.atr);  // as recorded unless another protocol is asked for
    }
  }
}

// The recorded card time is the replayed card's work under the fast and realistic timings and
// nothing under the instant one.
TEST(ReplayCard, RecordedCardTimeFollowsTheTiming) {
  sim::Session s = Steps({{{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, kOk}});
  s.atr = {0x3B, 0x14, 0x11, 0x53, 0x4C, 0x54, 0x30};
  // Steps gave this step 300 us; setting it to 7000 makes the recorded card time stand apart from
  // the character times.
  s.events[0].us = 7000;
  for (const char *name : {"fast", "realistic", "instant"}) {
    SCOPED_TRACE(name);
    const sim::Timing timing = *sim::TimingProfile(name);
    sim::CardProfile p;
    std::string error;
    // Default options keep the recorded ATR and protocol.
    ASSERT_TRUE(sim::ReplayProfile(s, {}, &p, &error));
    // A strict app with no log callback.
    sim::Card card(p, std::make_unique<sim::ReplayApp>(s, false, nullptr));
    ASSERT_EQ(card.Reset(false, timing).status, sim::kRsOk);
    const sim::Card::Outcome out = card.ExchangeT0(s.events[0].command, timing, 0);
    EXPECT_EQ(out.data, kOk);
    // Ten characters at the timing's card character time: the seven command bytes and three more.
    // Under the instant timing only these count; under fast and realistic the recorded 7000 us is
    // added to them.
    const uint64_t chars = (7 + 1 + 2) * uint64_t{timing.cardCharUs};
    EXPECT_EQ(out.us, chars + (std::string(name) == "instant" ? 0 : 7000));
  }
}

// Runs a fixed T=0 script on the card in the slot and returns each reader answer; the card is
// pulled by a scripted fault at step `pullAt` (from 1; 0 for none).
std::vector<Bytes> T0Script(TestLink &link, sim::Reader &reader, size_t pullAt) {
  // Six T=0 commands; the answers are compared as whole lists, so their order and their count both
  // matter.
  const Bytes steps[] = {
      {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01},
      {0x00, 0xB0, 0x00, 0x00, 0x10},
      {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x53, 0x4C, 0x4F, 0x54, 0x52, 0x57, 0x01},
      {0x00, 0xC0, 0x00, 0x00, 0x13},
      {0x00, 0x20, 0x00, 0x01, 0x04, '1', '1', '1', '1'},
      {0x00, 0xB0, 0x00, 0x40, 0x01},
  };
  std::vector<Bytes> answers;
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The pull fault is queued just before the exchange it is meant to hit.
    if (i + 1 == pullAt) reader.AddFault(sim::Fault::Of(sim::FaultKind::kPullCard));
    auto a = T0(link, steps[i]);
    // A step with no answer is kept as the single byte EE, so live and replayed lists stay the
    // same length.
    answers.push_back(a.value_or(Bytes{0xEE}));
    if (i + 1 == pullAt) {
      // After the pulled step the clock moves on 100 000 us before the slot is asked, and its
      // presence is pushed as one extra entry, so answers[pullAt] is that entry.
      kernel::ClockAdvanceUs(100000);
      answers.push_back({static_cast<uint8_t>(reader.Slot().present)});
    }
  }
  return answers;
}

class SessionTest : public SimTest {
 protected:
  // Every line the reader logs, such as a replay refusing a command.
  std::vector<std::string> log;
  TempDir dir;
  SessionTest() {
    reader.SetLog([this](const std::string &line) { log.push_back(line); });
  }
  sim::Session Load(const std::string &path) {
    sim::Session s;
    std::string error;
    EXPECT_TRUE(sim::LoadSession(path, &s, &error)) << error;
    return s;
  }
  // Inserts the replay card, then resynchronizes the link and cold-resets the card; returns false
  // if any of the three fails.
  bool Replay(const std::string &path, bool loose = false) {
    std::string error;
    sim::ReplayOptions o;
    o.session = path;
    o.loose = loose;
    const bool ok = reader.InsertReplayCard(o, &error);
    EXPECT_TRUE(ok) << error;
    return ok && link.Resync() && ColdReset(link).has_value();
  }
};

// The live card recorded, then replayed: the same ATR and the same answers, the card pulled at
// the same step in both, and the session's events in order.
TEST_F(SessionTest, T0CardRecordedAndReplayedAnswersAlike) {
  std::string error;
  // Started before any card is in, so the recording waits for the card that PowerUp inserts.
  ASSERT_TRUE(reader.StartRecording(dir / "t0.session", false, &error)) << error;
  const Bytes liveAtr = PowerUp(sim::CardKind::kT0);
  const std::vector<Bytes> live = T0Script(link, reader, 0);
  reader.RemoveCard();
  const std::string text = ReadFile(dir / "t0.session");
  const sim::Session s = Load(dir / "t0.session");
  // Nine events: card, power-on, one apdu for each of the six script steps, and card-left.
  ASSERT_EQ(s.events.size(), 9u) << text;
  EXPECT_EQ(s.events.front().kind, SessionEventKind::kCard);
  EXPECT_EQ(s.events[1].kind, SessionEventKind::kPowerOn);
  EXPECT_EQ(s.events.back().kind, SessionEventKind::kCardLeft);
  // events[2] is the first apdu.
  EXPECT_EQ(s.events[2].us, 2000u);  // the card model's work under the fast timing

  ASSERT_TRUE(Replay(dir / "t0.session"));
  // A second cold reset, after the one in Replay, must give the live ATR's data again.
  EXPECT_EQ(AnswerData(*ColdReset(link)), AnswerData(liveAtr));
  EXPECT_EQ(reader.Slot().cardName, "replay");
  EXPECT_EQ(T0Script(link, reader, 0), live);
  // A strict replay that matched every step logs nothing.
  EXPECT_TRUE(log.empty()) << log.front();

  // The card pulled at step 4 of the script, live and replayed.
  for (size_t pullAt : {1u, 4u}) {
    // Pulling the card at step 1 and at step 4 shows that the replayed card leaves at the same
    // point as the live one.
    SCOPED_TRACE(pullAt);
    // A fresh live card, because the replay card from before is still in the slot.
    PowerUp(sim::CardKind::kT0);
    const std::vector<Bytes> livePulled = T0Script(link, reader, pullAt);
    ASSERT_TRUE(Replay(dir / "t0.session"));
    EXPECT_EQ(T0Script(link, reader, pullAt), livePulled);
    // The pulled step's own answer reports the card removed, and the entry T0Script adds after it
    // shows the slot empty.
    EXPECT_EQ(AnswerStatus(livePulled[pullAt - 1]), sim::kRsCardRemoved);
    EXPECT_EQ(livePulled[pullAt], Bytes{0});  // the card has gone
  }
}

// Over T=1 the session holds whole APDUs; a strict replay answers the recorded ones and 6F 00 to
// another SELECT, the log naming the step.
TEST_F(SessionTest, T1CardRecordedAndReplayedStrictly) {
  std::string error;
  // Powered before recording starts, so the session opens with the ATR of a card that is already
  // in place.
  PowerUp(sim::CardKind::kT1);
  ASSERT_TRUE(reader.StartRecording(dir / "t1.session", false, &error)) << error;
  const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01};
  const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x08};
  // The second argument alternates 0x00 and 0x40, like the send sequence bit of successive T=1
  // I-blocks; the read later sent again with 0x00 is therefore compared by its information field
  // only.
  Reply a = port.Exchange(Block(0x00, 0x00, select));
  Reply b = port.Exchange(Block(0x00, 0x40, read));
  ASSERT_TRUE(a.Sound() && b.Sound());
  EXPECT_EQ(reader.StopRecording(), dir / "t1.session");
  const sim::Session s = Load(dir / "t1.session");
  // Begun with the card already powered: its ATR first.
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].kind, SessionEventKind::kCard);
  EXPECT_EQ(s.atr, reader.Slot().atr);
  EXPECT_EQ(s.events[2].command, read);

  ASSERT_TRUE(Replay(dir / "t1.session"));
  EXPECT_EQ(reader.Slot().protocol, 2);
  EXPECT_EQ(port.Exchange(Block(0x00, 0x00, select)).block, a.block);
  const Bytes other = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02};
  EXPECT_EQ(port.Exchange(Block(0x00, 0x40, other)).block, Block(0x00, 0x40, kUnanswered));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("step 2 (session line 4)"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("byte 2 (counted from 1) is A4 where the session has B0"), std::string::npos) << log[0];
  // Strict replay goes on from the step the client left.
  EXPECT_EQ(port.Exchange(Block(0x00, 0x00, read)).Inf(), b.Inf());
}

// Recording follows the card: waiting for one when the slot is empty, ended when it leaves, the
// next card not recorded; and a file there is not written over unless asked.
TEST_F(SessionTest, RecordingFollowsTheCardAndKeepsFilesThatAreThere) {
  std::string error;
  // No card yet: the recording waits for one.
  ASSERT_TRUE(reader.StartRecording(dir / "a.session", false, &error)) << error;
  PowerUp(sim::CardKind::kT0);
  reader.RemoveCard();
  PowerUp(sim::CardKind::kT1);
  // An empty path: the recording ended when the first card left, and the T=1 card inserted after
  // it was not recorded.
  EXPECT_EQ(reader.StopRecording(), "");  // already ended with the first card
  const std::string first = ReadFile(dir / "a.session");
  // The T=0 card exchanged no APDUs, so only its card, power-on and card-left lines are there.
  EXPECT_EQ(first, std::string(kHead) + "card 3B 14 11 53 4C 54 30\npower-on 3B 14 11 53 4C 54 30\ncard-left\n");

  // Without force, a file that is already there is refused and left byte for byte as it was.
  EXPECT_FALSE(reader.StartRecording(dir / "a.session", false, &error));
  EXPECT_NE(error.find("is already there"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(dir / "a.session"), first);
  ASSERT_TRUE(reader.StartRecording(dir / "a.session", true, &error)) << error;
  // With force, the T=1 card still in the slot is recorded and its removal ends the file; 21
  // characters are the header plus "card".
  reader.RemoveCard();
  EXPECT_EQ(ReadFile(dir / "a.session").substr(0, 21), std::string(kHead) + "card");
  // Through the control line as well.
  EXPECT_EQ(sim::HandleControlLine(reader, "record " + (dir / "b.session")), "ok recording=" + (dir / "b.session"));
  // record off answers with the path it stopped, and a second record off, with nothing recording,
  // answers with none.
  EXPECT_EQ(sim::HandleControlLine(reader, "record off"), "ok stopped=" + (dir / "b.session"));
  EXPECT_EQ(sim::HandleControlLine(reader, "record off"), "ok recording=none");
  // An extra word other than force, here now, is refused with the usage text.
  EXPECT_EQ(sim::HandleControlLine(reader, "record " + (dir / "b.session") + " now"),
            "error usage: record PATH [force] | record off");
}

// Files a control client names: nothing followed, nothing of another user's taken, and a
// damaged or refused session leaves the slot as it was.
TEST_F(SessionTest, RefusedPathsAndDamagedSessionsLeaveTheSlotAlone) {
  WriteFile(dir / "good.session", std::string(kHead) + "card 3B 00\n");
  WriteFile(dir / "bad.session", std::string(kHead) + "card 3B 00\napdu 0 00 A4 00 00 -> 90\n");
  // A link to a good file, to show that a link is refused even when its target would load.
  symlink((dir / "good.session").c_str(), (dir / "link.session").c_str());
  mkdir((dir / "open").c_str(), 0777);
  // chmod sets 0777 again because the umask may have removed bits from mkdir's mode.
  chmod((dir / "open").c_str(), 0777);
  WriteFile(dir / "open/x.session", std::string(kHead) + "card 3B 00\n");
  // The file is written while the folder is still this user's alone; only then is it made sticky
  // and writable by all (01777), and then given away by chown, which only succeeds as root.
  mkdir((dir / "sticky").c_str(), 0700);
  WriteFile(dir / "sticky/x.session", std::string(kHead) + "card 3B 00\n");
  chmod((dir / "sticky").c_str(), 01777);
  // Giving a folder away needs root; without it that row is left out.
  const bool givenAway = chown((dir / "sticky").c_str(), 65534, 65534) == 0;
  WriteFile(dir / "shared.session", std::string(kHead) + "card 3B 00\n");
  // 0666 lets any user write the file; it is set after creation so that the umask does not narrow
  // it.
  chmod((dir / "shared.session").c_str(), 0666);
  struct Row {
    const char *what;
    std::string path;
    std::string error;
  };
  const Row rows[] = {
      {"damaged", dir / "bad.session", "/bad.session: line 3: a response has at least its two status bytes"},
      {"a link", dir / "link.session", "link.session is a link; it is not followed"},
      {"a relative path", "good.session", "good.session is not an absolute path"},
      {"dot-dot", dir / "../good.session", "names . or .."},
      {"a folder name in place of the file's", dir / "open/..", "does not end in a file's name"},
      {"a folder anyone may write", dir / "open/x.session", "/open can be written by others"},
      {"a sticky folder of another user's", dir / "sticky/x.session", "/sticky belongs to user 65534"},
      {"a file anyone may write", dir / "shared.session", "shared.session is owned or writable by another user"},
      {"no such file", dir / "none.session", "cannot open"},
  };
  // A T=1 card in the slot, so that each refused insert can be seen to leave it there.
  reader.InsertCard(sim::CardKind::kT1);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Skipped when the chown failed, since the sticky folder would then still belong to this user.
    if (!givenAway && row.path == dir / "sticky/x.session") continue;
    const std::string reply = sim::HandleControlLine(reader, "insert replay " + row.path);
    EXPECT_NE(reply.find(row.error), std::string::npos) << reply;
    // Every refusal comes back as an error reply, not only as a log line.
    EXPECT_EQ(reply.substr(0, 6), "error ");
    EXPECT_EQ(reader.Slot().cardName, "t1");
  }
  // A dangling link: recording through it must be refused, and its target must never be created.
  symlink((dir / "nowhere").c_str(), (dir / "planted").c_str());
  std::string error;
  EXPECT_FALSE(reader.StartRecording(dir / "planted", true, &error));
  EXPECT_NE(error.find("is a link"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // Recording into a folder anyone may write is refused as well, and no file is left there.
  EXPECT_FALSE(reader.StartRecording(dir / "open/y.session", false, &error));
  EXPECT_FALSE(std::filesystem::exists(dir / "open/y.session"));
  // A sticky folder of ours, as /tmp is root's, may hold the file.
  mkdir((dir / "mine").c_str(), 0700);
  chmod((dir / "mine").c_str(), 01777);
  EXPECT_TRUE(reader.StartRecording(dir / "mine/z.session", false, &error)) << error;
  reader.StopRecording();
  // The words after the path ask for loose replay and T=1.
  EXPECT_EQ(sim::HandleControlLine(reader, "insert replay " + (dir / "good.session") + " loose t1"), "ok");
  EXPECT_EQ(reader.Slot().cardName, "replay");
  // The same in the words a client library passes its keywords as, in any order.
  reader.InsertCard(sim::CardKind::kT0);
  // A T=0 card goes in first so that this insert can be seen to replace it; the same request is
  // written as key=value words, with the session path last.
  EXPECT_EQ(sim::HandleControlLine(reader, "insert replay protocol=t1 loose=yes session=" + (dir / "good.session")),
            "ok");
  EXPECT_EQ(reader.Slot().cardName, "replay");
}

}  // namespace
}  // namespace simtest
