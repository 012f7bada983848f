// cli.h - the command line (flags, usage text) and run: start-up summary, dry run, hand-over to the modes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rk {

inline constexpr const char* kVersion = "0.1.0";

struct CliArgs {
    std::string config = "config.json";
    std::string web;
    bool once = false;
    bool dryRun = false;
    bool version = false;  // -version: print the version and stop (not listed in the usage)
};

struct CliParse {
    enum Outcome { Run, Help, Error } outcome = Run;
    CliArgs args;
    std::string message;  // the parser's message for Error
};

// Parses the arguments without the program name. Flags take one or two dashes and stand before the
// first positional argument; "--" ends them. A single positional argument replaces -config.
CliParse ParseArgs(const std::vector<std::string>& args);

// The usage text followed by the flag list.
std::string UsageText();

// Everything from loading the configuration on; returns the exit status, or an error that is fatal.
Expected<int> run(const std::string& configPath, const std::string& web, bool once, bool dryRun);

}  // namespace rk
