// Refusals in pcscd's log: enough to see what a client tried, never a flood from one that
// keeps trying.
#include "host_internal.h"

namespace ifd {

static_assert(static_cast<uint32_t>(Refusal::kCount) <= 32, "one bit of refusalsLogged per kind");

void LogRefusal(Channel &c, Refusal kind, const std::string &line) {
  const uint32_t bit = 1u << static_cast<uint32_t>(kind);
  const std::string text = "reader " + std::to_string(c.reader) + ": " + line;
  if ((c.refusalsLogged.fetch_or(bit) & bit) == 0) {
    LogError(text + " (further refusals of this kind at debug level)");
  } else {
    LogDebug(text);
  }
}

}  // namespace ifd
