// slotrw-demo: the virtual reader with a card and the driver's reader link, in one process on
// the real clock. Resynchronises the link, reads the firmware version, shows the presence bits,
// resets the card cold and warm, selects its protocol by PPS, runs a few T=0 commands (one long
// enough to chain both ways), rides out a damaged reply and a really slow card, powers the card
// down, and prints every block on the wire with its timing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "clock.h"
#include "demo_session.h"
#include "hal.h"
#include "slotrw_version.h"
#include "wire_view.h"

namespace {

using demo::Bytes;
using demo::Verdict;

void Usage() {
  std::printf(
      "usage: slotrw-demo [--card t0|dual|inverse] [--no-faults] | --help | --version\n"
      "  Runs the driver's reader link against the virtual reader on the real clock and prints\n"
      "  every block on the wire (time since the step began, direction, time its bytes take on\n"
      "  the wire at the reader's pace, bytes, meaning), a verdict per step, and the step's wire\n"
      "  time as the reader models it beside the time the step took.\n"
      "  --card       the card in the slot (default t0)\n"
      "  --no-faults  skip the steps that inject a damaged reply and a slow command\n");
}

std::string Hex(const Bytes &bytes) { return sim::HexString(bytes); }

// A failed command's verdict.
Verdict Failed(NTSTATUS status) { return {false, "reader command failed with " + demo::StatusText(status)}; }

// Checks that a card command ended with SW1 SW2 = `sw1 sw2` and reader status 0.
Verdict CardResult(demo::Session &s, NTSTATUS status, uint8_t sw1, uint8_t sw2, const std::string &what) {
  // A driver failure is decided first, so a failed exchange never reaches Data() or
  // ReaderStatus().
  if (status != STATUS_SUCCESS) return Failed(status);
  const Bytes data = s.Data();
  // A nonzero reader status fails the step before the SW is looked at, and the status goes into
  // the verdict's text as two hex digits.
  if (s.ReaderStatus() != 0x00) {
    char text[48];
    std::snprintf(text, sizeof text, "reader status 0x%02X", s.ReaderStatus());
    return {false, text};
  }
  // SW1 SW2 are the last two answer bytes, so data before them (a GET CHALLENGE's 8 bytes) is
  // allowed. An answer under two bytes fails and is shown whole.
  if (data.size() < 2 || data[data.size() - 2] != sw1 || data.back() != sw2) {
    return {false, "card answered " + Hex(data)};
  }
  return {true, what};
}

// The status register's card bits in words: 0x20 card present, 0x80 (with 0x20) inserted and
// not reset since.
std::string PresenceBits(demo::Session &s) {
  // The status register sits one port above the reader's base. READ_PORT_UCHAR takes the port as a
  // PUCHAR, so the port number travels in a pointer-sized integer.
  const UCHAR status = READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(s.Reader().PortBase() + 1)));
  char text[96];
  // Bit 0x80 is reported only together with 0x20: 0xA0 reads "card present, not reset since it
  // came", while 0x80 alone reads "card absent".
  std::snprintf(text, sizeof text, "status register %02X: card %s%s", status, (status & 0x20) ? "present" : "absent",
                (status & 0x20) && (status & 0x80) ? ", not reset since it came" : "");
  return text;
}

// The command line: the card and whether to run the fault steps, or the exit code when the
// program ends here (help, version, a wrong argument).
std::optional<int> ParseArguments(int argc, char **argv, sim::CardKind *card, bool *faults) {
  // Arguments apply left to right. --help or --version ends parsing at once with exit 0, so a
  // wrong argument after them is never seen.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    }
    if (arg == "--version") {
      std::printf("slotrw-demo (slotrw) %s\n", SLOTRW_VERSION);
      return 0;
    }
    if (arg == "--no-faults") {
      *faults = false;
    } else if (arg == "--card" && i + 1 < argc) {
      const auto kind = sim::ParseCardKind(argv[++i]);
      // Only the three T=0 kinds pass. Any other name the parser knows is refused with exit 2,
      // like an unknown one.
      if (!kind || (*kind != sim::CardKind::kT0 && *kind != sim::CardKind::kDual && *kind != sim::CardKind::kInverse)) {
        std::fprintf(stderr, "slotrw-demo: --card takes t0, dual or inverse (T=0 cards)\n");
        return 2;
      }
      *card = *kind;
    } else {
      std::fprintf(stderr, "slotrw-demo: unknown argument '%s' (try --help)\n", arg.c_str());
      return 2;
    }
  }
  // nullopt tells main to go on and run the steps with *card and *faults as set here.
  return std::nullopt;
}

