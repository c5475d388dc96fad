// CUSBAudioCL: format choice and streaming format selection. Which alternate carries a wave
// format, programming the clock (UAC 2.0) or the endpoint's sampling frequency (UAC 1.0),
// selecting the alternate and its pipes, the packet sizes the transfer engine works with, and
// the rate checks and narrowing behind the miniport's data-range intersection.
#include "usb/UsbAudio.h"

#include <UsbAudioClass.h>
#include <ksmedia.h>

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/SampleRatePatternTable.h"
#include "usb/StreamPackets.h"

namespace {

const UCHAR EndpointGeneralAttributesOffset = 3;
const USHORT SamplingFrequencyValue = UAC1_EP_SAMPLING_FREQ_CONTROL << 8;
const ULONG SampleFrequencyBytes = 3;

StreamInterfaceInfo* RecordFor(CUSBAudioCL* audio, BOOLEAN capture) {
    return capture ? audio->CaptureStream : audio->RenderStream;
}

CUSBAudioClock* ClockOf(StreamInterfaceInfo* record) {
    return record != NULL && record->Terminal != NULL ? record->Terminal->Clock : NULL;
}

BOOLEAN HasSamplingFrequencyControl(const AltSettingInfo* alt) {
    return alt->EndpointGeneral != NULL &&
           (DescriptorView(alt->EndpointGeneral).Byte(EndpointGeneralAttributesOffset) & UAC1_EP_ATTR_SAMPLING_FREQ) != 0;
}

// UAC 2.0: every format bit the alternate declares must be the tag's, and the resolution must
// match the PCM kind (8 bits the PCM8 bit, any other the PCM bit). Only PCM can pass.
BOOLEAN Uac2FormatMatches(const AltFormat& format, USHORT tag) {
    const ULONG bits = format.Formats;
    if ((bits & (UAC2_FORMAT_PCM | UAC2_FORMAT_PCM8)) != 0 && tag != WAVE_FORMAT_PCM) return FALSE;
    if ((bits & UAC2_FORMAT_IEEE_FLOAT) != 0 && tag != WAVE_FORMAT_IEEE_FLOAT) return FALSE;
    if ((bits & UAC2_FORMAT_ALAW) != 0 && tag != WAVE_FORMAT_ALAW) return FALSE;
    if ((bits & UAC2_FORMAT_MULAW) != 0 && tag != WAVE_FORMAT_MULAW) return FALSE;
    const ULONG needed = format.BitResolution == 8 ? UAC2_FORMAT_PCM8 : UAC2_FORMAT_PCM;
    return (bits & needed) != 0;
}

BOOLEAN Uac1FormatMatches(const AltFormat& format, USHORT tag) {
    switch (format.FormatTag) {
    case UAC1_FORMAT_PCM:
    case UAC1_FORMAT_PCM8:
        if (tag != WAVE_FORMAT_PCM) return FALSE;
        break;
    case UAC1_FORMAT_IEEE_FLOAT:
        if (tag != WAVE_FORMAT_IEEE_FLOAT) return FALSE;
        break;
    case UAC1_FORMAT_ALAW:
        if (tag != WAVE_FORMAT_ALAW) return FALSE;
        break;
    case UAC1_FORMAT_MULAW:
        if (tag != WAVE_FORMAT_MULAW) return FALSE;
        break;
    default: break;
    }
    return format.FormatTag == (format.BitResolution == 8 ? UAC1_FORMAT_PCM8 : UAC1_FORMAT_PCM);
}

// UAC 1.0 rates an alternate offers: a continuous interval, or its discrete rates.
BOOLEAN Uac1OffersRate(CUSBAudioCL* audio, const AltSettingInfo* alt, const AltFormat& format, ULONG rate) {
    if (format.Continuous) return format.LowerRate <= rate && rate <= format.UpperRate;
    for (ULONG i = 0; i < format.RateCount; ++i) {
        if (audio->GetAltRate(alt, i) == rate) return TRUE;
    }
    return FALSE;
}

// A capture endpoint without a sampling-frequency control runs at whatever rate the device
// picks for the alternate: select it, read the endpoint's rate, and go back to the alternate
// that was current. The bus layer's pipes change with every selection, so the records are
// bound to the pipes of the restored alternate before returning. When the device refuses to go
// back, the record follows the alternate the device is left on and the candidate is dropped.
BOOLEAN ProbeCaptureRate(CUSBAudioCL* audio, StreamInterfaceInfo* record, ULONG alternate, ULONG rate) {
    const ULONG previous = record->CurrentAlt;
    const AltSettingInfo* alt = &record->Alts[alternate];
    NTSTATUS status = audio->SelectStreamAlternate(record, (UCHAR)alternate);
    ULONG reported = 0;
    if (NT_SUCCESS(status)) {
        UCHAR data[SampleFrequencyBytes] = {};
        ULONG got = 0;
        status = audio->ControlRequest(UAC_RT_CLASS_ENDPOINT_IN, UAC1_GET_CUR, SamplingFrequencyValue,
                                       alt->DataEndpoint->bEndpointAddress, sizeof(data), data, &got);
        if (NT_SUCCESS(status) && got < sizeof(data)) status = STATUS_DEVICE_PROTOCOL_ERROR;
        if (NT_SUCCESS(status)) reported = CUSBAudioCL::ReadSampleFrequency(data);
    }
    const NTSTATUS restore = audio->SelectStreamAlternate(record, (UCHAR)previous);
    if (!NT_SUCCESS(restore)) {
        TRACE_ERROR("interface %u: alternate %u not restored after the rate probe: 0x%08x",
                    (ULONG)record->InterfaceNumber, previous, (ULONG)restore);
    }
    audio->LookupPipes();
    TRACE_VERBOSE("interface %u alternate %u: device reports %u Hz for %u Hz (0x%08x)", (ULONG)record->InterfaceNumber,
                  alternate, reported, rate, (ULONG)status);
    return NT_SUCCESS(status) && NT_SUCCESS(restore) && reported == rate;
}

// ---- UAC 1.0 rate narrowing ----------------------------------------------------------------

// The lowest and the highest of the rates found between Low and High.
struct RateClip {
    ULONG Low;
    ULONG High;
    ULONG Minimum;
    ULONG Maximum;
    BOOLEAN Found;
};

VOID ClipAdd(RateClip* clip, ULONG lowest, ULONG highest) {
    if (!clip->Found || lowest < clip->Minimum) clip->Minimum = lowest;
    if (!clip->Found || highest > clip->Maximum) clip->Maximum = highest;
    clip->Found = TRUE;
}

// ---- format selection ----------------------------------------------------------------------

struct SelectedFormat {
    StreamInterfaceInfo* Record;
    ULONG Channels;
    ULONG Bits;         // container bits
    StreamPackets Packets;
};

// The steps both forms share; `patternForm` is the form of explicit feedback and fixed
// patterns, which also keeps the render rate's pattern row and the packet interval. A refused
// selection leaves the records and the render sizing state as they were: a stream of the other
// direction may be running on them. Only the device can be left partly switched (clock set,
// alternate selected) when a request fails after the checks.
NTSTATUS SelectFormat(CUSBAudioCL* audio, BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate,
                      BOOLEAN patternForm, SelectedFormat* out) {
    StreamInterfaceInfo* record = RecordFor(audio, capture);
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    out->Record = record;
    const BOOLEAN clearFeedback = !capture && record->FeedbackPipe != NULL;

    const SampleRatePattern* row = NULL;
    if (patternForm && !capture && channels != 0 && bits != 0 && rate != 0) {
        row = FindSampleRatePattern(rate);
        if (row == NULL) {
            TRACE_ERROR("render rate %u Hz has no sample pattern", rate);
            return STATUS_NOT_SUPPORTED;
        }
    }

    ULONG alternate = 0;
    NTSTATUS status = audio->ChooseAlternate(record, tag, channels, bits, rate, &channels, &bits, &alternate);
    if (!NT_SUCCESS(status)) return status;
    const BOOLEAN running = channels != 0 && bits != 0 && rate != 0;

    if (audio->IsUac2 && running) {
        CUSBAudioClock* clock = ClockOf(record);
        status = clock != NULL ? clock->SetFrequency(rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) return status;
    }
    status = audio->SelectStreamAlternate(record, (UCHAR)alternate);
    if (!NT_SUCCESS(status)) return status;
    status = audio->LookupPipes();
    if (!NT_SUCCESS(status)) return status;

    const AltSettingInfo* alt = record->Alts != NULL && alternate < record->AltCount ? &record->Alts[alternate] : NULL;
    if (!audio->IsUac2 && running && alt != NULL && alt->DataEndpoint != NULL && HasSamplingFrequencyControl(alt)) {
        UCHAR data[SampleFrequencyBytes];
        WriteLe(data, rate, sizeof(data));
        status = audio->ControlRequest(UAC_RT_CLASS_ENDPOINT_OUT, UAC1_SET_CUR, SamplingFrequencyValue,
                                       alt->DataEndpoint->bEndpointAddress, sizeof(data), data);
        if (!NT_SUCCESS(status)) {
            TRACE_ERROR("interface %u: sampling frequency %u Hz: 0x%08x", (ULONG)record->InterfaceNumber, rate,
                        (ULONG)status);
            return status;
        }
    }

    // Every check and request has passed: from here on the selection takes effect.
    if (clearFeedback) {
        record->Feedback.Clear();
        record->LastFeedback = 0;
    }
    if (row != NULL) audio->PatternRow = row;
    ComputeStreamPackets(audio->HighSpeed, running && alt != NULL ? alt->DataEndpoint : NULL, channels, bits, rate,
                         &out->Packets);
    record->BytesPerFrame = out->Packets.BytesPerFrame;
    record->NominalPacketBytes = out->Packets.NominalPacketBytes;
    record->ExactNominal = out->Packets.ExactNominal;
    out->Channels = channels;
    out->Bits = bits;
    if (!patternForm) return status;

    record->SampleRate = rate;
    if (!capture) {
        audio->PatternPosition = 0;
        audio->RenderInterval = out->Packets.FramesPerPacket;
    }
    StreamInterfaceInfo* render = audio->RenderStream;
    if (record->FeedbackPipe != NULL && render != NULL && render->FeedbackPipe != NULL) {
        render->Feedback.SetPending(audio->GetSamplesPerFrameFixed(capture));
    }
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Choosing the alternate

NTSTATUS CUSBAudioCL::ChooseAlternate(StreamInterfaceInfo* record, USHORT tag, ULONG channels, ULONG bits,
                                      ULONG rate, PULONG channelsOut, PULONG bitsOut, PULONG altOut) {
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    if (channels == 0 || bits == 0 || rate == 0) {
        // Streaming off.
        if (channelsOut != NULL) *channelsOut = channels;
        if (bitsOut != NULL) *bitsOut = 0;
        if (altOut != NULL) *altOut = 0;
        return STATUS_SUCCESS;
    }
    if (IsUac2) {
        CUSBAudioClock* clock = ClockOf(record);
        if (clock == NULL) return STATUS_NOT_SUPPORTED;
        const NTSTATUS status = clock->IsFrequencySupported(rate);
        if (!NT_SUCCESS(status)) return status;
    }

    ULONG best = 0;
    ULONG bestChannels = 0;
    ULONG bestBits = 0;
    for (ULONG i = 1; i < record->AltCount; ++i) {
        AltFormat format;
        if (!IsCandidateAlternate(record, i) || !GetAltFormat(&record->Alts[i], &format)) continue;
        const AltSettingInfo* alt = &record->Alts[i];
        if (IsUac2) {
            if (!Uac2FormatMatches(format, tag)) continue;
        } else {
            if (!Uac1FormatMatches(format, tag) || !Uac1OffersRate(this, alt, format, rate)) continue;
            // Of several discrete rates the device may run any; ask it, unless the host sets it.
            if (!format.Continuous && format.RateCount > 1 && record->IsIn && !HasSamplingFrequencyControl(alt) &&
                !ProbeCaptureRate(this, record, i, rate)) {
                continue;
            }
        }
        const ULONG container = format.SubslotBytes * 8;
        if (format.Channels == channels && format.BitResolution == bits) {
            if (altOut != NULL) *altOut = i;
            if (channelsOut != NULL) *channelsOut = channels;
            if (bitsOut != NULL) *bitsOut = container;
            return STATUS_SUCCESS;
        }
        // Among candidates at least as wide in both, the later one wins.
        if (format.Channels >= bestChannels && container >= bestBits) {
            best = i;
            bestChannels = format.Channels;
            bestBits = container;
        }
    }
    if (best == 0) return STATUS_NOT_SUPPORTED;
    if (altOut != NULL) *altOut = best;
    if (channelsOut != NULL) *channelsOut = bestChannels;
    if (bitsOut != NULL) *bitsOut = bestBits;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ChooseAlternateForDirection(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits,
                                                  ULONG rate, PULONG channelsOut, PULONG bitsOut) {
    StreamInterfaceInfo* record = RecordFor(this, capture);
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    return ChooseAlternate(record, tag, channels, bits, rate, channelsOut, bitsOut, NULL);
}

NTSTATUS CUSBAudioCL::SetStreamFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate) {
    return ChooseAlternateForDirection(capture, tag, channels, bits, rate, NULL, NULL);
}

// ---------------------------------------------------------------------------------------------
// Selecting the format on the device

NTSTATUS CUSBAudioCL::SelectStreamingFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG ms, PULONG channelsOut, PULONG bitsOut, PULONG maxBytesOut) {
    SelectedFormat selected = {};
    const NTSTATUS status = SelectFormat(this, capture, tag, channels, bits, rate, TRUE, &selected);
    if (!NT_SUCCESS(status)) return status;
    if (channelsOut != NULL) *channelsOut = selected.Channels;
    if (bitsOut != NULL) *bitsOut = selected.Bits;
    if (maxBytesOut != NULL) *maxBytesOut = selected.Packets.MaxBytesPerMs * ms;
    return status;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG ms, PULONG channelsOut, PULONG bitsOut, PULONG nominalBytesOut,
                                            PLONG minFramesOut, PULONG maxFramesOut, PULONG maxBytesOut) {
    SelectedFormat selected = {};
    const NTSTATUS status = SelectFormat(this, capture, tag, channels, bits, rate, FALSE, &selected);
    if (!NT_SUCCESS(status)) return status;
    const StreamPackets& p = selected.Packets;
    const ULONG packets = ms * p.PacketsPerMs;
    // Frame bounds need a frame size to count in; a failure writes no output at all.
    if ((minFramesOut != NULL || maxFramesOut != NULL) && p.BytesPerFrame == 0) return STATUS_INVALID_PARAMETER;
    if (channelsOut != NULL) *channelsOut = selected.Channels;
    if (bitsOut != NULL) *bitsOut = selected.Bits;
    if (nominalBytesOut != NULL) *nominalBytesOut = p.NominalPacketBytes * packets;
    // The frame bounds say how far a transfer may fall below or rise above its nominal size.
    if (minFramesOut != NULL) *minFramesOut = p.ExactNominal ? -(LONG)packets : 0;
    if (maxFramesOut != NULL) *maxFramesOut = packets;
    if (maxBytesOut != NULL) *maxBytesOut = p.MaxBytesPerMs * ms;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Ranges and rates

NTSTATUS CUSBAudioCL::CheckFormatInRanges(BOOLEAN capture, PULONG channels, PULONG minBits, PULONG maxBits,
                                          PULONG minRate, PULONG maxRate) {
    if (channels == NULL || minBits == NULL || maxBits == NULL || minRate == NULL || maxRate == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Bridge pins carry the analog range and have no streaming interface behind them.
    StreamInterfaceInfo* record = RecordFor(this, capture);
    if (record == NULL || record->DataRanges == NULL) return STATUS_NO_MATCH;

    for (ULONG i = 0; i < record->DataRangeCount; ++i) {
        const KSDATARANGE_AUDIO* range = (const KSDATARANGE_AUDIO*)record->DataRanges[i];
        // The entry after a range with attributes is its attribute list, not a range.
        const BOOLEAN attributed = (range->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0;
        const BOOLEAN channelsFit =
            range->MaximumChannels == *channels || (range->MaximumChannels > 2 && *channels == 2);
        if (channelsFit && range->MaximumBitsPerSample >= *maxBits && range->MinimumBitsPerSample <= *minBits &&
            range->MaximumSampleFrequency >= *maxRate && range->MinimumSampleFrequency <= *minRate) {
            return IsUac2 ? NarrowRateRange(record, *channels, *minBits, *maxBits, minRate, maxRate)
                          : NarrowRateRangeUAC1(record, *channels, *minBits, *maxBits, minRate, maxRate);
        }
        if (attributed) ++i;
    }
    return STATUS_NO_MATCH;
}

// The request becomes the lowest and the highest rate the clock supports inside it. A request
// that holds no supported rate is no match and stays as it was.
NTSTATUS CUSBAudioCL::NarrowRateRange(StreamInterfaceInfo* record, ULONG channels, ULONG minBits, ULONG maxBits,
                                      PULONG minRate, PULONG maxRate) {
    if (minRate == NULL || maxRate == NULL) return STATUS_INVALID_PARAMETER;
    CUSBAudioClock* clock = ClockOf(record);
    if (clock == NULL) return STATUS_NOT_SUPPORTED;
    ULONG lowest = 0;
    ULONG highest = 0;
    const NTSTATUS status = clock->GetFrequencyRange(&lowest, &highest, *minRate, *maxRate);
    if (!NT_SUCCESS(status)) return status;
    if (highest == 0) return STATUS_NO_MATCH;
    *minRate = lowest;
    *maxRate = highest;
    return STATUS_SUCCESS;
}

// The request is narrowed to the lowest and the highest rate the type I alternates offer inside
// it (for one interval that meets it, their intersection). When none meets it, it stays.
NTSTATUS CUSBAudioCL::NarrowRateRangeUAC1(StreamInterfaceInfo* record, ULONG channels, ULONG minBits, ULONG maxBits,
                                          PULONG minRate, PULONG maxRate) {
    if (minRate == NULL || maxRate == NULL) return STATUS_SUCCESS;
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    RateClip clip = {};
    clip.Low = *minRate;
    clip.High = *maxRate;
    for (ULONG i = 1; i < record->AltCount; ++i) {
        const AltSettingInfo* alt = &record->Alts[i];
        AltFormat format;
        if (!GetAltFormat(alt, &format) || format.FormatType != UAC_FORMAT_TYPE_I) {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        if (format.Continuous) {
            if (format.LowerRate > clip.High || format.UpperRate < clip.Low || format.UpperRate < format.LowerRate) {
                continue;
            }
            ClipAdd(&clip, format.LowerRate > clip.Low ? format.LowerRate : clip.Low,
                    format.UpperRate < clip.High ? format.UpperRate : clip.High);
            continue;
        }
        for (ULONG r = 0; r < format.RateCount; ++r) {
            const ULONG v = GetAltRate(alt, r);
            if (v >= clip.Low && v <= clip.High) ClipAdd(&clip, v, v);
        }
    }
    if (clip.Found) {
        *minRate = clip.Minimum;
        *maxRate = clip.Maximum;
    }
    return status;
}

NTSTATUS CUSBAudioCL::IsSampleRateSupported(ULONG rate) {
    if (!IsSharedClock()) return STATUS_INVALID_DEVICE_REQUEST;
    StreamInterfaceInfo* record = CaptureStream != NULL ? CaptureStream : RenderStream;
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    if (IsUac2) {
        CUSBAudioClock* clock = ClockOf(record);
        return clock != NULL && NT_SUCCESS(clock->IsFrequencySupported(rate)) ? STATUS_SUCCESS
                                                                              : STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 1; i < record->AltCount; ++i) {
        AltFormat format;
        if (!GetAltFormat(&record->Alts[i], &format) || format.FormatType != UAC_FORMAT_TYPE_I) continue;
        if (Uac1OffersRate(this, &record->Alts[i], format, rate)) return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}
