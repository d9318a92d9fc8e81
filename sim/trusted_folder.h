// Folders the process may act on when a control client names them: the emulated CAC card's NSS
// database, whose module list (pkcs11.txt) NSS obeys by loading every library it names into the
// process, which often runs as root, and the folder of a recorded session file.
#pragma once

#include <span>
#include <string>

namespace sim {

// Opens the folder at `path` (absolute, without "." or ".." parts) with O_PATH and returns its
// descriptor, or -1 with `why` in one line. The folder is taken only when it and every folder
// above it are owned by root or the process's effective user and writable by no one else, a
// folder above it (never the folder itself) being allowed to be writable by others when it is
// ours and sticky, as /tmp is: only the owner of an entry may then rename or remove it. Each
// of `files` that is there must be a regular file owned and protected the same way. No symbolic
// link is followed. Every look is on a descriptor opened from / downwards, one part at a time,
// so a part swapped meanwhile is either the one checked or not reached; nothing is opened for
// reading, so a FIFO planted among `files` cannot hold the caller up.
int OpenTrustedFolder(const std::string &path, std::span<const char *const> files, std::string *why);

// Opens, the same way, the folder that holds the file at `path` and puts the file's name in
// `name`. That folder may be a sticky one of ours writable by others as well: the caller judges
// the file on its own descriptor, opened without following a link.
int OpenFileFolder(const std::string &path, std::string *name, std::string *why);

}  // namespace sim
