// Runs a shell command and returns what it printed (tests that drive whole programs).
#pragma once

#include <cstdio>
#include <string>

namespace selftesttest {

inline std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace selftesttest
