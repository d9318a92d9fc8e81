// The wire trace of a virtual reader read as the link sees it: blocks named I, R or S with their
// sequence bits, reader commands and statuses by name, times, and LRC checks.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sim.h"

namespace tracedecode {

// One line per block, e.g.
//   "   12.345 ms  -> I(0)       to reader  D0 C0 read version            LRC ok"
//   "   12.400 ms  <- I(0)       from reader C0 status 00 ok, 20 data bytes LRC ok"
// An answer chained over several blocks is read as one answer in parts: the first part with the
// answer's header and "(part 1, more follow)", the others as "answer to C0, part 2 of 2: ...";
// a block the reader sends again is marked "(again)".
// Bytes that do not make up a whole block are shown as such ("incomplete block: ...").
std::vector<std::string> DecodeTrace(std::span<const sim::TraceEntry> entries);

// The name of a reader status byte ("ok", "no card", "card removed", ...), or "?".
const char *ReaderStatusName(uint8_t status);

// The name of a reader command from its header bytes (D0 C0: "read version"), or "".
std::string CommandName(std::span<const uint8_t> inf);

}  // namespace tracedecode
