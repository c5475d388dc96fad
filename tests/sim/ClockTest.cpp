#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

namespace {

constexpr uint64_t kMs = 10000;  // 100 ns units per millisecond

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first, so the stepped mode chosen next is what the test starts with.
        clock.ResetForTest();
        clock.SetStepped();
    }
    void TearDown() override { clock.ResetForTest(); }
    sim::MachineClock& clock = sim::MachineClock::Instance();
};

TEST_F(ClockTest, SteppedTimeMovesOnlyWithAdvance) {
    uint64_t start = clock.Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(clock.Now(), start);
    clock.Advance(3 * kMs);
    EXPECT_EQ(clock.Now(), start + 3 * kMs);
}

TEST_F(ClockTest, AdvanceFiresDueEntriesInDeadlineOrderAtTheirDeadline) {
    std::vector<int> order;
    std::vector<uint64_t> seenAt;
    uint64_t t0 = clock.Now();
    // Builds one routine per number. The inner lambda copies n, because that parameter is gone
    // when the routine runs, but refers to the two vectors.
    auto record = [&](int n) {
        return [&, n] {
            order.push_back(n);
            seenAt.push_back(clock.Now());
        };
    };
    // Scheduled out of deadline order, so insertion order alone can't give the expected result.
    clock.Schedule(t0 + 30 * kMs, record(3));
    clock.Schedule(t0 + 10 * kMs, record(1));
    clock.Schedule(t0 + 20 * kMs, record(2));
    clock.Schedule(t0 + 20 * kMs, record(22));  // same deadline: scheduling order
    clock.Schedule(t0 + 50 * kMs, record(5));
    // Ends exactly on the deadline of entry 3, which must still fire; entry 5 at 50 ms stays
    // pending.
    clock.Advance(30 * kMs);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
    // Each routine saw its own deadline, not t0 + 30 ms: Advance moves the clock entry by entry.
    EXPECT_EQ(seenAt, (std::vector<uint64_t>{t0 + 10 * kMs, t0 + 20 * kMs, t0 + 20 * kMs, t0 + 30 * kMs}));
    clock.Advance(30 * kMs);
    EXPECT_EQ(order.back(), 5);
}

TEST_F(ClockTest, CancelRemovesAnEntryOnlyOnce) {
    bool fired = false;
    auto id = clock.Schedule(clock.Now() + kMs, [&] { fired = true; });
    EXPECT_TRUE(clock.Cancel(id));
    EXPECT_FALSE(clock.Cancel(id));
    // Goes 1 ms past the deadline, so an entry that survived Cancel would fire here.
    clock.Advance(2 * kMs);
    EXPECT_FALSE(fired);
}

TEST_F(ClockTest, EntryRescheduledFromItsRoutineFiresAgainWithinOneAdvance) {
    int count = 0;
    // A std::function so that the lambda can name itself. It refers to count and to itself, so
    // both must outlive the last firing.
    std::function<void()> tick = [&] {
        // Runs at 1, 2, 3, 4 and 5 ms; the fifth run makes count 5 and schedules nothing more,
        // leaving half of the 10 ms unused.
        if (++count < 5) clock.Schedule(clock.Now() + kMs, tick);
    };
    clock.Schedule(clock.Now() + kMs, tick);
    clock.Advance(10 * kMs);
    EXPECT_EQ(count, 5);
}

TEST_F(ClockTest, PastDeadlineFiresWithoutAdvanceInSteppedMode) {
    std::atomic<bool> fired{false};
    // Due at the current time, so it must fire although the stepped clock stands still.
    clock.Schedule(clock.Now(), [&] { fired = true; });
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fired && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fired);
}

