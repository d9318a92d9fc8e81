// The control line that inserts an emulated CAC card.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sim.h"

namespace sim {

// "insert cac DIR [t0|t1] [CERT,CERT,...]" with `args` the words after "cac"; the reply line.
std::string InsertCacLine(Reader &reader, std::span<const std::string_view> args);

}  // namespace sim
