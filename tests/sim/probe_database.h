// A throw-away copy of the build's CAC database (SLOTRW_CAC_DB) in a folder tree of its own
// under /tmp, whose module list also names the probe library (nss_probe.cpp, SLOTRW_NSS_PROBE):
// NSS opening it loads the probe, which leaves the file `mark`. The tree is root's and closed
// to others (top 0755, db 0700) until a test spoils it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace simtest {

struct ProbeDatabase {
  ProbeDatabase() {
    char dir[] = "/tmp/slotrw-probe-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    top = dir;
    chmod(dir, 0755);
    db = top + "/db";
    mark = top + "/loaded";
    if (std::system(("cp -a '" SLOTRW_CAC_DB "' '" + db + "'").c_str()) != 0) return;
    std::ofstream(db + "/pkcs11.txt", std::ios::app) << "\nlibrary=" SLOTRW_NSS_PROBE "\nname=slotrw probe\n\n";
    setenv("SLOTRW_PROBE_MARK", mark.c_str(), 1);
    made = true;
  }
  ~ProbeDatabase() {
    unsetenv("SLOTRW_PROBE_MARK");
    if (!top.empty()) std::system(("rm -rf '" + top + "'").c_str());
  }
  ProbeDatabase(const ProbeDatabase &) = delete;
  ProbeDatabase &operator=(const ProbeDatabase &) = delete;

  bool Loaded() const { return access(mark.c_str(), F_OK) == 0; }

  bool made = false;
  std::string top, db, mark;
};

}  // namespace simtest
