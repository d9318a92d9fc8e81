// slotrw-sim: inserts and removes cards, scripts faults and unplugs a running virtual reader.
#include <cstring>
#include <iostream>

#include "sim_cli.h"
#include "slotrw_version.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "slotrw-sim (slotrw) " SLOTRW_VERSION "\n";
    return 0;
  }
  return simcli::RunSimTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
