// CUSBAudioCL: the render stream's feedback endpoint. Pipe lookup sets the feedback period of
// every record that has a feedback pipe.
#include "usb/UsbAudio.h"

#include "adapter/Trace.h"

namespace {

const ULONG MinFeedbackPeriod = 4;
const ULONG MaxFeedbackPeriod = 1024;
const ULONG SynchEndpointLength = 9;
const ULONG RefreshOffset = 7;
const ULONG MaxRefreshExponent = 10;   // 2^10 = 1024, the largest period kept

ULONG ClampPeriod(ULONG period) {
    if (period < MinFeedbackPeriod) return MinFeedbackPeriod;
    if (period > MaxFeedbackPeriod) return MaxFeedbackPeriod;
    return period;
}

}  // namespace

VOID CUSBAudioCL::SetFeedbackPeriod(StreamInterfaceInfo* record) {
    if (record == NULL || record->FeedbackPipe == NULL) return;
    const ULONG interval = record->FeedbackPipe->Interval;
    ULONG period;
    if (IsUac2) {
        // 2^(Interval - 1) (micro)frames; the exponent is bounded before the shift.
        const ULONG exponent = interval == 0 ? 0 : (interval > 16 ? 15 : interval - 1);
        period = 1u << exponent;
        if (HighSpeed) period /= 8;
    } else {
        const AltSettingInfo* alt =
            record->Alts != NULL && record->CurrentAlt < record->AltCount ? &record->Alts[record->CurrentAlt] : NULL;
        const DescriptorView synch(alt != NULL ? alt->FeedbackEndpoint : NULL);
        if (synch.Size() >= SynchEndpointLength) {
            const ULONG refresh = synch.Byte(RefreshOffset);
            period = 1u << (refresh < MaxRefreshExponent ? refresh : MaxRefreshExponent);
        } else {
            period = interval;
        }
    }
    record->FeedbackPeriod = ClampPeriod(period);
}
