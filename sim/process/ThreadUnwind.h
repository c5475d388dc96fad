// How a user-mode thread of the simulated computer leaves: the platform throws ThreadUnwind from
// a wait when the thread's process has ended (or from ExitThread / ExitProcess), and the code that
// started the thread catches it. User-mode code is compiled with exceptions, so the thread's
// destructors run on the way out; the type derives from nothing, so `catch (const
// std::exception&)` in program code does not swallow it (a `catch (...)` does, and the thread's
// next wait throws again). A wait inside a noexcept function (a destructor on the normal path)
// when the process ends would end the host process: such waits should not block on objects of
// other threads of the same program. ExitProcess and TerminateProcess of the own process throw
// it too; on a thread that only entered a process (RunInProcess) it reaches the caller.
#pragma once

#include <cstdint>

namespace sim {

struct ThreadUnwind {
    uint32_t exitCode;
};

// While one lives on a thread, the platform's waits report a failure instead of throwing
// ThreadUnwind: used while module globals are destroyed after their process ended, where a
// throw would end the host process.
class NoUnwindScope {
public:
    NoUnwindScope();
    ~NoUnwindScope();
    NoUnwindScope(const NoUnwindScope&) = delete;
    NoUnwindScope& operator=(const NoUnwindScope&) = delete;
    // True when a wait that ended with WaitStatus::Terminated must not throw on this thread:
    // inside a NoUnwindScope, or while an exception is already unwinding the stack.
    static bool Active();

private:
    bool previous_;
};

}  // namespace sim
