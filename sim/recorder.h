// Recording a slot's card into a session file (session_file.h), one event a line as it happens.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "session_file.h"

namespace sim {

class SessionRecorder {
 public:
  // Writes to the file at `path`, made under the rules for a path a control client names (see
  // guarded_file.h); nullptr with a one-line `error`.
  static std::shared_ptr<SessionRecorder> Create(const std::string &path, bool overwrite, std::string *error);
  // Writes to `fd`, which it then owns; the header line goes first.
  SessionRecorder(int fd, std::string path);
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder &) = delete;
  SessionRecorder &operator=(const SessionRecorder &) = delete;

  // One event; nothing once stopped. A card-left event stops the recording after it.
  void Note(const SessionEvent &event);
  void Stop();
  bool Stopped() const;
  const std::string &Path() const { return path_; }
  // Why the file stopped taking events early ("" when it did not).
  std::string Error() const;

 private:
  void WriteLine(const std::string &line);  // under lock_

  mutable std::mutex lock_;
  int fd_;
  std::string path_;
  std::string error_;
};

}  // namespace sim
