// The render rate patterns, one rate per line, in the order rates are looked up.
#include "usb/SampleRatePatternTable.h"

namespace {

using SampleRatePatternRule::FullSpeedPeriods;
using SampleRatePatternRule::Generated;
using SampleRatePatternRule::HighSpeedPeriods;

// 705.6 samples per frame, spread with the long frames first and last.
constexpr ULONG FullSpeed705600[] = {706, 705, 706, 705, 706};

// A row generated from the rule on both speeds.
template <ULONG Rate>
constexpr SampleRatePattern RuleRow() {
    return {Rate, Generated<Rate, FullSpeedPeriods>::Count, Generated<Rate, FullSpeedPeriods>::Pattern.Value,
            Generated<Rate, HighSpeedPeriods>::Count, Generated<Rate, HighSpeedPeriods>::Pattern.Value};
}

// A row whose full-speed pattern is given, the high-speed one from the rule.
template <ULONG Rate, ULONG N>
constexpr SampleRatePattern FullSpeedGivenRow(const ULONG (&fullSpeed)[N]) {
    return {Rate, N, fullSpeed, Generated<Rate, HighSpeedPeriods>::Count,
            Generated<Rate, HighSpeedPeriods>::Pattern.Value};
}

}  // namespace

const SampleRatePattern SampleRatePatternTable[SampleRatePatternCount] = {
    RuleRow<768000>(),
    FullSpeedGivenRow<705600>(FullSpeed705600),
    RuleRow<384000>(),
    RuleRow<352800>(),
    RuleRow<192000>(),
    RuleRow<176400>(),
    RuleRow<96000>(),
    RuleRow<88200>(),
    RuleRow<48000>(),
    RuleRow<44100>(),
    RuleRow<32000>(),
    RuleRow<22050>(),
    RuleRow<16000>(),
    RuleRow<11025>(),
    RuleRow<8000>(),
};

// The given pattern must still carry exactly the rate's samples per cycle.
static_assert(FullSpeed705600[0] + FullSpeed705600[1] + FullSpeed705600[2] + FullSpeed705600[3] +
                      FullSpeed705600[4] == 705600 * 5 / 1000,
              "705600 Hz full-speed cycle");
static_assert(Generated<44100, FullSpeedPeriods>::Count == 10 && Generated<44100, HighSpeedPeriods>::Count == 80,
              "44100 Hz cycle lengths");
static_assert(Generated<44100, FullSpeedPeriods>::Pattern.Value[0] == 45 &&
                      Generated<44100, FullSpeedPeriods>::Pattern.Value[1] == 44,
              "44100 Hz full speed starts 45, 44");
static_assert(Generated<11025, HighSpeedPeriods>::Count == 320, "longest high-speed cycle");

const SampleRatePattern* FindSampleRatePattern(ULONG rate) {
    for (ULONG i = 0; i < SampleRatePatternCount; ++i) {
        if (SampleRatePatternTable[i].Rate == rate) return &SampleRatePatternTable[i];
    }
    return NULL;
}

const ULONG* SampleRatePatternOf(const SampleRatePattern* row, BOOLEAN highSpeed, PULONG length) {
    const ULONG* pattern = NULL;
    ULONG n = 0;
    if (row != NULL) {
        pattern = highSpeed ? row->HighSpeed : row->FullSpeed;
        n = highSpeed ? row->HighSpeedLength : row->FullSpeedLength;
        if (pattern == NULL || n == 0) {
            pattern = NULL;
            n = 0;
        }
    }
    if (length != NULL) *length = n;
    return pattern;
}
