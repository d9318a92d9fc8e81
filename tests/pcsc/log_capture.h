// pcscd's logging functions for test programs that host the handler without pcscd: every line
// is kept for the test to read.
#pragma once

#include <string>
#include <vector>

namespace log_capture {

// Lines logged since the last Clear, oldest first.
std::vector<std::string> Lines();
// The same with the priority each was logged at (PCSC_LOG_*).
struct Line {
  int priority;
  std::string text;
};
std::vector<Line> LinesWithPriority();
void Clear();
// True when a logged line contains `text`.
bool Contains(const std::string &text);

}  // namespace log_capture
