// The control line protocol, the socket that serves it, and slotrw-sim against a live reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim_cli.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using sim::HandleControlLine;

// Each line's reply, or the reader state after it, is checked in turn. A bare "insert" gives the
// t0 card and its own ATR. The next two inserts show that spaces and tabs both separate words, and
// that the ATR may be written with colons or as atr=. "unplug" makes the port's status byte read
// 0xFF. A carriage return at the end of a line is dropped.
TEST_F(SimTest, ControlLinesChangeTheReader) {
  EXPECT_EQ(HandleControlLine(reader, "status"), "ok plugged=yes present=no powered=no protocol=none card=none atr=");
  EXPECT_EQ(HandleControlLine(reader, "insert"), "ok");
  EXPECT_EQ(HandleControlLine(reader, "status"),
            "ok plugged=yes present=yes powered=no protocol=none card=t0 atr=3B1411534C5430");
  EXPECT_EQ(HandleControlLine(reader, "insert  dual\t3B:00"), "ok");
  EXPECT_EQ(reader.Slot().atr, (Bytes{0x3B, 0x00}));
  EXPECT_EQ(reader.Slot().cardName, "dual");
  EXPECT_EQ(HandleControlLine(reader, "insert t1 atr=3B0114"), "ok");
  EXPECT_EQ(reader.Slot().atr, (Bytes{0x3B, 0x01, 0x14}));
  EXPECT_EQ(reader.Slot().cardName, "t1");
  EXPECT_EQ(HandleControlLine(reader, "version"), "ok slotrw-control 1");
  EXPECT_EQ(HandleControlLine(reader, "fault gap 3 1000"), "ok");
  EXPECT_EQ(HandleControlLine(reader, "fault answer 23000000"), "ok");
  EXPECT_EQ(reader.PendingFaults(), 2u);
  EXPECT_EQ(HandleControlLine(reader, "fault clear"), "ok");
  EXPECT_EQ(reader.PendingFaults(), 0u);
  EXPECT_EQ(HandleControlLine(reader, "fault status D4 6F00"), "ok");
  EXPECT_EQ(HandleControlLine(reader, "fault mute-card 2"), "ok");
  EXPECT_EQ(HandleControlLine(reader, "fault presence 80"), "ok");
  EXPECT_EQ(port.Status() & 0xA0, 0x80);
  EXPECT_EQ(HandleControlLine(reader, "fault presence A0 1000"), "ok");
  EXPECT_EQ(reader.PendingFaults(), 3u);
  EXPECT_EQ(HandleControlLine(reader, "fault clear"), "ok");
  EXPECT_EQ(HandleControlLine(reader, "set max-inf 16"), "ok");
  EXPECT_EQ(reader.GetTiming().maxInf, 16u);
  EXPECT_EQ(HandleControlLine(reader, "set warm-reset-without-atr 1"), "ok");
  EXPECT_TRUE(reader.GetTiming().warmResetWithoutAtr);
  // The edges of what a real reader could have.
  EXPECT_EQ(HandleControlLine(reader, "set rx-gap-us 1000"), "ok");
  EXPECT_EQ(reader.GetTiming().rxGapUs, 1000u);
  EXPECT_EQ(HandleControlLine(reader, "set wtx-threshold-us 1900000"), "ok");
  EXPECT_EQ(reader.GetTiming().wtxThresholdUs, 1900000u);
  EXPECT_EQ(HandleControlLine(reader, "unplug"), "ok");
  EXPECT_EQ(port.Status(), 0xFF);
  EXPECT_EQ(HandleControlLine(reader, "replug"), "ok");
  EXPECT_EQ(HandleControlLine(reader, "remove"), "ok");
  EXPECT_FALSE(reader.Slot().present);
  EXPECT_EQ(HandleControlLine(reader, "trace clear"), "ok entries=0");
  EXPECT_EQ(HandleControlLine(reader, "status\r"), "ok plugged=yes present=no powered=no protocol=none card=none atr=");
}

