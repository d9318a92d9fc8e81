// A session file from anywhere (a bug report, a hand edit): the parser either refuses it with a
// line number or gives events that, written out again, read back the same; a card replaying an
// accepted session answers its own commands in order with the recorded responses.
#include <cstdint>
#include <string>
#include <string_view>

#include "replay_card.h"
#include "session_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  sim::Session session;
  std::string error;
  if (!sim::ParseSession(text, &session, &error)) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (session.atr.empty() || session.atr.size() > 33) __builtin_trap();
  std::string again = std::string(sim::kSessionHeader) + "\n";
  for (const sim::SessionEvent &e : session.events) again += sim::FormatSessionEvent(e) + "\n";
  sim::Session reread;
  if (!sim::ParseSession(again, &reread, &error) || reread.events.size() != session.events.size()) __builtin_trap();
  for (size_t i = 0; i < session.events.size(); ++i) {
    const sim::SessionEvent &a = session.events[i], &b = reread.events[i];
    if (a.kind != b.kind || a.atr != b.atr || a.command != b.command || a.response != b.response || a.us != b.us) {
      __builtin_trap();
    }
  }
  size_t refused = 0;
  sim::ReplayApp app(session, false, [&](const std::string &) { ++refused; });
  for (const sim::SessionEvent &e : session.events) {
    if (e.kind != sim::SessionEventKind::kApdu) continue;
    uint64_t us = 0;
    if (app.Transmit(e.command, &us) != e.response || us != e.us) __builtin_trap();
  }
  if (refused != 0) __builtin_trap();
  return 0;
}
