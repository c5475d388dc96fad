#include "Process.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Dispatcher.h"
#include "Thread.h"

namespace sim {

namespace {
// The system process is 4, as on Windows; other processes count on from 8.
std::atomic<uint32_t> g_nextProcessId{8};

// Processes that have not ended, by id (OpenProcess). A process leaves at its end, before its
// last reference can go.
struct LiveProcesses {
    std::mutex lock;
    std::map<uint32_t, Process*> byId;
};

LiveProcesses& Live() {
    static LiveProcesses* live = new LiveProcesses;  // lives as long as the machine
    return *live;
}
}  // namespace

Process::Process(std::wstring imageName)
    : Object(ObjectKind::Process), id_(g_nextProcessId.fetch_add(4)), image_(std::move(imageName)) {
    InitializeObjectHeader(&Header, TessivoProcess, this);
    std::lock_guard<std::mutex> guard(Live().lock);
    Live().byId[id_] = this;
}

Process::~Process() {
    std::lock_guard<std::mutex> guard(Live().lock);
    auto it = Live().byId.find(id_);
    if (it != Live().byId.end() && it->second == this) Live().byId.erase(it);
}

Process* Process::FindLive(uint32_t id) {
    std::lock_guard<std::mutex> guard(Live().lock);
    auto it = Live().byId.find(id);
    if (it == Live().byId.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

Process& Process::System() {
    static Process* system = [] {
        auto* p = new Process(L"System");  // never destroyed: kernel threads run until exit
        std::lock_guard<std::mutex> guard(Live().lock);
        Live().byId.erase(p->id_);
        p->id_ = 4;
        Live().byId[4] = p;
        return p;
    }();
    return *system;
}

Process& Process::Current() {
    Process* p = Thread::Current().OwningProcess;
    return p != nullptr ? *p : System();
}

bool Process::Terminate(uint32_t exitCode) {
    std::vector<Thread*> threads;
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_) return false;
        ended_ = true;
        {
            std::lock_guard<std::mutex> liveGuard(Live().lock);
            Live().byId.erase(id_);
        }
        exitCode_ = exitCode;
        // A listed thread has not finished Exit(), so its host thread still holds a reference.
        for (Thread* t : threads_) {
            t->AddRef();
            threads.push_back(t);
        }
        hooks.swap(endHooks_);
    }
    for (Thread* t : threads) {
        RequestTerminate(*t);
        AbandonMutants(*t);
    }
    {
        // Handles are run down in the process's own context, as on Windows: a driver's close
        // that removes a user view of this process finds itself in it, whoever ended it.
        struct InContext {
            Thread& t;
            Process* previous;
            ~InContext() { t.OwningProcess = previous; }
        } context{Thread::Current(), Thread::Current().OwningProcess};
        context.t.OwningProcess = this == &System() ? nullptr : this;
        handles_.CloseAll();
    }
    for (auto& hook : hooks) hook();
    bool signal = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        endDone_ = true;
        signal = threads_.empty();
    }
    // Otherwise the last thread to leave signals the process (RemoveThread).
    if (signal) SignalForever(&Header);
    for (Thread* t : threads) t->Release();
    return true;
}

bool Process::Ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
}

uint32_t Process::ExitCode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return exitCode_;
}

void Process::AddEndHook(std::function<void()> hook) {
    bool runNow = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_) runNow = true;
        else endHooks_.push_back(std::move(hook));
    }
    if (runNow) hook();  // the process is gone already: clean up at once
}

void Process::AddThread(Thread* t) {
    std::lock_guard<std::mutex> guard(lock_);
    threads_.push_back(t);
    if (ended_) t->TerminateRequested.store(true);
}

void Process::RemoveThread(Thread* t) {
    bool signal = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::find(threads_.begin(), threads_.end(), t);
        if (it != threads_.end()) threads_.erase(it);
        signal = endDone_ && threads_.empty();
    }
    if (signal) SignalForever(&Header);
}

size_t Process::ThreadCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_.size();
}

void RunInProcess(Process& process, const std::function<void()>& body) {
    Thread& t = Thread::Current();
    Process* previous = t.OwningProcess;
    bool previousTerminate = t.TerminateRequested.load();
    t.OwningProcess = &process == &Process::System() ? nullptr : &process;
    process.AddThread(&t);
    struct Restore {
        Thread& t;
        Process& process;
        Process* previous;
        bool previousTerminate;
        ~Restore() {
            process.RemoveThread(&t);
            t.OwningProcess = previous;
            // Leaving an ended process: the thread carries on in the one it came from.
            t.TerminateRequested.store(previousTerminate);
        }
    } restore{t, process, previous, previousTerminate};
    body();
}

}  // namespace sim