// Malformed and hostile lines: an error line each, and the reader exactly as it was.
TEST_F(SimTest, BadControlLinesAreRefusedWithoutEffect) {
  // Faults, card and timing are recorded first; after the loop each must match, so a refused line
  // may not leave part of its effect behind.
  reader.InsertCard(sim::CardKind::kT1);
  const sim::Timing timing = reader.GetTiming();
  // Several rows sit just past an accepted edge: rx-gap-us 1000 and wtx-threshold-us 1900000 are
  // accepted in ControlLinesChangeTheReader, while 999 and 1900001 are refused here. Other rows
  // are a NUL inside the line, control bytes, non-ASCII bytes, a 601-byte line, nine words, and a
  // newline left inside the line.
  const std::string lines[] = {
      "",
      "   ",
      "explode",
      "status now",
      "insert bogus",
      "insert T0",
      "insert t0 3G",
      "insert t0 3B0",
      "insert t0 3B 00",
      "insert t0 " + std::string(514, 'A'),
      "insert t0 atr=",
      "insert t0 atr=3G",
      "insert t0 speed=9600",
      "insert t0 =3B00",
      "insert replay loose=yes",
      "insert replay session=/s loose=maybe",
      "insert replay session=/s protocol=t2",
      "insert replay session=/s pin=1234",
      "insert replay session=/s session=/t",
      "insert remote protocol=t1",
      "insert remote listen=tcp:4000 connect=tcp:127.0.0.1:4000",
      "insert remote listen=tcp:4000 protocol=t2",
      "insert remote listen=tcp:4000 t1",
      "insert remote listen=",
      "version 2",
      "remove please",
      "fault",
      "fault explode",
      "fault gap 3",
      "fault gap x 100",
      "fault gap -1 100",
      "fault gap 3 +100",
      "fault parity 301",
      "fault parity 0x07",
      "fault no-reply 0",
      "fault no-reply 1001",
      "fault lrc extra",
      "fault status 1FF",
      "fault status G0",
      "fault status D4 6",
      "fault status D4 6F 00",
      "fault mute-card 0",
      "fault presence",
      "fault presence 01",
      "fault presence 80 x",
      "fault answer",
      "fault answer 0",
      "fault slow-card 99999999999999999999",
      "fault stuck-busy 600000001",
      "set max-inf 0",
      "set max-inf 255",
      "set wtx-threshold-us 0",
      // Settings that would make the reader deaf or always too late for the host.
      "set rx-gap-us 0",
      "set rx-gap-us 999",
      "set byte-in-us 50000",
      "set wtx-threshold-us 1900001",
      "set wtx-threshold-us 2000000",
      "set byte-in-us",
      "set nothing 1",
      "trace everything",
      "a b c d e f g h i",
      std::string(601, 'x'),
      std::string("status\0", 7),
      "status\x01",
      "st\xC3\xA4tus",
      "status\n",
  };
  for (const std::string &line : lines) {
    // The trace is cut to 60 characters so that the long rows stay readable.
    SCOPED_TRACE(line.substr(0, 60));
    const std::string reply = HandleControlLine(reader, line);
    // rfind with position 0 is a prefix test: the reply must start with "error ". The size check
    // keeps each error on one short line.
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    EXPECT_LT(reply.size(), 120u);
  }
  EXPECT_EQ(reader.PendingFaults(), 0u);
  EXPECT_EQ(reader.Slot().cardName, "t1");
  EXPECT_EQ(reader.Slot().atr, sim::MakeCard(sim::CardKind::kT1).atr);
  EXPECT_EQ(reader.GetTiming().maxInf, timing.maxInf);
  EXPECT_EQ(reader.GetTiming().wtxThresholdUs, timing.wtxThresholdUs);
  EXPECT_EQ(reader.GetTiming().rxGapUs, timing.rxGapUs);
  EXPECT_EQ(reader.GetTiming().byteInUs, timing.byteInUs);
}

