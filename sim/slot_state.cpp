// The slot's lasting state as control lines: worked out from the reader, written atomically,
// read back without trusting the file more than a control client.
#include "slot_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace sim {
namespace {

constexpr std::string_view kHeader = "slotrw-slot-state 1";
// A few lines of at most kControlMaxLine bytes each; anything larger is no file of ours.
constexpr size_t kMaxFile = 8192;

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::string Verb(std::string_view line) {
  const std::vector<std::string> words = Words(line);
  return words.empty() ? std::string() : words[0];
}

// The verbs whose effect outlasts the moment: the card in the slot and the reader's timing.
// Faults, the trace, the wire time, unplugging and system power are left behind.
bool Lasting(const std::string &verb) {
  return verb == "insert" || verb == "remove" || verb == "timing" || verb == "set";
}

struct Field {
  const char *name;
  uint32_t Timing::*value;
};
// Applied in this order: rx-gap-us before byte-in-us, so that no step on the way from a
// profile to a state the control lines accepted is itself refused.
constexpr Field kFields[] = {
    {"rx-gap-us", &Timing::rxGapUs},
    {"byte-in-us", &Timing::byteInUs},
    {"byte-out-us", &Timing::byteOutUs},
    {"command-us", &Timing::commandUs},
    {"card-char-us", &Timing::cardCharUs},
    {"reset-us", &Timing::resetUs},
    {"wtx-threshold-us", &Timing::wtxThresholdUs},
    {"max-inf", &Timing::maxInf},
    {"card-turnaround-us", &Timing::cardTurnaroundUs},
};

// The lines that take a reader from `base` to `t`.
std::vector<std::string> SetLines(const Timing &base, const Timing &t) {
  std::vector<std::string> lines;
  for (const Field &f : kFields) {
    if (t.*f.value != base.*f.value) lines.push_back(std::string("set ") + f.name + " " + std::to_string(t.*f.value));
  }
  if (t.busyWhileWorking != base.busyWhileWorking) {
    lines.push_back(std::string("set busy-while-working ") + (t.busyWhileWorking ? "1" : "0"));
  }
  if (t.warmResetWithoutAtr != base.warmResetWithoutAtr) {
    lines.push_back(std::string("set warm-reset-without-atr ") + (t.warmResetWithoutAtr ? "1" : "0"));
  }
  if (t.cardWorkUs != base.cardWorkUs) {
    lines.push_back("set card-work-us " + (t.cardWorkUs ? std::to_string(*t.cardWorkUs) : std::string("card")));
  }
  return lines;
}

// The profile the timing is nearest to, and the settings on top of it.
std::vector<std::string> TimingLines(const Timing &t) {
  std::vector<std::string> best;
  for (const char *name : {"fast", "realistic", "instant"}) {
    std::vector<std::string> lines = SetLines(*TimingProfile(name), t);
    lines.insert(lines.begin(), std::string("timing ") + name);
    if (best.empty() || lines.size() < best.size()) best = std::move(lines);
  }
  return best;
}

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string SlotState::Restore(Reader &reader) {
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "" : Errno("cannot open it");
  std::string text, why;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = Errno("cannot look at it");
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a plain file";
  } else if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Written by someone else than the reader's own process: no state of ours.
    why = "it is not owned by this process's user alone";
  } else if (st.st_size > static_cast<off_t>(kMaxFile)) {
    why = "it is larger than " + std::to_string(kMaxFile) + " bytes";
  } else {
    text.resize(kMaxFile + 1);
    const ssize_t n = read(fd, text.data(), text.size());
    if (n < 0) why = Errno("cannot read it");
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  }
  close(fd);
  if (!why.empty()) return why;

  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return "its first line is not '" + std::string(kHeader) + "'";
  std::string insert;
  while (std::getline(in, line)) {
    const std::string verb = Verb(line);
    std::string reply;
    if (!Lasting(verb)) {
      why = "it holds a line that sets no lasting state";
    } else if ((reply = HandleControlLine(reader, line)).rfind("ok", 0) != 0) {
      why = "the reader refused '" + line.substr(0, 60) + "': " + reply;
    }
    if (!why.empty()) {
      // Nothing half restored: the reader goes back to its first state.
      reader.RemoveCard();
      reader.SetTiming(Timing{});
      return why;
    }
    if (verb == "insert") insert = line;
    if (verb == "remove") insert.clear();
  }
  insertLine_ = insert;
  return "";
}

bool SlotState::Note(std::string_view line, std::string_view reply) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string verb = Verb(line);
  if (!Lasting(verb) || reply.rfind("ok", 0) != 0) return false;
  if (verb == "insert") {
    std::string kept;
    for (const std::string &word : Words(line)) kept += (kept.empty() ? "" : " ") + word;
    insertLine_ = kept;
  }
  if (verb == "remove") insertLine_.clear();
  return true;
}

std::string SlotState::Save(const Reader &reader) const {
  std::string text(kHeader);
  text += "\n";
  for (const std::string &line : TimingLines(reader.GetTiming())) text += line + "\n";
  // A card that left by a scripted fault is not put back.
  // A card emulator's socket is put back whether or not an emulator is connected now.
  const SlotInfo slot = reader.Slot();
  if (!insertLine_.empty() && (slot.present || !slot.remote.empty())) text += insertLine_ + "\n";

  // A new file of mode 0600 beside the old one, moved over it: a reader sees the old state or
  // the new one, never half of one, and a link planted at the path is replaced, not followed.
  std::string temporary = path_ + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Errno("cannot make " + temporary);
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  std::string error = ok ? "" : Errno("cannot write " + temporary);
  close(fd);
  if (ok && rename(temporary.c_str(), path_.c_str()) != 0) error = Errno("cannot move it over " + path_);
  if (!error.empty()) unlink(temporary.c_str());
  return error;
}

}  // namespace sim
