// Threads the user-mode platform starts in a simulated process (CreateThread, a process's main
// thread): a host thread with a sim::Thread, counted by its process's UserProcessState, with the
// Win32 extra the core thread does not carry (the suspend count). The exit code lives on the
// sim::Thread.
//
// The body runs inside the process; a ThreadUnwind thrown out of it (the process ended, or
// ExitThread) ends the thread with the carried exit code. Any other exception escaping the
// body ends the whole process, as an unhandled exception does on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

namespace sim {

class UserThread {
public:
    // Starts `body` in `process`. With `suspended` the body waits for Resume(). Returns nullptr
    // when the process has ended. The sim::Thread the caller gets through Thread() is borrowed:
    // take a reference (AddRef) to keep it beyond the record.
    static std::shared_ptr<UserThread> Start(Process& process, std::string name,
                                             std::function<uint32_t()> body, bool suspended);
    // The record of a running thread started by Start, or nullptr.
    static std::shared_ptr<UserThread> Find(uint32_t threadId);

    sim::Thread& Thread() const { return *thread_; }
    Process& OwnerProcess() const { return *process_; }
    // Decrements the suspend count; the body starts when it reaches 0. Returns the previous
    // count (0 when the thread was not suspended).
    uint32_t Resume();

    ~UserThread();

private:
    UserThread() = default;
    static void Run(void* context);

    sim::Thread* thread_ = nullptr;
    Process* process_ = nullptr;
    std::function<uint32_t()> body_;
    mutable std::mutex lock_;
    uint32_t suspendCount_ = 0;
    DISPATCHER_HEADER gate_{};  // notification event, set when the suspend count reaches 0
};

}  // namespace sim
