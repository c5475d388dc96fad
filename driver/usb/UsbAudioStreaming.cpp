// CUSBAudioCL: the AudioStreaming interfaces. One record per interface, one AltSettingInfo per
// alternate with the endpoints and class-specific descriptors the rest of the driver reads, the
// interface list of the configuration request, the pipe lookup and the format capabilities.
#include "usb/UsbAudio.h"

#include "UsbAudioClass.h"
#include "common/KernelHelpers.h"
#include "common/Trace.h"

namespace {

// Descriptor fields read through AltSettingInfo, and the lengths that cover them.
const ULONG Uac2GeneralFormatTypeOffset = 5;
// Four bytes wide, at offsets 6 to 9, which is why the channel count follows at 10.
const ULONG Uac2GeneralFormatsOffset = 6;
const ULONG Uac2GeneralChannelsOffset = 10;
const ULONG Uac1GeneralFormatTagOffset = 5;
// Ends with the last field read: the one-byte channel count at 10 makes 11 bytes.
const ULONG Uac2GeneralLength = Uac2GeneralChannelsOffset + 1;
// The format tag takes the two bytes at 5 and 6, so 7 bytes hold it.
const ULONG Uac1GeneralLength = Uac1GeneralFormatTagOffset + 2;

const ULONG FormatTypeOffset = 3;
const ULONG Uac2SubslotOffset = 4;
const ULONG Uac2ResolutionOffset = 5;
const ULONG Uac1ChannelsOffset = 4;
const ULONG Uac1SubframeOffset = 5;
const ULONG Uac1ResolutionOffset = 6;
const ULONG Uac1SamFreqTypeOffset = 7;
const ULONG Uac1RatesOffset = 8;
const ULONG RateBytes = 3;
const ULONG Uac2TypeILength = Uac2ResolutionOffset + 1;
// Covers the fixed part only, up to the frequency count at 7. The rates behind it are measured
// separately because their number varies.
const ULONG Uac1TypeILength = Uac1RatesOffset;
// A continuous range stores two rates of 3 bytes from offset 8, a lower and an upper one, so it
// needs 8 + 2 * 3 = 14 bytes.
const ULONG Uac1ContinuousLength = Uac1RatesOffset + 2 * RateBytes;

const ULONG Uac1EndpointGeneralLength = 4;   // bmAttributes at 3
const ULONG Uac2EndpointGeneralLength = 3;
const ULONG SynchAddressOffset = 8;          // of a 9-byte UAC 1.0 data endpoint
const ULONG AudioEndpointLength = 9;

// Upper limit for one sample's container in IsCandidateAlternate; 4 bytes allow samples of up to
// 32 bits.
const ULONG MaxSubslotBytes = 4;

BOOLEAN IsIsochronous(const USB_ENDPOINT_DESCRIPTOR* e) {
    return (e->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS;
}

UCHAR UsageType(const USB_ENDPOINT_DESCRIPTOR* e) { return (UCHAR)(e->bmAttributes & UAC_EP_USAGE_MASK); }

// An endpoint that doubles as implicit feedback still carries audio, so it counts as a data
// endpoint and not as a feedback one.
BOOLEAN IsDataUsage(const USB_ENDPOINT_DESCRIPTOR* e) {
    const UCHAR usage = UsageType(e);
    return usage == UAC_EP_USAGE_DATA || usage == UAC_EP_USAGE_IMPLICIT_FEEDBACK_DATA;
}

// The next endpoint descriptor after `from` and before `bound` that is long enough to read.
// Shorter ones are passed over; they still count against bNumEndpoints.
const USB_ENDPOINT_DESCRIPTOR* NextEndpoint(const DescriptorCursor& cursor, const UCHAR*& from, const UCHAR* bound) {
    const UCHAR* e = cursor.FindAfter(from, USB_ENDPOINT_DESCRIPTOR_TYPE, bound);
    if (e == NULL) return NULL;
    // Moves on even when the descriptor turns out too short. Callers depend on this: NULL with
    // `from` moved means "skip this one", NULL with `from` unchanged means there are no more
    // endpoints.
    from = e;
    return e[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR) ? (const USB_ENDPOINT_DESCRIPTOR*)e : NULL;
}

// The first class-specific descriptor of `type` and `subtype` after `from` and before `bound`.
const UCHAR* FindClassDescriptor(const DescriptorCursor& cursor, const UCHAR* from, const UCHAR* bound, UCHAR type,
                                 UCHAR subtype) {
    for (const UCHAR* d = cursor.FindAfter(from, type, bound); d != NULL; d = cursor.FindAfter(d, type, bound)) {
        // The length is tested first because the subtype sits in byte 2; a descriptor of one or
        // two bytes does not contain it.
        if (d[0] >= 3 && d[2] == subtype) return d;
    }
    return NULL;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streaming interfaces

// The AudioStreaming interfaces are the ones that follow the AudioControl interface without a
// gap in their numbering.
NTSTATUS CUSBAudioCL::EnumerateStreamingInterfaces() {
    // Has to run before the loop, which stores its first record straight into Streams and would
    // lose a list still hanging there.
    FreeStreams();
    if (AudioControlInterface == NULL || ConfigurationDescriptor == NULL) return STATUS_INVALID_DEVICE_STATE;

    const UCHAR interfaceClass = AudioInterfaceClass();
    // Points at the link to fill next, first Streams and then the Next of the newest record, so
    // the list keeps ascending interface order without being walked.
    StreamInterfaceInfo** tail = &Streams;
    // Interface numbers are one byte; the search must not wrap around to interface 0.
    for (ULONG number = AudioControlInterface->bInterfaceNumber + 1UL; number <= 0xFF; ++number) {
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, (LONG)number, 0, interfaceClass,
            UAC_SUBCLASS_AUDIOSTREAMING, -1);
        // The first missing number ends the search. With AudioControl on interface 0 and streaming
        // interfaces 1, 2 and 4, only 1 and 2 get a record.
        if (found == NULL) break;

        StreamInterfaceInfo* record =
            (StreamInterfaceInfo*)ExAllocatePoolWithTag(DriverPoolType, sizeof(StreamInterfaceInfo), UsbPoolTag);
        if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        // Clears Next as well, which ends the list once the record is linked. It must precede
        // Feedback.Initialize, whose result it would otherwise wipe out.
        RtlZeroMemory(record, sizeof(*record));
        record->Feedback.Initialize();
        record->InterfaceNumber = found->bInterfaceNumber;
        record->VendorMode = 0;

        // The record is parsed before it is linked, so on failure it can be freed without touching
        // the list. Records linked earlier stay in Streams and the whole enumeration returns the
        // error.
        const NTSTATUS status = ParseStreamingInterface(record);
        if (!NT_SUCCESS(status)) {
            TRACE_ERROR("streaming interface %u: 0x%08x", number, (ULONG)status);
            FreeStream(record);
            return status;
        }
        *tail = record;
        tail = &record->Next;
        // Kept in step with the list, since CreateAudioInterfaceList sizes its array from this
        // count.
        ++StreamCount;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamInterfaceInfo* record) {
    if (record == NULL || ConfigurationDescriptor == NULL) return STATUS_INVALID_PARAMETER;
    const DescriptorCursor cursor(ConfigurationDescriptor);
    const UCHAR interfaceClass = AudioInterfaceClass();
    const LONG number = record->InterfaceNumber;

    PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptorEx(
        ConfigurationDescriptor, ConfigurationDescriptor, number, 1, interfaceClass, UAC_SUBCLASS_AUDIOSTREAMING, -1);
    // Alternate 1 has to exist and have endpoints, because the stream's direction is read from it.
    // An interface without that fails here, and EnumerateStreamingInterfaces stops with the same
    // status.
    if (alt1 == NULL || alt1->bNumEndpoints == 0) return STATUS_NOT_SUPPORTED;

    // The direction is that of alternate 1's first endpoint, which must belong to it.
    const UCHAR* position = (const UCHAR*)alt1;
    const USB_ENDPOINT_DESCRIPTOR* first =
        NextEndpoint(cursor, position, cursor.InterfaceBound(alt1));
    // NULL covers two cases: no endpoint before the next interface, or a first one that is too
    // short. A longer endpoint behind a short first one is not tried.
    if (first == NULL) return STATUS_NOT_SUPPORTED;
    // The top bit of the address gives the direction: 0x81 is an IN endpoint and yields 1, 0x01 is
    // an OUT endpoint and yields 0.
    record->IsIn = (first->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0 ? 1 : 0;
    record->CurrentAlt = 0;

    // Alternates 0 and 1 are assumed; the rest must follow without a gap.
    ULONG count = 2;
    // Stops at the first gap, leaving `count` one past the last alternate found: 0, 1, 2 and 4
    // give 3. Alternate numbers are one byte, so the count cannot exceed 256.
    while (count <= 0xFF && USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                                                number, (LONG)count, interfaceClass,
                                                                UAC_SUBCLASS_AUDIOSTREAMING, -1) != NULL) {
        ++count;
    }

    const SIZE_T size = count * sizeof(AltSettingInfo);
    AltSettingInfo* alts = (AltSettingInfo*)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
    if (alts == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // A NULL pointer in an AltSettingInfo means that the descriptor is absent, and the functions
    // below test for that. The entries must therefore start out as zero.
    RtlZeroMemory(alts, size);
    record->Alts = alts;
    record->AltCount = count;

    for (ULONG i = 0; i < count; ++i) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, number, (LONG)i, interfaceClass,
            UAC_SUBCLASS_AUDIOSTREAMING, -1);
        // Alternates from 1 up were already found above, so only alternate 0 can be missing here.
        if (d == NULL) {
            TRACE_ERROR("interface %d has no alternate %u", number, i);
            ExFreePoolWithTag(alts, UsbPoolTag);
            // The caller still frees the record after a failure, so it must not keep a pointer to
            // the array just released.
            record->Alts = NULL;
            record->AltCount = 0;
            return STATUS_NOT_SUPPORTED;
        }
        alts[i].Interface = d;
        // An alternate without endpoints keeps only its interface descriptor. Its General and
        // FormatType stay NULL, so GetAltFormat refuses it.
        if (d->bNumEndpoints == 0) continue;
        const UCHAR* bound = cursor.InterfaceBound(d);
        // Endpoints come first: ParseClassDescriptors looks for EP_GENERAL behind the data
        // endpoint found here.
        ParseEndpoints((const UCHAR*)d, bound, &alts[i]);
        ParseClassDescriptors((const UCHAR*)d, bound, &alts[i]);
    }
    return STATUS_SUCCESS;
}

// The endpoints of one alternate: at most bNumEndpoints of them, and only those before the
// next interface descriptor, however many the count claims.
VOID CUSBAudioCL::ParseEndpoints(const UCHAR* interfaceDescriptor, const UCHAR* bound, AltSettingInfo* alt) {
    const DescriptorCursor cursor(ConfigurationDescriptor);
    const ULONG count = ((const USB_INTERFACE_DESCRIPTOR*)interfaceDescriptor)->bNumEndpoints;

    const UCHAR* position = interfaceDescriptor;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* before = position;
        const USB_ENDPOINT_DESCRIPTOR* e = NextEndpoint(cursor, position, bound);
        if (position == before) break;   // no further endpoint descriptor
        if (e == NULL || !IsIsochronous(e)) continue;
        if (IsUac2) {
            if (IsDataUsage(e)) {
                if (alt->DataEndpoint == NULL && IsEndpointUsable(e)) alt->DataEndpoint = (PUSB_ENDPOINT_DESCRIPTOR)e;
            } else if (UsageType(e) == UAC_EP_USAGE_FEEDBACK) {
                if (alt->FeedbackEndpoint == NULL && IsEndpointUsable(e)) {
                    alt->FeedbackEndpoint = (PUSB_ENDPOINT_DESCRIPTOR)e;
                }
            }
        } else if (alt->DataEndpoint == NULL && IsDataUsage(e)) {
            alt->DataEndpoint = (PUSB_ENDPOINT_DESCRIPTOR)e;
        }
    }
    if (IsUac2 || alt->DataEndpoint == NULL) return;

    // UAC 1.0: the synch endpoint is the one a 9-byte data endpoint names in bSynchAddress.
    const DescriptorView data(alt->DataEndpoint);
    if (data.Size() < AudioEndpointLength) return;
    const UCHAR synch = data.Byte(SynchAddressOffset);
    position = interfaceDescriptor;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* before = position;
        const USB_ENDPOINT_DESCRIPTOR* e = NextEndpoint(cursor, position, bound);
        if (position == before) break;
        if (e == NULL || e == alt->DataEndpoint || !IsIsochronous(e)) continue;
        if ((e->bmAttributes & USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_MASK) == UAC_EP_SYNC_NONE && e->bEndpointAddress == synch &&
            IsEndpointUsable(e)) {
            alt->FeedbackEndpoint = (PUSB_ENDPOINT_DESCRIPTOR)e;
            return;
        }
    }
}

