// WaitForSingleObject / WaitForMultipleObjects: any and all, timeouts on the stepped clock,
// semaphores and pulsed events, and the argument checks.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "UmTestSupport.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

using umtest::SteppedClock;

namespace {

// Checks waits in two ways. Calls with a timeout of 0 on the test's own thread probe an object
// without blocking, while waits that must really block run on a helper thread that is handed a
// TimedWait. A test starts RunTimedWait, lets UntilBlocked confirm that the helper is inside its
// wait, and only then steps the clock or pulses the event. The result field is plain memory, so it
// is read after the thread handle is signalled. The TimedWait lives on the test's stack and has to
// outlive the thread.
struct TimedWait {
    HANDLE objects[2];
    // 0 selects Sleep instead of an object wait; with 1 only objects[0] is used, so objects[1] may
    // be null.
    DWORD count;
    BOOL all;
    DWORD timeout;
    DWORD result;
    // Set by the thread just before its wait: CreateThread's own start-up wait (the resume gate)
    // must not pass for the wait under test.
    std::atomic<bool> entered{false};
};

DWORD WINAPI RunTimedWait(LPVOID context) {
    auto* w = static_cast<TimedWait*>(context);
    // The release store pairs with the acquire load in UntilBlocked. It has to precede the wait,
    // because nothing can be stored once the thread is blocked.
    w->entered.store(true, std::memory_order_release);
    // Sleep returns nothing, so the comma expression supplies 0 as the result of the Sleep case.
    w->result = w->count == 0 ? (Sleep(w->timeout), 0u) : WaitForMultipleObjects(w->count, w->objects, w->all, w->timeout);
    return 0;
}

// Returns once the thread behind `thread` is blocked in the wait of `w`, so that the clock can be
// stepped against a deadline that is already set, or an event pulsed that it already waits on.
// Any wait the thread is in after it set `entered` is that wait.
void UntilBlocked(HANDLE thread, const TimedWait& w) {
    // Takes a reference on the object, which the Release at the end gives back. A failed assertion
    // below returns from this helper only, not from the calling test.
    sim::Object* obj = sim::Process::Current().Handles().Reference(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thread)));
    ASSERT_NE(obj, nullptr);
    // The cast is unchecked: the handle must be one of a thread.
    auto* t = static_cast<sim::Thread*>(obj);
    auto blocked = [&] {
        return w.entered.load(std::memory_order_acquire) && sim::IsWaiting(*t);
    };
    // The limit runs on host time, since a stepped machine clock stands still while this loop
    // polls and would never reach a deadline.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!blocked() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_TRUE(blocked());
    obj->Release();
}

TEST(UmWait, AnyReturnsTheLowestSignalledIndexAndAllNeedsEveryObject) {
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto reset
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);   // manual reset
    HANDLE both[2] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(b);
    // Only b is set, so the result carries its index, 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(a);
    // Both are set now and the lower index wins. Only a is reset by this, so the wait for all
    // below fails again.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);  // consumes a
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);        // the auto-reset event was taken
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);       // the manual one stays set
    CloseHandle(a);
    CloseHandle(b);
}

TEST(UmWait, TimeoutsExpireOnTheMachineClock) {
    struct Case {
        const char* what;
        DWORD count;
        BOOL all;
        DWORD timeout;
        DWORD expected;
    };
    const Case cases[] = {
        {"single object", 1, FALSE, 100, WAIT_TIMEOUT},
        {"wait all, one signalled", 2, TRUE, 250, WAIT_TIMEOUT},
        {"Sleep", 0, FALSE, 40, 0},
    };
    // From here machine time moves only through AdvanceMs; the destructor puts the clock back to
    // real time.
    SteppedClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE e1 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Set from the start, while e1 is never set: a wait for all must still time out with one
        // of its two objects signalled.
        HANDLE e2 = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        // 12345 matches none of the expected results, so a result that was never written shows up.
        TimedWait w{{e1, e2}, c.count, c.all, c.timeout, 12345};
        HANDLE t = CreateThread(nullptr, 0, RunTimedWait, &w, 0, nullptr);
        // The deadline counts from the start of the wait. Stepping the clock before the thread
        // blocks would leave the wait with its full timeout still to run.
        UntilBlocked(t, w);
        // With a timeout of 250 the clock moves 249 ms, the thread must still be running, and the
        // last 1 ms releases it.
        clock.AdvanceMs(c.timeout - 1);
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // one millisecond early
        clock.AdvanceMs(1);
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(w.result, c.expected);
        CloseHandle(t);
        CloseHandle(e1);
        CloseHandle(e2);
    }
}

TEST(UmWait, ArgumentsAreChecked) {
    // Manual reset and already set, so no wait here blocks or uses the event up.
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto& h : many) h = e;
    EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);  // one object twice
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The same handle in every slot is refused only when waiting for all; waiting for any accepts
    // it and reports index 0.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(uintptr_t{0x400000}), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(e);
}

TEST(UmWait, SemaphoreCountsAndRefusesToPassItsMaximum) {
    // Starts with one unit and can hold two.
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    // The count is 0 and 0 + 3 exceeds 2, so the whole release is refused and previous keeps its
    // -1.
    EXPECT_FALSE(ReleaseSemaphore(s, 3, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(previous, -1);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // nothing was added
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    // The count already stands at 2. The two waits that succeed below, and the third that times
    // out, show that this call added nothing.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(s);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The maximum must be above zero even when the initial count fits it.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
}

TEST(UmWait, PulseWakesTheWaitersAndLeavesTheEventReset) {
    for (BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        TimedWait w1{{e, nullptr}, 1, FALSE, INFINITE, 0};
        TimedWait w2{{e, nullptr}, 1, FALSE, INFINITE, 0};
        HANDLE t1 = CreateThread(nullptr, 0, RunTimedWait, &w1, 0, nullptr);
        HANDLE t2 = CreateThread(nullptr, 0, RunTimedWait, &w2, 0, nullptr);
        // A pulse releases only threads that are waiting at that moment. A thread not yet blocked
        // would miss it and stay in its INFINITE wait.
        UntilBlocked(t1, w1);
        UntilBlocked(t2, w2);
        EXPECT_TRUE(PulseEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        HANDLE threads[2] = {t1, t2};
        if (manual) {
            EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        } else {
            // One waiter woke; the other needs a second pulse.
            DWORD first = WaitForMultipleObjects(2, threads, FALSE, INFINITE);
            // Keeps a failure code such as WAIT_FAILED from being turned into an array index
            // below.
            ASSERT_LT(first, WAIT_OBJECT_0 + 2);
            // If threads[1] ended first, first is 1 and otherIndex is 0, which selects t1 and w1.
            uint32_t otherIndex = 1 - (first - WAIT_OBJECT_0);
            HANDLE other = threads[otherIndex];
            EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
            // entered has been true since before the first pulse, so what this confirms is that
            // the thread is waiting again or still.
            UntilBlocked(other, otherIndex == 0 ? w1 : w2);
            EXPECT_TRUE(PulseEvent(e));
            EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
        }
        EXPECT_EQ(w1.result, WAIT_OBJECT_0);
        EXPECT_EQ(w2.result, WAIT_OBJECT_0);
        CloseHandle(t1);
        CloseHandle(t2);
        CloseHandle(e);
    }
}

}  // namespace
