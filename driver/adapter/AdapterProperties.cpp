// Volume and mute nodes and the jack descriptions of the "Wave" filter. Volume crosses the
// kernel-streaming boundary in 1/65536 dB and the device boundary in 1/256 dB.
#include "adapter/AdapterUsbAudio.h"
#include "adapter/PropertyHelpers.h"

#include "common/Trace.h"

namespace {

// Volume and mute nodes share these access flags; NodeBasicSupport reports them either as a bare
// ULONG or inside the description.
constexpr ULONG kNodeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kJackAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kVarTypeI4 = 3;     // VT_I4
constexpr ULONG kVarTypeBool = 11;  // VT_BOOL
// The kernel-streaming code for silence, the lowest LONG. It is a marker and not a level, so the
// conversions and SnapVolume handle it before any arithmetic.
constexpr LONG kKsSilence = (LONG)0x80000000;
constexpr SHORT kDeviceSilence = (SHORT)0x8000;
constexpr ULONG kJackReplyBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
constexpr ULONG kJack2ReplyBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2);
// JackDescription builds both replies in one buffer of kJackReplyBytes, so the first reply has to
// stay the larger one: 8 header bytes plus 28, against 8 plus 8.
static_assert(kJackReplyBytes == 36 && kJack2ReplyBytes == 16, "jack reply sizes");

// Multiplying by 256 goes from 1/256 dB to 1/65536 dB: -10 dB is -2560 on the device and -655360
// here. Silence is mapped by hand, because the product would be an ordinary level of -128 dB. The
// widest result, 32767 * 256, fits a LONG.
LONG DeviceToKsVolume(SHORT value) {
    if (value == kDeviceSilence) return kKsSilence;
    return (LONG)value * 256;
}

// The inverse of DeviceToKsVolume for whole device steps; anything finer is cut toward zero, so
// -300 becomes -1.
SHORT KsToDeviceVolume(LONG value) {
    if (value == kKsSilence) return kDeviceSilence;
    LONG device = value / 256;   // toward zero
    if (device > 0x7FFF) device = 0x7FFF;
    // The lower clamp stops one above 0x8000, so that a very low but finite level does not turn
    // into the device's silence code.
    if (device < -0x7FFF) device = -0x7FFF;
    return (SHORT)device;
}

// Verb is a set of flags, so each helper tests a single bit. The handlers ask for basic support
// first, then get, then set, and that order decides when several bits are present.
BOOLEAN IsBasicSupport(PPCPROPERTY_REQUEST request) { return (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0; }
BOOLEAN IsGet(PPCPROPERTY_REQUEST request) { return (request->Verb & KSPROPERTY_TYPE_GET) != 0; }
BOOLEAN IsSet(PPCPROPERTY_REQUEST request) { return (request->Verb & KSPROPERTY_TYPE_SET) != 0; }

// Reads four bytes from Instance without a check of its own; callers run ValidatePropertyRequest
// with an instance size of sizeof(LONG) first. The copy makes no demand on the alignment of
// Instance.
LONG InstanceChannel(PPCPROPERTY_REQUEST request) {
    LONG channel = 0;
    RtlCopyMemory(&channel, request->Instance, sizeof(channel));
    return channel;
}

// The nearest multiple of step (halves away from zero), then within [minimum, maximum].
LONG SnapVolume(LONG value, LONG minimum, LONG maximum, ULONG step) {
    // Silence lies outside the stepped range and must reach the device as it is; clamping would
    // raise it to the minimum.
    if (value == kKsSilence) return value;
    // Without a step there is nothing to round to, and the division below would be by zero.
    if (step == 0) return minimum;
    // The sums are done in 64 bits, since adding half a step to a value near the LONG limits would
    // overflow.
    LONGLONG v = value;
    const LONGLONG s = step;
    // Division truncates toward zero, so half a step is added on the value's own side. With step
    // 256, -1000 gives (-1000 - 128) / 256 = -4 and so -1024; the half -384 gives -2 and so -512.
    // Multiples count from 0, not from the minimum.
    if (v % s != 0) v = v >= 0 ? ((v + s / 2) / s) * s : ((v - s / 2) / s) * s;
    // Clamping comes after the rounding, which can carry a value past either end. A limit that is
    // not itself a multiple of the step is returned unrounded.
    if (v < minimum) v = minimum;
    if (v > maximum) v = maximum;
    return (LONG)v;
}

}  // namespace

