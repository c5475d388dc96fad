// The stream position clock against the stepped machine clock: interpolation between engine
// reports, extrapolation past the due time, the first interval after a restart, wrapping,
// explicit positions, monotonic answers under irregular reports, and the time sink.
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "adapter/AdapterInterfaces.h"
#include "sim/kernel/Clock.h"
#include "wave/SamplePositionClock.h"

namespace {

constexpr uint64_t kTicksPerMs = 10000;   // the performance counter counts 100 ns units

class SamplePositionClockTest : public ::testing::Test {
protected:
    void SetUp() override { sim::MachineClock::Instance().SetStepped(); }
    static void AdvanceMs(uint64_t ms) { sim::MachineClock::Instance().Advance(ms * kTicksPerMs); }
    static void AdvanceTicks(uint64_t ticks) { sim::MachineClock::Instance().Advance(ticks); }

    CSamplePositionClock Clock;
};

// A sink that answers what it is told and records what it was called with.
class RecordingSink : public IStreamTimeSink {
public:
    explicit RecordingSink(BOOLEAN answer) : Answer(answer) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IStreamTimeSink)) {
            *out = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++References; }
    ULONG Release() override { return --References; }
    BOOLEAN OnStreamTime(LONGLONG elapsedMilliseconds, ULONG position) override {
        Calls.push_back({elapsedMilliseconds, position});
        return Answer;
    }

    struct Call {
        LONGLONG Milliseconds;
        ULONG Position;
    };
    BOOLEAN Answer;
    ULONG References = 1;   // the test's own
    std::vector<Call> Calls;
};

TEST_F(SamplePositionClockTest, InterpolatesBetweenReportsAndExtrapolatesPastTheDueTime) {
    ASSERT_EQ(Clock.Start(9600), STATUS_SUCCESS);
    EXPECT_EQ(Clock.GetPosition(), 0u);   // nothing reported yet
    Clock.Update(960, 10);                // 960 bytes due in 10 ms
    AdvanceMs(5);
    EXPECT_EQ(Clock.GetPosition(), 480u);
    AdvanceMs(10);
    EXPECT_EQ(Clock.GetPosition(), 1440u);   // 5 ms past the due time, at the same rate
}

TEST_F(SamplePositionClockTest, ReportsInsideTheFirstIntervalAfterARestartAreNotCounted) {
    ASSERT_EQ(Clock.Start(9600), STATUS_SUCCESS);
    Clock.Update(960, 10);
    AdvanceMs(2);
    Clock.Update(960, 10);   // a primed transfer: covered by the first report
    AdvanceMs(3);
    EXPECT_EQ(Clock.GetPosition(), 480u);
    EXPECT_EQ(Clock.GetBufferOffset(), 960u);

    // At the first deadline the target is re-anchored to where the line is, plus the report.
    AdvanceMs(5);
    Clock.Update(960, 10);
    EXPECT_EQ(Clock.GetBufferOffset(), 1920u);
    AdvanceMs(10);
    EXPECT_EQ(Clock.GetPosition(), 1920u);
}

TEST_F(SamplePositionClockTest, PositionsWrapAtThePeriod) {
    ASSERT_EQ(Clock.Start(9600), STATUS_SUCCESS);
    Clock.Update(9700, 10);
    AdvanceMs(10);
    EXPECT_EQ(Clock.GetPosition(), 100u);
    EXPECT_EQ(Clock.GetBufferOffset(), 100u);
    // Running on: every answer stays below the period.
    for (int i = 0; i < 50; ++i) {
        Clock.Update(960, 10);
        AdvanceMs(10);
        EXPECT_LT(Clock.GetPosition(), 9600u);
    }
}

TEST_F(SamplePositionClockTest, SetPositionIsAnsweredUntilTheNextReportMovesOn) {
    ASSERT_EQ(Clock.Start(9600), STATUS_SUCCESS);
    Clock.Update(960, 10);
    AdvanceMs(7);
    Clock.SetPosition(4800);
    EXPECT_EQ(Clock.GetPosition(), 4800u);
    AdvanceMs(20);
    EXPECT_EQ(Clock.GetPosition(), 4800u);   // no report since: it stays
    Clock.Update(960, 10);                   // a new interpolation from 4800
    AdvanceMs(5);
    EXPECT_EQ(Clock.GetPosition(), 5280u);
}

