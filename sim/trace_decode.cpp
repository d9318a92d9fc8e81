// Block-by-block reading of the wire trace.
#include "trace_decode.h"

#include <cstdio>

namespace tracedecode {
namespace {

std::string Hex(std::span<const uint8_t> bytes, size_t max = 16) {
  std::string text = sim::HexString(bytes.first(std::min(bytes.size(), max)));
  if (bytes.size() > max) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

std::string Kind(uint8_t pcb) {
  char text[40];
  if ((pcb & sim::kPcbNotI) == 0) {
    std::snprintf(text, sizeof text, "I(%d%s)", (pcb >> sim::kPcbINsShift) & 1, (pcb & sim::kPcbIMore) ? ",more" : "");
  } else if ((pcb & sim::kPcbKindMask) == sim::kPcbR) {
    const int error = pcb & sim::kPcbRErrorMask;
    std::snprintf(text, sizeof text, "R(%d%s)", (pcb >> sim::kPcbRNrShift) & 1,
                  error == 0                      ? ""
                  : error == sim::kPcbREdcError   ? ",EDC error"
                  : error == sim::kPcbROtherError ? ",other error"
                                                  : ",error");
  } else {
    // In the order of their type numbers: kSResynch, kSIfs, kSAbort, kSWtx.
    static const char *const kNames[] = {"RESYNCH", "IFS", "ABORT", "WTX"};
    const int type = pcb & sim::kPcbSTypeMask;
    std::snprintf(text, sizeof text, "S(%s %s)", type < 4 ? kNames[type] : "?",
                  (pcb & sim::kPcbSResponse) ? "response" : "request");
  }
  return text;
}

std::string Node(uint8_t nad) {
  if (nad == sim::kNadToReader) return "to reader  ";
  if (nad == sim::kNadFromReader) return "from reader";
  if (nad == sim::kNadCard) return "card T=1   ";
  char text[16];
  std::snprintf(text, sizeof text, "NAD %02X     ", nad);
  return text;
}

// What an I-block's INF says: a command to the reader, or the reader's answer.
std::string Meaning(uint8_t nad, std::span<const uint8_t> inf) {
  if (nad == sim::kNadToReader) {
    const std::string name = CommandName(inf);
    return Hex(inf) + (name.empty() ? "" : "  " + name);
  }
  if (nad == sim::kNadFromReader && inf.size() >= 4) {
    const size_t length = size_t(inf[1]) << 8 | inf[2];
    char text[96];
    std::snprintf(text, sizeof text, "answer to %02X, status %02X %s, %zu data bytes", inf[0], inf[3],
                  ReaderStatusName(inf[3]), length);
    return std::string(text) + (inf.size() > 4 ? ": " + Hex(inf.subspan(4)) : "");
  }
  return Hex(inf);
}

}  // namespace

const char *ReaderStatusName(uint8_t status) {
  switch (status) {
    case sim::kRsOk: return "ok";
    case sim::kRsBadCommand: return "bad command";
    case sim::kRsPpsRefused: return "PPS refused";
    case sim::kRsNoContact: return "no contact";
    case sim::kRsCardFault: return "card fault";
    case sim::kRsWarmNoAtr: return "warm reset without ATR";
    case sim::kRsNoCard: return "no card";
    case sim::kRsCardRemoved: return "card removed";
    case sim::kRsCardEndedEarly: return "card ended early";
    case sim::kRsCardMute: return "card mute";
    case sim::kRsNotPossible: return "not possible";
  }
  return "?";
}

std::string CommandName(std::span<const uint8_t> inf) {
  if (inf.size() < 2 || inf[0] != sim::kCommandClass) return "";
  switch (inf[1]) {
    case sim::kInsReadVersion: return "read version";
    case sim::kInsReset:
      if (inf.size() >= 3) {
        return inf[2] == sim::kResetCold ? "cold reset" : inf[2] == sim::kResetWarm ? "warm reset" : "reset";
      }
      return "reset";
    case sim::kInsPowerDown: return "power down";
    case sim::kInsPps: return "PPS";
    case sim::kInsT0Exchange: return "T=0 exchange";
    case sim::kInsSlotInfo: return "slot info";
  }
  return "";
}

std::vector<std::string> DecodeTrace(std::span<const sim::TraceEntry> entries) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < entries.size()) {
    // One run of bytes in one direction; it may hold several blocks.
    size_t end = i;
    while (end < entries.size() && entries[end].direction == entries[i].direction) ++end;
    const char *arrow = entries[i].direction == sim::Direction::kToReader ? "->" : "<-";
    while (i < end) {
      std::vector<uint8_t> bytes;
      bool parity = false;
      const size_t start = i;
      const size_t available = end - i;
      const size_t length = available >= 3 ? 4 + size_t(entries[i + 2].value) : available + 1;
      const bool whole = length <= available;
      const size_t take = whole ? length : available;
      for (size_t k = 0; k < take; ++k) {
        bytes.push_back(entries[i + k].value);
        parity |= entries[i + k].parityError;
      }
      i += take;
      char head[48];
      std::snprintf(head, sizeof head, "%10.3f ms  %s ", entries[start].timeUs / 1000.0, arrow);
      std::string line = head;
      if (!whole) {
        line += "incomplete block: " + Hex(bytes);
      } else {
        const std::span<const uint8_t> block(bytes);
        line += Kind(bytes[1]);
        line.resize(std::max(line.size(), size_t(39)), ' ');
        line += Node(bytes[0]) + " ";
        const std::span<const uint8_t> inf = block.subspan(3, bytes[2]);
        line += (bytes[1] & sim::kPcbNotI) == 0 ? Meaning(bytes[0], inf) : (inf.empty() ? std::string("-") : Hex(inf));
        line += sim::Lrc(block) == 0 ? "  LRC ok" : "  LRC BAD";
      }
      if (parity) line += "  PARITY ERROR";
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace tracedecode
