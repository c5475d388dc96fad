/*
 * Checks the simulated kernel's waitable objects (events, semaphores, mutants, timers, threads and
 * processes) and the rules for waiting on them. The fixture puts the shared machine clock in
 * stepped mode, so timeouts and timers expire only when a test advances it. Tests with a blocked
 * thread share one pattern: start the thread, confirm that it is waiting, signal or advance, then
 * join before reading plain results. Short host sleeps before a negative check give a wrong
 * wake-up time to show itself. Polls with a zero timeout test an object's state, and a successful
 * one also takes the signal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

namespace {

// One millisecond in the clock's units. It is signed because a negative timeout is relative to
// now, while a positive one is an absolute machine time.
constexpr int64_t kMs = 10000;

class DispatcherTest : public ::testing::Test {
protected:
    // The clock is one instance for the whole process, so it is reset on both sides of a test;
    // otherwise time or scheduled entries could leak into the next.
    void SetUp() override {
        clock.ResetForTest();
        clock.SetStepped();
    }
    void TearDown() override { clock.ResetForTest(); }
    sim::MachineClock& clock = sim::MachineClock::Instance();
};

// Waits on a single object; a null timeout waits without limit. The address of the parameter
// serves as the one-element object array.
sim::WaitResult WaitOne(DISPATCHER_HEADER* h, const int64_t* timeout = nullptr) {
    return sim::Wait(&h, 1, false, timeout);
}

// A zero timeout makes the wait return at once, with Object if the signal could be taken and
// Timeout if not.
const int64_t kPoll = 0;

// Returns once the thread that published itself in `thread` is blocked in a wait (a delay waits on
// no object, so no waiter count can tell), or false after a generous real-time bound.
bool AwaitBlocked(const std::atomic<sim::Thread*>& thread) {
    // The bound uses host time because the stepped machine clock stands still here and would never
    // reach a limit.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        sim::Thread* t = thread.load();
        if (t != nullptr && sim::IsWaiting(*t)) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

TEST_F(DispatcherTest, WaitAllWakesOnlyWhenEverythingIsSignalledAndTakesAllAtOnce) {
    DISPATCHER_HEADER event{}, semaphore{}, mutant{};
    sim::InitializeEvent(&event, false, false);
    sim::InitializeSemaphore(&semaphore, 0, 5);
    sim::InitializeMutant(&mutant, false);
    DISPATCHER_HEADER* all[] = {&event, &semaphore, &mutant};

    std::atomic<bool> done{false};
    sim::WaitResult result{};
    sim::Thread* waiter = nullptr;
    std::thread t([&] {
        waiter = &sim::Thread::Current();
        result = sim::Wait(all, 3, true, nullptr);
        done = true;
        // Owns the mutant now; leave it cleanly.
        EXPECT_TRUE(sim::ReleaseMutant(&mutant, nullptr));
    });
    // The mutant is the last of the three objects, and it is free, yet the thread counts as its
    // waiter: a wait for all holds nothing until all can be taken.
    ASSERT_TRUE(sim::AwaitWaiters(&mutant, 1));

    sim::SetEvent(&event);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    // Nothing was taken on the way: the auto-reset event is still signalled for anybody else.
    EXPECT_EQ(sim::ReadState(&event), 1);
    // This poll steals the event from under the waiting thread, so the semaphore release that
    // follows still leaves the set incomplete.
    EXPECT_EQ(WaitOne(&event, &kPoll).status, sim::WaitStatus::Object);
    EXPECT_EQ(sim::ReadState(&event), 0);

    // Starts as true so that the later check proves the call wrote false.
    bool over = true;
    sim::ReleaseSemaphore(&semaphore, 1, &over);
    EXPECT_FALSE(over);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    EXPECT_EQ(sim::ReadState(&semaphore), 1);

    // Now all three are available together: the event drops to 0, the semaphore goes from 1 to 0
    // and the mutant is acquired, all in one step.
    sim::SetEvent(&event);
    t.join();
    EXPECT_EQ(result.status, sim::WaitStatus::Object);
    EXPECT_EQ(result.index, 0u);
    EXPECT_EQ(sim::ReadState(&event), 0);
    EXPECT_EQ(sim::ReadState(&semaphore), 0);
    EXPECT_EQ(sim::ReadState(&mutant), 1);  // released by the waiter after the wait
}

// With `a` reset and both `b` and `c` set, index 1 wins over 2. These are notification events,
// which a wait doesn't consume, so they must be reset explicitly before the second poll can time
// out.
TEST_F(DispatcherTest, WaitAnyReportsTheLowestSignalledIndex) {
    DISPATCHER_HEADER a{}, b{}, c{};
    sim::InitializeEvent(&a, true, false);
    sim::InitializeEvent(&b, true, true);
    sim::InitializeEvent(&c, true, true);
    DISPATCHER_HEADER* any[] = {&a, &b, &c};
    auto r = sim::Wait(any, 3, false, &kPoll);
    EXPECT_EQ(r.status, sim::WaitStatus::Object);
    EXPECT_EQ(r.index, 1u);
    sim::ResetEvent(&b);
    sim::ResetEvent(&c);
    EXPECT_EQ(sim::Wait(any, 3, false, &kPoll).status, sim::WaitStatus::Timeout);
}

TEST_F(DispatcherTest, AutoResetEventWakesExactlyOneWaiterPerSet) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            WaitOne(&event);
            ++woken;
        });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 3));
    for (int expected = 1; expected <= 3; ++expected) {
        // The returned previous state is 0 on each round, which shows that the preceding signal
        // was used up by the thread it woke.
        EXPECT_EQ(sim::SetEvent(&event), 0);
        ASSERT_TRUE(sim::AwaitWaiters(&event, 0));
        while (woken < expected) std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Leaves time for a second thread to wake wrongly from the same signal before the exact
        // count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(woken, expected);
        EXPECT_EQ(sim::WaiterCount(&event), static_cast<uint32_t>(3 - expected));
        EXPECT_EQ(sim::ReadState(&event), 0);
    }
    for (auto& t : threads) t.join();
}

TEST_F(DispatcherTest, NotificationEventWakesEveryWaiterAndStaysSignalled) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            WaitOne(&event);
            ++woken;
        });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 3));
    EXPECT_EQ(sim::SetEvent(&event), 0);
    // The second call reports 1 because a notification event keeps its signal however many waiters
    // it released.
    EXPECT_EQ(sim::SetEvent(&event), 1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(sim::ReadState(&event), 1);
    EXPECT_EQ(sim::ResetEvent(&event), 1);
    EXPECT_EQ(sim::ResetEvent(&event), 0);
}

TEST_F(DispatcherTest, PulseWakesWaitersAndLeavesTheEventReset) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    std::thread t([&] { EXPECT_EQ(WaitOne(&event).status, sim::WaitStatus::Object); });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    // A pulse releases the threads waiting at that moment and leaves no signal behind. The thread
    // must therefore be known to wait first, or it would miss the pulse and the join would hang.
    EXPECT_EQ(sim::PulseEvent(&event), 0);
    t.join();
    EXPECT_EQ(sim::ReadState(&event), 0);
}

TEST_F(DispatcherTest, SemaphoreCountsAndRefusesToPassItsLimit) {
    DISPATCHER_HEADER s{};
    // Count 1, limit 2. The first release returns the old count 1 and makes it 2; the second would
    // make it 3, so it sets `over` and changes nothing. Two polls then succeed and the third times
    // out.
    sim::InitializeSemaphore(&s, 1, 2);
    bool over = false;
    EXPECT_EQ(sim::ReleaseSemaphore(&s, 1, &over), 1);
    EXPECT_FALSE(over);
    EXPECT_EQ(sim::ReleaseSemaphore(&s, 1, &over), 2);
    EXPECT_TRUE(over);
    EXPECT_EQ(sim::ReadState(&s), 2);  // unchanged
    EXPECT_EQ(WaitOne(&s, &kPoll).status, sim::WaitStatus::Object);
    EXPECT_EQ(WaitOne(&s, &kPoll).status, sim::WaitStatus::Object);
    EXPECT_EQ(WaitOne(&s, &kPoll).status, sim::WaitStatus::Timeout);
}

TEST_F(DispatcherTest, MutantIsRecursiveForItsOwnerOnly) {
    DISPATCHER_HEADER m{};
    sim::InitializeMutant(&m, false);
    // A free mutant reads 1 and each acquisition by its owner subtracts one: 0, -1, -2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitOne(&m, &kPoll).status, sim::WaitStatus::Object);
    EXPECT_EQ(sim::ReadState(&m), -2);
    // Ownership belongs to a thread, so the attempt has to come from another one; here it would
    // just nest deeper.
    std::thread other([&] {
        EXPECT_EQ(WaitOne(&m, &kPoll).status, sim::WaitStatus::Timeout);
        EXPECT_FALSE(sim::ReleaseMutant(&m, nullptr));
    });
    other.join();
    long previous = 99;
    // Three acquisitions need three releases, taking the state from -2 through -1 and 0 back to 1.
    // A fourth fails because nobody owns the mutant any more.
    EXPECT_TRUE(sim::ReleaseMutant(&m, &previous));
    EXPECT_EQ(previous, -2);
    EXPECT_TRUE(sim::ReleaseMutant(&m, nullptr));
    EXPECT_TRUE(sim::ReleaseMutant(&m, nullptr));
    EXPECT_EQ(sim::ReadState(&m), 1);
    EXPECT_FALSE(sim::ReleaseMutant(&m, nullptr));
}

// Returns while still owning the mutant, so the thread's end abandons it.
void TakeAndEnd(void* context) {
    auto* m = static_cast<DISPATCHER_HEADER*>(context);
    sim::Wait(&m, 1, false, nullptr);
}

TEST_F(DispatcherTest, MutantOfAnEndedThreadIsAbandonedOnce) {
    DISPATCHER_HEADER other{}, m{};
    sim::InitializeEvent(&other, true, false);
    sim::InitializeMutant(&m, false);
    sim::Thread* t = sim::StartThread("owner", nullptr, TakeAndEnd, &m);
    DISPATCHER_HEADER* threadHeader = &t->Header;
    // Waiting for the thread's end first keeps this test from taking the mutant before the owner
    // does. The reference is released only afterwards, since the header lies inside the thread
    // object.
    EXPECT_EQ(WaitOne(threadHeader).status, sim::WaitStatus::Object);
    t->Release();
    DISPATCHER_HEADER* objects[] = {&other, &m};
    auto r = sim::Wait(objects, 2, false, nullptr);
    // Abandoned still grants ownership, and index 1 tells which object it was. The release
    // therefore succeeds, and the next wait reports a plain Object: the abandoned mark is used up
    // by one wait.
    EXPECT_EQ(r.status, sim::WaitStatus::Abandoned);
    EXPECT_EQ(r.index, 1u);
    EXPECT_TRUE(sim::ReleaseMutant(&m, nullptr));
    EXPECT_EQ(WaitOne(&m, &kPoll).status, sim::WaitStatus::Object);
    EXPECT_TRUE(sim::ReleaseMutant(&m, nullptr));
}

TEST_F(DispatcherTest, TimedWaitInSteppedModeExpiresOnlyWhenTheClockPassesIt) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, false, false);
    std::atomic<bool> done{false};
    sim::WaitResult r{};
    std::thread t([&] {
        // Relative to the start of the wait. The clock moves only after the waiter is seen, so
        // advances of 9 and then 1 ms reach the deadline exactly.
        const int64_t timeout = -10 * kMs;
        r = WaitOne(&event, &timeout);
        done = true;
    });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time alone changes nothing
    EXPECT_FALSE(done);
    clock.Advance(9 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done);
    clock.Advance(1 * kMs);
    t.join();
    EXPECT_EQ(r.status, sim::WaitStatus::Timeout);
    // An expired wait must also have taken itself off the event's waiter list.
    EXPECT_EQ(sim::WaiterCount(&event), 0u);
}

TEST_F(DispatcherTest, AbsoluteTimeoutAndPolls) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    // The current time used as an absolute timeout has already been reached, so the wait expires
    // without any advance.
    const int64_t past = static_cast<int64_t>(clock.Now());
    EXPECT_EQ(WaitOne(&event, &past).status, sim::WaitStatus::Timeout);
    std::atomic<bool> done{false};
    std::thread t([&] {
        // The thread can read the clock itself because it stands still until the waiter has been
        // seen; the deadline is thus exactly the 5 ms advanced below.
        const int64_t at = static_cast<int64_t>(clock.Now()) + 5 * kMs;
        EXPECT_EQ(WaitOne(&event, &at).status, sim::WaitStatus::Timeout);
        done = true;
    });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    clock.Advance(5 * kMs);
    t.join();
    EXPECT_TRUE(done);
}

TEST_F(DispatcherTest, SignalBeforeTheTimeoutWinsAndCancelsIt) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, false, false);
    sim::WaitResult r{};
    std::thread t([&] {
        const int64_t timeout = -10 * kMs;
        r = WaitOne(&event, &timeout);
    });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    sim::SetEvent(&event);
    t.join();
    EXPECT_EQ(r.status, sim::WaitStatus::Object);
    // Goes well past the 10 ms deadline after the waiting thread is gone, so an entry left in the
    // clock would fire here.
    clock.Advance(20 * kMs);  // the cancelled timeout must not touch anything
    EXPECT_EQ(sim::ReadState(&event), 0);
}

TEST_F(DispatcherTest, DelayWithoutObjectsEndsByTimeout) {
    std::atomic<bool> done{false};
    std::atomic<sim::Thread*> self{nullptr};
    std::thread t([&] {
        // Published before the wait begins; a non-null pointer alone doesn't mean the thread is
        // blocked, which is why AwaitBlocked also asks for its wait state.
        self = &sim::Thread::Current();
        const int64_t delay = -3 * kMs;
        EXPECT_EQ(sim::Wait(nullptr, 0, false, &delay).status, sim::WaitStatus::Timeout);
        done = true;
    });
    // The delay is relative to when it starts: step the clock only once it is set.
    ASSERT_TRUE(AwaitBlocked(self));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    clock.Advance(3 * kMs);
    t.join();
}

// What the timer routine saw. The level starts at -1, which shows that the routine has not run.
struct TimerProbe {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
};

void OnTimer(void* context) {
    auto* probe = static_cast<TimerProbe*>(context);
    // Records the level of whichever thread the routine runs on, and does so before counting the
    // run.
    probe->irql = sim::Thread::Current().Irql;
    ++probe->runs;
}

TEST_F(DispatcherTest, PeriodicTimerRunsItsRoutineAtDispatchLevelEveryPeriod) {
    DISPATCHER_HEADER timer{};
    TimerProbe probe;
    sim::InitializeTimer(&timer, true);
    // First due after 1 ms, then every 1 ms: ten runs in a 10 ms advance. The due time is in clock
    // units while the period is in milliseconds. False means the timer was not set before.
    EXPECT_FALSE(sim::SetTimer(&timer, -1 * kMs, 1, OnTimer, &probe));
    EXPECT_EQ(sim::ReadState(&timer), 0);
    clock.Advance(10 * kMs);
    EXPECT_EQ(probe.runs, 10);
    EXPECT_EQ(probe.irql, sim::kDispatchLevel);
    // The raised level applies to the routine only; the thread that advanced the clock is back at
    // passive level.
    EXPECT_EQ(sim::Thread::Current().Irql, sim::kPassiveLevel);
    EXPECT_EQ(sim::ReadState(&timer), 1);
    // A periodic timer is still set after it has fired, so the first cancel finds it and the
    // second doesn't.
    EXPECT_TRUE(sim::CancelTimer(&timer));
    EXPECT_FALSE(sim::CancelTimer(&timer));
    clock.Advance(10 * kMs);
    EXPECT_EQ(probe.runs, 10);
}

TEST_F(DispatcherTest, SynchronizationTimerWakesOneWaiterAndResets) {
    DISPATCHER_HEADER timer{};
    sim::InitializeTimer(&timer, false);
    sim::WaitResult r{};
    std::thread t([&] { r = WaitOne(&timer); });
    ASSERT_TRUE(sim::AwaitWaiters(&timer, 1));
    // A period of 0 makes the timer fire once, and it needs no routine to wake a waiter. Being a
    // synchronization timer, it gives its signal to that one thread and reads 0 afterwards.
    sim::SetTimer(&timer, -2 * kMs, 0, nullptr, nullptr);
    clock.Advance(2 * kMs);
    t.join();
    EXPECT_EQ(r.status, sim::WaitStatus::Object);
    EXPECT_EQ(sim::ReadState(&timer), 0);
    EXPECT_FALSE(sim::CancelTimer(&timer));  // expired: no longer set
}

TEST_F(DispatcherTest, SettingATimerAgainReplacesTheDeadline) {
    DISPATCHER_HEADER timer{};
    TimerProbe probe;
    sim::InitializeTimer(&timer, true);
    sim::SetTimer(&timer, -5 * kMs, 0, OnTimer, &probe);
    // True because the first setting was still pending. At 10 ms the old 5 ms deadline has passed
    // without a run, and at 20 ms there is exactly one.
    EXPECT_TRUE(sim::SetTimer(&timer, -20 * kMs, 0, OnTimer, &probe));
    clock.Advance(10 * kMs);
    EXPECT_EQ(probe.runs, 0);
    clock.Advance(10 * kMs);
    EXPECT_EQ(probe.runs, 1);
}

// context: {event to wait on, event to set when terminated as expected, mutant to own}
void OwnAndWaitForever(void* context) {
    auto* objects = static_cast<DISPATCHER_HEADER*>(context);
    DISPATCHER_HEADER* event = &objects[0];
    DISPATCHER_HEADER* mutant = &objects[2];
    const int64_t poll = 0;
    // Takes the mutant without blocking. If that fails the thread ends early, and the test stops
    // at its check for a waiter.
    if (sim::Wait(&mutant, 1, false, &poll).status != sim::WaitStatus::Object) return;
    auto r = sim::Wait(&event, 1, false, nullptr);
    // The next wait of a terminated thread returns at once as well.
    if (r.status == sim::WaitStatus::Terminated && sim::Wait(&event, 1, false, nullptr).status == r.status)
        sim::SetEvent(event + 1);
}

TEST_F(DispatcherTest, ProcessEndTerminatesWaitsAbandonsMutantsAndClosesHandles) {
    auto* process = new sim::Process(L"victim.exe");
    DISPATCHER_HEADER objects[3]{};
    DISPATCHER_HEADER* events = objects;
    DISPATCHER_HEADER& mutant = objects[2];
    sim::InitializeEvent(&events[0], true, false);
    sim::InitializeEvent(&events[1], true, false);
    sim::InitializeMutant(&mutant, false);

    auto* handleObject = new sim::DispatcherObject(sim::ObjectKind::Event);
    sim::InitializeEvent(&handleObject->Header, true, false);
    // The table holds its own reference, so after the release below the handle is what keeps the
    // object alive.
    process->Handles().Insert(handleObject, 0, false);
    handleObject->Release();

    // A thread of the process owns the mutant and another one waits.
    sim::Thread* waiter = sim::StartThread("waiter", process, OwnAndWaitForever, objects);
    ASSERT_TRUE(sim::AwaitWaiters(&events[0], 1));

    std::atomic<int> hooks{0};
    process->AddEndHook([&] {
        // End hooks run after the process's handles have been closed, and the count shows they run
        // once despite two Terminate calls.
        EXPECT_EQ(process->Handles().Count(), 0u);
        ++hooks;
    });
    process->Terminate(7);
    process->Terminate(8);  // idempotent
    DISPATCHER_HEADER* w = &waiter->Header;
    // Joins the thread before looking at events[1], which it sets only if both of its waits ended
    // as Terminated.
    EXPECT_EQ(sim::Wait(&w, 1, false, nullptr).status, sim::WaitStatus::Object);
    EXPECT_EQ(sim::ReadState(&events[1]), 1);
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(process->Ended());
    EXPECT_EQ(process->ExitCode(), 7u);
    // The process is signalled once its thread has left it, just after the thread's own signal.
    DISPATCHER_HEADER* p = process->Waitable();
    EXPECT_EQ(sim::Wait(&p, 1, false, nullptr).status, sim::WaitStatus::Object);

    auto r = WaitOne(&mutant, &kPoll);
    EXPECT_EQ(r.status, sim::WaitStatus::Abandoned);
    EXPECT_TRUE(sim::ReleaseMutant(&mutant, nullptr));
    // A thread that only visited the process is not affected.
    sim::RunInProcess(*process, [&] { EXPECT_EQ(WaitOne(&events[1], &kPoll).status, sim::WaitStatus::Terminated); });
    // The event was signalled the whole time. Inside the ended process the same poll gave
    // Terminated; outside it the thread gets the signal as usual.
    EXPECT_EQ(WaitOne(&events[1], &kPoll).status, sim::WaitStatus::Object);
    waiter->Release();
    process->Release();
}

TEST_F(DispatcherTest, NonTerminableWaitIgnoresTheProcessEnd) {
    auto* process = new sim::Process(L"victim.exe");
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    sim::WaitResult r{};
    std::thread t([&] {
        sim::RunInProcess(*process, [&] {
            DISPATCHER_HEADER* h = &event;
            // The last argument false makes the wait ignore the end of the process, so only the
            // event can finish it.
            r = sim::WaitEx(&h, 1, false, nullptr, false);
        });
    });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    process->Terminate(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The thread is still queued on the event after the process has ended, so the later SetEvent
    // is what releases it.
    EXPECT_EQ(sim::WaiterCount(&event), 1u);
    sim::SetEvent(&event);
    t.join();
    EXPECT_EQ(r.status, sim::WaitStatus::Object);
    process->Release();
}

// context: the event to wait on, ignoring the process end; exits with 42 once it is set.
void WaitPastTheEndThenExit(void* context) {
    DISPATCHER_HEADER* event = static_cast<DISPATCHER_HEADER*>(context);
    // Outlasts Terminate by using a wait that can't be terminated, which lets the test see a
    // process that has ended but still has a thread.
    if (sim::WaitEx(&event, 1, false, nullptr, false).status == sim::WaitStatus::Object)
        sim::Thread::Current().Exit(42);
}

TEST_F(DispatcherTest, ProcessIsSignalledOnlyOnceItsLastThreadHasEnded) {
    auto* process = new sim::Process(L"slow.exe");
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    sim::Thread* worker = sim::StartThread("worker", process, WaitPastTheEndThenExit, &event);
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    EXPECT_EQ(worker->ExitCode(), sim::Thread::kStillActive);

    // The first call decides the exit code and returns true; the second returns false and changes
    // nothing, so the process later reports 3 although its thread exits with 42.
    EXPECT_TRUE(process->Terminate(3));
    EXPECT_FALSE(process->Terminate(4));
    EXPECT_TRUE(process->Ended());
    DISPATCHER_HEADER* p = process->Waitable();
    // Ended and signalled are separate states: Ended is true at once, but the process object stays
    // unsignalled while its thread count is 1.
    EXPECT_EQ(WaitOne(p, &kPoll).status, sim::WaitStatus::Timeout) << "a thread is still in the process";
    EXPECT_EQ(process->ThreadCount(), 1u);

    sim::SetEvent(&event);
    EXPECT_EQ(WaitOne(p).status, sim::WaitStatus::Object);
    // The thread had ended, with its own code, before its process was signalled.
    EXPECT_TRUE(worker->HasExited());
    EXPECT_EQ(worker->ExitCode(), 42u);
    EXPECT_EQ(process->ThreadCount(), 0u);
    EXPECT_EQ(process->ExitCode(), 3u);
    worker->Release();
    process->Release();  // the ended thread no longer holds it

    // A process without threads is signalled by Terminate itself.
    auto* empty = new sim::Process(L"empty.exe");
    EXPECT_TRUE(empty->Terminate(0));
    EXPECT_EQ(WaitOne(empty->Waitable(), &kPoll).status, sim::WaitStatus::Object);
    empty->Release();
}

TEST_F(DispatcherTest, AVisitingThreadHoldsTheProcessSignalUntilItLeaves) {
    auto* process = new sim::Process(L"visited.exe");
    DISPATCHER_HEADER* p = process->Waitable();
    sim::RunInProcess(*process, [&] {
        EXPECT_TRUE(process->Terminate(1));
        // The visiting thread is subject to the process's end too, so its poll reports Terminated
        // and not a timeout. Once RunInProcess returns, the process has no thread left and becomes
        // signalled.
        EXPECT_EQ(WaitOne(p, &kPoll).status, sim::WaitStatus::Terminated);
    });
    EXPECT_EQ(WaitOne(p, &kPoll).status, sim::WaitStatus::Object);
    process->Release();
}

TEST_F(DispatcherTest, ProcessIdsAndCurrentProcess) {
    EXPECT_EQ(sim::Process::System().Id(), 4u);
    EXPECT_EQ(&sim::Process::Current(), &sim::Process::System());
    auto* process = new sim::Process(L"app.exe");
    EXPECT_NE(process->Id(), 4u);
    // Process ids are multiples of four, as on Windows, and 4 itself belongs to the system
    // process, in which a thread runs unless it is placed elsewhere.
    EXPECT_EQ(process->Id() % 4, 0u);
    sim::RunInProcess(*process, [&] { EXPECT_EQ(&sim::Process::Current(), process); });
    EXPECT_EQ(&sim::Process::Current(), &sim::Process::System());
    process->Release();
}

TEST_F(DispatcherTest, ThreadsHaveDistinctIdsAndTheirOwnIrql) {
    sim::Thread& me = sim::Thread::Current();
    EXPECT_EQ(&sim::Thread::Current(), &me);
    EXPECT_EQ(sim::Thread::FromHeader(&me.Header), &me);
    uint32_t otherId = 0;
    // Raised before the second thread starts, to show that a new thread begins at passive level
    // and doesn't take over its creator's.
    me.Irql = sim::kDispatchLevel;
    std::thread([&] {
        otherId = sim::Thread::Current().Id;
        EXPECT_EQ(sim::Thread::Current().Irql, sim::kPassiveLevel);
    }).join();
    // Later tests run on this same thread, and their blocking waits would bug check if the level
    // stayed raised.
    me.Irql = sim::kPassiveLevel;
    EXPECT_NE(otherId, 0u);
    EXPECT_NE(otherId, me.Id);
}

TEST_F(DispatcherTest, BlockingWaitAtDispatchLevelIsABugCheckButAPollIsNot) {
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    sim::Thread::Current().Irql = sim::kDispatchLevel;
    // A poll can't block, so it is allowed at dispatch level.
    EXPECT_EQ(WaitOne(&event, &kPoll).status, sim::WaitStatus::Timeout);
    {
        // Turns a bug check into an exception within this block, so the test can go on after it.
        // An endless wait and a timed one of 1 ms are both refused.
        sim::ScopedBugCheckThrow throwing;
        EXPECT_THROW(WaitOne(&event), sim::BugCheckError);
        const int64_t timeout = -kMs;
        EXPECT_THROW(WaitOne(&event, &timeout), sim::BugCheckError);
    }
    sim::Thread::Current().Irql = sim::kPassiveLevel;
    // The refused waits must not have left this thread on the event's waiter list.
    EXPECT_EQ(sim::WaiterCount(&event), 0u);
}

TEST(DispatcherDeathTest, BugCheckAbortsWithTheReason) {
    // This style runs the test again from its start in a new process, which avoids forking while
    // other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sim::BugCheck("semaphore limit exceeded"), "BugCheck: semaphore limit exceeded");
}

TEST(DispatcherDeathTest, FreeingAnObjectWithWaitersIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DISPATCHER_HEADER event{};
    sim::InitializeEvent(&event, true, false);
    // Passes with nobody waiting; the same call has to abort further down once a thread is blocked
    // on the event.
    sim::AssertNoWaiters(&event);
    std::thread t([&] { WaitOne(&event); });
    ASSERT_TRUE(sim::AwaitWaiters(&event, 1));
    EXPECT_DEATH(sim::AssertNoWaiters(&event), "freed while threads wait");
    // The abort happened in the child process. The parent's own waiter is still blocked and must
    // be woken before the join and before `event` goes out of scope.
    sim::SetEvent(&event);
    t.join();
}

}  // namespace
