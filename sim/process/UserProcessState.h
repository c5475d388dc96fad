// What the user-mode half of the platform keeps per simulated process, beside the core's
// sim::Process (handle table, threads, end): the session and security identity, the heap
// accounting, the command line, the threads it started there and the modules loaded there.
//
// When the process has ended and the last thread the platform started in it has left, the
// process is torn down: its modules are unloaded (module globals destroyed) inside the ended
// process, where every handle is already closed and waits fail instead of unwinding.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/Process.h"

namespace sim {

class ModuleImage;
struct SystemModule;

// The security identity of a process: what access checks on named objects look at.
struct ProcessToken {
    std::wstring UserSid;      // "S-1-5-21-..." of the user the process runs as
    uint32_t IntegrityRid;     // 0x1000 low, 0x2000 medium, 0x3000 high, 0x4000 system
    bool Elevated;             // member of BUILTIN\Administrators
};

ProcessToken InteractiveUserToken();   // the logged-on user, medium integrity, not elevated
ProcessToken SystemToken();            // LocalSystem, system integrity

// A module loaded into one process: a program module file (Image) or a built-in system module.
struct LoadedModule {
    std::wstring Path;                      // GetModuleFileNameW
    std::unique_ptr<ModuleImage> Image;     // program modules
    const SystemModule* System = nullptr;   // system modules
    uint32_t Refs = 0;                      // LoadLibraryW minus FreeLibrary
    bool IsMain = false;                    // the image the process was started from
    ~LoadedModule();
};

class UserProcessState {
public:
    explicit UserProcessState(Process& process);
    ~UserProcessState();

    Process& Owner() const { return *process_; }

    uint32_t SessionId() const { return session_.load(); }
    void SetSessionId(uint32_t id) { session_.store(id); }
    ProcessToken Token() const;
    void SetToken(const ProcessToken& token);

    // GetCommandLineW hands out this buffer; it lives as long as the process state.
    void SetCommandLine(const std::wstring& line);
    wchar_t* CommandLine();

    // Heap accounting (LocalAlloc, GlobalAlloc, HeapAlloc): live blocks and bytes.
    void HeapAllocated(size_t bytes);
    void HeapFreed(size_t bytes);
    uint64_t HeapBlocks() const { return heapBlocks_.load(); }
    uint64_t HeapBytes() const { return heapBytes_.load(); }

    // Threads the platform started in the process (CreateThread, the main thread). A thread
    // that is counted keeps the process object alive.
    void ThreadStarted();
    void ThreadEnded();

    // True once the process has ended and its modules are unloaded.
    bool TornDown() const;

    // Installed as the process's end hook when the state is made.
    void OnProcessEnded();

    // Loaded modules, under ModuleLock. Teardown unloads them in reverse load order.
    std::mutex ModuleLock;
    std::vector<std::unique_ptr<LoadedModule>> Modules;

private:
    void MaybeTearDown(std::unique_lock<std::mutex>& lock);

    Process* process_;
    std::atomic<uint32_t> session_;
    mutable std::mutex lock_;
    ProcessToken token_;
    std::vector<wchar_t> commandLine_;
    std::atomic<uint64_t> heapBlocks_{0};
    std::atomic<uint64_t> heapBytes_{0};
    uint32_t liveThreads_ = 0;
    bool ended_ = false;
    bool tornDown_ = false;
};

// The user-mode state of `process`, made on first use (session 0 and the system token for the
// system process; session 1 and the interactive user's token for every other process).
UserProcessState& UserStateOf(Process& process);

}  // namespace sim
