// The logging functions pcscd exports to its handlers, recording into memory.
#include "log_capture.h"

// pcscd exports its logging with C linkage; the header does not say so.
extern "C" {
#include <PCSC/debuglog.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace log_capture {
namespace {

std::mutex g_lock;
std::vector<Line> g_lines;

void Keep(int priority, const char *fmt, va_list args) {
  // Formatting happens before the lock is taken, and vsnprintf cuts any line longer than 4095
  // characters while still ending it with a terminator.
  char text[4096];
  std::vsnprintf(text, sizeof text, fmt, args);
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back(Line{priority, text});
}

}  // namespace

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  for (const Line &l : LinesWithPriority()) lines.push_back(l.text);
  return lines;
}

std::vector<Line> LinesWithPriority() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Hands back a copy taken under the lock, so callers can walk it while handler threads keep
  // logging.
  return g_lines;
}

void Clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.clear();
}

// Matches a substring of any one kept line, searched in a copy taken through Lines.
bool Contains(const std::string &text) {
  for (const std::string &line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace log_capture

void log_msg(const int priority, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_capture::Keep(priority, fmt, args);
  va_end(args);
}

// The unsigned int argument is ignored; the line is kept exactly as log_msg keeps it.
void log_msg_rv(const int priority, unsigned int, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_capture::Keep(priority, fmt, args);
  va_end(args);
}

// Keeps only msg, at priority 0; the buffer and the given priority are dropped.
void log_xxd(const int, const char *msg, const unsigned char *, const int) { log_msg(0, "%s", msg); }
