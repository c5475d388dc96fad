// The one trace sink of the simulated computer: DbgPrint, the drivers' trace calls,
// OutputDebugStringW. Tests read it; a person can have it printed (TESSIVO_TRACE=1 or Echo()).
#pragma once

#include <string>
#include <vector>

namespace sim {

class TraceSink {
public:
    static TraceSink& Instance();
    // One line (a trailing newline is not required and is not stored).
    void Write(const std::string& source, const std::string& text);
    std::vector<std::string> Lines() const;   // "source: text"
    bool Contains(const std::string& fragment) const;
    void Clear();
    void SetEcho(bool on);                    // also print each line to stderr
};

}  // namespace sim