// The edges of a line: its length (a carriage return before the newline not counted) and its
// number of words, each refused with its own text; the longest fault answer fits in a line.
TEST_F(SimTest, ControlLineLimits) {
  // The limit counts the line without a carriage return before its newline. So the limit plus "\r"
  // is accepted, and the limit plus one is refused with or without "\r".
  const size_t limit = sim::kControlMaxLine;
  const std::string absent = "ok plugged=yes present=no powered=no protocol=none card=none atr=";
  auto padded = [](std::string line, size_t size) {
    line.resize(size, ' ');
    return line;
  };
  std::string answer;
  // 300 iterations of two hex digits each give 600 digits, that is 300 bytes of alternating A5 5A.
  // The row that adds "A5" makes 301 bytes and is refused as a bad argument.
  for (int i = 0; i < 300; ++i) answer += i % 2 ? "5A" : "A5";
  // The word rows count every word: "fault gap 1 2 3 4 5 6" is eight words and gets gap's own
  // error. Adding one more word makes nine, which is refused before the command is looked at.
  const struct {
    std::string line, reply;
  } rows[] = {
      {padded("status", limit), absent},
      {padded("\tstatus", limit) + "\r", absent},
      {padded("status", limit + 1), "error line too long"},
      {padded("status", limit + 1) + "\r", "error line too long"},
      {padded("fault answer " + answer + "A5", limit), "error bad argument for fault 'answer'"},  // 301 bytes
      {padded("fault answer " + answer, limit), "ok"},
      {padded("fault answer " + answer, limit + 1), "error line too long"},
      // Eight words are parsed as a line; a ninth refuses the line as such.
      {"fault gap 1 2 3 4 5 6", "error wrong number of arguments for fault 'gap'"},
      {"fault gap 1 2 3 4 5 6 7", "error too many words"},
      {"remove 1 2 3 4 5 6 7", "error wrong arguments for 'remove'"},
      {"remove 1 2 3 4 5 6 7 8", "error too many words"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.line.substr(0, 30) + "... (" + std::to_string(row.line.size()) + " bytes)");
    EXPECT_EQ(HandleControlLine(reader, row.line), row.reply);
  }
  // The one fault scripted above is the whole answer, chained over two blocks.
  EXPECT_EQ(reader.PendingFaults(), 1u);
  ASSERT_TRUE(link.Resync());
  // After a resync, the next command is answered with exactly those 300 bytes.
  EXPECT_EQ(link.Command({0xD0, 0xC0}), sim::ParseHex(answer, 300));
}

// Each test gets its own directory from mkdtemp, with the control socket inside it. The server is
// bound to the base fixture's reader, and no test starts it until it calls Start.
class ControlSocketTest : public SimTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name into its argument, so the pattern must be a writable array,
    // not a literal.
    char pattern[] = "/tmp/slotrw-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/reader.sock";
  }
  void TearDown() override {
    // The server is stopped before the socket file is unlinked. rmdir removes only an empty
    // directory, so tests unlink the files they create.
    server_.Stop();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // Raw client: sends `bytes`, reads until `lines` newlines came back or the peer closed.
  std::string Raw(const std::string &bytes, int lines) {
    // Each call opens a new connection. snprintf bounds the path to sun_path. The loop stops once
    // `lines` newlines are read, or on close or error, and returns whatever came back.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    char buf[256];
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
  }

  int Tool(const std::vector<std::string> &args, std::string *out, std::string *err) {
    // The fixture's socket is put first, so RunSimTool talks to this server. Its stdout and stderr
    // are caught in string streams.
    std::vector<std::string> full = {"--socket", path_};
    full.insert(full.end(), args.begin(), args.end());
    std::ostringstream o, e;
    const int code = simcli::RunSimTool(full, o, e);
    *out = o.str();
    *err = e.str();
    return code;
  }

  std::string dir_, path_;
  sim::ControlServer server_{reader};
};

TEST_F(ControlSocketTest, ServesLinesAndSurvivesHostileClients) {
  std::string error;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // No permission bits for group or others may be set on the socket file.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // only the owner may drive the reader
  std::string reply;
  ASSERT_TRUE(sim::ControlRequest(path_, "insert t1", &reply, &error)) << error;
  EXPECT_EQ(reply, "ok");
  // An over-long line, binary bytes, then a good line on the same connection.
  const std::string hostile = std::string(5000, 'A') + "\n" + std::string("\x00\xFF\x01", 3) + "\nstatus\n";
  const std::string got = Raw(hostile, 3);
  EXPECT_EQ(got.substr(0, got.find('\n')), "error line too long");
  EXPECT_NE(got.find("\nerror line has characters"), std::string::npos);
  EXPECT_NE(got.find("\nok plugged=yes present=yes powered=no protocol=none card=t1"), std::string::npos);
  // Several lines in one packet are answered in order.
  EXPECT_EQ(Raw("remove\nstatus\n", 2), "ok\nok plugged=yes present=no powered=no protocol=none card=none atr=\n");
  // A request holding a newline is refused by the client, and a plain request afterwards still
  // works.
  EXPECT_FALSE(sim::ControlRequest(path_, "status\nremove", &reply, &error));
  EXPECT_TRUE(sim::ControlRequest(path_, "status", &reply, &error));
}

