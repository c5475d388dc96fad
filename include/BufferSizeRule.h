// The rate-family multiplier and the buffer-size rule. The kernel stream, the ASIO driver and
// the control panel all size ASIO buffers through these two functions, so one stored index means
// the same latency to all of them.
//
// Kernel-style code: include after <wdm.h> or <windows.h>; no standard library, no exceptions.
#pragma once

// Index written to the settings when none is stored yet, and the first index that has no size.
#define BUFFER_SIZE_INDEX_DEFAULT 14
#define BUFFER_SIZE_INDEX_LIMIT 63

// The factor of a rate's family: 1 for 32000 to 48000 Hz, 2 for 88200 and 96000 Hz and so on.
// A DSD rate (dsd nonzero) is first brought to the PCM rate that carries it (divided by 32).
// A rate that belongs to neither the 44.1 kHz nor the 48 kHz family gives 0.
inline ULONG RateMultiplier(ULONG rate, int dsd)
{
    if (dsd) {
        rate >>= 5;
    }
    if (rate < 44100) {
        return 1;
    }
    if (rate % 44100 == 0) {
        return rate / 44100;
    }
    if (rate % 48000 == 0) {
        return rate / 48000;
    }
    return 0;
}

// Buffer length in sample frames for a buffer-size index 0..62: (index + 2) x 32 x multiplier.
// 0 when the index is out of range or the rate has no family.
inline ULONG BufferSizeFromIndex(ULONG index, ULONG rate, int dsd)
{
    if (index >= BUFFER_SIZE_INDEX_LIMIT) {
        return 0;
    }
    ULONG multiplier = RateMultiplier(rate, dsd);
    if (multiplier == 0) {
        return 0;
    }
    // At most 64 x 32 x (0xFFFFFFFF / 44100), well inside 32 bits.
    return (index + 2) * 32 * multiplier;
}
