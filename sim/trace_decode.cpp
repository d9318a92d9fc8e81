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

// The reader's answer as its blocks come: one answer longer than a block goes in parts, and
// only the first part starts with the answer's header. Forgotten at the driver's next command
// or resynchronisation, which abandon whatever answer was under way.
class AnswerParts {
 public:
  // What the reader's I-block with control byte `pcb` carries.
  std::string Read(uint8_t pcb, std::span<const uint8_t> inf) {
    const int ns = (pcb >> sim::kPcbINsShift) & 1;
    const bool more = (pcb & sim::kPcbIMore) != 0;
    if (open_ && ns == ns_) return said_ + "  (again)";  // the same block asked for once more
    if (open_ && more_) {
      part_ = part_ == 0 ? 0 : part_ + 1;
    } else if (!open_ && afterAck_) {
      part_ = 0;  // acknowledged before the trace began
    } else {
      part_ = more ? 1 : -1;
      ins_ = inf.empty() ? 0 : inf[0];
    }
    open_ = true;
    ns_ = ns;
    more_ = more;
    if (part_ < 0) {
      said_ = Meaning(sim::kNadFromReader, inf);
    } else if (part_ == 1) {
      said_ = Meaning(sim::kNadFromReader, inf) + "  (part 1, more follow)";
    } else {
      char head[80];
      if (part_ == 0) {
        std::snprintf(head, sizeof head, "later part of an answer begun before the trace%s",
                      more ? ", more follow" : "");
      } else if (more) {
        std::snprintf(head, sizeof head, "answer to %02X, part %d, more follow", ins_, part_);
      } else {
        std::snprintf(head, sizeof head, "answer to %02X, part %d of %d", ins_, part_, part_);
      }
      said_ = std::string(head) + (inf.empty() ? "" : ": " + Hex(inf));
    }
    return said_;
  }
  // A block the driver sent.
  void Sent(uint8_t pcb) {
    const bool iBlock = (pcb & sim::kPcbNotI) == 0;
    const bool request = (pcb & sim::kPcbKindMask) == sim::kPcbS && (pcb & sim::kPcbSResponse) == 0;
    if (iBlock || request) open_ = false;
    afterAck_ = (pcb & sim::kPcbKindMask) == sim::kPcbR && (pcb & sim::kPcbRErrorMask) == 0;
  }

 private:
  bool open_ = false;  // an answer block has come since the driver's last command
  bool more_ = false;  // and it said more follow
  bool afterAck_ = false;
  int ns_ = 0;
  int part_ = -1;  // -1 an answer in one block; 0 a part whose number is not known
  uint8_t ins_ = 0;
  std::string said_;
};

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
  AnswerParts answer;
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
        const bool iBlock = (bytes[1] & sim::kPcbNotI) == 0;
        if (bytes[0] == sim::kNadToReader) answer.Sent(bytes[1]);
        if (iBlock && bytes[0] == sim::kNadFromReader) {
          line += answer.Read(bytes[1], inf);
        } else {
          line += iBlock ? Meaning(bytes[0], inf) : (inf.empty() ? std::string("-") : Hex(inf));
        }
        line += sim::Lrc(block) == 0 ? "  LRC ok" : "  LRC BAD";
      }
      if (parity) line += "  PARITY ERROR";
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace tracedecode
