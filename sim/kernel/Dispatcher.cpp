/*
 * Keeps signal states, wait lists, mutant ownership and set timers behind one process-wide lock. A
 * wait first tries to take its objects at once; failing that, it links one block into each
 * object's list, schedules its timeout and sleeps on its own condition variable. Whoever signals
 * an object walks that list, consumes on the waiter's behalf and ends the wait, so a woken thread
 * already holds what it waited for. Timers reach the same path from clock entries. Threads are
 * also recorded as running or idle, which tells a paced clock when it must hold its time. Helpers
 * with the suffix Locked expect the caller to hold the lock.
 */
#include "Dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "Thread.h"

namespace sim {

// One wait block per object of a wait; linked into the object's WaitListHead while the wait
// is in progress. Link is first so that a list entry converts back to its block.
struct WaitBlock {
    LIST_ENTRY Link;
    WaitState* wait;
    DISPATCHER_HEADER* object;
};

// The state of one wait, held by shared_ptr in WaitEx. The timeout entry keeps only a weak
// reference, so it can fire late without touching a finished wait. `linked`, `done` and `hasTimer`
// change only under the dispatcher lock.
struct WaitState {
    Thread* thread = nullptr;
    DISPATCHER_HEADER* const* objects = nullptr;
    uint32_t count = 0;
    bool waitAll = false;
    bool terminable = true;
    bool linked = false;
    bool done = false;
    WaitResult result{WaitStatus::Timeout, 0};
    std::condition_variable cv;
    std::vector<WaitBlock> blocks;
    bool hasTimer = false;
    MachineClock::TimerId timer = 0;
};

namespace {

constexpr uint32_t kMaximumWaitObjects = 64;

// Exists in the timers map only while the timer is set: a one-shot expiry, a cancel or a new
// initialisation erases it. `generation` tells one arming from the next, since the clock may
// already be firing an entry when Cancel comes too late.
struct TimerState {
    uint64_t generation = 0;
    MachineClock::TimerId clockId = 0;
    uint64_t deadline = 0;
    long periodMs = 0;
    void (*onExpire)(void*) = nullptr;
    void* context = nullptr;
};

struct DispatcherState {
    // The dispatcher lock: every signal state, wait list, mutant owner and timer below.
    std::mutex lock;
    std::unordered_map<const DISPATCHER_HEADER*, TimerState> timers;
    // Counts up across all timers, so a number is not reused even when a header is set again at
    // the same address.
    uint64_t nextGeneration = 1;
    // Timer routines that left the lock to run; FlushTimerRoutines waits for zero.
    uint32_t routinesInFlight = 0;
    std::condition_variable routinesDone;
    // Threads running since their start or the end of a wait, with the host time they began.
    std::unordered_map<const void*, std::chrono::steady_clock::time_point> running;
    std::condition_variable runningChanged;
};

DispatcherState& State() {
    static DispatcherState* state = new DispatcherState;  // never destroyed: threads use it at exit
    return *state;
}

// Tells the clock when the latest running thread began (a paced clock stands still meanwhile).
void ReportRunningLocked(DispatcherState& s) {
    std::optional<std::chrono::steady_clock::time_point> latest;
    for (const auto& [token, since] : s.running)
        if (!latest || since > *latest) latest = since;
    MachineClock::Instance().NoteThreadsRunning(latest);
}

// A token that is already present gets a new start time, which also restarts its host limit in
// WaitForRunningThreads.
void MarkRunningLocked(DispatcherState& s, const void* token) {
    s.running[token] = std::chrono::steady_clock::now();
    ReportRunningLocked(s);
}

void MarkIdleLocked(DispatcherState& s, const void* token) {
    // A token that was never marked, or was already dropped for exceeding its limit, changes
    // nothing, so releasing twice is harmless.
    if (s.running.erase(token) == 0) return;
    s.runningChanged.notify_all();
    ReportRunningLocked(s);
}

void InitList(LIST_ENTRY* e) { e->Flink = e->Blink = e; }

// Objects that were zero-initialised (a sim object's header member) get their list on first use.
void EnsureList(DISPATCHER_HEADER* h) {
    if (h->WaitListHead.Flink == nullptr) InitList(&h->WaitListHead);
}

bool IsListEmptyRaw(const LIST_ENTRY* head) { return head->Flink == nullptr || head->Flink == head; }

void InsertTail(LIST_ENTRY* head, LIST_ENTRY* e) {
    LIST_ENTRY* blink = head->Blink;
    e->Flink = head;
    e->Blink = blink;
    blink->Flink = e;
    head->Blink = e;
}

// Leaves the entry linked to itself, so unlinking it again has no effect on any list.
void Unlink(LIST_ENTRY* e) {
    e->Blink->Flink = e->Flink;
    e->Flink->Blink = e->Blink;
    InitList(e);
}

// The owner of a mutant can take it again although its state is 0 or below; any other thread needs
// a positive state.
bool Satisfiable(const DISPATCHER_HEADER* h, const Thread* t) {
    if (h->Type == TessivoMutant) return h->SignalState > 0 || h->Owner == t;
    return h->SignalState > 0;
}

// Takes what the wait gets from the object. Returns whether a mutant came abandoned.
bool Consume(DISPATCHER_HEADER* h, Thread* t) {
    switch (h->Type) {
    case TessivoSynchronizationEvent:
    case TessivoSynchronizationTimer:
        h->SignalState = 0;
        return false;
    case TessivoSemaphore:
        h->SignalState -= 1;
        return false;
    // A free mutant has state 1, a mutant held once 0, held twice -1, and so on. Only the first
    // acquisition sets the owner, joins the thread's owned list and clears the abandoned mark, so
    // exactly one acquirer learns of it.
    case TessivoMutant: {
        bool abandoned = false;
        if (h->Owner == nullptr) {
            h->Owner = t;
            InsertTail(&t->OwnedMutants, &h->OwnerLink);
            abandoned = h->Abandoned != 0;
            h->Abandoned = 0;
        }
        h->SignalState -= 1;
        return abandoned;
    }
    // Notification events and timers, and thread and process headers, stay signalled and so
    // release every waiter that needs nothing else.
    default:
        return false;
    }
}

bool TrySatisfy(WaitState& ws) {
    // Without this test a wait-all on no objects would pass the loop below and succeed at once,
    // where it should act as a delay.
    if (ws.count == 0) return false;
    if (ws.waitAll) {
        // Checks every object before consuming any, so a wait-all that cannot finish yet leaves
        // all of them untouched. The lock keeps the answers valid until the second loop.
        for (uint32_t i = 0; i < ws.count; ++i)
            if (!Satisfiable(ws.objects[i], ws.thread)) return false;
        bool anyAbandoned = false;
        uint32_t abandonedIndex = 0;
        // All objects are consumed even after an abandoned mutant is found; only the first such
        // index is reported.
        for (uint32_t i = 0; i < ws.count; ++i) {
            if (Consume(ws.objects[i], ws.thread) && !anyAbandoned) {
                anyAbandoned = true;
                abandonedIndex = i;
            }
        }
        ws.result = anyAbandoned ? WaitResult{WaitStatus::Abandoned, abandonedIndex} : WaitResult{WaitStatus::Object, 0};
        return true;
    }
    // The lowest signalled index wins, and the objects after it are not consumed.
    for (uint32_t i = 0; i < ws.count; ++i) {
        if (Satisfiable(ws.objects[i], ws.thread)) {
            bool abandoned = Consume(ws.objects[i], ws.thread);
            ws.result = WaitResult{abandoned ? WaitStatus::Abandoned : WaitStatus::Object, i};
            return true;
        }
    }
    return false;
}

// Ends a wait that is in progress: unlinks it from every object and wakes its thread.
void Complete(WaitState& ws, WaitResult result, bool resultSet) {
    if (ws.linked) {
        for (auto& b : ws.blocks) Unlink(&b.Link);
        ws.linked = false;
    }
    // WakeWaiters passes resultSet true because TrySatisfy has already stored the result; timeout
    // and termination pass their own.
    if (!resultSet) ws.result = result;
    ws.done = true;
    // Marked by the waker, not by the woken thread, so a paced clock already stands still before
    // the host gets round to scheduling that thread.
    if (ws.thread != nullptr) MarkRunningLocked(State(), ws.thread);
    if (ws.hasTimer) {
        MachineClock::Instance().Cancel(ws.timer);
        ws.hasTimer = false;
    }
    ws.cv.notify_all();
}

// Hands the object to its waiters in arrival order while it stays signalled. A waiter that
// cannot be satisfied yet (WaitAll with other objects unsignalled) keeps its place.
void WakeWaiters(DISPATCHER_HEADER* h) {
    EnsureList(h);
// Complete unlinks every block of the finished wait, and a wait-any may have several in this same
// list, so a saved next pointer could be stale. Starting again from the head is always valid. With
// a semaphore raised to 2 and three single-object waiters, the first two are released and the
// third stays.
restart:
    for (LIST_ENTRY* e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
        if (h->SignalState <= 0) return;  // nothing left to hand out (an owned mutant included)
        WaitState& ws = *reinterpret_cast<WaitBlock*>(e)->wait;
        if (TrySatisfy(ws)) {
            Complete(ws, ws.result, true);
            goto restart;
        }
    }
}

// Turns a timeout into absolute machine time, saturating at UINT64_MAX. For example -10000000 (one
// second) at now = 5000000 gives rel = 9999999 + 1 and a deadline of 15000000. Zero and positive
// values pass through and may lie in the past, which callers handle.
uint64_t DeadlineFrom(int64_t timeout, uint64_t now) {
    if (timeout < 0) {
        uint64_t rel = static_cast<uint64_t>(-(timeout + 1)) + 1;  // no overflow at INT64_MIN
        return rel > UINT64_MAX - now ? UINT64_MAX : now + rel;
    }
    return static_cast<uint64_t>(timeout);
}

void TimerFired(DISPATCHER_HEADER* h, uint64_t generation);

void ArmLocked(DispatcherState& s, DISPATCHER_HEADER* h, TimerState& st) {
    st.generation = s.nextGeneration++;
    uint64_t gen = st.generation;
    // The header pointer serves only as a map key until TimerFired has matched the generation, so
    // an entry that fires after a cancel does not read the header.
    st.clockId = MachineClock::Instance().Schedule(st.deadline, [h, gen] { TimerFired(h, gen); });
}

void DisarmLocked(DispatcherState& s, const DISPATCHER_HEADER* h) {
    auto it = s.timers.find(h);
    if (it == s.timers.end()) return;
    MachineClock::Instance().Cancel(it->second.clockId);
    s.timers.erase(it);
}

void TimerFired(DISPATCHER_HEADER* h, uint64_t generation) {
    auto& s = State();
    void (*routine)(void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.timers.find(h);
        if (it == s.timers.end() || it->second.generation != generation) return;  // cancelled or reset
        TimerState& st = it->second;
        // Copied out because the map entry may be erased below and the routine runs without the
        // lock.
        routine = st.onExpire;
        context = st.context;
        h->SignalState = 1;
        // Counted before the lock is dropped, so FlushTimerRoutines cannot slip in between the
        // expiry and the call.
        if (routine != nullptr) ++s.routinesInFlight;
        if (st.periodMs > 0) {
            // Counts from the old deadline, not from now: a 10 ms timer due at 1000000 is next due
            // at 1100000, however late this entry ran.
            st.deadline += static_cast<uint64_t>(st.periodMs) * 10000u;
            ArmLocked(s, h, st);
        } else {
            h->Inserted = 0;
            s.timers.erase(it);
        }
        WakeWaiters(h);
    }
    // The routine runs unlocked so that it can set events or timers itself; the lock is not
    // recursive. At the raised IRQL a blocking wait in it is a BugCheck.
    if (routine != nullptr) {
        Thread& t = Thread::Current();
        uint8_t previous = t.Irql;
        t.Irql = kDispatchLevel;
        routine(context);
        bool irqlChanged = t.Irql != kDispatchLevel;
        t.Irql = previous;
        {
            // The in-flight count drops only after the routine has returned, because a flusher may
            // free the context as soon as it reads zero.
            std::lock_guard<std::mutex> guard(s.lock);
            if (--s.routinesInFlight == 0) s.routinesDone.notify_all();
        }
        if (irqlChanged) BugCheck("timer routine returned at an IRQL other than DISPATCH_LEVEL");
    }
}

}  // namespace

WaitResult Wait(DISPATCHER_HEADER* const* objects, uint32_t count, bool waitAll, const int64_t* timeout) {
    return WaitEx(objects, count, waitAll, timeout, true);
}

WaitResult WaitEx(DISPATCHER_HEADER* const* objects, uint32_t count, bool waitAll, const int64_t* timeout,
                  bool terminable) {
    Thread& t = Thread::Current();
    // A poll never sleeps, so it is allowed at DISPATCH_LEVEL.
    bool poll = timeout != nullptr && *timeout == 0;
    if (!poll && t.Irql >= kDispatchLevel) BugCheck("blocking wait at DISPATCH_LEVEL or above");
    if (count > kMaximumWaitObjects) BugCheck("wait on more than MAXIMUM_WAIT_OBJECTS objects");
    for (uint32_t i = 0; i < count; ++i)
        if (objects[i] == nullptr) BugCheck("wait on a null object");
    if (waitAll) {
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t j = i + 1; j < count; ++j)
                if (objects[i] == objects[j]) BugCheck("wait-all names one object twice");
    }

