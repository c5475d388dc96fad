// Per-thread state of the simulated computer. Every host thread that runs simulated code has
// one sim::Thread: threads created through the platform (PsCreateSystemThread, CreateThread,
// USB completion threads) get it when they start, any other host thread (a test's main thread)
// gets one on first use, in the system process.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Object.h"

namespace sim {

class Process;  // sim/process: handle table, module globals; nullptr-safe, system process default
struct WaitState;  // dispatcher-private

enum : uint8_t { kPassiveLevel = 0, kApcLevel = 1, kDispatchLevel = 2 };

class Thread : public Object {
public:
    DISPATCHER_HEADER* Waitable() override { return &Header; }
    // The calling host thread's sim::Thread (created on first use).
    static Thread& Current();

    DISPATCHER_HEADER Header;          // waitable: signalled when the thread has ended
    uint32_t Id = 0;                   // GetCurrentThreadId / PsGetCurrentThreadId; unique, nonzero
    uint8_t Irql = kPassiveLevel;      // KeGetCurrentIrql
    int32_t Priority = 8;              // KeSetPriorityThread / SetThreadPriority (not scheduled)
    uint32_t LastError = 0;            // GetLastError
    Process* OwningProcess = nullptr;  // nullptr means the system process
    LIST_ENTRY OwnedMutants;           // mutants this thread owns (abandoned when it ends)
    std::atomic<bool> TerminateRequested{false};  // set when its process ends
    std::string Name;                  // for traces
    WaitState* CurrentWait = nullptr;  // dispatcher-private: the wait in progress (under its lock)

    // The exit code of a thread that has not ended (STILL_ACTIVE).
    static constexpr uint32_t kStillActive = 259;

    // Marks the thread ended with `exitCode`: abandons its mutants, signals Header and then
    // leaves its process (the last thread to leave an ended process signals the process).
    // Called by the code that created the host thread, when the thread function returns; only
    // the first call counts.
    void Exit(uint32_t exitCode = 0);

    // The sim::Thread whose Header is `h` (thread objects only), e.g. a PKTHREAD.
    static Thread* FromHeader(DISPATCHER_HEADER* h);
    bool HasExited() const { return exited_.load(); }
    // kStillActive until Exit; then the code Exit was given (GetExitCodeThread). Set before
    // Header is signalled, so a waiter that saw the thread end reads the final code.
    uint32_t ExitCode() const { return exitCode_.load(); }

    Thread();
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    std::atomic<bool> exited_{false};
    std::atomic<uint32_t> exitCode_{kStillActive};
};

// Starts a host thread that runs `body` with a fresh sim::Thread (in `process`, at PASSIVE_LEVEL;
// nullptr is the system process). The returned Thread carries one reference for the caller;
// Exit() is called after body returns (body may call Exit(code) itself to give its exit code).
// The thread holds a reference on its process until it has left it. A thread started in an
// ended process is terminated from its first wait on.
Thread* StartThread(std::string name, Process* process, void (*body)(void*), void* context);

// A test failure of the simulated platform: something that is a bug check on Windows (waiting at
// DISPATCH_LEVEL, releasing a semaphore past its limit, releasing a mutex one does not own...).
// Prints the reason and aborts the process, so the test binary fails loudly under ctest
// (tests check it with EXPECT_DEATH, "threadsafe" style: a clock thread may be running).
// While a ScopedBugCheckThrow lives on the calling host thread, BugCheck on that thread throws
// BugCheckError instead, for tests that want to go on afterwards. Platform code bug-checks only
// while it holds no lock of its own (or only scoped guards), so such a throw leaves the simulated
// computer consistent (the thread's IRQL stays where it was; the test restores it). The reason
// also goes to the trace sink as "BugCheck: <reason>".
[[noreturn]] void BugCheck(const char* reason);

class BugCheckError : public std::runtime_error {
public:
    explicit BugCheckError(const char* reason) : std::runtime_error(reason) {}
};

class ScopedBugCheckThrow {
public:
    ScopedBugCheckThrow();
    ~ScopedBugCheckThrow();
    ScopedBugCheckThrow(const ScopedBugCheckThrow&) = delete;
    ScopedBugCheckThrow& operator=(const ScopedBugCheckThrow&) = delete;

private:
    bool previous_;
};

}  // namespace sim
