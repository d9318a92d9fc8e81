// The slot's lasting state kept in a file beside the control socket, so that the card stays in
// the slot while the process hosting the reader stops and starts again. Shared by the control
// server only; the rest of the stack sees ControlServer::KeepState.
#pragma once

#include <string>
#include <string_view>

#include "sim.h"

namespace sim {

// The file holds control lines, one per line, after a first line naming its format:
//   slotrw-slot-state 1
//   timing realistic
//   set rx-gap-us 70000
//   insert t1
// Restoring replays them as a control client would, so any card a control line can insert
// is kept without code of its own; only the verbs that set lasting state are taken, and every
// line is judged by the control line parser as if it came from the socket.
class SlotState {
 public:
  explicit SlotState(std::string path) : path_(std::move(path)) {}

  // Replays the file onto a reader that has its first state: "" when restored or when there is
  // no file, else why the file was ignored (the reader is then left in its first state).
  std::string Restore(Reader &reader);
  // After a control line was answered: true when it changed lasting state, so the file is due.
  bool Note(std::string_view line, std::string_view reply);
  // Writes the reader's lasting state now, atomically; "" or what went wrong.
  std::string Save(const Reader &reader) const;

  const std::string &Path() const { return path_; }

 private:
  std::string path_;
  std::string insertLine_;  // the accepted insert line of the card in the slot, if any
};

}  // namespace sim
