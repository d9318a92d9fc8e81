/*
 * Reads an insert line's NAME=VALUE words into one slot per known name. LooksNamed decides from
 * the first word alone; ReadNamedOptions then demands that every word be named, refusing unknown
 * names, repeats and empty values.
 */
#include "named_options.h"

#include <algorithm>

namespace sim {

bool LooksNamed(std::span<const std::string_view> args) {
  if (args.empty()) return false;
  const size_t eq = args[0].find('=');
  // The first character outside lowercase letters and dashes must be the '=' itself: "t1=yes"
  // passes, while in "/tmp/a=b" that character is at 0 and '=' is at 6.
  return eq != std::string_view::npos && eq > 0 && args[0].find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == eq;
}

std::string ReadNamedOptions(std::string_view card, std::span<const std::string_view> args,
                             std::span<const std::string_view> names, std::span<std::string_view> values,
                             const std::string &usage) {
  for (std::string_view word : args) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return usage;
    const std::string_view name = word.substr(0, eq);
    const auto at = std::ranges::find(names, name);
    if (at == names.end()) {
      std::string known;
      for (std::string_view n : names) known += (known.empty() ? "" : ", ") + std::string(n);
      return "error unknown option '" + std::string(name.substr(0, 40)) + "' for card '" + std::string(card) + "' (" +
             known + ")";
    }
    std::string_view &slot = values[static_cast<size_t>(at - names.begin())];
    // A slot already filled means the name was repeated, and "name=" with nothing after it has no
    // value.
    if (!slot.empty() || word.size() == eq + 1) return usage;
    slot = word.substr(eq + 1);
  }
  return "";
}

}  // namespace sim
