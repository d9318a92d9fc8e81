// slotrw-sim: argument checking, one request on the control socket, readable output.
#include "sim_cli.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "apdu_log.h"
#include "clock.h"
#include "pcscd_wake.h"
#include "trace_decode.h"

#include "remote_card.h"
#include "sim.h"

namespace simcli {
namespace {

// This is thrown for any wrong command line, and RunSimTool turns it into exit status 2.
struct UsageError {
  std::string message;
};

// "ok a=b c=d" -> {a: b, c: d}
std::map<std::string, std::string> Fields(const std::string &reply) {
  std::map<std::string, std::string> fields;
  // The first word of the reply is skipped. Words without '=' are dropped, and a word is cut at
  // its first '=', so "ok a=1 b=x=y" gives a = "1" and b = "x=y". A repeated key keeps its last
  // value.
  std::istringstream words(reply.substr(reply.find(' ') == std::string::npos ? reply.size() : reply.find(' ')));
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

void PrintStatus(const std::string &reply, std::ostream &out) {
  // Fields missing from the reply read as empty strings through operator[].
  auto f = Fields(reply);
  const std::string atr = f["atr"];
  out << "reader:   " << (f["plugged"] == "yes" ? "plugged" : "unplugged") << "\n";
  out << "card:     " << (f["present"] == "yes" ? "present (" + f["card"] + ")" : "absent") << "\n";
  out << "powered:  " << f["powered"] << "\n";
  out << "protocol: " << f["protocol"] << "\n";
  std::string spaced;
  // The ATR is re-spaced through ParseHex and HexString; an absent or unparsable one prints "-".
  if (auto bytes = sim::ParseHex(atr, 256)) spaced = sim::HexString(*bytes);
  out << "atr:      " << (spaced.empty() ? "-" : spaced) << "\n";
  if (!f["remote"].empty()) {
    std::string address = f["remote"];
    // Only the first ':' becomes a space, so "tcp:HOST:PORT" prints as "tcp HOST:PORT".
    address[address.find(':')] = ' ';
    out << "emulator: " << f["emulator"] << " (" << address << ")\n";
  }
}

// "insert cac DIR [t0|t1] [CERTS]": the folder made absolute, since the reader that opens it
// (inside pcscd, say) runs in a folder of its own.
std::string CacInsertLine(const std::string &nssDb, const std::string &protocol, const std::string &certs,
                          const std::string &atr) {
  if (nssDb.empty()) throw UsageError{"--card cac needs --nss-db DIR (an NSS database; see make-cac-db)"};
  if (!atr.empty()) throw UsageError{"--atr is not for --card cac: its ATR is the emulator's"};
  std::error_code ec;
  // The path is made absolute against this tool's working folder and normalised, so "db/../cacdb"
  // becomes "<cwd>/cacdb".
  const std::string dir = std::filesystem::absolute(nssDb, ec).lexically_normal().string();
  if (ec) throw UsageError{"--nss-db: " + ec.message()};
  // The request is one line of space-separated words, so control characters, spaces, quotes and
  // bytes above '~' are refused in the path.
  for (char c : dir) {
    if (c <= ' ' || c > '~' || c == '"')
      throw UsageError{"--nss-db: the folder's path must be printable, without spaces or quotes"};
  }
  return "insert cac " + dir + (protocol.empty() ? "" : " " + protocol) + (certs.empty() ? "" : " " + certs);
}

// A file the reader opens: made absolute (the reader runs in a folder of its own) and one word.
std::string ReaderPath(const std::string &option, const std::string &path) {
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) throw UsageError{option + ": " + ec.message()};
  for (char c : abs) {
    // This is the same check as for the NSS folder, except that quotes are allowed here.
    if (c <= ' ' || c > '~') throw UsageError{option + ": the path must be printable, without spaces"};
  }
  return abs;
}

// "insert --card replay --session FILE [--loose] [--protocol t0|t1]".
std::string ReplayInsertLine(const std::string &session, bool loose, const std::string &protocol,
                             const std::string &atr) {
  if (session.empty()) throw UsageError{"--card replay needs --session FILE (a session file; see slotrw-sim(1))"};
  if (!atr.empty()) throw UsageError{"--atr is not for --card replay: its ATR is the session's"};
  return "insert replay " + ReaderPath("--session", session) + (loose ? " loose" : "") +
         (protocol.empty() ? "" : " " + protocol);
}

// "record FILE [--force]" or "record off".
std::string RecordLine(const std::vector<std::string> &a, size_t i) {
  // "off" stops recording only when it is the sole argument; anywhere else it is taken as a file
  // name.
  if (i + 1 == a.size() && a[i] == "off") return "record off";
  bool force = false;
  std::string file;
  for (; i < a.size(); ++i) {
    if (a[i] == "--force") {
      force = true;
    } else if (file.empty() && a[i].rfind("--", 0) != 0) {
      file = a[i];
    } else {
      throw UsageError{"record FILE [--force] | record off"};
    }
  }
  if (file.empty()) throw UsageError{"record FILE [--force] | record off"};
  // --force travels as the word "force" after the absolute path.
  return "record " + ReaderPath("record", file) + (force ? " force" : "");
}

std::string BuildLine(const std::vector<std::string> &a, size_t i) {
  const std::string &cmd = a[i++];
  // rest counts the words after the command.
  const size_t rest = a.size() - i;
  // The reader's own table says which verbs there are; insert alone has options of this tool.
  const sim::ControlVerb *verb = sim::FindControlVerb(cmd);
  // A verb whose table entry allows no arguments is sent alone, and any extra word is refused
  // here.
  if (verb && verb->maxArgs == 0) {
    if (rest != 0) throw UsageError{cmd + " takes no arguments"};
    return cmd;
  }
  if (cmd == "record") return RecordLine(a, i);
  if (cmd == "insert") {
    // t0 is the card when --card is not given.
    std::string card = "t0", atr, nssDb, protocol, certs, session, mode, address;
    bool loose = false;
    for (; i < a.size(); ++i) {
      if (a[i] == "--card" && i + 1 < a.size()) {
        card = a[++i];
        // ParseCardKind's names plus the cac, replay and remote cards are accepted. The
        // card-specific options are checked only once all words are read.
        if (!sim::ParseCardKind(card) && card != sim::kCacCardName && card != sim::kReplayCardName &&
            card != sim::kRemoteCardName) {
          throw UsageError{"unknown card '" + card +
                           "' (t0, t1, dual, inverse, mute, upside-down, cac, replay, remote)"};
        }
      } else if (a[i] == "--session" && i + 1 < a.size()) {
        session = a[++i];
      } else if (a[i] == "--loose") {
        loose = true;
      } else if ((a[i] == "--listen" || a[i] == "--connect") && i + 1 < a.size() && mode.empty()) {
        // mode becomes "listen" or "connect", the option without its dashes.
        mode = a[i].substr(2);
        address = a[++i];
      } else if (a[i] == "--nss-db" && i + 1 < a.size()) {
        nssDb = a[++i];
      } else if (a[i] == "--protocol" && i + 1 < a.size()) {
        protocol = a[++i];
        if (protocol != "t0" && protocol != "t1") throw UsageError{"--protocol t0 or t1"};
      } else if (a[i] == "--certs" && i + 1 < a.size()) {
        certs = a[++i];
        if (certs.empty() || certs.find_first_of(" \t") != std::string::npos) {
          throw UsageError{"--certs wants certificate nicknames joined by commas, e.g. cert1,cert2,cert3"};
        }
      } else if (a[i] == "--atr" && i + 1 < a.size()) {
        auto bytes = sim::ParseHex(a[++i], 256);
        if (!bytes || bytes->empty()) throw UsageError{"--atr wants 1 to 256 bytes of hex, e.g. 3B021450"};
        // The request carries the parsed bytes as HexString renders them, not the text as typed.
        atr = sim::HexString(*bytes, '\0');
      } else {
        throw UsageError{
            "insert [--card NAME] [--atr HEX] | insert --card cac --nss-db DIR [--protocol t0|t1] [--certs A,B,C] | "
            "insert --card replay --session FILE [--loose] [--protocol t0|t1] | "
            "insert --card remote --listen ADDRESS|--connect ADDRESS [--protocol t0|t1]"};
      }
    }
    // The checks below go card by card, each refusing the options that belong to another card.
    if (card == sim::kReplayCardName) {
      if (!nssDb.empty() || !certs.empty()) throw UsageError{"--nss-db and --certs are for --card cac"};
      if (!mode.empty()) throw UsageError{"--listen and --connect are for --card remote"};
      return ReplayInsertLine(session, loose, protocol, atr);
    }
    if (!session.empty() || loose) throw UsageError{"--session and --loose are for --card replay"};
    if (card == sim::kRemoteCardName) {
      if (mode.empty())
        throw UsageError{"--card remote needs --listen tcp:[HOST:]PORT|unix:PATH or --connect tcp:HOST:PORT"};
      if (!atr.empty() || !nssDb.empty() || !certs.empty()) {
        throw UsageError{"--card remote takes --listen or --connect and --protocol only: its ATR is the emulator's"};
      }
      std::string error;
      // The address is checked here, as a listening or a connecting one, so a bad address fails as
      // a usage error before anything is sent.
      if (!sim::ParseRemoteAddress(mode == "listen", address, &error)) throw UsageError{"--" + mode + ": " + error};
      return "insert remote " + mode + " " + address + (protocol.empty() ? "" : " " + protocol);
    }
    if (!mode.empty()) throw UsageError{"--listen and --connect are for --card remote"};
    if (card == sim::kCacCardName) return CacInsertLine(nssDb, protocol, certs, atr);
    if (!nssDb.empty() || !protocol.empty() || !certs.empty()) {
      throw UsageError{"--nss-db, --protocol and --certs are for --card cac"};
    }
    // A model card line holds its name and, if given, the ATR that replaces the model's.
    return "insert " + card + (atr.empty() ? "" : " " + atr);
  }
  if (verb) {
    // Argument counts are checked only for fault, timing and set; other verbs' words must just be
    // printable.
    if (cmd == "fault" && rest == 0) throw UsageError{"fault NAME [ARGS]; see --help"};
    if (cmd == "timing" && rest != 1) throw UsageError{"timing fast|instant|realistic"};
    if (cmd == "set" && rest != 2) throw UsageError{"set NAME VALUE; see --help"};
    std::string line = cmd;
    for (; i < a.size(); ++i) {
      // Every argument must be printable ASCII without spaces, since each becomes one word of the
      // request line.
      for (char c : a[i]) {
        if (c <= ' ' || c > '~') throw UsageError{"arguments must be printable words"};
      }
      line += " " + a[i];
    }
    return line;
  }
  // This is reached when the word is neither in the reader's verb table nor record or insert.
  throw UsageError{"unknown command '" + cmd + "'; see --help"};
}

// Parses one "trace dump" answer's items into entries; false on anything malformed.
bool ParsePage(const std::string &items, std::vector<sim::TraceEntry> *out) {
  std::istringstream in(items);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t mark = item.find_first_of("<>");
    if (mark == std::string::npos || mark == 0 || item.size() < mark + 3) return false;
    sim::TraceEntry e;
    try {
      e.timeUs = std::stoull(item.substr(0, mark));
      e.value = static_cast<uint8_t>(std::stoul(item.substr(mark + 1, 2), nullptr, 16));
    } catch (...) {
      return false;
    }
    e.direction = item[mark] == '>' ? sim::Direction::kToReader : sim::Direction::kFromReader;
    e.parityError = item.size() > mark + 3 && item[mark + 3] == '!';
    out->push_back(e);
  }
  return true;
}

// `trace` / `trace --raw`: the whole trace fetched page by page, printed block by block.
int PrintTrace(const std::string &socket, bool raw, std::ostream &out, std::ostream &err) {
  std::vector<sim::TraceEntry> entries;
  size_t next = 0;
  // Pages are fetched from index next on, and every page's entries are appended to the same
  // vector.
  for (;;) {
    std::string reply, error;
    if (!sim::ControlRequest(socket, "trace dump " + std::to_string(next), &reply, &error)) {
      err << "slotrw-sim: " << error << "\n";
      return 1;
    }
    auto f = Fields(reply);
    const size_t at = reply.find(" bytes=");
    // The items start 7 characters after " bytes=", right after its '='.
    if (reply.rfind("ok", 0) != 0 || at == std::string::npos || !ParsePage(reply.substr(at + 7), &entries)) {
      err << "slotrw-sim: unexpected answer to trace dump: " << reply.substr(0, 80) << "\n";
      return 1;
    }
    const size_t total = std::stoul(f["total"]), upTo = std::stoul(f["next"]);
    // The loop stops when the reader's next index does not move forward or has reached total, so a
    // reader returning the same page cannot keep it going.
    if (upTo <= next || upTo >= total) break;
    next = upTo;
  }
  if (entries.empty()) {
    out << "no bytes on the wire recorded\n";
  } else if (raw) {
    out << sim::FormatTrace(entries) << "\n";
  } else {
    // Without --raw the bytes are decoded into blocks with names.
    for (const std::string &line : tracedecode::DecodeTrace(entries)) out << line << "\n";
  }
  return 0;
}

// A folder given as the socket means the reader's socket inside it, as pcscd's DEVICENAME does.
std::string SocketIn(const std::string &path) {
  struct stat st;
  // A path that names an existing folder gets control.sock appended; any other path, existing or
  // not, is used as it is.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + "/control.sock";
  return path;
}

// `serve`: a reader of its own on the socket until SIGINT, SIGTERM or SIGHUP.
int Serve(const std::vector<std::string> &a, size_t i, const std::string &socket, std::ostream &out,
          std::ostream &err) {
  // Without --card no card is inserted here.
  std::optional<sim::CardKind> card;
  for (; i < a.size(); ++i) {
    if (a[i] == "--card" && i + 1 < a.size()) {
      card = sim::ParseCardKind(a[++i]);
      if (!card) throw UsageError{"unknown card '" + a[i] + "' (t0, t1, dual, inverse, mute, upside-down)"};
    } else {
      throw UsageError{"serve [--card NAME]"};
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
  // Blocked before the server's thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  kernel::UseRealClock();
  sim::Reader reader;
  // Each log line is flushed at once with std::endl, so it shows while the reader serves.
  reader.SetLog([&err](const std::string &line) { err << "slotrw-sim: " << line << std::endl; });
  if (card) reader.InsertCard(*card);
  sim::ControlServer server(reader);
  std::string error;
  // A socket that cannot be served ends with exit 1 before any waiting.
  if (!server.Start(socket, &error)) {
    err << "slotrw-sim: " << error << "\n";
    return 1;
  }
  out << "slotrw-sim: serving a virtual reader at " << socket << " (no driver); Ctrl-C stops it\n" << std::flush;
  int got = 0;
  // This blocks until any of the three signals arrives.
  sigwait(&stop, &got);
  // The server is stopped before the reader it serves goes out of scope.
  server.Stop();
  return 0;
}

// No reader socket, but pcscd's own socket is there: pcscd is started on demand (socket
// activation) and is not running now, the reader with it. One PC/SC context starts it; its
// readers come up with it.
bool WakeAndRetry(const std::string &socket, const std::string &line, std::string *reply, std::string *error,
                  std::ostream &err) {
  // 5000 ms polled in 100 ms steps gives at most 50 requests.
  constexpr int kWaitMs = 5000;
  err << "slotrw-sim: no reader at " << socket << ", but pcscd's socket " << PcscdSocketPath()
      << " is there: waking pcscd and waiting up to " << kWaitMs / 1000 << " s for the reader\n";
  // The context lives until this function returns, so it is held through the whole wait.
  const PcscdWake wake;
  if (!wake.Woken()) {
    *error = "cannot wake pcscd: " + wake.Error();
    return false;
  }
  // A socket file left by a pcscd that did not end in order refuses connections until the new
  // reader replaces it: only an answer, or another error than an unreachable reader, ends the wait.
  for (int waited = 0; waited < kWaitMs; waited += 100) {
    if (sim::ControlRequest(socket, line, reply, error)) {
      err << "slotrw-sim: pcscd is up and serves the reader\n";
      return true;
    }
    // Any other error is returned as it is, with its text in *error.
    if (error->find("cannot reach") == std::string::npos) return false;
    usleep(100000);
  }
  *error = "pcscd started but no reader came up at " + socket + " within " + std::to_string(kWaitMs / 1000) +
           " s (does pcscd's reader.conf.d hold the slotrw entry? pcscd's log says why)";
  return false;
}

}  // namespace

std::string UsageText() {
  // The fault list comes from the reader's own FaultHelp with each line indented four spaces. The
  // socket path shown is the one DefaultSocketPath gives when the text is built.
  return "usage: slotrw-sim [--socket PATH] COMMAND [ARGS]\n"
         "       slotrw-sim --help | --version\n"
         "\n"
         "Drives a running virtual reader through its control socket. The socket is served by\n"
         "the reader itself, which lives either inside pcscd (the slotrw IFD handler makes one\n"
         "reader per reader.conf entry, with its socket at DEVICENAME/control.sock; see\n"
         "slotrw-ifd(8)) or in a standalone `slotrw-sim serve` for trying the reader without\n"
         "pcscd. A pcscd started on demand is woken when its socket is there and the reader's\n"
         "is not.\n"
         "\n"
         "commands:\n"
         "  serve [--card NAME]    run a standalone virtual reader on the socket until\n"
         "                         interrupted (no driver, no pcscd: for trying the commands)\n"
         "  status                 card presence, power, protocol and ATR\n"
         "  insert [--card NAME] [--atr HEX]\n"
         "                         insert a card: t0 (default), t1, dual, inverse, mute,\n"
         "                         upside-down; --atr replaces the model's ATR\n"
         "  insert --card cac --nss-db DIR [--protocol t0|t1] [--certs A,B,C]\n"
         "                         insert the emulated CAC card over the NSS database in DIR\n"
         "                         (slotrw-sim(1) says how to make one; its password is the\n"
         "                         PIN): T=0 (default) or T=1, certificates cert1,cert2,cert3\n"
         "                         unless named; one database per reader process\n"
         "  insert --card replay --session FILE [--loose] [--protocol t0|t1]\n"
         "                         insert a card that replays a recorded session: its ATR and\n"
         "                         answers come from FILE; each command must be the next one\n"
         "                         recorded (else 6F 00, and the reader's log names the step)\n"
         "                         unless --loose, which answers from the first equal command\n"
         "                         not yet used\n"
         "  record FILE [--force]  record the slot's card (ATR, each command and response with\n"
         "                         the card's time, resets, power-downs, leaving) into a new\n"
         "                         session file FILE until `record off` or the card leaves;\n"
         "                         --force writes over a FILE that is there\n"
         "  record off             stop recording\n"
         "  convert-apdu-log LOG FILE [--atr HEX] [--force]\n"
         "                         make a session file from the APDU lines pcscd --apdu wrote\n"
         "                         to LOG (no reader needed); lines it cannot place are named;\n"
         "                         --atr gives the card's ATR when LOG does not\n"
         "  insert --card remote --listen tcp:[HOST:]PORT|unix:PATH [--protocol t0|t1]\n"
         "  insert --card remote --connect tcp:HOST:PORT [--protocol t0|t1]\n"
         "                         a card emulator speaking the vpcd card protocol (vicc,\n"
         "                         jcardsim, ...) is the card while it is connected; HOST\n"
         "                         127.0.0.1 unless named\n"
         "  remove                 take the card out\n"
         "  unplug | replug        pull the reader out (registers read FF) / put it back\n"
         "  sleep | wake           put the system the driver runs in to sleep (a powered card\n"
         "                         is powered down) / wake it (the reader link is reset);\n"
         "                         every reader of that pcscd sleeps and wakes together\n"
         "  suspend                sleep, then wake at once\n"
         "  fault NAME [ARGS]      script a fault:\n" +
         [] {
           std::string list, line;
           std::istringstream in(sim::FaultHelp());
           while (std::getline(in, line)) list += "    " + line + "\n";
           return list;
         }() +
         "  set NAME VALUE         reader timing in microseconds: byte-in-us, byte-out-us,\n"
         "                         command-us, card-char-us, reset-us, wtx-threshold-us,\n"
         "                         rx-gap-us; max-inf (1-254); busy-while-working and\n"
         "                         warm-reset-without-atr (0 or 1); card-turnaround-us;\n"
         "                         card-work-us (a number, or card: the card's own); refused:\n"
         "                         rx-gap-us below 1000 or not above byte-in-us,\n"
         "                         wtx-threshold-us above 1900000\n"
         "  timing PROFILE         every timing at once: fast (the default, 100 us a card\n"
         "                         character), instant (no delay at all) or realistic\n"
         "                         (9600 bit/s at 3.571 MHz: 1250 us a character)\n"
         "  wire [clear]           the wire time the reader modelled so far (clear: and start\n"
         "                         again from zero)\n"
         "  trace [--raw]          the recorded wire bytes, block by block: I/R/S blocks with\n"
         "                         their sequence bits, commands and statuses by name, times\n"
         "                         (--raw: the bytes as they went)\n"
         "  trace clear            forget the recorded bytes\n"
         "  version                the control protocol's version (slotrw-control N)\n"
         "\n"
         "socket: --socket PATH (a folder means PATH/control.sock), else $SLOTRW_SIM_SOCKET, else "
         "$XDG_RUNTIME_DIR/slotrw-sim.sock,\n"
         "        else /tmp/slotrw-sim-<uid>.sock (now: " +
         sim::DefaultSocketPath() +
         ")\n"
         "exit status: 0 done, 1 refused by the reader or reader unreachable, 2 usage error\n";
}

int RunSimTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  // A UsageError from any helper below lands in the catch and exits with 2.
  try {
    std::string socket = sim::DefaultSocketPath();
    size_t i = 0;
    // --help or -h anywhere in the words wins, even after a command.
    for (const std::string &a : args) {
      if (a == "--help" || a == "-h") {
        out << UsageText();
        return 0;
      }
    }
    // Only leading --socket options count, and when one is repeated the last one is used.
    while (i < args.size() && args[i] == "--socket") {
      if (i + 1 >= args.size()) throw UsageError{"--socket needs a path"};
      socket = args[i + 1];
      i += 2;
    }
    if (i >= args.size()) throw UsageError{"no command; see --help"};
    // This applies to the default path too, so a folder there also means its control.sock.
    socket = SocketIn(socket);
    // serve, convert-apdu-log and the trace listing are handled without BuildLine.
    if (args[i] == "serve") return Serve(args, i + 1, socket, out, err);
    if (args[i] == "convert-apdu-log") {
      return ConvertApduLogCommand(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()), out,
                                   err);
    }
    // Only a bare trace or trace --raw is a listing; "trace clear" and any other trace words fall
    // through to BuildLine.
    if (args[i] == "trace" && (i + 1 == args.size() || (i + 2 == args.size() && args[i + 1] == "--raw"))) {
      return PrintTrace(socket, i + 1 < args.size(), out, err);
    }
    const std::string line = BuildLine(args, i);
    // A sleep waits for the requests in flight, which may wait on a slow card for seconds.
    const bool systemPower = line == "sleep" || line == "wake" || line == "suspend";
    std::string reply, error;
    // The wait is 60000 for the sleep verbs against 3000 for every other request.
    bool done = sim::ControlRequest(socket, line, &reply, &error, systemPower ? 60000 : 3000);
    // pcscd is woken only when the reader's socket cannot be reached and pcscd's own socket is
    // there; any other failure is reported at once.
    if (!done && error.find("cannot reach") != std::string::npos && PcscdSocketPresent()) {
      done = WakeAndRetry(socket, line, &reply, &error, err);
    }
    if (!done) {
      err << "slotrw-sim: " << error;
      // The hint is added only for an unreachable reader.
      if (error.find("cannot reach") != std::string::npos) {
        err << " (is a reader running? start pcscd with the slotrw reader, see slotrw-ifd(8), "
               "or `slotrw-sim serve`)";
      }
      err << "\n";
      return 1;
    }
    // Any reply not starting with "ok" is a refusal, and a leading "error " is cut from the text
    // shown.
    if (reply.rfind("ok", 0) != 0) {
      err << "slotrw-sim: " << (reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply) << "\n";
      return 1;
    }
    if (args[i] == "status") {
      PrintStatus(reply, out);
    } else if (reply.size() > 3) {
      out << reply.substr(3) << "\n";
    }
    return 0;
  } catch (const UsageError &e) {
    err << "slotrw-sim: " << e.message << "\n";
    return 2;
  }
}

}  // namespace simcli