// A line of the limit is served whether its newline comes with it or later; a longer line is
// refused when it grows past the limit and the rest of it is skipped.
TEST_F(ControlSocketTest, LinesAtTheLimitWhateverTheirNewlineComesWith) {
  std::string error;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  const std::string absent = "ok plugged=yes present=no powered=no protocol=none card=none atr=\n";
  // A line exactly kControlMaxLine long: "status" padded with spaces.
  std::string full = "status";
  full.resize(sim::kControlMaxLine, ' ');
  const struct {
    const char *what;
    std::string before, after, replies;
  } rows[] = {
      {"newline with the line", full + "\n", "", absent},
      {"newline later", full, "\n", absent},
      {"carriage return with the line, newline later", full + "\r", "\n", absent},
      {"one byte over, newline later", full + " ", "\nstatus\n", "error line too long\n" + absent},
      {"one byte over with its newline", full + " \n", "status\n", "error line too long\n" + absent},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, row.before.data(), row.before.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.before.size()));
    // A whole request on another connection is served only after the bytes above were read.
    std::string reply;
    ASSERT_TRUE(sim::ControlRequest(path_, "status", &reply, &error)) << error;
    ASSERT_EQ(send(fd, row.after.data(), row.after.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.after.size()));
    std::string got;
    char buf[256];
    // The number of reply lines to wait for is taken from the expected text, so the read stops as
    // soon as they are all in.
    const auto lines = std::count(row.replies.begin(), row.replies.end(), '\n');
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got, row.replies);
  }
}

