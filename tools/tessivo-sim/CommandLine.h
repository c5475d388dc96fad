// What every command shares in reading its command line: options as "--name value" or
// "--name=value", numbers, and its start (a command line that cannot be understood answered with
// the reason and the usage, kExitUsage; --help with the usage alone) and its failure report.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Describe.h"

namespace tessivo_sim {

// One argument read as an option: "--name=value" gives its name and an inline value; any other
// argument is its own name.
struct OptionArgument {
    std::string Name;
    std::string Value;
    bool InlineValue = false;
};
OptionArgument SplitOption(const std::string& arg);

// The value of an option that needs one: its inline value, else the next argument (*i moves on
// to it). False with "NAME needs a value" when there is none.
bool TakeOptionValue(const std::vector<std::string>& args, size_t* i, OptionArgument* option, std::string* error);

// A whole finite decimal number, nothing before or after it.
bool ParseNumber(const std::string& text, double* value);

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
