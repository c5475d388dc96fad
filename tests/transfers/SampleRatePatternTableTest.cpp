// The rate pattern table: every row on both speeds carries exactly its rate, cycle after cycle
// and over a second of consecutive render transfers, and never strays a sample from the ideal.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cmath>
#include <string>
#include <vector>

#include "usb/RenderPacketPlan.h"
#include "usb/SampleRatePatternTable.h"

namespace {

// A cycle length is the denominator of Rate / periods per second in lowest terms: 44100 / 1000 is
// 441 / 10, so 10 entries at full speed, and 44100 / 8000 is 441 / 80, so 80 at high speed.
struct RowCase {
    ULONG Rate;
    ULONG FullSpeedEntries;
    ULONG HighSpeedEntries;
};

// The rows in table order with their cycle lengths.
const RowCase kRows[] = {
    {768000, 1, 1}, {705600, 5, 5},  {384000, 1, 1},   {352800, 5, 10}, {192000, 1, 1},
    {176400, 5, 20}, {96000, 1, 1},  {88200, 5, 40},   {48000, 1, 1},   {44100, 10, 80},
    {32000, 1, 1},  {22050, 20, 160}, {16000, 1, 1},   {11025, 40, 320}, {8000, 1, 1},
};

// A null pattern gives an empty vector, so a missing one shows up as a mismatch in the tests and
// is not dereferenced.
std::vector<ULONG> Entries(const SampleRatePattern* row, BOOLEAN highSpeed) {
    ULONG n = 0;
    const ULONG* p = SampleRatePatternOf(row, highSpeed, &n);
    return p == nullptr ? std::vector<ULONG>{} : std::vector<ULONG>(p, p + n);
}

class PatternRowTest : public ::testing::TestWithParam<std::tuple<RowCase, bool>> {};

TEST_P(PatternRowTest, CycleCarriesTheRateExactlyAndNeverStraysASample) {
    const RowCase c = std::get<0>(GetParam());
    const BOOLEAN hs = std::get<1>(GetParam());
    const SampleRatePattern* row = FindSampleRatePattern(c.Rate);
    ASSERT_NE(row, nullptr);
    const std::vector<ULONG> e = Entries(row, hs);
    const ULONG periods = hs ? 8000 : 1000;
    ASSERT_EQ(e.size(), hs ? c.HighSpeedEntries : c.FullSpeedEntries);

    uint64_t sum = 0;
    for (size_t k = 0; k < e.size(); ++k) {
        EXPECT_NE(e[k], 0u) << "entry " << k;
        sum += e[k];
        // Cumulative error after k + 1 periods, exactly in units of 1 / periods samples.
        const int64_t ideal = static_cast<int64_t>(k + 1) * c.Rate;
        const int64_t carried = static_cast<int64_t>(sum) * periods;
        // Both totals are scaled by periods to stay in integers, so a difference below periods is
        // less than one sample. For 44100 Hz at full speed the first entry gives 45000 - 44100 =
        // 900 and the second 89000 - 88200 = 800, falling to 0 at the tenth.
        EXPECT_LT(std::llabs(carried - ideal), static_cast<int64_t>(periods)) << "after entry " << k;
    }
    EXPECT_EQ(sum * periods, static_cast<uint64_t>(e.size()) * c.Rate) << "one cycle carries n x rate / F samples";
}

TEST_P(PatternRowTest, ASecondOfConsecutiveTransfersCarriesExactlyRateSamples) {
    const RowCase c = std::get<0>(GetParam());
    const BOOLEAN hs = std::get<1>(GetParam());
    // 1 ms transfers, and on high speed also 4 ms transfers with a packet every 2 microframes.
    struct Shape {
        ULONG Ms;
        ULONG Interval;
    };
    std::vector<Shape> shapes = {{1, 1}};
    if (hs) shapes.push_back({4, 2});
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("ms " + std::to_string(shape.Ms) + " u " + std::to_string(shape.Interval));
        RenderSizing s = {};
        s.HighSpeed = hs;
        s.Interval = shape.Interval;
        s.BytesPerFrame = 4;
        // This call also fills PatternLength; PatternPosition starts at 0 from the zero
        // initialisation above.
        s.Pattern = SampleRatePatternOf(FindSampleRatePattern(c.Rate), hs, &s.PatternLength);
        uint64_t bytes = 0;
        for (ULONG t = 0; t < 1000 / shape.Ms; ++t) {
            const ULONG length = RenderBytesForFrames(RenderModePattern, s, shape.Ms, 0);
            RenderPacketPlan plan;
            ASSERT_EQ(PlanRenderPackets(RenderModePattern, s, length, shape.Ms, &plan), STATUS_SUCCESS);
            ASSERT_EQ(plan.Packets, shape.Ms * RenderPacketsPerMs(hs, shape.Interval)) << "transfer " << t;
            ASSERT_EQ(plan.Bytes, length);
            bytes += plan.Bytes;
            // Carries the place in the cycle over to the next transfer. Without it each 1 ms
            // transfer would begin at the first entry, and 44100 Hz at full speed would carry 45 x
            // 1000 samples instead of 44100.
            s.PatternPosition = plan.PatternPosition;
        }
        // Can be exact because a second holds a whole number of cycles in each row: even the
        // longest, 320 entries at high speed, fits 8000 / 320 = 25 times.
        EXPECT_EQ(bytes, static_cast<uint64_t>(c.Rate) * 4);
    }
}

