// The shared rate tables and rate rules: the multiplier and buffer-size rule over every table
// rate and the odd ones, interpolation, membership.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "RateTables.h"
#include "TestKsDriver.h"

namespace {

// Checks the rate rules and tables against numbers written out by hand. The case list below feeds
// two tests: one compares the user-mode functions with the expected factors, the other compares
// the kernel build with the user-mode one, so a new row covers both. A buffer size is (index + 2)
// * 32 * factor for indexes 0 to 62 and 0 above that. A factor of 0 marks a rate that belongs to
// no family and makes its sizes 0. The tests change no shared state and can run in any order.
struct RateCase {
    ULONG rate;
    int dsd;
    ULONG multiplier;  // expected family factor
};

// Every PCM and DSD table rate with and without the DSD flag, and rates outside the tables.
const RateCase kRateCases[] = {
    {32000, 0, 1},     {44100, 0, 1},     {48000, 0, 1},     {88200, 0, 2},
    {96000, 0, 2},     {176400, 0, 4},    {192000, 0, 4},    {352800, 0, 8},
    {384000, 0, 8},    {705600, 0, 16},   {768000, 0, 16},
    // A PCM rate taken as DSD is 32 times smaller, below 44100: family 1.
    {32000, 1, 1},     {44100, 1, 1},     {48000, 1, 1},     {88200, 1, 1},
    {96000, 1, 1},     {176400, 1, 1},    {192000, 1, 1},    {352800, 1, 1},
    {384000, 1, 1},    {705600, 1, 1},    {768000, 1, 1},
    {2822400, 1, 2},   {5644800, 1, 4},   {11289600, 1, 8},  {22579200, 1, 16},
    // A DSD rate taken as PCM is a very large multiple of 44100.
    {2822400, 0, 64},  {5644800, 0, 128}, {11289600, 0, 256}, {22579200, 0, 512},
    {0, 0, 1},         {0, 1, 1},
    {44099, 0, 1},     {44099, 1, 1},
    {50000, 0, 0},     {50000, 1, 1},
    {0xFFFFFFFFu, 0, 0}, {0xFFFFFFFFu, 1, 0},
};

std::string Describe(const RateCase& c, ULONG index)
{
    return "rate " + std::to_string(c.rate) + (c.dsd ? " dsd" : " pcm") + " index " + std::to_string(index);
}

TEST(RateRules, MultiplierAndBufferSizeOverEveryIndexAndRate)
{
    for (const RateCase& c : kRateCases) {
        EXPECT_EQ(RateMultiplier(c.rate, c.dsd), c.multiplier) << Describe(c, 0);
        // Runs one past the last valid index, 62, to include the first refused one.
        for (ULONG index = 0; index <= 63; ++index) {
            // Index 14 at 96000 Hz gives 16 * 32 * 2 = 1024. At 50000 Hz as PCM the factor is 0
            // and so is the size.
            ULONG expected = index < 63 ? (index + 2) * 32 * c.multiplier : 0;
            EXPECT_EQ(BufferSizeFromIndex(index, c.rate, c.dsd), expected) << Describe(c, index);
        }
    }
}

// The kernel stream computes buffer sizes with the same function, built as kernel code.
TEST(RateRules, KernelBuildAgrees)
{
    for (const RateCase& c : kRateCases) {
        for (ULONG index = 0; index <= 63; ++index) {
            // Compared with the user-mode result, whose numbers the test above ties to the
            // expected ones.
            EXPECT_EQ(testks::KernelBufferSizeFromIndex(index, c.rate, c.dsd != 0), BufferSizeFromIndex(index, c.rate, c.dsd))
                << Describe(c, index);
        }
    }
    // Compared row by row, so a different order counts as a difference too.
    for (ULONG row = 0; row < PCM_RATE_COUNT; ++row) {
        EXPECT_EQ(testks::KernelPcmRate(row), PcmRateTable[row].rate);
    }
}

TEST(RateRules, LandmarkSizes)
{
    // The largest size for a PCM table rate: 64 * 32 * 16.
    EXPECT_EQ(BufferSizeFromIndex(62, 768000, FALSE), 32768u);
    EXPECT_EQ(BufferSizeFromIndex(63, 48000, FALSE), 0u);
    // As DSD, 5644800 / 32 = 176400, which has factor 4, so the size is 16 * 32 * 4.
    EXPECT_EQ(BufferSizeFromIndex(14, 5644800, TRUE), 2048u);
    EXPECT_EQ(BufferSizeFromIndex(BUFFER_SIZE_INDEX_DEFAULT, 44100, FALSE), 512u);
    EXPECT_EQ(BufferSizeFromIndex(BUFFER_SIZE_INDEX_DEFAULT, 705600, FALSE), 8192u);
    EXPECT_EQ(BufferSizeFromIndex(0, 50000, FALSE), 0u);
    // In 32 bits index + 2 wraps to 1, which would give 32. The range has to be checked before the
    // addition.
    EXPECT_EQ(BufferSizeFromIndex(0xFFFFFFFFu, 44100, FALSE), 0u);
}

TEST(RateTables, RowsInOrderWithTheirNames)
{
    const ULONG pcm[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
    // Asserted first, because the loop reads the table by the indexes of the list above.
    ASSERT_EQ(PCM_RATE_COUNT, ARRAYSIZE(pcm));
    for (size_t i = 0; i < ARRAYSIZE(pcm); ++i) {
        EXPECT_EQ(PcmRateTable[i].rate, pcm[i]);
        EXPECT_EQ(std::wstring(PcmRateTable[i].name), std::to_wstring(pcm[i]) + L" Hz");
        EXPECT_TRUE(IsSupportedPcmRate(pcm[i]));
        EXPECT_FALSE(IsSupportedDsdRate(pcm[i]));
    }
    const struct {
        ULONG rate;
        const wchar_t* name;
    } dsd[] = {{2822400, L"2.8224MHz"}, {5644800, L"5.6448MHz"}, {11289600, L"11.2896MHz"}, {22579200, L"22.5792MHz"}};
    ASSERT_EQ(DSD_RATE_COUNT, ARRAYSIZE(dsd));
    for (size_t i = 0; i < ARRAYSIZE(dsd); ++i) {
        EXPECT_EQ(DsdRateTable[i].rate, dsd[i].rate);
        EXPECT_EQ(std::wstring(DsdRateTable[i].name), dsd[i].name);
        // Picks rows 3, 5, 7 and 9 of the PCM list. For example 2822400 / 32 = 88200 and 22579200
        // / 32 = 705600.
        EXPECT_EQ(DsdRateTable[i].rate / 32, pcm[3 + 2 * i]) << "carried by the 44.1 kHz family";
        EXPECT_TRUE(IsSupportedDsdRate(dsd[i].rate));
        EXPECT_FALSE(IsSupportedPcmRate(dsd[i].rate));
    }
    // One below a table rate: membership is an exact match, not the nearest rate.
    EXPECT_FALSE(IsSupportedPcmRate(44099));
    EXPECT_FALSE(IsSupportedPcmRate(0));
    // 88200 carries the lowest DSD rate but is not itself a DSD rate.
    EXPECT_FALSE(IsSupportedDsdRate(88200));

    ASSERT_EQ(BIT_DEPTH_COUNT, 3u);
    EXPECT_EQ(BitDepthTable[0].bits, 24u);
    EXPECT_EQ(std::wstring(BitDepthTable[0].name), L"24 bits");
    EXPECT_EQ(BitDepthTable[0].asioSampleType, 17u);
    EXPECT_EQ(BitDepthTable[0].format, 0);
    EXPECT_EQ(BitDepthTable[1].bits, 32u);
    EXPECT_EQ(std::wstring(BitDepthTable[1].name), L"32 bits");
    EXPECT_EQ(BitDepthTable[1].asioSampleType, 18u);
    EXPECT_EQ(BitDepthTable[1].format, 0);
    EXPECT_EQ(BitDepthTable[2].bits, 8u);
    EXPECT_EQ(std::wstring(BitDepthTable[2].name), L"DSD");
    EXPECT_EQ(BitDepthTable[2].asioSampleType, 33u);
    EXPECT_EQ(BitDepthTable[2].format, 2);
}

// A row holds the key, x0, x1, an unused 0 here, then y0 and y1. The lookup gets no length, so the
// row with key 0 closes the table.
const RateInterpolationRow kTable[] = {
    {44100, 1024, 64, 0, 20.0, 10.0},  // falling x: the span is negative
    {48000, 64, 1024, 0, 10.0, 20.0},
    {96000, 128, 128, 0, 1.0, 2.0},    // no span
    {0, 0, 0, 0, 0.0, 0.0},
};

TEST(RateRules, Interpolation)
{
    // The line through the row is evaluated at the value and scaled by key / 1000. For 544 in the
    // 48000 row this is 10 + (544 - 64) * 10 / 960 = 15, times 48 = 720. With x at 32 the
    // difference is -32, which must not be taken as unsigned. A row without a span would divide by
    // zero and gives 0 instead.
    const struct {
        const char* name;
        const RateInterpolationRow* table;
        ULONG value;
        ULONG key;
        double expected;
    } cases[] = {
        {"inside the row", kTable, 544, 48000, 15.0 * 48},
        {"extrapolated above x1", kTable, 2048, 48000, (10.0 + 10.0 / 960.0 * 1984.0) * 48},
        {"below x0 goes negative, not wrapped", kTable, 32, 48000, (10.0 - 10.0 / 960.0 * 32.0) * 48},
        {"falling row", kTable, 544, 44100, 15.0 * 44.1},
        {"no span", kTable, 200, 96000, 0.0},
        {"no such key", kTable, 544, 192000, 0.0},
        {"key 0", kTable, 544, 0, 0.0},
        {"value 0", kTable, 0, 48000, 0.0},
        {"no table", nullptr, 544, 48000, 0.0},
    };
    for (const auto& c : cases) {
        // Compared with a tolerance, since the two sides may round differently in floating point.
        EXPECT_NEAR(InterpolateRateTable(c.value, c.table, c.key), c.expected, 1e-9) << c.name;
    }
}

}  // namespace
