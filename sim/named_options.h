// The NAME=VALUE words an insert line may give a card's options in, in any order, so a client
// library can pass its keywords through without knowing each card's word order.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sim {

// True when the first of `args` is NAME=VALUE with a name of letters and dashes (a path may hold
// '=' too, so a plain word is never taken for an option).
bool LooksNamed(std::span<const std::string_view> args);

// Reads `args`, each NAME=VALUE with NAME one of `names`, at most once and with a value, into
// `values` (in the order of `names`; "" for one not given). "" when read, else the reply's
// error line (`usage` for a word that is no option).
std::string ReadNamedOptions(std::string_view card, std::span<const std::string_view> args,
                             std::span<const std::string_view> names, std::span<std::string_view> values,
                             const std::string &usage);

}  // namespace sim