INSTANTIATE_TEST_SUITE_P(AllRows, PatternRowTest, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param).Rate) +
                                    (std::get<1>(info.param) ? "_HighSpeed" : "_FullSpeed");
                         });

TEST(SampleRatePatternTable, RowsAreInTableOrderAndLookupFindsOnlyThem) {
    // Has to hold before the loop, which indexes kRows up to the table's count.
    ASSERT_EQ(SampleRatePatternCount, sizeof(kRows) / sizeof(kRows[0]));
    for (ULONG i = 0; i < SampleRatePatternCount; ++i) {
        EXPECT_EQ(SampleRatePatternTable[i].Rate, kRows[i].Rate);
        // Compares addresses: the lookup hands out the table's own row.
        EXPECT_EQ(FindSampleRatePattern(kRows[i].Rate), &SampleRatePatternTable[i]);
    }
    for (ULONG rate : {0u, 44099u, 64000u, 1536000u}) EXPECT_EQ(FindSampleRatePattern(rate), nullptr) << rate;
    // Starts at a non-zero value, so that the 0 below proves the call writes the count even
    // without a row.
    ULONG n = 7;
    EXPECT_EQ(SampleRatePatternOf(nullptr, TRUE, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(SampleRatePatternTable, KnownPatterns) {
    EXPECT_EQ(Entries(FindSampleRatePattern(48000), FALSE), std::vector<ULONG>({48}));
    EXPECT_EQ(Entries(FindSampleRatePattern(48000), TRUE), std::vector<ULONG>({6}));
    EXPECT_EQ(Entries(FindSampleRatePattern(44100), FALSE),
              std::vector<ULONG>({45, 44, 44, 44, 44, 44, 44, 44, 44, 44}));
    const std::vector<ULONG> hs = Entries(FindSampleRatePattern(44100), TRUE);
    // Only the first ms of the 80-entry cycle: eight microframes that carry 45 samples together.
    EXPECT_EQ(std::vector<ULONG>(hs.begin(), hs.begin() + 8), std::vector<ULONG>({6, 6, 5, 6, 5, 6, 5, 6}));
    EXPECT_EQ(Entries(FindSampleRatePattern(705600), FALSE), std::vector<ULONG>({706, 705, 706, 705, 706}));
    EXPECT_EQ(Entries(FindSampleRatePattern(768000), TRUE), std::vector<ULONG>({96}));
}

}  // namespace
