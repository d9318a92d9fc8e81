// slotrw-sim: inserts and removes cards, scripts faults and unplugs a running virtual reader.
#include <iostream>

#include "sim_cli.h"

int main(int argc, char **argv) {
  return simcli::RunSimTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