// AS_GENERAL, FORMAT_TYPE and EP_GENERAL are kept only when they hold every field read from
// them later; a shorter one counts as absent.
VOID CUSBAudioCL::ParseClassDescriptors(const UCHAR* interfaceDescriptor, const UCHAR* bound, AltSettingInfo* alt) {
    const DescriptorCursor cursor(ConfigurationDescriptor);

    const UCHAR* general = FindClassDescriptor(cursor, interfaceDescriptor, bound, UAC_CS_INTERFACE, UAC_AS_GENERAL);
    // Only the first AS_GENERAL is considered. If it is too short, General stays NULL even when a
    // longer one follows.
    if (general != NULL && general[0] >= (IsUac2 ? Uac2GeneralLength : Uac1GeneralLength)) alt->General = general;

    const UCHAR* format =
        FindClassDescriptor(cursor, interfaceDescriptor, bound, UAC_CS_INTERFACE, UAC_AS_FORMAT_TYPE);
    // The format type is byte 3, so the descriptor needs at least 4 bytes before that byte can be
    // read.
    if (format != NULL && format[0] > FormatTypeOffset) {
        const DescriptorView f(format);
        BOOLEAN complete = TRUE;
        if (f.Byte(FormatTypeOffset) == UAC_FORMAT_TYPE_I) {
            if (IsUac2) {
                complete = f.Size() >= Uac2TypeILength;
            } else {
                // A frequency count of 0 announces a continuous range, which needs all 14 bytes.
                // With discrete rates 8 bytes are enough, since GetAltFormat counts how many rates
                // really fit.
                complete = f.Size() >= Uac1TypeILength &&
                           (f.Byte(Uac1SamFreqTypeOffset) != 0 || f.Size() >= Uac1ContinuousLength);
            }
        }
        if (complete) alt->FormatType = format;
    }

    if (alt->DataEndpoint != NULL) {
        // The search begins behind the data endpoint, so an EP_GENERAL that stands before it is
        // not picked up.
        const UCHAR* endpointGeneral = FindClassDescriptor(cursor, (const UCHAR*)alt->DataEndpoint, bound,
                                                           UAC_CS_ENDPOINT, UAC_EP_GENERAL);
        if (endpointGeneral != NULL &&
            endpointGeneral[0] >= (IsUac2 ? Uac2EndpointGeneralLength : Uac1EndpointGeneralLength)) {
            alt->EndpointGeneral = endpointGeneral;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading the alternates

BOOLEAN CUSBAudioCL::GetAltFormat(const AltSettingInfo* alt, AltFormat* format) {
    if (format == NULL) return FALSE;
    // Cleared before the checks, so a caller that gets FALSE sees zeros. Fields that belong to the
    // other class version stay 0 too: FormatTag and the rates for UAC 2.0, GeneralFormat and
    // Formats for UAC 1.0.
    RtlZeroMemory(format, sizeof(*format));
    if (alt == NULL || alt->General == NULL || alt->FormatType == NULL) return FALSE;
    const DescriptorView g(alt->General);
    const DescriptorView f(alt->FormatType);
    format->FormatType = f.Byte(FormatTypeOffset);
    if (IsUac2) {
        format->GeneralFormat = g.Byte(Uac2GeneralFormatTypeOffset);
        format->Formats = g.Dword(Uac2GeneralFormatsOffset);
        format->Channels = g.Byte(Uac2GeneralChannelsOffset);
        format->SubslotBytes = f.Byte(Uac2SubslotOffset);
        format->BitResolution = f.Byte(Uac2ResolutionOffset);
        return TRUE;
    }
    format->FormatTag = g.Word(Uac1GeneralFormatTagOffset);
    format->Channels = f.Byte(Uac1ChannelsOffset);
    format->SubslotBytes = f.Byte(Uac1SubframeOffset);
    format->BitResolution = f.Byte(Uac1ResolutionOffset);
    const ULONG frequencies = f.Byte(Uac1SamFreqTypeOffset);
    if (frequencies == 0) {
        format->Continuous = TRUE;
        format->LowerRate = f.Value(Uac1RatesOffset, RateBytes);
        format->UpperRate = f.Value(Uac1RatesOffset + RateBytes, RateBytes);
    } else {
        // bSamFreqType may claim more rates than the descriptor holds.
        const ULONG held = f.Size() > Uac1RatesOffset ? (f.Size() - Uac1RatesOffset) / RateBytes : 0;
        // A 14-byte descriptor that claims 4 rates holds (14 - 8) / 3 = 2, so RateCount becomes 2.
        // GetAltRate relies on this limit to stay inside the descriptor.
        format->RateCount = frequencies < held ? frequencies : held;
    }
    return TRUE;
}

ULONG CUSBAudioCL::GetAltRate(const AltSettingInfo* alt, ULONG index) {
    AltFormat format;
    // 0 means "no such rate": the index is past RateCount, the range is continuous, the format
    // cannot be read, or the device is UAC 2.0, whose rates come from the clock.
    if (IsUac2 || !GetAltFormat(alt, &format) || format.Continuous || index >= format.RateCount) return 0;
    // Rates are packed without padding: index 2 starts at 8 + 2 * 3 = 14.
    return DescriptorView(alt->FormatType).Value(Uac1RatesOffset + index * RateBytes, RateBytes);
}

BOOLEAN CUSBAudioCL::IsUsableInterval(const USB_ENDPOINT_DESCRIPTOR* endpoint) {
    return endpoint != NULL && endpoint->bInterval != 0 && IsEndpointUsable(endpoint);
}

BOOLEAN CUSBAudioCL::IsCandidateAlternate(const StreamInterfaceInfo* record, ULONG alternate) {
    // Alternate 0 is refused whatever it describes, so it never contributes to the format
    // capabilities.
    if (record == NULL || record->Alts == NULL || alternate == 0 || alternate >= record->AltCount) return FALSE;
    const AltSettingInfo* alt = &record->Alts[alternate];
    AltFormat format;
    if (!IsUsableInterval(alt->DataEndpoint) || !GetAltFormat(alt, &format)) return FALSE;
    if (format.FormatType != UAC_FORMAT_TYPE_I) return FALSE;
    // UAC 2.0 states the format type in both AS_GENERAL and FORMAT_TYPE, and both have to say type
    // I.
    if (IsUac2 && format.GeneralFormat != UAC_FORMAT_TYPE_I) return FALSE;
    // GetFormatCaps needs nonzero values here, because it uses 0 for a minimum or maximum that is
    // not set yet.
    return format.Channels != 0 && format.SubslotBytes != 0 && format.SubslotBytes <= MaxSubslotBytes;
}

// ---------------------------------------------------------------------------------------------
// Configuration request, alternates and pipes

PUSBD_INTERFACE_LIST_ENTRY CUSBAudioCL::CreateAudioInterfaceList(PULONG count) {
    // Two entries beyond the streams: one for the AudioControl interface and one that stays empty
    // as the end mark. Two streams give 4 entries.
    const SIZE_T size = (StreamCount + 2) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    PUSBD_INTERFACE_LIST_ENTRY list =
        (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
    // `count` is left untouched on this path, so the caller has to test the returned pointer
    // first.
    if (list == NULL) return NULL;
    RtlZeroMemory(list, size);
    // The count says how many entries were really written, ahead of the empty one that ends
    // the list.
    ULONG made = 0;
    if (AudioControlInterface != NULL) list[made++].InterfaceDescriptor = AudioControlInterface;
    // The bound on `made` keeps the last entry zero, and so the list terminated, even if the chain
    // were longer than StreamCount.
    for (StreamInterfaceInfo* record = Streams; record != NULL && made < StreamCount + 1; record = record->Next) {
        if (record->Alts != NULL && record->Alts[0].Interface != NULL) {
            list[made++].InterfaceDescriptor = record->Alts[0].Interface;
        }
    }
    if (count != NULL) *count = made;
    return list;
}

NTSTATUS CUSBAudioCL::SelectStreamAlternate(StreamInterfaceInfo* record, UCHAR alternate) {
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    // No request is made when the alternate is already current, so this call cannot be used to
    // select the same one again.
    if (alternate == record->CurrentAlt) return STATUS_SUCCESS;
    // Only the alternates the record describes can be current: CurrentAlt indexes Alts.
    if (alternate >= record->AltCount) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = SelectAlternate(record->InterfaceNumber, alternate);
    // Changed only after success, so a failed request leaves the record on its previous alternate.
    // LookupPipes chooses the endpoints by this value.
    if (NT_SUCCESS(status)) record->CurrentAlt = alternate;
    return status;
}

// Each record's pipes are found first and stored once: a stream running on another interface
// reads its pointers meanwhile and never sees them cleared.
NTSTATUS CUSBAudioCL::LookupPipes() {
    NTSTATUS result = STATUS_SUCCESS;
    for (StreamInterfaceInfo* record = Streams; record != NULL; record = record->Next) {
        PUSBD_PIPE_INFORMATION dataPipe = NULL;
        PUSBD_PIPE_INFORMATION feedbackPipe = NULL;
        const AltSettingInfo* alt =
            record->Alts != NULL && record->CurrentAlt < record->AltCount ? &record->Alts[record->CurrentAlt] : NULL;
        if (alt != NULL && alt->DataEndpoint != NULL) {
            dataPipe = FindPipe(alt->DataEndpoint->bEndpointAddress);
            if (dataPipe == NULL) {
                TRACE_ERROR("interface %u: no pipe for data endpoint 0x%02x", (ULONG)record->InterfaceNumber,
                            (ULONG)alt->DataEndpoint->bEndpointAddress);
                result = STATUS_NOT_SUPPORTED;
            } else {
                NormalizePipeInterval(dataPipe);
            }
        }
        if (alt != NULL && alt->FeedbackEndpoint != NULL) {
            feedbackPipe = FindPipe(alt->FeedbackEndpoint->bEndpointAddress);
            if (feedbackPipe == NULL) {
                TRACE_ERROR("interface %u: no pipe for feedback endpoint 0x%02x", (ULONG)record->InterfaceNumber,
                            (ULONG)alt->FeedbackEndpoint->bEndpointAddress);
                result = STATUS_NOT_SUPPORTED;
            } else {
                NormalizePipeInterval(feedbackPipe);
            }
        }
        if (record->DataPipe != dataPipe) record->DataPipe = dataPipe;
        if (record->FeedbackPipe != feedbackPipe) record->FeedbackPipe = feedbackPipe;
        if (feedbackPipe != NULL) SetFeedbackPeriod(record);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Format capabilities

NTSTATUS CUSBAudioCL::GetFormatCaps(StreamInterfaceInfo* record, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                    PULONG minRate, PULONG maxRate) {
    // 0 stands for "not set yet" in every running minimum and maximum below.
    ULONG channels = 0, bitsLow = 0, bitsHigh = 0, rateLow = 0, rateHigh = 0;
    // Without a record every result is 0 and the call still succeeds.
    if (record != NULL) {
        // UAC 2.0 format descriptors carry no rates, so the range comes from the terminal's clock,
        // with limits that exclude nothing. If the terminal or clock is missing, both rates stay
        // 0.
        if (IsUac2 && record->Terminal != NULL && record->Terminal->Clock != NULL) {
            record->Terminal->Clock->GetFrequencyRange(&rateLow, &rateHigh, 0, 0xFFFFFFFF);
        }
        for (ULONG i = 1; i < record->AltCount; ++i) {
            AltFormat format;
            if (!IsCandidateAlternate(record, i) || !GetAltFormat(&record->Alts[i], &format)) continue;
            // This is the container size, not BitResolution: 24-bit samples in 4-byte subslots
            // count as 32.
            const ULONG bits = format.SubslotBytes * 8;
            if (format.Channels > channels) channels = format.Channels;
            // Subslots of 2 and 3 bytes give 16 and 24 here, so the results are 16 for the minimum
            // and 24 for the maximum.
            if (bitsLow == 0 || bits < bitsLow) bitsLow = bits;
            if (bitsHigh == 0 || bits > bitsHigh) bitsHigh = bits;
            if (IsUac2) continue;
            if (format.Continuous) {
                // Ranges are merged to their outer limits: 8000 to 48000 and 44100 to 96000 become
                // 8000 to 96000, with no record of any hole between them.
                if (rateLow == 0 || format.LowerRate < rateLow) rateLow = format.LowerRate;
                if (rateHigh == 0 || format.UpperRate > rateHigh) rateHigh = format.UpperRate;
                continue;
            }
            // Each rate is compared both ways, so the order in the descriptor does not matter:
            // 48000 followed by 44100 still gives 44100 as the minimum.
            for (ULONG r = 0; r < format.RateCount; ++r) {
                const ULONG rate = GetAltRate(&record->Alts[i], r);
                if (rateLow == 0 || rate < rateLow) rateLow = rate;
                if (rateHigh == 0 || rate > rateHigh) rateHigh = rate;
            }
        }
    }
    // Each output pointer is optional, so a caller can ask for just the values it needs.
    if (maxChannels != NULL) *maxChannels = channels;
    if (minBits != NULL) *minBits = bitsLow;
    if (maxBits != NULL) *maxBits = bitsHigh;
    if (minRate != NULL) *minRate = rateLow;
    if (maxRate != NULL) *maxRate = rateHigh;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetFormatCapsForDirection(BOOLEAN capture, PULONG maxChannels, PULONG minBits,
                                                PULONG maxBits, PULONG minRate, PULONG maxRate) {
    StreamInterfaceInfo* record = capture ? CaptureStream : RenderStream;
    // Stricter than GetFormatCaps: a direction without a stream is an error here, and the outputs
    // are not written.
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    return GetFormatCaps(record, maxChannels, minBits, maxBits, minRate, maxRate);
}
