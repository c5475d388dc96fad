// The sample rates, DSD rates and bit depths that the ASIO driver and the control panel offer.
// The order of each table is the order of every list built from it; adding a rate is one row.
//
// Include after <windows.h> (or <wdm.h>); plain data, no standard library.
#pragma once

struct RateItem {
    ULONG rate;         // Hz
    const WCHAR* name;  // display name
};

struct BitDepthItem {
    ULONG bits;
    const WCHAR* name;
    ULONG asioSampleType;  // published ASIO numbering
    UCHAR format;          // stored in the settings' "format": 0 PCM, 2 DSD
};

#define SAMPLE_FORMAT_PCM 0
#define SAMPLE_FORMAT_DSD 2

// One row of a rate-interpolation table: a straight line through (x0, y0) and (x1, y1) for the
// rate `key`. A row whose key is 0 ends the table.
struct RateInterpolationRow {
    ULONG key;
    ULONG x0;
    ULONG x1;
    ULONG reserved;  // keeps the doubles 8-byte aligned
    double y0;
    double y1;
};
static_assert(sizeof(RateInterpolationRow) == 32, "rate interpolation row is 32 bytes");

inline constexpr RateItem PcmRateTable[] = {
    {32000, L"32000 Hz"},
    {44100, L"44100 Hz"},
    {48000, L"48000 Hz"},
    {88200, L"88200 Hz"},
    {96000, L"96000 Hz"},
    {176400, L"176400 Hz"},
    {192000, L"192000 Hz"},
    {352800, L"352800 Hz"},
    {384000, L"384000 Hz"},
    {705600, L"705600 Hz"},
    {768000, L"768000 Hz"},
};

// A DSD rate divided by 32 is the PCM rate that carries it: 88200, 176400, 352800, 705600 Hz.
inline constexpr RateItem DsdRateTable[] = {
    {2822400, L"2.8224MHz"},
    {5644800, L"5.6448MHz"},
    {11289600, L"11.2896MHz"},
    {22579200, L"22.5792MHz"},
};

inline constexpr BitDepthItem BitDepthTable[] = {
    {24, L"24 bits", 17, SAMPLE_FORMAT_PCM},  // ASIOSTInt24LSB
    {32, L"32 bits", 18, SAMPLE_FORMAT_PCM},  // ASIOSTInt32LSB
    {8, L"DSD", 33, SAMPLE_FORMAT_DSD},       // ASIOSTDSDInt8MSB1
};

#define PCM_RATE_COUNT (sizeof(PcmRateTable) / sizeof(PcmRateTable[0]))
#define DSD_RATE_COUNT (sizeof(DsdRateTable) / sizeof(DsdRateTable[0]))
#define BIT_DEPTH_COUNT (sizeof(BitDepthTable) / sizeof(BitDepthTable[0]))

static_assert(PCM_RATE_COUNT == 11, "eleven PCM rates");
static_assert(DSD_RATE_COUNT == 4, "four DSD rates");
static_assert(BIT_DEPTH_COUNT == 3, "three bit depths");
