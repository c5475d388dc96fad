// The whole command line of tessivo-sim. main() only hands its arguments and the standard
// streams to Main, so the tests call exactly what a person calls.
#pragma once

#include <cstdio>

namespace tessivo_sim {

// argv[0] is the program name; argv[argc] need not be null. Output goes to `out`, every failure
// as one line to `err`. Returns the exit status (kExit* in Describe.h, documented in README.md).
int Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
