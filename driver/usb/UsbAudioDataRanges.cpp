// CUSBAudioCL: the kernel-streaming data ranges of each streaming interface, one per alternate
// that can carry audio, read back by user mode through the pin properties. From Windows 8.1 on,
// the last range is followed by the signal-processing attribute list.
#include "usb/UsbAudio.h"

#include <UsbAudioClass.h>

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/FilterDescriptor.h"

namespace {

// One range slot: the KSDATARANGE_AUDIO, whose 84 bytes of fields are rounded to 88.
const ULONG DataRangeSlotBytes = sizeof(KSDATARANGE_AUDIO);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "range slots are 88 bytes");

// Windows 8.1 and later know data-range attributes.
BOOLEAN IsWindows81OrLater() { return IsOsVersionAtLeast(NTDDI_WINBLUE, 6, 3); }

const GUID* Uac2SubFormat(ULONG formats) {
    if ((formats & (UAC2_FORMAT_PCM | UAC2_FORMAT_PCM8)) != 0) return &KSDATAFORMAT_SUBTYPE_PCM;
    if ((formats & UAC2_FORMAT_IEEE_FLOAT) != 0) return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if ((formats & UAC2_FORMAT_ALAW) != 0) return &KSDATAFORMAT_SUBTYPE_ALAW;
    if ((formats & UAC2_FORMAT_MULAW) != 0) return &KSDATAFORMAT_SUBTYPE_MULAW;
    return &GUID_NULL;
}

const GUID* Uac1SubFormat(USHORT tag) {
    switch (tag) {
    case UAC1_FORMAT_PCM:
    case UAC1_FORMAT_PCM8: return &KSDATAFORMAT_SUBTYPE_PCM;
    case UAC1_FORMAT_IEEE_FLOAT: return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    case UAC1_FORMAT_ALAW: return &KSDATAFORMAT_SUBTYPE_ALAW;
    case UAC1_FORMAT_MULAW: return &KSDATAFORMAT_SUBTYPE_MULAW;
    default: return &GUID_NULL;
    }
}

}  // namespace

// One block: AltCount pointers, then AltCount slots; pointer i points at slot i. Alternate 0
// never gets a range, so the pointers always have room for the attribute entry.
NTSTATUS CUSBAudioCL::BuildDataRanges(StreamInterfaceInfo* record) {
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    FreeDataRanges(record);
    if (record->AltCount == 0 || record->Alts == NULL) return STATUS_SUCCESS;
    const SIZE_T size = (SIZE_T)record->AltCount * (sizeof(PKSDATARANGE) + DataRangeSlotBytes);
    PKSDATARANGE* pointers = (PKSDATARANGE*)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
    if (pointers == NULL) {
        TRACE_ERROR("no memory for the data ranges of interface %u", (ULONG)record->InterfaceNumber);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pointers, size);
    PUCHAR slots = (PUCHAR)(pointers + record->AltCount);
    for (ULONG i = 0; i < record->AltCount; ++i) pointers[i] = (PKSDATARANGE)(slots + i * DataRangeSlotBytes);

    ULONG count = 0;
    for (ULONG i = 1; i < record->AltCount; ++i) {
        AltFormat format;
        if (!GetAltFormat(&record->Alts[i], &format)) continue;
        const GUID* subFormat;
        ULONG minimumRate = 0;
        ULONG maximumRate = 0;
        if (IsUac2) {
            if (format.GeneralFormat != UAC_FORMAT_TYPE_I) continue;
            subFormat = Uac2SubFormat(format.Formats);
            // Every alternate shows the clock's whole range, as far as the clock answers: a
            // selector whose last input fails still reports what its other inputs gave, and a
            // missing clock or one that cannot answer leaves 0 .. 0. Only running out of pool
            // fails the build.
            CUSBAudioClock* clock = record->Terminal != NULL ? record->Terminal->Clock : NULL;
            if (clock != NULL &&
                clock->GetFrequencyRange(&minimumRate, &maximumRate, 0, 0xFFFFFFFF) == STATUS_INSUFFICIENT_RESOURCES) {
                ExFreePoolWithTag(pointers, UsbPoolTag);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        } else {
            if (format.FormatType != UAC_FORMAT_TYPE_I) continue;
            // 8-bit samples are PCM8 in UAC 1.0; PCM in one-byte subframes is not offered.
            if (format.FormatTag == UAC1_FORMAT_PCM && format.SubslotBytes == 1) continue;
            subFormat = Uac1SubFormat(format.FormatTag);
            if (format.Continuous) {
                minimumRate = format.LowerRate;
                maximumRate = format.UpperRate;
            } else {
                for (ULONG r = 0; r < format.RateCount; ++r) {
                    const ULONG rate = GetAltRate(&record->Alts[i], r);
                    if (r == 0 || rate < minimumRate) minimumRate = rate;
                    if (r == 0 || rate > maximumRate) maximumRate = rate;
                }
            }
        }
        if (IsEqualGUID(*subFormat, GUID_NULL)) {
            TRACE_WARNING("interface %u alternate %u: no subformat for its formats", (ULONG)record->InterfaceNumber, i);
        }

        KSDATARANGE_AUDIO* range = (KSDATARANGE_AUDIO*)pointers[count++];
        range->DataRange.FormatSize = DataRangeSlotBytes;
        range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range->DataRange.SubFormat = *subFormat;
        range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range->MaximumChannels = format.Channels;
        range->MinimumBitsPerSample = format.BitResolution;
        range->MaximumBitsPerSample = format.BitResolution;
        range->MinimumSampleFrequency = minimumRate;
        range->MaximumSampleFrequency = maximumRate;
    }

    if (count > 0 && IsWindows81OrLater()) {
        ((KSDATARANGE_AUDIO*)pointers[count - 1])->DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        // The attribute list takes a range's place in the array, as the audio stack expects.
        pointers[count++] = (PKSDATARANGE)&SignalProcessingAttributeList;
    }
    record->DataRanges = pointers;
    record->DataRangeCount = count;
    return STATUS_SUCCESS;
}

VOID CUSBAudioCL::FreeDataRanges(StreamInterfaceInfo* record) {
    if (record == NULL || record->DataRanges == NULL) return;
    ExFreePoolWithTag(record->DataRanges, UsbPoolTag);
    record->DataRanges = NULL;
    record->DataRangeCount = 0;
}
