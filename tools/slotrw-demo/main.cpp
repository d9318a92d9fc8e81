// slotrw-demo: the virtual reader with a card and the driver's reader link, in one process on
// the real clock. Resynchronises the link, reads the firmware version, resets the card, runs a
// few T=0 commands (one long enough to chain both ways), rides out a damaged reply and a slow
// command, powers the card down, and prints every block on the wire with its timing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "demo_session.h"
#include "slotrw_version.h"

namespace {

using demo::Bytes;
using demo::Verdict;

void Usage() {
  std::printf(
      "usage: slotrw-demo [--card t0|dual|inverse] [--no-faults] | --help | --version\n"
      "  Runs the driver's reader link against the virtual reader on the real clock and prints\n"
      "  every block on the wire (time since the step began, direction, time the block took\n"
      "  on the wire, bytes, meaning) and a verdict per step.\n"
      "  --card       the card in the slot (default t0)\n"
      "  --no-faults  skip the steps that inject a damaged reply and a slow command\n");
}

std::string Hex(const Bytes &bytes) { return sim::HexString(bytes); }

// A failed command's verdict.
Verdict Failed(NTSTATUS status) { return {false, "reader command failed with " + demo::StatusText(status)}; }

// Checks that a card command ended with SW1 SW2 = `sw1 sw2` and reader status 0.
Verdict CardResult(demo::Session &s, NTSTATUS status, uint8_t sw1, uint8_t sw2, const std::string &what) {
  if (status != STATUS_SUCCESS) return Failed(status);
  const Bytes data = s.Data();
  if (s.ReaderStatus() != 0x00) {
    char text[48];
    std::snprintf(text, sizeof text, "reader status 0x%02X", s.ReaderStatus());
    return {false, text};
  }
  if (data.size() < 2 || data[data.size() - 2] != sw1 || data.back() != sw2) {
    return {false, "card answered " + Hex(data)};
  }
  return {true, what};
}

}  // namespace

int main(int argc, char **argv) {
  sim::CardKind card = sim::CardKind::kT0;
  bool faults = true;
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
      faults = false;
    } else if (arg == "--card" && i + 1 < argc) {
      const auto kind = sim::ParseCardKind(argv[++i]);
      if (!kind || (*kind != sim::CardKind::kT0 && *kind != sim::CardKind::kDual &&
                    *kind != sim::CardKind::kInverse)) {
        std::fprintf(stderr, "slotrw-demo: --card takes t0, dual or inverse (T=0 cards)\n");
        return 2;
      }
      card = *kind;
    } else {
      std::fprintf(stderr, "slotrw-demo: unknown argument '%s' (try --help)\n", arg.c_str());
      return 2;
    }
  }

  kernel::UseRealClock();
  demo::Session s(card);
  if (!s.Reader().Registered()) {
    std::fprintf(stderr, "slotrw-demo: the reader's port window is taken\n");
    return 1;
  }
  std::printf("slotrw-demo: virtual reader at port 0x%X with a %s card, real clock\n",
              static_cast<unsigned>(s.Reader().PortBase()), sim::CardKindName(card));
  std::printf("  columns: time since the step began, direction, time on the wire, bytes\n");

  int failed = 0;
  auto step = [&](const std::string &title, const std::function<Verdict()> &body) {
    if (!s.Step(title, body)) ++failed;
  };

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
    for (size_t i = 0; i < SLOT_FIRMWARE_VERSION_SIZE; ++i) {
      text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d.%d", data[11] & 0x0F, data[13] & 0x0F,
                  data[14] & 0x0F, data[15] & 0x0F);
    return Verdict{true, "\"" + text + "\", version " + version};
  });

  step("Cold reset of the card (SLOT_CMD_COLD_RESET)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_COLD_RESET);
    if (status != STATUS_SUCCESS) return Failed(status);
    const Bytes atr = s.Data();
    if (atr.empty() || (atr[0] != 0x3B && atr[0] != 0x3F)) return Verdict{false, "no usable ATR: " + Hex(atr)};
    return Verdict{true, "ATR " + Hex(atr)};
  });

  step("SELECT the master file 3F00 (00 A4 00 0C 02 3F 00)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    return CardResult(s, status, 0x90, 0x00, "selected, SW 90 00");
  });

  step("GET CHALLENGE of 8 bytes (00 84 00 00 08)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x08});
    Verdict v = CardResult(s, status, 0x90, 0x00, "");
    const Bytes data = s.Data();
    if (v.ok && data.size() == 10) v.text = "random bytes " + Hex(Bytes(data.begin(), data.begin() + 8));
    if (v.ok && data.size() != 10) v = {false, "expected 8 bytes and SW, got " + Hex(data)};
    return v;
  });

  Bytes echo = {0x80, 0xEC, 0x00, 0x00, 250};
  for (int i = 0; i < 250; ++i) echo.push_back(static_cast<uint8_t>(i * 3 + 1));
  step("Echo of 250 bytes: a 255-byte APDU, chained over two I-blocks", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, echo);
    return CardResult(s, status, 0x61, 250, "the card holds 250 bytes for GET RESPONSE (SW 61 FA)");
  });

  step("GET RESPONSE of 250 bytes (00 C0 00 00 FA): a chained answer", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0xC0, 0x00, 0x00, 250});
    Verdict v = CardResult(s, status, 0x90, 0x00, "");
    if (!v.ok) return v;
    const Bytes data = s.Data();
    const bool same = data.size() == 252 && std::equal(echo.begin() + 5, echo.end(), data.begin());
    return Verdict{same, same ? "250 bytes back, equal to those sent, SW 90 00" : "echo differs"};
  });

  if (faults) {
    step("Read the version through a damaged reply (the reader corrupts one LRC)", [&] {
      sim::Fault fault;
      fault.kind = sim::FaultKind::kBadLrc;
      s.Reader().AddFault(fault);
      const NTSTATUS status = s.Command(SLOT_CMD_READ_VERSION);
      if (status != STATUS_SUCCESS) return Failed(status);
      return Verdict{true, "asked again with an R-block with error, the repeated answer was taken"};
    });

    step("A slow GET CHALLENGE: the reader asks for waiting time three times", [&] {
      sim::Fault fault;
      fault.kind = sim::FaultKind::kWtx;
      fault.count = 3;
      s.Reader().AddFault(fault);
      const NTSTATUS status = s.Command(SLOT_CMD_CARD_EXCHANGE, {0x00, 0x84, 0x00, 0x00, 0x04});
      return CardResult(s, status, 0x90, 0x00, "each S(WTX request) granted with 01, then the answer");
    });
  }

  step("Power the card down (SLOT_CMD_POWER_DOWN)", [&] {
    const NTSTATUS status = s.Command(SLOT_CMD_POWER_DOWN);
    if (status != STATUS_SUCCESS) return Failed(status);
    const bool off = !s.Reader().Slot().powered;
    return Verdict{off, off ? "card unpowered" : "the card is still powered"};
  });

  std::printf("\n%s\n", failed == 0 ? "slotrw-demo: every step passed" : "slotrw-demo: some steps FAILED");
  return failed == 0 ? 0 : 1;
}
