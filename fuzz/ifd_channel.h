// What the IFD handler fuzz program needs of the host beyond the handler's entry points; kept
// apart because pcsc-lite's type names clash with the kernel stand-in's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ifdfuzz {

// Puts a card of the given kind (0 T=0, 1 T=1, 2 dual) into the channel's virtual reader, with
// every scripted fault cleared; false for an unknown channel.
bool InsertCard(uint32_t lun, int kind);

// Verifier findings inside the host so far.
size_t Findings();

}  // namespace ifdfuzz
