// The command-line front of the control socket, kept apart from main() so tests can run it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace simcli {

// Runs `slotrw-sim` with `args` (without the program name); returns the exit code: 0 success,
// 1 the reader refused or could not be reached, 2 a usage error.
int RunSimTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The --help text.
std::string UsageText();

}  // namespace simcli