    auto ws = std::make_shared<WaitState>();
    ws->thread = &t;
    ws->objects = objects;
    ws->count = count;
    ws->waitAll = waitAll;
    ws->terminable = terminable;

    auto& s = State();
    std::unique_lock<std::mutex> lock(s.lock);
    // Comes before the objects are tried: a terminating thread gets Terminated even if an object
    // is signalled, and consumes nothing.
    if (terminable && t.TerminateRequested.load()) return WaitResult{WaitStatus::Terminated, 0};
    // Tried before the timeout is looked at, so a signalled object wins over a poll or a deadline
    // already past.
    if (TrySatisfy(*ws)) return ws->result;

    uint64_t deadline = 0;
    if (timeout != nullptr) {
        if (poll) return WaitResult{WaitStatus::Timeout, 0};
        uint64_t now = MachineClock::Instance().Now();
        deadline = DeadlineFrom(*timeout, now);
        if (deadline <= now) return WaitResult{WaitStatus::Timeout, 0};
    }

    // Sized once before linking, because the lists hold the address of each block and a later
    // reallocation would move them.
    ws->blocks.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        WaitBlock& b = ws->blocks[i];
        b.wait = ws.get();
        b.object = objects[i];
        EnsureList(objects[i]);
        InsertTail(&objects[i]->WaitListHead, &b.Link);
    }
    ws->linked = true;
    if (timeout != nullptr) {
        std::weak_ptr<WaitState> weak = ws;
        // The entry needs the dispatcher lock, which this thread gives up only inside cv.wait, so
        // it cannot act before the wait is fully set up.
        ws->timer = MachineClock::Instance().Schedule(deadline, [weak] {
            auto w = weak.lock();
            if (!w) return;
            std::lock_guard<std::mutex> guard(State().lock);
            if (!w->done) {
                // The entry is firing right now, so Complete has nothing to cancel.
                w->hasTimer = false;
                Complete(*w, WaitResult{WaitStatus::Timeout, 0}, false);
            }
        });
        ws->hasTimer = true;
    }
    // Lets RequestTerminate and IsWaiting find this wait. It is a raw pointer, so it is cleared
    // under the lock before the wait state goes away.
    t.CurrentWait = ws.get();
    MarkIdleLocked(s, &t);
    ws->cv.wait(lock, [&] { return ws->done; });
    t.CurrentWait = nullptr;
    return ws->result;
}

