#include "UserProcessState.h"

#include <map>

#include "ModuleImage.h"
#include "ThreadUnwind.h"

namespace sim {

namespace {

struct StateTable {
    std::mutex lock;
    // Keyed by process id, which is never reused; entries stay for the life of the host process
    // so that a test can read the heap accounting of a process that has gone.
    std::map<uint32_t, std::shared_ptr<UserProcessState>> states;
};

StateTable& Table() {
    static StateTable* table = new StateTable;  // never destroyed: threads may run at exit
    return *table;
}

}  // namespace

ProcessToken InteractiveUserToken() {
    return ProcessToken{L"S-1-5-21-3623811015-3361044348-30300820-1001", 0x2000, false};
}

ProcessToken SystemToken() { return ProcessToken{L"S-1-5-18", 0x4000, true}; }

LoadedModule::~LoadedModule() = default;

UserProcessState::UserProcessState(Process& process)
    : process_(&process),
      session_(&process == &Process::System() ? 0u : 1u),
      token_(&process == &Process::System() ? SystemToken() : InteractiveUserToken()) {
    commandLine_.push_back(L'\0');
}

UserProcessState::~UserProcessState() = default;

ProcessToken UserProcessState::Token() const {
    std::lock_guard<std::mutex> guard(lock_);
    return token_;
}

void UserProcessState::SetToken(const ProcessToken& token) {
    std::lock_guard<std::mutex> guard(lock_);
    token_ = token;
}

void UserProcessState::SetCommandLine(const std::wstring& line) {
    std::lock_guard<std::mutex> guard(lock_);
    commandLine_.assign(line.begin(), line.end());
    commandLine_.push_back(L'\0');
}

wchar_t* UserProcessState::CommandLine() {
    std::lock_guard<std::mutex> guard(lock_);
    return commandLine_.data();
}

void UserProcessState::HeapAllocated(size_t bytes) {
    heapBlocks_.fetch_add(1);
    heapBytes_.fetch_add(bytes);
}

void UserProcessState::HeapFreed(size_t bytes) {
    heapBlocks_.fetch_sub(1);
    heapBytes_.fetch_sub(bytes);
}

void UserProcessState::ThreadStarted() {
    std::lock_guard<std::mutex> guard(lock_);
    ++liveThreads_;
}

void UserProcessState::ThreadEnded() {
    std::unique_lock<std::mutex> lock(lock_);
    if (liveThreads_ > 0) --liveThreads_;
    MaybeTearDown(lock);
}

bool UserProcessState::TornDown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tornDown_;
}

void UserProcessState::OnProcessEnded() {
    std::unique_lock<std::mutex> lock(lock_);
    ended_ = true;
    MaybeTearDown(lock);
}

void UserProcessState::MaybeTearDown(std::unique_lock<std::mutex>& lock) {
    if (!ended_ || liveThreads_ != 0 || tornDown_) return;
    tornDown_ = true;
    lock.unlock();
    // Module globals are destroyed as the process's own code would see it: inside the ended
    // process (its handle table is empty), where waits fail rather than unwind.
    RunInProcess(*process_, [&] {
        NoUnwindScope quiet;
        std::vector<std::unique_ptr<LoadedModule>> modules;
        {
            std::lock_guard<std::mutex> guard(ModuleLock);
            modules.swap(Modules);
        }
        while (!modules.empty()) modules.pop_back();
    });
}

UserProcessState& UserStateOf(Process& process) {
    std::shared_ptr<UserProcessState> state;
    bool created = false;
    {
        auto& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto& slot = t.states[process.Id()];
        if (!slot) {
            slot = std::make_shared<UserProcessState>(process);
            created = true;
        }
        state = slot;
    }
    if (created && &process != &Process::System()) {
        std::weak_ptr<UserProcessState> weak = state;
        process.AddEndHook([weak] {
            if (auto s = weak.lock()) s->OnProcessEnded();
        });
    }
    return *state;
}

}  // namespace sim
