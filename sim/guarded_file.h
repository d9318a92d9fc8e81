// Files a control client names. The reader may run as root inside pcscd while any local program
// writes control lines, so such a path is taken only when nobody else could have placed or
// changed what it leads to: an absolute path without "." or ".." parts, every folder on the way
// and the file owned by root or by this process's user, none of them writable by anybody else,
// and no link followed anywhere. A folder anyone may write (as /tmp) is passed only when it is
// ours and sticky, which leaves what is in it to its owners.
#pragma once

#include <string>

namespace sim {

// Reads the whole file at `path` (at most `maxBytes`); false with a one-line `error`.
bool ReadClientFile(const std::string &path, size_t maxBytes, std::string *text, std::string *error);

// Makes the file at `path` with mode 0600 and returns its descriptor open for writing; a file
// already there is refused unless `overwrite`, and then only a plain file under the same rules,
// emptied. -1 with a one-line `error`.
int CreateClientFile(const std::string &path, bool overwrite, std::string *error);

}  // namespace sim