TEST_F(ControlSocketTest, SocketFileRules) {
  std::string error;
  {  // a socket file left behind by a reader that is gone is replaced
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  sim::Reader other(0x300);
  sim::ControlServer second(other);
  // While server_ listens on the path, a second server is refused with "another reader".
  EXPECT_FALSE(second.Start(path_, &error));  // a live socket is not taken over
  EXPECT_NE(error.find("another reader"), std::string::npos);
  server_.Stop();
  EXPECT_NE(access(path_.c_str(), F_OK), 0);  // removed on stop
  // A regular file at the path is refused rather than replaced.
  std::ofstream(path_) << "not a socket";
  EXPECT_FALSE(second.Start(path_, &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos);
  // A path longer than sockaddr_un's sun_path can hold must fail.
  EXPECT_FALSE(second.Start(dir_ + "/" + std::string(120, 'x'), &error));
  std::string reply;
  EXPECT_FALSE(sim::ControlRequest(dir_ + "/nobody.sock", "status", &reply, &error));
  EXPECT_NE(error.find("cannot reach"), std::string::npos);
}

TEST_F(ControlSocketTest, ToolCommandsAndExitCodes) {
  std::string error, out, err;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  // The ATR may be given with spaces between its bytes.
  EXPECT_EQ(Tool({"insert", "--card", "t1", "--atr", "3B 80 81 31 10 45 E5"}, &out, &err), 0) << err;
  EXPECT_EQ(reader.Slot().atr, (Bytes{0x3B, 0x80, 0x81, 0x31, 0x10, 0x45, 0xE5}));
  EXPECT_EQ(Tool({"status"}, &out, &err), 0);
  EXPECT_EQ(out,
            "reader:   plugged\ncard:     present (t1)\npowered:  no\nprotocol: none\n"
            "atr:      3B 80 81 31 10 45 E5\n");
  EXPECT_EQ(Tool({"fault", "parity", "3"}, &out, &err), 0);
  EXPECT_EQ(reader.PendingFaults(), 1u);
  // The longest fault answer the reader takes goes through the tool and the socket.
  EXPECT_EQ(Tool({"fault", "answer", std::string(600, 'E')}, &out, &err), 0) << err;
  EXPECT_EQ(reader.PendingFaults(), 2u);
  EXPECT_EQ(Tool({"unplug"}, &out, &err), 0);
  EXPECT_FALSE(reader.Slot().plugged);
  EXPECT_EQ(Tool({"replug"}, &out, &err), 0);
  EXPECT_EQ(Tool({"remove"}, &out, &err), 0);
  EXPECT_FALSE(reader.Slot().present);
  EXPECT_EQ(Tool({"insert"}, &out, &err), 0);
  EXPECT_EQ(reader.Slot().cardName, "t0");
  // A session recorded and replayed through the tool, the reader opening the files.
  const std::string session = dir_ + "/t0.session";
  EXPECT_EQ(Tool({"record", session}, &out, &err), 0) << err;
  EXPECT_EQ(out, "recording=" + session + "\n");
  EXPECT_EQ(Tool({"record", "off"}, &out, &err), 0) << err;
  // Recording to a file that already exists fails with code 1 unless --force is given.
  EXPECT_EQ(Tool({"record", session}, &out, &err), 1);
  EXPECT_NE(err.find("is already there"), std::string::npos) << err;
  EXPECT_EQ(Tool({"record", "--force", session}, &out, &err), 0) << err;
  EXPECT_EQ(Tool({"record", "off"}, &out, &err), 0) << err;
  EXPECT_EQ(Tool({"insert", "--card", "replay", "--session", session, "--loose", "--protocol", "t1"}, &out, &err), 0)
      << err;
  EXPECT_EQ(reader.Slot().cardName, "replay");
  unlink(session.c_str());

  struct Bad {
    std::vector<std::string> args;
    int code;
    const char *message;
  };
  // The table's codes separate argument mistakes the tool itself rejects (2) from requests it
  // sends that fail at the reader or the file system (1). Each must print exactly one line on
  // stderr.
  const Bad bad[] = {
      {{}, 2, "no command"},
      {{"insert", "--card", "gold"}, 2, "unknown card"},
      {{"insert", "--atr", "XYZ"}, 2, "--atr wants"},
      {{"insert", "--atr"}, 2, "insert [--card NAME]"},
      {{"insert", "--card", "cac"}, 2, "needs --nss-db DIR"},
      {{"insert", "--nss-db", "/tmp"}, 2, "are for --card cac"},
      {{"insert", "--card", "cac", "--nss-db", "/tmp", "--atr", "3B00"}, 2, "--atr is not for --card cac"},
      {{"insert", "--card", "cac", "--nss-db", "/tmp", "--protocol", "t2"}, 2, "--protocol t0 or t1"},
      {{"insert", "--card", "cac", "--nss-db", "/no/such/db"},
       1,
       "folder /no/such/db is not used: there is no folder /no"},
      {{"insert", "--card", "replay"}, 2, "needs --session FILE"},
      {{"insert", "--session", "/x.session"}, 2, "are for --card replay"},
      {{"insert", "--card", "replay", "--session", "/x", "--atr", "3B00"}, 2, "--atr is not for --card replay"},
      {{"insert", "--card", "replay", "--session", "/no/such.session"}, 1, "there is no folder /no"},
      {{"record"}, 2, "record FILE [--force] | record off"},
      {{"record", "/a.session", "/b.session"}, 2, "record FILE [--force] | record off"},
      {{"convert-apdu-log", "pcscd.log"}, 2, "convert-apdu-log LOG FILE"},
      {{"status", "extra"}, 2, "takes no arguments"},
      {{"dance"}, 2, "unknown command"},
      {{"fault"}, 2, "fault NAME"},
      {{"fault", "bad word"}, 2, "printable words"},
      {{"fault", "explode"}, 1, "unknown fault 'explode'"},
      {{"set", "max-inf", "900"}, 1, "bad value"},
      {{"wake", "now"}, 2, "takes no arguments"},
      // A reader served without a driver has no system to put to sleep.
      {{"sleep"}, 1, "no system to put to sleep"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.message);
    EXPECT_EQ(Tool(b.args, &out, &err), b.code);
    EXPECT_NE(err.find(b.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  std::ostringstream o, e;
  // An unreachable socket exits with 1 and reports "cannot reach".
  EXPECT_EQ(simcli::RunSimTool({"--socket", dir_ + "/nobody.sock", "status"}, o, e), 1);
  EXPECT_NE(e.str().find("cannot reach"), std::string::npos);
  // The help text must mention each of these words.
  EXPECT_EQ(simcli::RunSimTool({"--help"}, o, e), 0);
  for (const char *word :
       {"upside-down", "stuck-busy", "SLOTRW_SIM_SOCKET", "--socket", "replug", "pull-card", "suspend"}) {
    EXPECT_NE(o.str().find(word), std::string::npos) << word;
  }
}

// The system power lines reach the host's hook as the right request and carry its answer back;
// the reader itself is left alone (powering it down and up is the bus's business).
TEST_F(SimTest, SystemPowerLinesGoToTheHook) {
  std::vector<sim::SystemPower> asked;
  // The hook records each request and answers wake with an error text, which must come back as the
  // line's reply word for word.
  const sim::SystemPowerHook hook = [&](sim::SystemPower p) {
    asked.push_back(p);
    return p == sim::SystemPower::kWake ? std::string("error wake answered STATUS_UNSUCCESSFUL") : std::string("ok");
  };
  reader.InsertCard(sim::CardKind::kT0);
  EXPECT_EQ(HandleControlLine(reader, "sleep", hook), "ok");
  EXPECT_EQ(HandleControlLine(reader, " wake\r", hook), "error wake answered STATUS_UNSUCCESSFUL");
  EXPECT_EQ(HandleControlLine(reader, "suspend", hook), "ok");
  EXPECT_EQ(asked, (std::vector<sim::SystemPower>{sim::SystemPower::kSleep, sim::SystemPower::kWake,
                                                  sim::SystemPower::kSuspend}));
  // Lines with arguments are refused before the hook is called, so `asked` still holds three
  // requests afterwards.
  for (const char *bad : {"sleep 5", "suspend now", "wake up"}) {
    EXPECT_EQ(HandleControlLine(reader, bad, hook).rfind("error wrong arguments", 0), 0u) << bad;
  }
  EXPECT_EQ(asked.size(), 3u);
  // With no hook given, the power lines fail. Plugged and present stay set, because the lines
  // reach only the hook.
  EXPECT_EQ(HandleControlLine(reader, "suspend").rfind("error no system to put to sleep", 0), 0u);
  EXPECT_TRUE(reader.Slot().plugged);
  EXPECT_TRUE(reader.Slot().present);
  EXPECT_NE(HandleControlLine(reader, "help").find("sleep wake suspend"), std::string::npos);
}

// The built program, run as a separate process against this reader.
TEST_F(ControlSocketTest, ProgramRunsAgainstALiveReader) {
  std::string error;
  ASSERT_TRUE(server_.Start(path_, &error)) << error;
  // The program's path comes from the build as SLOTRW_SIM_TOOL. The socket is passed once through
  // SLOTRW_SIM_SOCKET and once with --socket, and is quoted for the shell.
  const std::string tool = SLOTRW_SIM_TOOL;
  const std::string env = "SLOTRW_SIM_SOCKET='" + path_ + "' ";
  EXPECT_EQ(std::system((env + tool + " insert --card inverse >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(reader.Slot().cardName, "inverse");
  const std::string outFile = dir_ + "/out.txt";
  // The status output goes to a file in the test directory, which is unlinked so that TearDown's
  // rmdir can succeed.
  EXPECT_EQ(std::system((tool + " --socket '" + path_ + "' status >'" + outFile + "'").c_str()), 0);
  std::stringstream out;
  out << std::ifstream(outFile).rdbuf();
  unlink(outFile.c_str());
  EXPECT_NE(out.str().find("atr:      3F 14 11 53 4C 54 49"), std::string::npos) << out.str();
  // std::system returns a wait status, so the exit code is taken out with WIFEXITED and
  // WEXITSTATUS; an unknown fault must exit with 1.
  const int status = std::system((env + tool + " fault explode >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace simtest