void InitializeEvent(DISPATCHER_HEADER* h, bool notification, bool signalled) {
    std::lock_guard<std::mutex> guard(State().lock);
    h->Type = notification ? TessivoNotificationEvent : TessivoSynchronizationEvent;
    h->Abandoned = 0;
    h->Inserted = 0;
    h->SignalState = signalled ? 1 : 0;
    h->Limit = 0;
    h->Owner = nullptr;
    InitList(&h->WaitListHead);
    InitList(&h->OwnerLink);
}

long SetEvent(DISPATCHER_HEADER* h) {
    std::lock_guard<std::mutex> guard(State().lock);
    long previous = h->SignalState;
    // Setting an event that is already signalled changes nothing; sets do not add up.
    if (previous == 0) {
        h->SignalState = 1;
        WakeWaiters(h);
    }
    return previous;
}

long ResetEvent(DISPATCHER_HEADER* h) {
    std::lock_guard<std::mutex> guard(State().lock);
    long previous = h->SignalState;
    h->SignalState = 0;
    return previous;
}

// The lock is held throughout, so only waits already in progress can benefit: one satisfiable
// waiter for an auto-reset event, all satisfiable ones for a notification event.
long PulseEvent(DISPATCHER_HEADER* h) {
    std::lock_guard<std::mutex> guard(State().lock);
    long previous = h->SignalState;
    h->SignalState = 1;
    WakeWaiters(h);
    h->SignalState = 0;
    return previous;
}