// Runs one step: its title, then its blocks on the wire and its verdict.
using StepRunner = std::function<void(const std::string &title, const std::function<Verdict()> &body)>;

// The link and the reader itself: resynchronisation, version, presence bits, resets, PPS.
void LinkSteps(demo::Session &s, const StepRunner &step) {
  // A link reset must also leave both the send and the receive sequence bit at 0; a success status
  // alone does not pass.
  step("Resynchronise the link (SLOT_CMD_RESET_LINK)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_RESET_LINK);
    if (status != STATUS_SUCCESS) return Failed(status);
    return Verdict{s.SendSequence() == 0 && s.ReceiveSequence() == 0, "link in step, both sequence bits 0"};
  });

  step("Read the firmware version (SLOT_CMD_READ_VERSION)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_READ_VERSION);
    if (status != STATUS_SUCCESS) return Failed(status);
    const Bytes data = s.Data();
    if (data.size() < SLOT_FIRMWARE_VERSION_SIZE) return Verdict{false, "short answer " + Hex(data)};
    std::string text;
    // Printable ASCII bytes of the version block are shown as they are and every other byte as
    // '.', so the text has exactly SLOT_FIRMWARE_VERSION_SIZE characters.
    for (size_t i = 0; i < SLOT_FIRMWARE_VERSION_SIZE; ++i) {
      text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d.%d", data[11] & 0x0F, data[13] & 0x0F, data[14] & 0x0F,
                  data[15] & 0x0F);
    return Verdict{true, "\"" + text + "\", version " + version};
  });

  // This step is placed before the cold reset. It passes only when PresenceBits saw both 0x20 and
  // 0x80, the one case that adds "not reset since".
  step("The presence bits before the first reset", [&] {
    const std::string bits = PresenceBits(s);
    return Verdict{bits.find("not reset since") != std::string::npos, bits};
  });

  step("Cold reset of the card (SLOT_CMD_COLD_RESET)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_COLD_RESET);
    if (status != STATUS_SUCCESS) return Failed(status);
    const Bytes atr = s.Data();
    // 0x3B and 0x3F are the two first bytes an ATR may start with (direct and inverse convention).
    // An empty ATR or any other first byte fails, and the presence bits are shown again after the
    // reset.
    if (atr.empty() || (atr[0] != 0x3B && atr[0] != 0x3F)) return Verdict{false, "no usable ATR: " + Hex(atr)};
    return Verdict{true, "ATR " + Hex(atr) + "; " + PresenceBits(s)};
  });

  step("Warm reset of the card (SLOT_CMD_WARM_RESET)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_WARM_RESET);
    if (status != STATUS_SUCCESS) return Failed(status);
    const Bytes atr = s.Data();
    // The warm reset's ATR is only checked for being non-empty, not for its first byte nor for
    // equality with the cold one.
    if (atr.empty()) return Verdict{false, "no ATR after the warm reset"};
    return Verdict{true, "ATR again " + Hex(atr)};
  });

  step("Protocol and speed by PPS (SLOT_CMD_SET_PROTOCOL: FF 10 11 FE, T=0 with TA1 11)", [&] {
    // The last PPS byte is its check byte: FF ^ 10 ^ 11 = FE, so all four bytes XOR to zero. The
    // driver status only says the command went through, and the reader status says whether the
    // card took it.
    const NTSTATUS status = s.Command(SLOT_CMD_SET_PROTOCOL, {0xFF, 0x10, 0x11, 0xFE});
    if (status != STATUS_SUCCESS) return Failed(status);
    char text[64];
    std::snprintf(text, sizeof text, "reader status 0x%02X: %s", s.ReaderStatus(),
                  s.ReaderStatus() == 0x00 ? "the card agreed" : "refused");
    return Verdict{s.ReaderStatus() == 0x00, text};
  });
}

