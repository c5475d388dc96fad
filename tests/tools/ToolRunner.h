// Runs tessivo-sim in the test process through tessivo_sim::Main, the entry main() calls, with
// its standard output and standard error captured.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Main.h"

namespace tooltest {

struct ToolResult {
    int Status = -1;
    std::string Out;
    std::string Err;
};

inline std::string ReadAll(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// `args` are the words after the program name, as a shell would pass them.
inline ToolResult RunTool(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"tessivo-sim"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ToolResult r;
    if (out == nullptr || err == nullptr) return r;
    r.Status = tessivo_sim::Main(static_cast<int>(argv.size() - 1), argv.data(), out, err);
    r.Out = ReadAll(out);
    r.Err = ReadAll(err);
    return r;
}

inline std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Exactly one line, ended by a newline.
inline bool OneLine(const std::string& s) { return s.size() > 1 && s.find('\n') == s.size() - 1; }

}  // namespace tooltest
