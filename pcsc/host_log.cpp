// The host's lines in pcscd's log, with the detail chosen by $SLOTRW_IFD_LOG.
#include <atomic>
#include <cstdlib>

// pcscd exports its logging with C linkage; the header does not say so.
extern "C" {
#include <PCSC/debuglog.h>
}

#include "ifd_host.h"

namespace ifd {
namespace {

Detail FromEnvironment() {
  const char *text = std::getenv("SLOTRW_IFD_LOG");
  if (text == nullptr || text[0] < '0' || text[0] > '3' || text[1] != '\0') return Detail::kErrors;
  return static_cast<Detail>(text[0] - '0');
}

std::atomic<int> &Level() {
  static std::atomic<int> level{static_cast<int>(FromEnvironment())};
  return level;
}

void Write(int priority, const std::string &line) { log_msg(priority, "slotrw: %s", line.c_str()); }

}  // namespace

Detail LogDetail() { return static_cast<Detail>(Level().load()); }
void SetLogDetail(Detail detail) { Level().store(static_cast<int>(detail)); }

void LogCritical(const std::string &line) { Write(PCSC_LOG_CRITICAL, line); }
void LogError(const std::string &line) { Write(PCSC_LOG_ERROR, line); }
void LogInfo(const std::string &line) { Write(PCSC_LOG_INFO, line); }
void LogDebug(const std::string &line) { Write(PCSC_LOG_DEBUG, line); }

}  // namespace ifd
