// "insert cac ...": the words into CacOptions, the card into the slot.
#include "cac_control.h"

#include <vector>

#include "named_options.h"

namespace sim {

namespace {

// Returned as it stands as the reply line.
constexpr const char *kUsage =
    "error usage: insert cac DIR [t0|t1] [CERT,CERT,...] or insert cac nss-db=DIR [protocol=t0|t1] "
    "[certs=CERT,CERT,...]";

// The words as NAME=VALUE options, put in the places the plain words take (DIR, protocol,
// certificates); the reply's error line, or "" with `words` filled.
std::string FromOptions(std::span<const std::string_view> args, std::vector<std::string_view> *words) {
  // values follows kNames' order, which is the order of the plain words: DIR, protocol,
  // certificates.
  static constexpr std::string_view kNames[] = {"nss-db", "protocol", "certs"};
  std::string_view values[3];
  if (std::string error = ReadNamedOptions("cac", args, kNames, values, kUsage); !error.empty()) return error;
  if (values[0].empty()) return "error insert cac needs nss-db=DIR";
  if (!values[1].empty() && values[1] != "t0" && values[1] != "t1") return "error protocol must be t0 or t1";
  // Options not given are skipped. Example: nss-db=/d certs=a,b becomes the words "/d" and "a,b".
  for (std::string_view value : values) {
    if (!value.empty()) words->push_back(value);
  }
  return "";
}

}  // namespace

std::string InsertCacLine(Reader &reader, std::span<const std::string_view> args) {
  std::vector<std::string_view> named;
  // args then views named, so named must outlive it.
  if (LooksNamed(args)) {
    if (std::string error = FromOptions(args, &named); !error.empty()) return error;
    args = named;
  }
  if (args.empty() || args.size() > 3) return kUsage;
  CacOptions options;
  options.nssDb = std::string(args[0]);
  bool protocolSeen = false, certsSeen = false;
  // After DIR, at most one protocol word and one certificate list may follow, in either order. A
  // repeated one gets the usage line. Example: "/d t1 a,b" gives T=1 and certificates a and b.
  for (std::string_view word : args.subspan(1)) {
    if ((word == "t0" || word == "t1") && !protocolSeen) {
      options.t1 = word == "t1";
      protocolSeen = true;
    } else if (!certsSeen && word != "t0" && word != "t1") {
      options.certs.clear();
      size_t start = 0;
      for (;;) {
        const size_t comma = word.find(',', start);
        // With no comma left, substr takes the rest. Empty pieces such as in "a,,b" are kept;
        // CacCard::Open refuses them.
        options.certs.emplace_back(word.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      certsSeen = true;
    } else {
      return kUsage;
    }
  }
  std::string error;
  // The reader's message follows "error ".
  if (!reader.InsertCacCard(options, &error)) return "error " + error;
  return "ok";
}

}  // namespace sim
