// The start every command shares: its arguments parsed, a command line that cannot be
// understood answered with the reason and the usage (kExitUsage), --help with the usage alone.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Describe.h"

namespace tessivo_sim {

// True when the command goes on with *options; otherwise *exitCode is what it returns.
// `parse(args, options, error)` reads the arguments, `help(options)` tells whether --help was asked.
template <typename Options, typename Parse, typename Help>
bool StartCommand(const char* name, const std::vector<std::string>& args, Options* options, Parse parse,
                  const std::string& usage, Help help, std::FILE* out, std::FILE* err, int* exitCode) {
    std::string error;
    if (!parse(args, options, &error)) {
        std::fprintf(err, "tessivo-sim %s: %s\n%s", name, error.c_str(), usage.c_str());
        *exitCode = kExitUsage;
        return false;
    }
    if (help(*options)) {
        std::fprintf(out, "%s", usage.c_str());
        *exitCode = kExitOk;
        return false;
    }
    return true;
}

// A command's failure: its one line to the error stream, its exit status returned.
struct CommandFailure {
    const char* Name;
    std::FILE* Err;
    int operator()(int code, const std::string& reason) const {
        std::fprintf(Err, "tessivo-sim %s: %s\n", Name, reason.c_str());
        return code;
    }
};

}  // namespace tessivo_sim
