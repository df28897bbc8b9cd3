// varnix-deadletters: lists, shows and replays the records of the dead-letter topic (see
// varnix-deadletters(1) and commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/deadletters/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return varnix::deadletters::Run(args, varnix::deadletters::ProcessEnvironment(), std::cout,
                                  std::cerr);
}