// The feature unit behind a volume or mute node and the channels the node exposes (the
// unit's channels without the master channel).
NTSTATUS CAdapterUsbAudio::VolumeChannelCount(ULONG node, CUSBAudioFeatureUnit** unit, ULONG* channels) {
    // The node number comes from the request, so it is checked before the descriptor lookup uses
    // it. Both out parameters stay untouched on failure.
    if (GetNodeEntry(node) == NULL) return STATUS_INVALID_PARAMETER;
    CUSBAudioFeatureUnit* featureUnit = GetFilterNodeFeatureUnit(&FilterDescriptor, node);
    if (featureUnit == NULL) return STATUS_INVALID_PARAMETER;
    // The unit's count includes the master channel: a stereo unit reports 3 and the node exposes
    // 2. A count of 0 gives 0 channels instead of wrapping around.
    const ULONG count = featureUnit->GetChannelCount();
    *unit = featureUnit;
    *channels = count > 0 ? count - 1 : 0;
    return STATUS_SUCCESS;
}

// Entry point for node properties; it picks the handler by property id alone, leaving the verb to
// that handler.
NTSTATUS CAdapterUsbAudio::PropertyHandler_Node(PPCPROPERTY_REQUEST request) {
    if (request == NULL || request->PropertyItem == NULL) return STATUS_INVALID_PARAMETER;
    // KSFILTER_NODE marks a request aimed at the filter itself, which names no node to look up.
    if (request->Node == KSFILTER_NODE) return STATUS_UNSUCCESSFUL;
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return PropertyHandler_Volume(request);
    case KSPROPERTY_AUDIO_MUTE:
        return PropertyHandler_Mute(request);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Returns one channel's range in kernel-streaming units. PropertyHandler_Volume uses it to check
// and snap levels, NodeBasicSupport to fill the range list. The outputs are written only on
// success.
NTSTATUS CAdapterUsbAudio::GetVolumeRange(ULONG node, LONG channel, PLONG minimum, PLONG maximum, PULONG step) {
    CUSBAudioFeatureUnit* unit = NULL;
    ULONG channels = 0;
    NTSTATUS status = VolumeChannelCount(node, &unit, &channels);
    if (!NT_SUCCESS(status)) return status;
    // The sign is tested first, because -1 cast to ULONG would be the largest value. Unlike mute,
    // volume has no request for the master channel.
    if (channel < 0 || (ULONG)channel >= channels) return STATUS_INVALID_PARAMETER;
    SHORT deviceMin = 0;
    SHORT deviceMax = 0;
    USHORT resolution = 0;
    // The node counts channels from 0, while the feature unit keeps 0 for the master, hence the +
    // 1: node channel 0 is the unit's channel 1.
    status = Usb.GetVolumeRange(unit, (UCHAR)(channel + 1), &deviceMin, &deviceMax, &resolution);
    if (NT_SUCCESS(status)) {
        *minimum = DeviceToKsVolume(deviceMin);
        *maximum = DeviceToKsVolume(deviceMax);
        *step = (ULONG)resolution * 256;
    }
    return status;
}

// The level is converted only after a successful read; on failure *value keeps what the caller put
// there.
NTSTATUS CAdapterUsbAudio::GetVolume(ULONG node, LONG channel, PLONG value) {
    CUSBAudioFeatureUnit* unit = NULL;
    ULONG channels = 0;
    NTSTATUS status = VolumeChannelCount(node, &unit, &channels);
    if (!NT_SUCCESS(status)) return status;
    if (channel < 0 || (ULONG)channel >= channels) return STATUS_INVALID_PARAMETER;
    SHORT deviceValue = kDeviceSilence;
    status = Usb.GetVolume(unit, (UCHAR)(channel + 1), &deviceValue);
    if (NT_SUCCESS(status)) *value = DeviceToKsVolume(deviceValue);
    return status;
}

// Converts and sends the level without range or step checks; PropertyHandler_Volume has already
// run it through SnapVolume.
NTSTATUS CAdapterUsbAudio::SetVolume(ULONG node, LONG channel, LONG value) {
    CUSBAudioFeatureUnit* unit = NULL;
    ULONG channels = 0;
    NTSTATUS status = VolumeChannelCount(node, &unit, &channels);
    if (!NT_SUCCESS(status)) return status;
    if (channel < 0 || (ULONG)channel >= channels) return STATUS_INVALID_PARAMETER;
    return Usb.SetVolume(unit, (UCHAR)(channel + 1), KsToDeviceVolume(value));
}

// Mute acts on the master channel whatever channel the request names.
NTSTATUS CAdapterUsbAudio::GetMute(ULONG node, LONG channel, PULONG value) {
    CUSBAudioFeatureUnit* unit = NULL;
    ULONG channels = 0;
    NTSTATUS status = VolumeChannelCount(node, &unit, &channels);
    if (!NT_SUCCESS(status)) return status;
    // -1 is accepted besides the exposed channels. The comparison is signed on purpose: against an
    // unsigned count, -1 would become huge and be refused.
    if (channel < -1 || channel >= (LONG)channels) return STATUS_INVALID_PARAMETER;
    UCHAR mute = 0;
    status = Usb.GetMute(unit, 0, &mute);
    // Any nonzero device byte is reported as exactly 1, matching the 0 to 1 range in the
    // basic-support reply.
    if (NT_SUCCESS(status)) *value = mute != 0 ? 1 : 0;
    return status;
}

NTSTATUS CAdapterUsbAudio::SetMute(ULONG node, LONG channel, ULONG value) {
    CUSBAudioFeatureUnit* unit = NULL;
    ULONG channels = 0;
    NTSTATUS status = VolumeChannelCount(node, &unit, &channels);
    if (!NT_SUCCESS(status)) return status;
    if (channel < -1 || channel >= (LONG)channels) return STATUS_INVALID_PARAMETER;
    // A BOOL in the request can hold any nonzero value for TRUE, so it is reduced to 1 before it
    // goes to the device.
    return Usb.SetMute(unit, 0, value != 0 ? 1 : 0);
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Volume(PPCPROPERTY_REQUEST request) {
    // Basic support describes every channel of the node at once, so it branches off before the
    // instance is read as a channel number.
    if (IsBasicSupport(request)) return PropertyHandlerBasicSupport_Volume(request);
    NTSTATUS status = ValidatePropertyRequest(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    const LONG channel = InstanceChannel(request);
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
    // The range is needed on both paths: a get compares the level with it, a set snaps to it. A
    // device that cannot report its range therefore fails both.
    status = GetVolumeRange(request->Node, channel, &minimum, &maximum, &step);
    if (!NT_SUCCESS(status)) return status;
    if (IsGet(request)) {
        LONG value = 0;
        status = GetVolume(request->Node, channel, &value);
        RtlCopyMemory(request->Value, &value, sizeof(value));
        request->ValueSize = sizeof(LONG);
        // This check only traces; the level is returned as the device gave it. The test for step 0
        // must stand before the remainder. The cast to LONGLONG keeps the sign: as a ULONG, -768
        // would leave 256 when divided by 768.
        if (NT_SUCCESS(status) && value != kKsSilence &&
            (value < minimum || value > maximum || step == 0 || ((LONGLONG)value % step) != 0)) {
            TRACE_ERROR("node %u channel %d: volume %d outside [%d, %d] step %u", request->Node, channel, value,
                        minimum, maximum, step);
        }
        return status;
    }
    if (IsSet(request)) {
        LONG value = 0;
        RtlCopyMemory(&value, request->Value, sizeof(value));
        // The device gets the nearest level it can represent, so a later get may return a slightly
        // different value than was set.
        value = SnapVolume(value, minimum, maximum, step);
        status = SetVolume(request->Node, channel, value);
        if (!NT_SUCCESS(status)) TRACE_ERROR("node %u: volume not set: 0x%08x", request->Node, (ULONG)status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Mute(PPCPROPERTY_REQUEST request) {
    if (IsBasicSupport(request)) return PropertyHandlerBasicSupport_Mute(request);
    // The value is a ULONG truth value, the instance a signed channel, because GetMute and SetMute
    // accept -1.
    NTSTATUS status = ValidatePropertyRequest(request, sizeof(ULONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    const LONG channel = InstanceChannel(request);
    if (IsGet(request)) {
        ULONG value = 0;
        status = GetMute(request->Node, channel, &value);
        RtlCopyMemory(request->Value, &value, sizeof(value));
        request->ValueSize = sizeof(ULONG);
        return status;
    }
    if (IsSet(request)) {
        ULONG value = 0;
        RtlCopyMemory(&value, request->Value, sizeof(value));
        return SetMute(request->Node, channel, value);
    }
    return STATUS_SUCCESS;
}

// The basic-support reply of a volume (mute FALSE) or mute node: the access flags, the
// description, or the description with one stepped range per channel.
static NTSTATUS NodeBasicSupport(CAdapterUsbAudio* adapter, PPCPROPERTY_REQUEST request, BOOLEAN mute) {
    CUSBAudioFeatureUnit* unit = NULL;
    ULONG channels = 0;
    // An unknown node, or one without a feature unit, gives STATUS_UNSUCCESSFUL here, not the
    // STATUS_INVALID_PARAMETER of VolumeChannelCount.
    if (adapter->GetNodeEntry(request->Node) == NULL ||
        (unit = GetFilterNodeFeatureUnit(&adapter->FilterDescriptor, request->Node)) == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = unit->GetChannelCount();
    channels = count > 0 ? count - 1 : 0;
    // The size of the caller's buffer selects the reply. Below 4 bytes nothing fits; from there up
    // to a full KSPROPERTY_DESCRIPTION only the access flags are returned.
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->Value == NULL) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG access = kNodeAccess;
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        RtlCopyMemory(request->Value, &access, sizeof(access));
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // With two channels this is 40 + 16 + 2 * 16 = 88 bytes.
    const ULONGLONG size = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                           (ULONGLONG)channels * sizeof(KSPROPERTY_STEPPING_LONG);
    KSPROPERTY_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.AccessFlags = access;
    // DescriptionSize holds the size of the full reply even when only the description is returned,
    // which tells the caller how large a buffer to bring next time.
    description.DescriptionSize = (ULONG)size;
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = mute ? kVarTypeBool : kVarTypeI4;
    description.PropTypeSet.Flags = 0;
    description.MembersListCount = 1;
    description.Reserved = 0;
    PUCHAR out = (PUCHAR)request->Value;
    if (request->ValueSize < size) {
        RtlCopyMemory(out, &description, sizeof(description));
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(out, (SIZE_T)size);
    RtlCopyMemory(out, &description, sizeof(description));
    KSPROPERTY_MEMBERSHEADER header;
    header.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    header.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    header.MembersCount = channels;
    // This flag makes the member list mean one range per channel, in channel order, instead of
    // alternative ranges for the whole node.
    header.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    RtlCopyMemory(out + sizeof(description), &header, sizeof(header));
    PUCHAR ranges = out + sizeof(description) + sizeof(header);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG channel = 0; channel < channels; ++channel) {
        KSPROPERTY_STEPPING_LONG range;
        RtlZeroMemory(&range, sizeof(range));
        if (mute) {
            range.SteppingDelta = 1;
            range.Bounds.SignedMinimum = 0;
            range.Bounds.SignedMaximum = 1;
        } else {
            LONG minimum = 0;
            LONG maximum = 0;
            ULONG step = 0;
            status = adapter->GetVolumeRange(request->Node, (LONG)channel, &minimum, &maximum, &step);
            // A failed range read ends the loop and its status is returned; the entries not
            // reached stay zero from the clearing above.
            if (!NT_SUCCESS(status)) break;
            range.SteppingDelta = step;
            range.Bounds.SignedMinimum = minimum;
            range.Bounds.SignedMaximum = maximum;
        }
        RtlCopyMemory(ranges + (SIZE_T)channel * sizeof(range), &range, sizeof(range));
    }
    request->ValueSize = (ULONG)size;
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandlerBasicSupport_Volume(PPCPROPERTY_REQUEST request) {
    return NodeBasicSupport(this, request, FALSE);
}

NTSTATUS CAdapterUsbAudio::PropertyHandlerBasicSupport_Mute(PPCPROPERTY_REQUEST request) {
    return NodeBasicSupport(this, request, TRUE);
}

// Serves both jack properties. The instance holds a pin id here, not a channel, and the checks run
// from the request's shape through the pin to the pin's kind.
NTSTATUS CAdapterUsbAudio::JackDescription(PPCPROPERTY_REQUEST request, BOOLEAN second) {
    if (request == NULL) return STATUS_INVALID_PARAMETER;
    if (request->InstanceSize < sizeof(ULONG) || request->Instance == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG pinId = 0;
    RtlCopyMemory(&pinId, request->Instance, sizeof(pinId));
    // Checked before basic support too, so a pin id outside the filter is refused whatever the
    // verb.
    if (pinId >= FilterDescriptor.PinCount) return STATUS_INVALID_DEVICE_REQUEST;
    if (IsBasicSupport(request)) return PropertyHandlerBasicSupport(request, kJackAccess, PROPERTY_TYPE_NONE);
    FilterPinEntry* entry = GetPinEntry(pinId);
    if (entry == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG replyBytes = second ? kJack2ReplyBytes : kJackReplyBytes;
    NTSTATUS status = ValidatePropertyRequest(request, replyBytes, 0);
    if (!NT_SUCCESS(status)) return status;
    if (!IsGet(request)) {
        request->ValueSize = 0;
        return STATUS_SUCCESS;
    }
    const KSPIN_COMMUNICATION communication = entry->Descriptor.KsPinDescriptor.Communication;
    if (communication != KSPIN_COMMUNICATION_NONE && communication != KSPIN_COMMUNICATION_BRIDGE) {
        // A streaming pin has no jack.
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // -1 stands for unknown and is also used for a pin without a terminal. The two replies read it
    // differently: no presence detection in the second description, connected in the first.
    const LONG state = entry->Terminal != NULL ? entry->Terminal->GetConnectorState() : -1;
    UCHAR reply[kJackReplyBytes];
    RtlZeroMemory(reply, sizeof(reply));
    KSMULTIPLE_ITEM header = {replyBytes, 1};
    RtlCopyMemory(reply, &header, sizeof(header));
    if (second) {
        KSJACK_DESCRIPTION2 description;
        description.DeviceStateInfo = 0;
        description.JackCapabilities = state != -1 ? JACKDESC2_PRESENCE_DETECT_CAPABILITY : 0;
        RtlCopyMemory(reply + sizeof(header), &description, sizeof(description));
    } else {
        KSJACK_DESCRIPTION description;
        description.ChannelMapping = 3;   // front left and front right
        description.Color = 0;
        description.ConnectionType = (EPcxConnectionType)0;
        description.GeoLocation = (EPcxGeoLocation)2;   // front
        description.GenLocation = (EPcxGenLocation)0;   // primary box
        description.PortConnection = ePortConnJack;
        description.IsConnected = state == 0 ? 0 : 1;   // an unknown state counts as connected
        RtlCopyMemory(reply + sizeof(header), &description, sizeof(description));
    }
    // The reply is assembled locally and copied in one go, with replyBytes limiting the copy to
    // the size that was validated.
    RtlCopyMemory(request->Value, reply, replyBytes);
    request->ValueSize = replyBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_JackDescription(PPCPROPERTY_REQUEST request) {
    return JackDescription(request, FALSE);
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST request) {
    return JackDescription(request, TRUE);
}
