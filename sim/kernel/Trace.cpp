/*
 * Keeps trace lines from every thread in one in-memory list and, when echo is on, prints them to
 * stderr. Writing, reading, clearing and switching echo all take the same mutex, so readers get a
 * consistent list. The list grows until it is cleared.
 */
#include "Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim {

namespace {
struct TraceState {
    std::mutex lock;
    std::vector<std::string> lines;
    // Only the variable's presence counts, so TESSIVO_TRACE=0 turns echo on too.
    bool echo = std::getenv("TESSIVO_TRACE") != nullptr;
};
TraceState& State() {
    static TraceState* state = new TraceState;  // never destroyed: threads may trace at exit
    return *state;
}
}  // namespace

TraceSink& TraceSink::Instance() {
    static TraceSink sink;
    return sink;
}

void TraceSink::Write(const std::string& source, const std::string& text) {
    std::string line = source.empty() ? text : source + ": " + text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Printing under the lock keeps stderr in stored order; it must come before the move below,
    // which gives the text away.
    if (s.echo) std::fprintf(stderr, "%s\n", line.c_str());
    s.lines.push_back(std::move(line));
}

std::vector<std::string> TraceSink::Lines() const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lines;
}

bool TraceSink::Contains(const std::string& fragment) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& l : s.lines)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

void TraceSink::Clear() {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
}

void TraceSink::SetEcho(bool on) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.echo = on;
}

}  // namespace sim
