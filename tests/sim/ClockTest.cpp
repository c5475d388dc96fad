#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/kernel/Clock.h"

namespace {

constexpr uint64_t kMs = 10000;  // 100 ns units per millisecond

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    auto record = [&](int n) {
        return [&, n] {
            order.push_back(n);
            seenAt.push_back(clock.Now());
        };
    };
    clock.Schedule(t0 + 30 * kMs, record(3));
    clock.Schedule(t0 + 10 * kMs, record(1));
    clock.Schedule(t0 + 20 * kMs, record(2));
    clock.Schedule(t0 + 20 * kMs, record(22));  // same deadline: scheduling order
    clock.Schedule(t0 + 50 * kMs, record(5));
    clock.Advance(30 * kMs);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
    EXPECT_EQ(seenAt, (std::vector<uint64_t>{t0 + 10 * kMs, t0 + 20 * kMs, t0 + 20 * kMs, t0 + 30 * kMs}));
    clock.Advance(30 * kMs);
    EXPECT_EQ(order.back(), 5);
}

TEST_F(ClockTest, CancelRemovesAnEntryOnlyOnce) {
    bool fired = false;
    auto id = clock.Schedule(clock.Now() + kMs, [&] { fired = true; });
    EXPECT_TRUE(clock.Cancel(id));
    EXPECT_FALSE(clock.Cancel(id));
    clock.Advance(2 * kMs);
    EXPECT_FALSE(fired);
}

TEST_F(ClockTest, EntryRescheduledFromItsRoutineFiresAgainWithinOneAdvance) {
    int count = 0;
    std::function<void()> tick = [&] {
        if (++count < 5) clock.Schedule(clock.Now() + kMs, tick);
    };
    clock.Schedule(clock.Now() + kMs, tick);
    clock.Advance(10 * kMs);
    EXPECT_EQ(count, 5);
}

TEST_F(ClockTest, PastDeadlineFiresWithoutAdvanceInSteppedMode) {
    std::atomic<bool> fired{false};
    clock.Schedule(clock.Now(), [&] { fired = true; });
    for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fired);
}

TEST_F(ClockTest, SleepUntilReturnsOnlyAfterTheClockPassesTheDeadline) {
    std::atomic<bool> woke{false};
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
    clock.Advance(1 * kMs);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST_F(ClockTest, AdvanceUntilStopsWhenDone) {
    uint64_t t0 = clock.Now();
    EXPECT_TRUE(clock.AdvanceUntil([&] { return clock.Now() >= t0 + 5 * kMs; }, kMs, 100 * kMs));
    EXPECT_EQ(clock.Now(), t0 + 5 * kMs);
    EXPECT_FALSE(clock.AdvanceUntil([] { return false; }, kMs, 3 * kMs));
    EXPECT_EQ(clock.Now(), t0 + 8 * kMs);
}

TEST_F(ClockTest, ScaledClockRunsFasterAndFiresDeadlines) {
    clock.SetScaled(1000.0);
    uint64_t t0 = clock.Now();
    std::atomic<bool> fired{false};
    // Two machine seconds are two host milliseconds at this factor.
    clock.Schedule(t0 + 2000 * kMs, [&] { fired = true; });
    auto hostStart = std::chrono::steady_clock::now();
    while (!fired && std::chrono::steady_clock::now() - hostStart < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fired);
    EXPECT_LT(std::chrono::steady_clock::now() - hostStart, std::chrono::seconds(1));
    EXPECT_GE(clock.Now(), t0 + 2000 * kMs);
}

TEST_F(ClockTest, ModeChangeKeepsMachineTime) {
    clock.Advance(500 * kMs);
    uint64_t before = clock.Now();
    clock.SetScaled(10.0);
    EXPECT_GE(clock.Now(), before);
    EXPECT_LT(clock.Now(), before + 1000 * kMs);
    clock.SetStepped();
    uint64_t stepped = clock.Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(clock.Now(), stepped);
    EXPECT_EQ(clock.GetMode(), sim::MachineClock::Mode::Stepped);
}

TEST_F(ClockTest, RealTimeModeFiresByItself) {
    clock.SetRealTime();
    std::atomic<bool> fired{false};
    clock.Schedule(clock.Now() + 2 * kMs, [&] { fired = true; });
    for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fired);
}

}  // namespace
