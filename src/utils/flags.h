#pragma once
// The process-wide command line. Each module declares its own flags during
// its start-up step; Server::parse parses them once.
#include <CLI/CLI.hpp>
#include <string>

#include "utils/duration.h"

namespace utils {

CLI::App& CommandLine();

// Remembers the process arguments for the one parse in SetUp.
void SetArguments(int argc, char** argv);

// A flag holding a duration in the "1m30s" notation.
CLI::Option* AddDurationFlag(CLI::App& app, const std::string& name, Duration& target,
                             const std::string& help);

// Parses the remembered arguments. A help request writes the usage to standard
// error and ends the process with status 0; an error writes
// "<program>: error: <reason>, try --help" and ends it with status 1.
void ParseCommandLine();

// The same, on explicit arguments and returning instead of exiting: the exit
// status wanted (0 help, 1 error) and the text for standard error, or nothing.
struct ParseOutcome {
  int status = -1;  // -1: parsed, carry on
  std::string text;
};
ParseOutcome TryParse(CLI::App& app, const std::string& program, std::vector<std::string> args);

}  // namespace utils