long ReadState(const DISPATCHER_HEADER* h) {
    std::lock_guard<std::mutex> guard(State().lock);
    return h->SignalState;
}

void InitializeSemaphore(DISPATCHER_HEADER* h, long count, long limit) {
    std::lock_guard<std::mutex> guard(State().lock);
    h->Type = TessivoSemaphore;
    h->Abandoned = 0;
    h->Inserted = 0;
    h->SignalState = static_cast<LONG>(count);
    h->Limit = static_cast<LONG>(limit);
    h->Owner = nullptr;
    InitList(&h->WaitListHead);
    InitList(&h->OwnerLink);
}

long ReleaseSemaphore(DISPATCHER_HEADER* h, long adjustment, bool* overLimit) {
    std::lock_guard<std::mutex> guard(State().lock);
    long previous = h->SignalState;
    // Added in 64 bits so the sum cannot wrap before it is compared. With a count of 2 and a limit
    // of 5, releasing 4 gives 6: the call is refused and the count stays 2.
    int64_t next = static_cast<int64_t>(previous) + adjustment;
    if (adjustment <= 0 || next > h->Limit) {
        if (overLimit != nullptr) *overLimit = true;
        return previous;
    }
    if (overLimit != nullptr) *overLimit = false;
    h->SignalState = static_cast<LONG>(next);
    WakeWaiters(h);
    return previous;
}

