#include "Thread.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Dispatcher.h"
#include "Process.h"
#include "Trace.h"

namespace sim {

namespace {

std::atomic<uint32_t> g_nextThreadId{4};

thread_local Thread* t_current = nullptr;
thread_local bool t_bugCheckThrows = false;

// A host thread that was not started through StartThread gets its sim::Thread on first use;
// when the host thread ends, the sim::Thread ends too (its mutants become abandoned).
struct ForeignThread {
    Thread* thread = nullptr;
    ~ForeignThread() {
        if (thread == nullptr) return;
        thread->Exit();
        if (t_current == thread) t_current = nullptr;
        thread->Release();
    }
};
thread_local ForeignThread t_foreign;

struct StartBlock {
    Thread* thread;
    void (*body)(void*);
    void* context;
};

}  // namespace

Thread::Thread() : Object(ObjectKind::Thread) {
    Id = g_nextThreadId.fetch_add(4);
    InitializeObjectHeader(&Header, TessivoThread, this);
    OwnedMutants.Flink = OwnedMutants.Blink = &OwnedMutants;
}

Thread::~Thread() = default;

Thread& Thread::Current() {
    if (t_current == nullptr) {
        auto* t = new Thread;
        t->Name = "host thread";
        t_current = t;
        t_foreign.thread = t;
    }
    return *t_current;
}

Thread* Thread::FromHeader(DISPATCHER_HEADER* h) {
    if (h == nullptr || h->Type != TessivoThread) return nullptr;
    return static_cast<Thread*>(static_cast<Object*>(h->Owner));
}

void Thread::Exit(uint32_t exitCode) {
    if (exited_.exchange(true)) return;
    exitCode_.store(exitCode);
    AbandonMutants(*this);
    // The thread object first, then the process: a process is signalled only once its last
    // thread has ended, as on Windows.
    SignalForever(&Header);
    Process& p = OwningProcess != nullptr ? *OwningProcess : Process::System();
    p.RemoveThread(this);
}

Thread* StartThread(std::string name, Process* process, void (*body)(void*), void* context) {
    Process& p = process != nullptr ? *process : Process::System();
    auto* t = new Thread;
    t->Name = std::move(name);
    t->OwningProcess = &p == &Process::System() ? nullptr : &p;
    p.AddRef();   // the thread keeps its process until it has left it
    p.AddThread(t);
    t->AddRef();  // the host thread's own reference, dropped when it ends
    auto* start = new StartBlock{t, body, context};
    NoteThreadRunning(*t);
    std::thread([start, owner = &p] {
        Thread* self = start->thread;
        t_current = self;
        start->body(start->context);
        delete start;
        self->Exit();
        NoteThreadIdle();
        t_current = nullptr;
        self->Release();
        owner->Release();
    }).detach();
    return t;
}

void BugCheck(const char* reason) {
    if (reason == nullptr) reason = "(no reason)";
    TraceSink::Instance().Write("BugCheck", reason);
    if (t_bugCheckThrows) throw BugCheckError(reason);
    std::fprintf(stderr, "*** BugCheck: %s\n", reason);
    std::fflush(stderr);
    std::abort();
}

ScopedBugCheckThrow::ScopedBugCheckThrow() : previous_(t_bugCheckThrows) { t_bugCheckThrows = true; }
ScopedBugCheckThrow::~ScopedBugCheckThrow() { t_bugCheckThrows = previous_; }

}  // namespace sim
