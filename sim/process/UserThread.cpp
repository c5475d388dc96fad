#include "UserThread.h"

#include <map>

#include "sim/kernel/Trace.h"
#include "ThreadUnwind.h"
#include "UserProcessState.h"

namespace sim {

namespace {

// An unhandled C++ exception ends a Windows process with this code.
constexpr uint32_t kUnhandledCppException = 0xE06D7363u;

// The running threads by id (ResumeThread and ExitThread find their record here); a thread's
// entry goes when it ends.
struct ThreadTable {
    std::mutex lock;
    std::map<uint32_t, std::weak_ptr<UserThread>> threads;
};

ThreadTable& Threads() {
    static ThreadTable* table = new ThreadTable;
    return *table;
}

struct RunBlock {
    std::shared_ptr<UserThread> self;
};

}  // namespace

std::shared_ptr<UserThread> UserThread::Start(Process& process, std::string name,
                                              std::function<uint32_t()> body, bool suspended) {
    if (process.Ended()) return nullptr;
    std::shared_ptr<UserThread> t(new UserThread);
    t->process_ = &process;
    t->body_ = std::move(body);
    t->suspendCount_ = suspended ? 1 : 0;
    InitializeEvent(&t->gate_, true, !suspended);

    // Counted before the host thread exists, so the process cannot be torn down under it.
    process.AddRef();
    UserStateOf(process).ThreadStarted();
    auto* block = new RunBlock{t};
    // The record must be findable by id before the body can run; StartThread returns the
    // sim::Thread only after the host thread started, so the body waits for the gate.
    std::lock_guard<std::mutex> guard(Threads().lock);
    t->thread_ = StartThread(std::move(name), &process, &UserThread::Run, block);
    Threads().threads[t->thread_->Id] = t;
    return t;
}

std::shared_ptr<UserThread> UserThread::Find(uint32_t threadId) {
    auto& table = Threads();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.threads.find(threadId);
    if (it == table.threads.end()) return nullptr;
    auto t = it->second.lock();
    if (!t) table.threads.erase(it);
    return t;
}

UserThread::~UserThread() {
    if (thread_ != nullptr) thread_->Release();
}

uint32_t UserThread::Resume() {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t previous = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0) SetEvent(&gate_);
    return previous;
}

void UserThread::Run(void* context) {
    auto* block = static_cast<RunBlock*>(context);
    std::shared_ptr<UserThread> self = std::move(block->self);
    delete block;
    {
        // Wait until Start has published the record (it holds the table lock meanwhile).
        std::lock_guard<std::mutex> guard(Threads().lock);
    }
    Process& process = *self->process_;
    uint32_t code = 0;
    bool run = true;
    DISPATCHER_HEADER* gate = &self->gate_;
    // A thread still suspended when its process ends never runs.
    if (Wait(&gate, 1, false, nullptr).status == WaitStatus::Terminated) {
        run = false;
        code = process.ExitCode();
    }
    if (run) {
        std::function<uint32_t()> body = std::move(self->body_);
        try {
            code = body();
        } catch (const ThreadUnwind& unwind) {
            code = unwind.exitCode;
        } catch (...) {
            TraceSink::Instance().Write("Process", "unhandled exception in a thread of " +
                                                       std::to_string(process.Id()) +
                                                       "; the process ends");
            code = kUnhandledCppException;
            process.Terminate(code);
        }
        // The body's captures (maybe objects of a module) go before the module can be unloaded.
        // A thread of a process that ended while it ran is terminated with the process's code,
        // whatever its routine returned meanwhile (it may have seen its handles go).
        if (self->thread_->TerminateRequested.load()) code = process.ExitCode();
    }
    {
        auto& table = Threads();
        std::lock_guard<std::mutex> guard(table.lock);
        table.threads.erase(self->thread_->Id);
    }
    // The last thread of an ended process unloads its modules before it leaves, so that a wait on
    // the process returns after the process is fully gone (DLL detach happens on Windows on the
    // exiting thread too). Ended here rather than by StartThread's wrapper, which runs after this
    // function: the thread must leave its process before the process object can go.
    UserStateOf(process).ThreadEnded();
    self->thread_->Exit(code);
    process.Release();
}

}  // namespace sim
