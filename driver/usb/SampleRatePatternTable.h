// The per-rate sample patterns of pattern-mode render transfers: how many samples each 1 ms
// frame (full speed) or 125 us microframe (high speed) carries, used cyclically, so that one
// cycle of a pattern carries exactly the rate's samples for its length in (micro)frames.
//
// Most patterns follow one rule and are generated at compile time from it (SampleRatePatternRule);
// the table itself (SampleRatePatternTable.cpp) is data, one rate per line.
#pragma once

#include <wdm.h>

struct SampleRatePattern {
    ULONG Rate;
    ULONG FullSpeedLength;
    const ULONG* FullSpeed;   // samples per 1 ms frame
    ULONG HighSpeedLength;
    const ULONG* HighSpeed;   // samples per 125 us microframe
};

constexpr ULONG SampleRatePatternCount = 15;
extern const SampleRatePattern SampleRatePatternTable[SampleRatePatternCount];

// The row of a render rate, or NULL when the rate has none (such a rate cannot be rendered in
// pattern mode).
const SampleRatePattern* FindSampleRatePattern(ULONG rate);

// The pattern of the bus speed and its length; NULL (and length 0) without a row or when the
// row has no pattern for that speed.
const ULONG* SampleRatePatternOf(const SampleRatePattern* row, BOOLEAN highSpeed, PULONG length);

// The rule: with r = rate / periodsPerSecond samples per (micro)frame, entry k of the pattern
// is ceil((k + 1) x r) - ceil(k x r), and the pattern has the fewest entries n for which n x r
// is whole. Everything is integer arithmetic, so the generated patterns are exact.
namespace SampleRatePatternRule {

constexpr ULONG Gcd(ULONG a, ULONG b) { return b == 0 ? a : Gcd(b, a % b); }

constexpr ULONG Length(ULONG rate, ULONG periodsPerSecond) {
    return periodsPerSecond / Gcd(rate, periodsPerSecond);
}

// ceil(k x rate / periodsPerSecond)
constexpr ULONGLONG CeilSamples(ULONGLONG k, ULONG rate, ULONG periodsPerSecond) {
    return (k * rate + periodsPerSecond - 1) / periodsPerSecond;
}

constexpr ULONG Entry(ULONG k, ULONG rate, ULONG periodsPerSecond) {
    return (ULONG)(CeilSamples((ULONGLONG)k + 1, rate, periodsPerSecond) - CeilSamples(k, rate, periodsPerSecond));
}

template <ULONG Rate, ULONG PeriodsPerSecond>
struct Generated {
    static constexpr ULONG Count = Length(Rate, PeriodsPerSecond);
    struct Entries {
        ULONG Value[Count];
    };
    static constexpr Entries Make() {
        Entries e{};
        for (ULONG k = 0; k < Count; ++k) e.Value[k] = Entry(k, Rate, PeriodsPerSecond);
        return e;
    }
    static constexpr Entries Pattern = Make();
};

constexpr ULONG FullSpeedPeriods = 1000;   // 1 ms frames per second
constexpr ULONG HighSpeedPeriods = 8000;   // 125 us microframes per second

}  // namespace SampleRatePatternRule