TEST_F(SamplePositionClockTest, APeriodOfZeroIsRefusedAndChangesNothing) {
    EXPECT_EQ(Clock.GetPosition(), 0u);   // never started: no period to reduce by
    EXPECT_EQ(Clock.GetBufferOffset(), 0u);
    EXPECT_EQ(Clock.Start(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Clock.GetPosition(), 0u);

    ASSERT_EQ(Clock.Reset(FALSE, 9600, 4), STATUS_SUCCESS);
    Clock.Update(960, 10);
    AdvanceMs(5);
    EXPECT_EQ(Clock.GetPosition(), 480u);
    EXPECT_EQ(Clock.Reset(TRUE, 0, 4), STATUS_INVALID_PARAMETER);
    AdvanceMs(5);
    EXPECT_EQ(Clock.GetPosition(), 960u);   // still running with its period
}

// The engine's reports as the clock sees them: how long after the previous one a report comes,
// with how many bytes and over how many milliseconds, and how often the position is read in
// between.
struct ReportPattern {
    const char* Name;
    std::vector<uint64_t> GapsTicks;   // cycled
    std::vector<ULONG> Bytes;          // cycled
    ULONG Milliseconds;
};

TEST_F(SamplePositionClockTest, AnswersNeverRunBackwardsUnderIrregularReports) {
    const ReportPattern patterns[] = {
        {"steady", {10 * kTicksPerMs}, {960}, 10},
        {"late reports after overshoot", {10 * kTicksPerMs, 25 * kTicksPerMs, 2 * kTicksPerMs}, {960, 96, 960}, 10},
        {"bursts", {1 * kTicksPerMs, 1 * kTicksPerMs, 28 * kTicksPerMs}, {960, 960, 960}, 10},
        {"shrinking transfers", {10 * kTicksPerMs}, {960, 480, 48, 0, 4800}, 10},
        {"zero-length intervals", {3 * kTicksPerMs, 0, 7 * kTicksPerMs}, {192, 192, 192}, 0},
        {"odd gaps", {9 * kTicksPerMs + 1234, 11 * kTicksPerMs - 77}, {883, 1037}, 10},
    };
    constexpr ULONG period = 9600;
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.Name);
        CSamplePositionClock clock;
        ASSERT_EQ(clock.Start(period), STATUS_SUCCESS);
        uint64_t total = 0;       // unwrapped answer
        ULONG last = 0;
        uint64_t reported = 0;    // bytes the engine reported
        for (size_t i = 0; i < 400; ++i) {
            ULONG bytes = p.Bytes[i % p.Bytes.size()];
            clock.Update(bytes, p.Milliseconds);
            reported += bytes;
            uint64_t gap = p.GapsTicks[i % p.GapsTicks.size()];
            for (int step = 0; step < 4; ++step) {
                AdvanceTicks(gap / 4 + (step == 3 ? gap % 4 : 0));
                ULONG now = clock.GetPosition();
                ASSERT_LT(now, period);
                // Between two answers the clock moves forward by less than a period.
                ULONG forward = (now + period - last) % period;
                ASSERT_LT(forward, period / 2) << "report " << i << ": " << last << " -> " << now;
                total += forward;
                last = now;
            }
        }
        // It follows the reports: never far from what the engine delivered.
        EXPECT_LE(total, reported + 2 * period);
        EXPECT_GE(total + 2 * period, reported);
    }
}

TEST_F(SamplePositionClockTest, LargeReportsAndLongSilencesDoNotOverflow) {
    constexpr ULONG period = 1000003;
    ASSERT_EQ(Clock.Start(period), STATUS_SUCCESS);
    Clock.Update(0xF0000000u, 1000);
    AdvanceMs(500);
    EXPECT_EQ(Clock.GetPosition(), 0x78000000u % period);
    AdvanceMs(1000);
    Clock.Update(0xF0000000u, 1000);   // re-anchored at the line: 0x168000000 + 0xF0000000
    // Hours pass without a read: the answer is the line continued at 0xF0000000 bytes per
    // second, reduced by the period.
    AdvanceMs(3ull * 3600 * 1000);
    const uint64_t expected = (0x168000000ull + 0xF0000000ull * (3ull * 3600)) % period;
    EXPECT_EQ(Clock.GetPosition(), expected);
}

