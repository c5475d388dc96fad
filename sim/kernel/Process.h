// A simulated process: its handle table, its user address range, its program modules' globals.
// Kernel threads run in the system process. The process object is waitable: signalled once it
// has ended and the last of its threads has left it (as on Windows, where a wait on a process
// returns after its threads are gone).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Object.h"

namespace sim {

class Thread;

class Process : public Object {
public:
    explicit Process(std::wstring imageName);
    ~Process() override;
    DISPATCHER_HEADER* Waitable() override { return &Header; }

    static Process& System();
    // A live (not yet ended) process by id, with a reference for the caller; nullptr if none.
    static Process* FindLive(uint32_t id);
    // The calling thread's process (the system process for kernel threads and test threads
    // that never entered a process).
    static Process& Current();

    uint32_t Id() const { return id_; }
    const std::wstring& ImageName() const { return image_; }
    HandleTable& Handles() { return handles_; }

    // Ends the process: its threads leave their current or next wait with WaitStatus::Terminated,
    // mutexes they own become abandoned, every handle is closed (the calling thread working in
    // this process's context meanwhile, as if attached), end hooks run. Does not wait for
    // the threads: the object is signalled when the last of them has left (at once when there is
    // none). Idempotent. Waits made with WaitEx(..., terminable = false) (kernel-mode waits)
    // are not interrupted. A thread that only visits the process (RunInProcess) counts as one of
    // its threads while it is inside, and gets its terminate flag back as it was when it leaves.
    // Returns whether this call ended the process (false: it had ended already).
    bool Terminate(uint32_t exitCode);
    bool Ended() const;
    uint32_t ExitCode() const;

    // Hooks run at Terminate after the handles are closed (module unload, user mappings...).
    // A hook added after the end runs at once.
    void AddEndHook(std::function<void()> hook);

    // Threads that belong to the process (registered by StartThread / by entering the process).
    // Removing the last thread of an ended process signals it.
    void AddThread(Thread* t);
    void RemoveThread(Thread* t);
    size_t ThreadCount() const;

    DISPATCHER_HEADER Header{};

private:
    uint32_t id_;
    std::wstring image_;
    HandleTable handles_;
    mutable std::mutex lock_;
    std::vector<Thread*> threads_;
    std::vector<std::function<void()>> endHooks_;
    bool ended_ = false;
    bool endDone_ = false;   // Terminate has closed the handles and run the end hooks
    uint32_t exitCode_ = 0;
};

// Runs `body` on the calling host thread as if it were a thread of `process` (tests use it to
// act "inside" a process without starting one); restores the previous process afterwards.
void RunInProcess(Process& process, const std::function<void()>& body);

}  // namespace sim