// T=0 commands to the card, one long enough to chain both ways.
void CardSteps(demo::Session &s, const StepRunner &step) {
  step("SELECT the master file 3F00 (00 A4 00 0C 02 3F 00)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    return CardResult(s, status, 0x90, 0x00, "selected, SW 90 00");
  });

  // The first GET CHALLENGE step fills this and the next step reads it, both through the lambdas'
  // reference captures. It stays empty when the first step did not get exactly 8 bytes and SW.
  Bytes firstChallenge;
  step("GET CHALLENGE of 8 bytes (00 84 00 00 08)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x08});
    // An empty text is passed because a passing verdict's text is replaced by the challenge below.
    Verdict v = CardResult(s, status, 0x90, 0x00, "");
    const Bytes data = s.Data();
    if (v.ok && data.size() == 10) {
      firstChallenge.assign(data.begin(), data.begin() + 8);
      v.text = "challenge " + Hex(firstChallenge);
    }
    // A 90 00 answer of any length other than 10 (8 challenge bytes plus SW1 SW2) turns the pass
    // into a failure.
    if (v.ok && data.size() != 10) v = {false, "expected 8 bytes and SW, got " + Hex(data)};
    return v;
  });

  step("GET CHALLENGE again: a different challenge", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x08});
    Verdict v = CardResult(s, status, 0x90, 0x00, "");
    const Bytes data = s.Data();
    if (!v.ok) return v;
    if (data.size() != 10) return Verdict{false, "expected 8 bytes and SW, got " + Hex(data)};
    // Only the 8 challenge bytes are compared; a repeat is shown as "THE SAME" and fails.
    const Bytes second(data.begin(), data.begin() + 8);
    return Verdict{
        second != firstChallenge,
        "challenge " + Hex(second) + (second != firstChallenge ? ", not the first one again" : ", THE SAME as before")};
  });

  // The command is a 4-byte header plus Lc = 250, then 250 data bytes, 255 bytes in all. The
  // pattern i*3+1 wraps in a byte: i = 85 gives 256, stored as 0.
  Bytes echo = {0x80, 0xEC, 0x00, 0x00, 250};
  for (int i = 0; i < 250; ++i) echo.push_back(static_cast<uint8_t>(i * 3 + 1));
  step("Echo of 250 bytes: a 255-byte APDU, chained over two I-blocks", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, echo);
    // SW 61 FA says that 250 (0xFA) response bytes wait for GET RESPONSE; the reader status must
    // still be 0.
    return CardResult(s, status, 0x61, 250, "the card holds 250 bytes for GET RESPONSE (SW 61 FA)");
  });

  step("GET RESPONSE of 250 bytes (00 C0 00 00 FA): a chained answer", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xC0, 0x00, 0x00, 250});
    Verdict v = CardResult(s, status, 0x90, 0x00, "");
    if (!v.ok) return v;
    const Bytes data = s.Data();
    // 252 is the 250 echoed bytes plus SW1 SW2. The comparison starts at echo[5] to skip the
    // 5-byte command header.
    const bool same = data.size() == 252 && std::equal(echo.begin() + 5, echo.end(), data.begin());
    return Verdict{same, same ? "250 bytes back, equal to those sent, SW 90 00" : "echo differs"};
  });
}

