// The recorder: lines written straight through, so a session survives the process that wrote it.
#include "recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guarded_file.h"

namespace sim {

// Returns nullptr when CreateClientFile gives a negative descriptor, leaving the one-line reason
// in `error`.
std::shared_ptr<SessionRecorder> SessionRecorder::Create(const std::string &path, bool overwrite, std::string *error) {
  const int fd = CreateClientFile(path, overwrite, error);
  if (fd < 0) return nullptr;
  return std::make_shared<SessionRecorder>(fd, path);
}

// The lock is taken only because WriteLine expects lock_ held; the header line is written before
// any event.
SessionRecorder::SessionRecorder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  std::lock_guard<std::mutex> guard(lock_);
  WriteLine(std::string(kSessionHeader));
}

SessionRecorder::~SessionRecorder() { Stop(); }

// Retries on EINTR and continues after partial writes. Any other failure, or a write of zero
// bytes, records the reason and closes the file. Every later line is then dropped by the fd_
// check.
void SessionRecorder::WriteLine(const std::string &line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = path_ + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
      close(fd_);
      fd_ = -1;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void SessionRecorder::Note(const SessionEvent &event) {
  std::lock_guard<std::mutex> guard(lock_);
  WriteLine(FormatSessionEvent(event));
  // A card-left event ends the recording once it is written. The fd_ check covers a failed
  // WriteLine that has already closed the file.
  if (event.kind == SessionEventKind::kCardLeft && fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Can be called more than once; the destructor calls it as well.
void SessionRecorder::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SessionRecorder::Stopped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ < 0;
}

std::string SessionRecorder::Error() const {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

}  // namespace sim