TEST_F(ClockTest, SleepUntilReturnsOnlyAfterTheClockPassesTheDeadline) {
    std::atomic<bool> woke{false};
    // An absolute deadline taken before the thread starts, so a slow thread start can't shift it.
    uint64_t deadline = clock.Now() + 100 * kMs;
    std::thread sleeper([&] {
        clock.SleepUntil(deadline);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    clock.Advance(99 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(woke);
    // Completes 99 + 1 = 100 ms, reaching the deadline exactly.
    clock.Advance(1 * kMs);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST_F(ClockTest, AdvanceUntilStopsWhenDone) {
    uint64_t t0 = clock.Now();
    // Steps of 1 ms within a 100 ms limit: the condition holds after five steps, and the clock
    // stops there.
    EXPECT_TRUE(clock.AdvanceUntil([&] { return clock.Now() >= t0 + 5 * kMs; }, kMs, 100 * kMs));
    EXPECT_EQ(clock.Now(), t0 + 5 * kMs);
    // The condition never holds, so the 3 ms limit is used up: 5 + 3 = 8 ms after t0.
    EXPECT_FALSE(clock.AdvanceUntil([] { return false; }, kMs, 3 * kMs));
    EXPECT_EQ(clock.Now(), t0 + 8 * kMs);
}

TEST_F(ClockTest, ScaledClockRunsFasterAndFiresDeadlines) {
    clock.SetScaled(1000.0);
    uint64_t t0 = clock.Now();
    std::atomic<bool> fired{false};
    // Twenty machine seconds are twenty host milliseconds at this factor; within ten host seconds
    // proves a factor above two while leaving a loaded host plenty of slack.
    auto hostStart = std::chrono::steady_clock::now();
    clock.Schedule(t0 + 20000 * kMs, [&] { fired = true; });
    while (!fired && std::chrono::steady_clock::now() - hostStart < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fired);
    EXPECT_LT(std::chrono::steady_clock::now() - hostStart, std::chrono::seconds(10));
    EXPECT_GE(clock.Now(), t0 + 20000 * kMs);
}

// The paced clock holds the next deadline while a thread the previous one woke is still at work
// (here 10 host ms, which at this factor would be 10 machine seconds), and its time never passes
// a deadline that has not fired.
TEST_F(ClockTest, PacedClockWaitsForTheWorkOfEachDeadline) {
    struct Work {
        DISPATCHER_HEADER wake = {};
        std::atomic<uint64_t> sawAtWake{0};
        std::atomic<uint64_t> sawAfterWork{0};
        std::atomic<bool> done{false};
    } work;
    sim::InitializeEvent(&work.wake, false, false);
    clock.SetPaced(1000.0);
    const uint64_t t0 = clock.Now();
    sim::Thread* worker = sim::StartThread("paced worker", nullptr, [](void* context) {
        Work& w = *static_cast<Work*>(context);
        DISPATCHER_HEADER* objects[] = {&w.wake};
        sim::Wait(objects, 1, false, nullptr);
        w.sawAtWake = sim::MachineClock::Instance().Now();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        w.sawAfterWork = sim::MachineClock::Instance().Now();
        w.done = true;
        const int64_t pause = -static_cast<int64_t>(kMs);
        sim::Wait(nullptr, 0, false, &pause);   // waiting again lets the clock go on
    }, &work);
    std::atomic<bool> secondFired{false};
    std::atomic<bool> secondBeforeWork{false};
    clock.Schedule(t0 + 1 * kMs, [&] { sim::SetEvent(&work.wake); });
    clock.Schedule(t0 + 2 * kMs, [&] {
        secondBeforeWork = !work.done;
        secondFired = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!secondFired && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(secondFired);
    EXPECT_FALSE(secondBeforeWork);
    EXPECT_GE(work.sawAtWake.load(), t0 + 1 * kMs);
    EXPECT_LE(work.sawAfterWork.load(), t0 + 2 * kMs);
    DISPATCHER_HEADER* end[] = {&worker->Header};
    sim::Wait(end, 1, false, nullptr);
    worker->Release();
}

// Between deadlines the paced clock stands still while a thread runs: a thread that submits
// work in steps, held up by the host between them (here 2 host ms, 2 machine seconds at this
// factor), reads one machine time throughout. Once it waits, time goes on at the paced rate, and
// a thread that never waits again holds the clock for the host limit only.
TEST_F(ClockTest, PacedTimeStandsStillWhileAThreadRuns) {
    struct Work {
        DISPATCHER_HEADER wake = {};
        std::atomic<uint64_t> first{0};
        std::atomic<uint64_t> second{0};
        std::atomic<bool> waiting{false};
        std::atomic<bool> spin{false};
    } work;
    sim::InitializeEvent(&work.wake, false, false);
    // This thread watches in host time and holds nothing.
    sim::NoteThreadIdle();
    clock.SetPaced(1000.0);
    sim::Thread* worker = sim::StartThread("paced submitter", nullptr, [](void* context) {
        Work& w = *static_cast<Work*>(context);
        DISPATCHER_HEADER* objects[] = {&w.wake};
        sim::Wait(objects, 1, false, nullptr);
        w.first = sim::MachineClock::Instance().Now();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        w.second = sim::MachineClock::Instance().Now();
        w.waiting = true;
        sim::Wait(objects, 1, false, nullptr);
        // Busy in host time from here on, never waiting again.
        while (w.spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, &work);
    // Nothing is due for a long while, so only the running thread can hold the time.
    const uint64_t far = clock.Now() + 1000000 * kMs;
    clock.Schedule(far, [] {});
    // The worker holds the clock from its start until its first wait: let it get there.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim::WaiterCount(&work.wake) == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim::WaiterCount(&work.wake), 1u);
    work.spin = true;
    sim::SetEvent(&work.wake);
    while (!work.waiting && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(work.waiting);
    EXPECT_EQ(work.second.load(), work.first.load());
    // Idle, the machine goes on: 5 host ms are seconds of machine time here.
    ASSERT_TRUE(sim::AwaitWaiters(&work.wake, 1));
    const uint64_t idle = clock.Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(clock.Now(), idle + 1000 * kMs);
    // A thread that runs on without waiting holds the time for the limit only.
    sim::SetEvent(&work.wake);
    const uint64_t held = clock.Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_GT(clock.Now(), held + 1000 * kMs);
    work.spin = false;
    DISPATCHER_HEADER* end[] = {&worker->Header};
    sim::Wait(end, 1, false, nullptr);
    worker->Release();
}

TEST_F(ClockTest, ModeChangeKeepsMachineTime) {
    clock.Advance(500 * kMs);
    uint64_t before = clock.Now();
    auto hostBefore = std::chrono::steady_clock::now();
    // Sits between the two host readings, so they bracket all the time the scaled clock can have
    // run before `after` is read.
    clock.SetScaled(10.0);
    uint64_t after = clock.Now();
    auto hostAfter = std::chrono::steady_clock::now();
    EXPECT_GE(after, before);
    // No jump: at most what ten times the host time that passed meanwhile accounts for.
    auto hostTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(hostAfter - hostBefore).count() / 100;
    // Host nanoseconds over 100 are clock ticks: 50000 ns give 500 ticks, so 5000 machine ticks
    // are allowed. The extra 10 covers the tick fraction lost in the division, times ten.
    EXPECT_LE(after, before + 10 * static_cast<uint64_t>(hostTicks) + 10);
    clock.SetStepped();
    uint64_t stepped = clock.Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(clock.Now(), stepped);
    EXPECT_EQ(clock.GetMode(), sim::MachineClock::Mode::Stepped);
}

TEST_F(ClockTest, RealTimeModeFiresByItself) {
    // Replaces the stepped mode from SetUp, so host time alone must bring the entry due.
    clock.SetRealTime();
    std::atomic<bool> fired{false};
    clock.Schedule(clock.Now() + 2 * kMs, [&] { fired = true; });
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fired && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fired);
}

}  // namespace
