// "insert cac ...": the words into CacOptions, the card into the slot.
#include "cac_control.h"

namespace sim {

std::string InsertCacLine(Reader &reader, std::span<const std::string_view> args) {
  if (args.empty() || args.size() > 3) return "error usage: insert cac DIR [t0|t1] [CERT,CERT,...]";
  CacOptions options;
  options.nssDb = std::string(args[0]);
  bool protocolSeen = false, certsSeen = false;
  for (std::string_view word : args.subspan(1)) {
    if ((word == "t0" || word == "t1") && !protocolSeen) {
      options.t1 = word == "t1";
      protocolSeen = true;
    } else if (!certsSeen && word != "t0" && word != "t1") {
      options.certs.clear();
      size_t start = 0;
      for (;;) {
        const size_t comma = word.find(',', start);
        options.certs.emplace_back(word.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      certsSeen = true;
    } else {
      return "error usage: insert cac DIR [t0|t1] [CERT,CERT,...]";
    }
  }
  std::string error;
  if (!reader.InsertCacCard(options, &error)) return "error " + error;
  return "ok";
}

}  // namespace sim
