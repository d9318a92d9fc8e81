// Opening a path a control client names: its folder walked to as a trusted one, the file not followed.
#include "guarded_file.h"

#include "trusted_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sim {
namespace {

// Formats `errno` as it stands when called, so each caller builds its message right after the
// failing call and before anything else can change `errno`.
std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Root, or this process's effective user id (not the real one), counts as ours.
bool OwnedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor closes nothing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes any descriptor held before taking the new one, so replacing a descriptor leaks nothing.
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The file itself: a plain file of ours that nobody else may write.
bool FileIsOurs(int fd, const std::string &path, std::string *error) {
  struct stat st;
  // The checks run on the open descriptor, not on the path, so they judge the very file that was
  // opened and not whatever the name leads to later.
  if (fstat(fd, &st) != 0) {
    *error = Errno("cannot look at " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a plain file";
    return false;
  }
  // Group or other write permission refuses the file: mode 0664 fails, 0644 passes.
  if (!OwnedByUs(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = path + " is owned or writable by another user; it is not taken";
    return false;
  }
  return true;
}

}  // namespace

bool ReadClientFile(const std::string &path, size_t maxBytes, std::string *text, std::string *error) {
  std::string name;
  // On a negative folder descriptor this returns without writing `error` itself.
  Fd folder(OpenFileFolder(path, &name, error));
  if (folder.Get() < 0) return false;
  // Opened relative to the folder descriptor, so the path is not walked again. O_NOFOLLOW makes a
  // final link fail with ELOOP. O_NONBLOCK keeps a FIFO under that name from hanging the open;
  // FileIsOurs then refuses it as no plain file.
  Fd file(openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    *error = errno == ELOOP ? path + " is a link; it is not followed" : Errno("cannot open " + path);
    return false;
  }
  if (!FileIsOurs(file.Get(), path, error)) return false;
  text->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(file.Get(), buffer, sizeof buffer);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Errno("cannot read " + path);
      return false;
    }
    if (n == 0) return true;
    // The limit is checked before appending, so a file of exactly `maxBytes` is read; with
    // `maxBytes` 100, 90 bytes held and 20 more read, 110 > 100 fails.
    if (text->size() + static_cast<size_t>(n) > maxBytes) {
      *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

int CreateClientFile(const std::string &path, bool overwrite, std::string *error) {
  std::string name;
  Fd folder(OpenFileFolder(path, &name, error));
  if (folder.Get() < 0) return -1;
  // O_EXCL with O_CREAT fails with EEXIST whenever the name exists, a link included, so nothing
  // already there is written through here.
  Fd file(openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // `errno` is read straight after the failed openat; only EEXIST with `overwrite` goes on to
  // reopen the existing file.
  if (file.Get() < 0 && errno == EEXIST && overwrite) {
    file.Reset(openat(folder.Get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
      *error = errno == ELOOP ? path + " is a link; it is not followed" : Errno("cannot open " + path);
      return -1;
    }
    struct stat st;
    // A second name of the file elsewhere would be written through as well.
    if (!FileIsOurs(file.Get(), path, error)) return -1;
    // A failing fstat is reported with this same message.
    if (fstat(file.Get(), &st) != 0 || st.st_nlink != 1) {
      *error = path + " has other names (hard links); it is not written over";
      return -1;
    }
    // Emptied only after every check has passed; the mode is set to 0600 because an existing file
    // may carry another, such as 0644.
    if (ftruncate(file.Get(), 0) != 0 || fchmod(file.Get(), 0600) != 0) {
      *error = Errno("cannot empty " + path);
      return -1;
    }
    // O_NONBLOCK was only for the open, so it is cleared and later writes block as usual; if
    // F_GETFL fails the flags stay as they are.
    const int flags = fcntl(file.Get(), F_GETFL);
    if (flags >= 0) fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.Release();
  }
  // Reached when the first openat failed with another error, or with EEXIST while `overwrite` is
  // false.
  if (file.Get() < 0) {
    *error = errno == EEXIST ? path + " is already there (ask to write over it)" : Errno("cannot make " + path);
    return -1;
  }
  // The mode asked for may have been narrowed by the umask only; made exact all the same.
  if (fchmod(file.Get(), 0600) != 0) {
    *error = Errno("cannot set the mode of " + path);
    // Removes the file just made, so a failed mode change leaves no file behind; the descriptor is
    // then closed by `file`.
    unlinkat(folder.Get(), name.c_str(), 0);
    return -1;
  }
  return file.Release();
}

}  // namespace sim
