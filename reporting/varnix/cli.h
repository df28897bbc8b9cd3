// The command line: without arguments the service runs; --help, --version and --check answer
// and exit. Anything else is a usage error (usage on standard error, exit status 2).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::shell {

enum class Command { kRun, kHelp, kVersion, kCheck, kUsageError };

struct Invocation {
  Command command = Command::kRun;
  std::string problem;  // kUsageError: what is wrong with the arguments
};

// Decides from the arguments after the program name.
Invocation ParseArguments(const std::vector<std::string_view>& args);

// The text of --help.
std::string UsageText();

// What each command does; the service run and the check are given by the caller.
struct Commands {
  std::function<int()> run;
  std::function<int(std::ostream& out)> check;
};

// Runs what argv asks for and returns the exit status.
int RunCommandLine(int argc, const char* const* argv, const Commands& commands, std::ostream& out,
                   std::ostream& err);

}  // namespace varnix::shell