void InitializeMutant(DISPATCHER_HEADER* h, bool initialOwner) {
    Thread& t = Thread::Current();
    std::lock_guard<std::mutex> guard(State().lock);
    h->Type = TessivoMutant;
    h->Abandoned = 0;
    h->Inserted = 0;
    h->Limit = 0;
    InitList(&h->WaitListHead);
    InitList(&h->OwnerLink);
    if (initialOwner) {
        h->Owner = &t;
        h->SignalState = 0;
        InsertTail(&t.OwnedMutants, &h->OwnerLink);
    } else {
        h->Owner = nullptr;
        h->SignalState = 1;
    }
}

bool ReleaseMutant(DISPATCHER_HEADER* h, long* previous) {
    Thread& t = Thread::Current();
    std::lock_guard<std::mutex> guard(State().lock);
    if (h->Owner != &t) return false;
    if (previous != nullptr) *previous = h->SignalState;
    h->SignalState += 1;
    // Only the release that matches the first acquisition frees the mutant: -1 becomes 0 and it
    // stays owned, 0 becomes 1 and it is free. The owner is cleared before waking so that Consume
    // can install the next one.
    if (h->SignalState == 1) {
        h->Owner = nullptr;
        Unlink(&h->OwnerLink);
        WakeWaiters(h);
    }
    return true;
}

void InitializeTimer(DISPATCHER_HEADER* h, bool notification) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Memory that held a set timer may be initialised again; the old entry must not fire into the
    // new one.
    DisarmLocked(s, h);
    h->Type = notification ? TessivoNotificationTimer : TessivoSynchronizationTimer;
    h->Abandoned = 0;
    h->Inserted = 0;
    h->SignalState = 0;
    h->Limit = 0;
    h->Owner = nullptr;
    InitList(&h->WaitListHead);
    InitList(&h->OwnerLink);
}

bool SetTimer(DISPATCHER_HEADER* h, int64_t due, long periodMs, void (*onExpire)(void*), void* context) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    bool wasSet = h->Inserted != 0;
    DisarmLocked(s, h);
    uint64_t now = MachineClock::Instance().Now();
    uint64_t deadline = DeadlineFrom(due, now);
    // A due time of 0 or in the past becomes now, so the timer expires at once and a period counts
    // from now.
    if (deadline < now) deadline = now;
    h->SignalState = 0;
    h->Inserted = 1;
    TimerState st;
    st.deadline = deadline;
    st.periodMs = periodMs > 0 ? periodMs : 0;
    st.onExpire = onExpire;
    st.context = context;
    // Stored in the map before arming, because ArmLocked writes the generation and clock id into
    // the entry it is given.
    auto& slot = s.timers[h];
    slot = st;
    ArmLocked(s, h, slot);
    return wasSet;
}

// Leaves the signal state as it is. Returns false for a one-shot timer that has expired, true for
// a periodic one, which stays inserted between expiries.
bool CancelTimer(DISPATCHER_HEADER* h) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    bool wasSet = h->Inserted != 0;
    DisarmLocked(s, h);
    h->Inserted = 0;
    return wasSet;
}

