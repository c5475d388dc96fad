// Per-thread state of the simulated computer. Every host thread that runs simulated code has
// one sim::Thread: threads created through the platform (PsCreateSystemThread, CreateThread,
// USB completion threads) get it when they start, any other host thread (a test's main thread)
// gets one on first use, in the system process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Object.h"

namespace sim {

class Process;  // sim/process: handle table, module globals; nullptr-safe, system process default

enum : uint8_t { kPassiveLevel = 0, kApcLevel = 1, kDispatchLevel = 2 };

class Thread : public Object {
public:
    DISPATCHER_HEADER* Waitable() override { return &Header; }
    // The calling host thread's sim::Thread (created on first use).
    static Thread& Current();

    DISPATCHER_HEADER Header;          // waitable: signalled when the thread has ended
    uint32_t Id = 0;                   // GetCurrentThreadId / PsGetCurrentThreadId; unique, nonzero
    uint8_t Irql = kPassiveLevel;      // KeGetCurrentIrql
    uint32_t LastError = 0;            // GetLastError
    Process* OwningProcess = nullptr;  // nullptr means the system process
    LIST_ENTRY OwnedMutants;           // mutants this thread owns (abandoned when it ends)
    std::atomic<bool> TerminateRequested{false};  // set when its process ends
    std::string Name;                  // for traces

    // Marks the thread ended: abandons its mutants and signals Header. Called by the code that
    // created the host thread, when the thread function returns.
    void Exit();

    Thread();
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
};

// Starts a host thread that runs `body` with a fresh sim::Thread (in `process`, at PASSIVE_LEVEL).
// The returned Thread carries one reference for the caller; Exit() is called after body returns.
Thread* StartThread(std::string name, Process* process, void (*body)(void*), void* context);

// A test failure of the simulated platform: something that is a bug check on Windows (waiting at
// DISPATCH_LEVEL, releasing a semaphore past its limit, releasing a mutex one does not own...).
// Prints the reason and aborts the process, so the test binary fails loudly under ctest.
[[noreturn]] void BugCheck(const char* reason);

}  // namespace sim
