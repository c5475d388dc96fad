// Round-trip latency in milliseconds by rate, measured at the shortest and longest buffer of
// each range of buffer-size indexes (per channel and half: frames for PCM, DSD samples for DSD).
// A DSD row repeats the PCM row of its carrier rate with 32 times the buffer lengths.
#include "AsioLatency.h"

const RateInterpolationRow LatencyTableA[] = {
    {44100, 64, 992, 0, 45.8, 112.9},
    {48000, 64, 992, 0, 42.6, 104.4},
    {88200, 128, 1984, 0, 27.2, 93.7},
    {96000, 128, 1984, 0, 25.2, 86.6},
    {176400, 256, 3968, 0, 17.9, 84.5},
    {192000, 256, 3968, 0, 17.0, 78.6},
    {352800, 512, 7936, 0, 12.6, 59.5},
    {384000, 512, 7936, 0, 11.7, 55.3},
    {705600, 1024, 15872, 0, 12.6, 59.5},
    {768000, 1024, 15872, 0, 11.7, 55.3},
    {2822400, 4096, 63488, 0, 27.2, 93.7},
    {5644800, 8192, 126976, 0, 17.9, 84.5},
    {11289600, 16384, 253952, 0, 12.6, 59.5},
    {22579200, 32768, 507904, 0, 12.6, 59.5},
    {0, 0, 0, 0, 0.0, 0.0},
};

const RateInterpolationRow LatencyTableB[] = {
    {44100, 1024, 2048, 0, 125.4, 195.4},
    {48000, 1024, 2048, 0, 116.7, 181.0},
    {88200, 2048, 4096, 0, 106.1, 177.1},
    {96000, 2048, 4096, 0, 98.9, 164.2},
    {176400, 4096, 8192, 0, 96.9, 167.4},
    {192000, 4096, 8192, 0, 90.9, 155.6},
    {352800, 8192, 16384, 0, 91.2, 79.5},
    {384000, 8192, 16384, 0, 84.9, 74.0},
    {705600, 16384, 32768, 0, 12.6, 59.5},
    {768000, 16384, 32768, 0, 11.7, 55.3},
    {2822400, 65536, 131072, 0, 106.1, 177.1},
    {5644800, 131072, 262144, 0, 96.9, 167.4},
    {11289600, 262144, 524288, 0, 91.2, 79.5},
    {22579200, 524288, 1048576, 0, 12.6, 59.5},
    {0, 0, 0, 0, 0.0, 0.0},
};

void ComputeAsioLatencies(ULONG rate, ULONG n, BOOL dsd, LONG* input, LONG* output)
{
    const ULONG m = RateMultiplier(rate, dsd);
    const ULONG e = dsd ? n / 32 : n;
    // For PCM: a buffer-size index below 30 takes table A.
    const RateInterpolationRow* table = LatencyTableB;
    if (m != 0 && ((double)e / m - 64.0) / 32.0 < 30.0) {
        table = LatencyTableA;
    }
    const double in = rate / 1000.0 + n + 512;
    *input = (LONG)in;
    // A rate without a table row interpolates to 0; a negative latency would mean nothing.
    const double out = InterpolateRateTable(n, table, rate) - in;
    *output = out > 0.0 ? (LONG)out : 0;
}
