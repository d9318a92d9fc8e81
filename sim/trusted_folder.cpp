// Who owns a folder and every folder above it, checked on descriptors.
#include "trusted_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>

namespace sim {
namespace {

// Inside a user namespace (an ordinary user's private pcscd) the process holds no more rights
// than the user who made it, and owners the namespace does not map, root among them, all show as
// the overflow user: there that user stands for root. Elsewhere no owner does (-1).
uid_t UnmappedOwner() {
  std::ifstream map("/proc/self/uid_map");
  uint64_t inside = 0, outside = 0, count = 0;
  if (!(map >> inside >> outside >> count) || (inside == 0 && outside == 0 && count == 4294967295u)) {
    return static_cast<uid_t>(-1);
  }
  uid_t overflow = 65534;
  if (std::ifstream("/proc/sys/kernel/overflowuid") >> overflow; overflow == 0) overflow = 65534;
  return overflow;
}

bool OwnedByUs(const struct stat &st) {
  return st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == UnmappedOwner();
}

// "" when `st` (of `name`) may be trusted; `above`: a folder on the way to the one asked for.
std::string Judge(const struct stat &st, const std::string &name, bool above) {
  if (!OwnedByUs(st)) return name + " belongs to user " + std::to_string(st.st_uid) + ", not to root or this process";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  // Others may add entries to a sticky folder of ours, but not move or remove ours.
  if (above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return "";
  return name + " can be written by others than its owner";
}

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// The walk from / to the folder at `path`; `stickyEnd`: that folder may be sticky as well.
int Walk(const std::string &path, bool stickyEnd, std::string *why, std::string *at) {
  if (path.empty() || path[0] != '/') {
    *why = path + " is not an absolute path";
    return -1;
  }
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = Errno("cannot open /");
    return -1;
  }
  std::string_view rest = path;
  bool refused = false;
  auto judge = [&](int of, const std::string &name, bool above) {
    struct stat st;
    if (fstat(of, &st) != 0) {
      *why = Errno("cannot look at " + name);
    } else {
      *why = Judge(st, name, above);
    }
    refused = !why->empty();
  };
  // The root folder is above every other one; itself, it is the folder asked for.
  judge(fd, "/", stickyEnd || rest.find_first_not_of('/') != std::string_view::npos);
  while (!refused) {
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    if (rest.empty()) break;
    const std::string part(rest.substr(0, rest.find('/')));
    rest.remove_prefix(part.size());
    *at += "/" + part;
    if (part == "." || part == "..") {
      *why = path + " names . or .. (give the folder's own path)";
      refused = true;
      break;
    }
    const int next = openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      struct stat st;
      if (errno == ENOTDIR && fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        *why = *at + " is a symbolic link (give the folder's own path)";
      } else if (errno == ENOENT) {
        *why = "there is no folder " + *at;
      } else {
        *why = Errno("cannot open " + *at);
      }
      refused = true;
      break;
    }
    close(fd);
    fd = next;
    judge(fd, *at, stickyEnd || rest.find_first_not_of('/') != std::string_view::npos);
  }
  if (refused) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenTrustedFolder(const std::string &path, std::span<const char *const> files, std::string *why) {
  std::string at;
  const int fd = Walk(path, false, why, &at);
  bool refused = fd < 0;
  for (size_t i = 0; !refused && i < files.size(); ++i) {
    const std::string name = at + "/" + files[i];
    // O_PATH opens nothing for reading: a FIFO or a device is looked at, never waited on.
    const int file = openat(fd, files[i], O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
      if (errno == ENOENT) continue;
      *why = Errno("cannot open " + name);
      refused = true;
      break;
    }
    struct stat st;
    if (fstat(file, &st) != 0) {
      *why = Errno("cannot look at " + name);
    } else if (S_ISLNK(st.st_mode)) {
      *why = name + " is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
      *why = name + " is not a regular file";
    } else {
      *why = Judge(st, name, false);
    }
    close(file);
    refused = !why->empty();
  }
  if (refused && fd >= 0) close(fd);
  return refused ? -1 : fd;
}

int OpenFileFolder(const std::string &path, std::string *name, std::string *why) {
  std::string at;
  // A relative path goes whole to the walk, which refuses it under its own name.
  if (path.empty() || path[0] != '/') return Walk(path, true, why, &at);
  const size_t slash = path.rfind('/');
  *name = path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    *why = path + " does not end in a file's name";
    return -1;
  }
  return Walk(path.substr(0, std::max<size_t>(slash, 1)), true, why, &at);
}

}  // namespace sim