TEST_F(SamplePositionClockTest, ASinkThatDeclinesIsDroppedAfterItsFirstReport) {
    RecordingSink sink(FALSE);
    ASSERT_EQ(Clock.Start(9600), STATUS_SUCCESS);
    Clock.Update(960, 10);
    Clock.SetTimeSink(&sink);
    EXPECT_EQ(sink.References, 2u);
    AdvanceMs(5);
    EXPECT_EQ(Clock.GetPosition(), 480u);
    AdvanceMs(5);
    Clock.GetPosition();
    ASSERT_EQ(sink.Calls.size(), 1u);
    EXPECT_EQ(sink.Calls[0].Milliseconds, 5);   // since the first report after the start
    EXPECT_EQ(sink.Calls[0].Position, 480u);
    EXPECT_EQ(sink.References, 1u);
}

TEST_F(SamplePositionClockTest, ASinkThatAcceptsIsCalledAtEveryReadUntilReplaced) {
    RecordingSink keeper(TRUE);
    RecordingSink next(TRUE);
    {
        CSamplePositionClock clock;
        ASSERT_EQ(clock.Start(9600), STATUS_SUCCESS);
        clock.Update(960, 10);
        clock.SetTimeSink(&keeper);
        clock.SetTimeSink(&keeper);   // the same sink: still one reference
        EXPECT_EQ(keeper.References, 2u);
        for (int i = 0; i < 3; ++i) {
            AdvanceMs(2);
            clock.GetPosition();
        }
        ASSERT_EQ(keeper.Calls.size(), 3u);
        EXPECT_EQ(keeper.Calls[2].Milliseconds, 6);
        EXPECT_EQ(keeper.Calls[2].Position, 576u);

        clock.SetTimeSink(&next);
        EXPECT_EQ(keeper.References, 1u);
        EXPECT_EQ(next.References, 2u);
        clock.GetPosition();
        EXPECT_EQ(keeper.Calls.size(), 3u);
        EXPECT_EQ(next.Calls.size(), 1u);
    }
    EXPECT_EQ(next.References, 1u);   // the clock's destruction released it
}

// A sink whose count several processors change at once.
class CountingSink : public IStreamTimeSink {
public:
    NTSTATUS QueryInterface(REFIID, PVOID* out) override {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++References; }
    ULONG Release() override {
        ULONG left = --References;
        EXPECT_NE(left, ~0u) << "released more often than referenced";
        return left;
    }
    BOOLEAN OnStreamTime(LONGLONG, ULONG) override {
        EXPECT_GE(References.load(), 2u) << "called without a reference of its own";
        ++Calls;
        return Calls % 3 != 0;   // now and then it declines and is dropped
    }
    std::atomic<ULONG> References{1};
    std::atomic<ULONG> Calls{0};
};

TEST_F(SamplePositionClockTest, ReportsReadsAndSinkChangesOnSeveralProcessorsKeepTheAnswersInOrder) {
    // A period no run reaches, so that every answer can be compared with the one before.
    constexpr ULONG period = 0x7FFFFFFF;
    ASSERT_EQ(Clock.Start(period), STATUS_SUCCESS);
    CountingSink sink;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::thread reader([&] {
        ULONG last = Clock.GetPosition();
        while (!done) {
            ULONG now = Clock.GetPosition();
            if (now < last) ++backwards;
            last = now;
        }
    });
    std::thread attacher([&] {
        while (!done) {
            Clock.SetTimeSink(&sink);
            std::this_thread::yield();
            Clock.SetTimeSink(NULL);
        }
    });
    // The engine: a report per millisecond of machine time.
    for (int i = 0; i < 3000; ++i) {
        Clock.Update(96, 1);
        AdvanceTicks(kTicksPerMs / 4);
        Clock.GetBufferOffset();
        AdvanceTicks(kTicksPerMs - kTicksPerMs / 4);
    }
    done = true;
    reader.join();
    attacher.join();
    EXPECT_EQ(backwards.load(), 0);
    Clock.SetTimeSink(NULL);
    EXPECT_EQ(sink.References.load(), 1u);
}

}  // namespace