void FlushTimerRoutines() {
    auto& s = State();
    std::unique_lock<std::mutex> lock(s.lock);
    // Called from a timer routine this would not return, since that routine is itself counted.
    s.routinesDone.wait(lock, [&] { return s.routinesInFlight == 0; });
}

void SignalForever(DISPATCHER_HEADER* h) {
    std::lock_guard<std::mutex> guard(State().lock);
    h->SignalState = 1;
    WakeWaiters(h);
}

void InitializeObjectHeader(DISPATCHER_HEADER* h, TESSIVO_OBJECT_TYPE type, void* object) {
    std::lock_guard<std::mutex> guard(State().lock);
    h->Type = static_cast<UCHAR>(type);
    h->Abandoned = 0;
    h->Inserted = 0;
    h->Reserved = 0;
    h->SignalState = 0;
    h->Limit = 0;
    h->Reserved2 = 0;
    h->Owner = object;
    InitList(&h->WaitListHead);
    InitList(&h->OwnerLink);
}

// The state is forced to 1 whatever the recursion depth was, and the abandoned mark is set before
// waking so that the next owner is told.
void AbandonMutants(Thread& thread) {
    std::lock_guard<std::mutex> guard(State().lock);
    LIST_ENTRY* head = &thread.OwnedMutants;
    while (!IsListEmptyRaw(head)) {
        LIST_ENTRY* e = head->Flink;
        Unlink(e);
        DISPATCHER_HEADER* h = CONTAINING_RECORD(e, DISPATCHER_HEADER, OwnerLink);
        h->Owner = nullptr;
        h->SignalState = 1;
        h->Abandoned = 1;
        WakeWaiters(h);
    }
}

void RequestTerminate(Thread& thread) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Flag and current wait are handled under one lock: the thread either sees the flag before it
    // blocks or is found here already blocked, so the request cannot fall between the two.
    thread.TerminateRequested.store(true);
    WaitState* ws = thread.CurrentWait;
    if (ws != nullptr && ws->terminable && !ws->done) Complete(*ws, WaitResult{WaitStatus::Terminated, 0}, false);
}

uint32_t WaiterCount(const DISPATCHER_HEADER* h) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (h->WaitListHead.Flink == nullptr) return 0;
    uint32_t n = 0;
    for (const LIST_ENTRY* e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) ++n;
    return n;
}

bool AwaitWaiters(const DISPATCHER_HEADER* h, uint32_t count, uint32_t hostTimeoutMs) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(hostTimeoutMs);
    while (WaiterCount(h) < count) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

bool IsWaiting(const Thread& thread) {
    std::lock_guard<std::mutex> guard(State().lock);
    return thread.CurrentWait != nullptr;
}

void NoteThreadRunning(Thread& thread) { HoldDeadlines(&thread); }

void NoteThreadIdle() { ReleaseDeadlines(&Thread::Current()); }

void HoldDeadlines(const void* token) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    MarkRunningLocked(s, token);
}

void ReleaseDeadlines(const void* token) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    MarkIdleLocked(s, token);
}

// Sleeps until the earliest limit among the running tokens, or until one goes idle, then looks
// again. With a limit of 50 ms and a thread that began 30 ms ago, it sleeps at most 20 ms and then
// drops that thread from the map.
void WaitForRunningThreads(uint64_t hostLimitNs) {
    auto& s = State();
    const auto limit = std::chrono::nanoseconds(hostLimitNs);
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto until = now;
        bool pruned = false;
        for (auto it = s.running.begin(); it != s.running.end();) {
            if (it->second + limit <= now) {
                it = s.running.erase(it);   // waited for long enough
                pruned = true;
            } else {
                // `until == now` means no limit has been found yet, as every token kept here has a
                // limit later than now.
                if (until == now || it->second + limit < until) until = it->second + limit;
                ++it;
            }
        }
        if (pruned) ReportRunningLocked(s);
        if (s.running.empty()) return;
        s.runningChanged.wait_until(lock, until);
    }
}

// Both facts are read under the lock, but BugCheck is called after it is released. A header whose
// list was never initialised counts as having no waiters.
void AssertNoWaiters(const DISPATCHER_HEADER* h) {
    bool waiters = false;
    bool timerSet = false;
    {
        auto& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        waiters = !IsListEmptyRaw(&h->WaitListHead);
        timerSet = s.timers.count(h) != 0;
    }
    if (waiters) BugCheck("a waitable object is freed while threads wait on it");
    if (timerSet) BugCheck("a timer is freed while it is set");
}

}  // namespace sim
