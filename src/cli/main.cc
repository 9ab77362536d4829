// Entry of dorvante-cli: everything it does is in RunCli (cli/cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return dvnt::cli::RunCli(args, std::cin, std::cout, std::cerr);
}
