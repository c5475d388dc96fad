// The simulated computer has one host heap: what a simulated process that was killed had
// allocated is never given back. Held on a thread around the life of a process that may be
// killed, so that the leak checker does not report those leftovers as leaks of the code under
// test (which the pool accounting judges instead).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace sim {

class CrashLeftoversIgnored {
public:
#if defined(__SANITIZE_ADDRESS__)
    CrashLeftoversIgnored() { __lsan_disable(); }
    ~CrashLeftoversIgnored() { __lsan_enable(); }
#else
    CrashLeftoversIgnored() {}
    ~CrashLeftoversIgnored() {}
#endif
    CrashLeftoversIgnored(const CrashLeftoversIgnored&) = delete;
    CrashLeftoversIgnored& operator=(const CrashLeftoversIgnored&) = delete;
};

}  // namespace sim