// A damaged reply and a really slow card, both ridden out.
void FaultSteps(demo::Session &s, const StepRunner &step) {
  step("Read the version through a damaged reply (the reader corrupts one LRC)", [&] {
    // The fault is queued before the command is issued, so it acts on this command's exchange.
    sim::Fault fault;
    fault.kind = sim::FaultKind::kBadLrc;
    s.Reader().AddFault(fault);
    const NTSTATUS status = s.Command(SLOT_CMD_READ_VERSION);
    // Only the command's status decides this verdict. The text states the recovery the wire
    // listing above should show, and it is not checked against the trace.
    if (status != STATUS_SUCCESS) return Failed(status);
    return Verdict{true, "asked again with an R-block with error, the repeated answer was taken"};
  });

  step("A slow card: 2.5 s for one command, the reader asks for waiting time meanwhile", [&] {
    // 2500000 us is the 2.5 s of the title.
    s.Reader().AddFault(sim::Fault::Of(sim::FaultKind::kSlowCard).Us(2500000));
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x04});
    // Faults are cleared right after the command, whatever its outcome, so a leftover slow-card
    // fault cannot reach the power-down step.
    s.Reader().ClearFaults();
    size_t wtx = 0;
    // This counts complete blocks from the reader whose PCB is 0xC3, which DescribeBlock names
    // S(WTX request). An incomplete block is skipped before its PCB byte is read.
    for (const demo::WireBlock &b : demo::SplitBlocks(s.Reader().Trace(), s.Reader().GetTiming())) {
      wtx += b.complete && b.direction == sim::Direction::kFromReader && (b.bytes[1] & 0xFF) == 0xC3;
    }
    Verdict v = CardResult(s, status, 0x90, 0x00, "");
    if (!v.ok) return v;
    // The step passes only when the card answered 90 00 and at least one WTX request was counted.
    return Verdict{wtx > 0, std::to_string(wtx) + " S(WTX request) granted, then the answer"};
  });
}

// The card powered down at the end.
void PowerDownStep(demo::Session &s, const StepRunner &step) {
  step("Power the card down (SLOT_CMD_POWER_DOWN)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_POWER_DOWN);
    if (status != STATUS_SUCCESS) return Failed(status);
    // Power is read from the reader model's slot state, not inferred from the command's status.
    const bool off = !s.Reader().Slot().powered;
    return Verdict{off, off ? "card unpowered" : "the card is still powered"};
  });
}

}  // namespace

int main(int argc, char **argv) {
  sim::CardKind card = sim::CardKind::kT0;
  bool faults = true;
  // A returned value means help, version or a usage error, and it becomes the exit code as it is
  // (0 or 2).
  if (const std::optional<int> exitCode = ParseArguments(argc, argv, &card, &faults)) return *exitCode;

  // The clock is switched before the Session makes the reader, so the printed times are wall time.
  kernel::UseRealClock();
  demo::Session s(card);
  // Without its port window the reader cannot serve the driver, so no step runs and the exit code
  // is 1.
  if (!s.Reader().Registered()) {
    std::fprintf(stderr, "slotrw-demo: the reader's port window is taken\n");
    return 1;
  }
  std::printf("slotrw-demo: virtual reader at port 0x%X with a %s card, real clock\n",
              static_cast<unsigned>(s.Reader().PortBase()), sim::CardKindName(card));
  std::printf("  columns: time since the step began, direction, time on the wire at the reader's pace, bytes\n");

  int failed = 0;
  // Each failed step is counted rather than ending the run, so later steps still run after a
  // failure.
  const StepRunner step = [&](const std::string &title, const std::function<Verdict()> &body) {
    if (!s.Step(title, body)) ++failed;
  };
  LinkSteps(s, step);
  CardSteps(s, step);
  // The fault steps sit between the card steps and the power-down, and run only without
  // --no-faults.
  if (faults) FaultSteps(s, step);
  PowerDownStep(s, step);

  std::printf("\n%s\n", failed == 0 ? "slotrw-demo: every step passed" : "slotrw-demo: some steps FAILED");
  // The exit code is 0 only when all steps passed, else 1.
  return failed == 0 ? 0 : 1;
}
