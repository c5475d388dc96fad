// CUSBAudioCL: volume and mute of the feature units behind the filter's volume and mute nodes.
// Values pass through unchanged: volume in the device's signed 1/256 dB, mute as one byte.
#include "usb/UsbAudio.h"

#include <UsbAudioClass.h>

#include "common/Trace.h"

namespace {

const UCHAR MuteControl = UAC_FU_MUTE_CONTROL - 1;
const UCHAR VolumeControl = UAC_FU_VOLUME_CONTROL - 1;
const UCHAR DirectionGet = UAC_RT_DIRECTION_IN;
const UCHAR DirectionSet = 0;
const UCHAR RequestCur = 1;
const UCHAR RequestRange = 2;   // UAC 2.0
const UCHAR RequestMin = 2;     // UAC 1.0
const UCHAR RequestMax = 3;
const UCHAR RequestRes = 4;

// wNumSubRanges, then the first subrange {MIN, MAX, RES}; later subranges are not read.
const USHORT VolumeRangeBytes = 8;

SHORT ReadLe16(const UCHAR* p) { return (SHORT)(USHORT)ReadLe(p, 2); }

// A two-byte volume value read into the caller's variable only when the request succeeds (the
// bus layer clears an IN buffer before the transfer, also for one that then fails).
NTSTATUS ReadVolumeValue(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR request, PSHORT value) {
    if (value == NULL) return STATUS_INVALID_PARAMETER;
    SHORT read = 0;
    const NTSTATUS status = unit->Request(channel, VolumeControl, DirectionGet, request, &read, sizeof(read));
    if (NT_SUCCESS(status)) *value = read;
    return status;
}

}  // namespace

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT value) {
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    return unit->Request(channel, VolumeControl, DirectionSet, RequestCur, &value, sizeof(value));
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, PSHORT value) {
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    return ReadVolumeValue(unit, channel, RequestCur, value);
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioFeatureUnit* unit, UCHAR channel, PSHORT minimum, PSHORT maximum,
                                     PUSHORT resolution) {
    if (unit == NULL || minimum == NULL || maximum == NULL || resolution == NULL) return STATUS_INVALID_PARAMETER;
    if (!IsUac2) {
        // The first failure ends it; what was read before stays written.
        NTSTATUS status = ReadVolumeValue(unit, channel, RequestMin, minimum);
        if (NT_SUCCESS(status)) status = ReadVolumeValue(unit, channel, RequestMax, maximum);
        if (NT_SUCCESS(status)) status = ReadVolumeValue(unit, channel, RequestRes, (PSHORT)resolution);
        return status;
    }

    // The answer is checked before anything is handed on: a device that sends fewer bytes than
    // one subrange, or no subrange at all, leaves the outputs as they were.
    if (!unit->IsRequestValid(VolumeControl, RequestRange, VolumeRangeBytes) ||
        !unit->IsControlPresent(channel, VolumeControl, UAC2_CONTROL_READABLE)) {
        return STATUS_NOT_SUPPORTED;
    }
    UCHAR range[VolumeRangeBytes] = {};
    ULONG got = 0;
    const NTSTATUS status = EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_RANGE, UAC_FU_VOLUME_CONTROL,
                                          channel, unit->GetId(), sizeof(range), range, &got);
    if (!NT_SUCCESS(status)) return status;
    const ULONG subranges = (ULONG)(USHORT)ReadLe16(range);
    if (got < sizeof(range) || subranges == 0) {
        TRACE_ERROR("feature unit %u channel %u: volume range of %u bytes with %u subranges", (ULONG)unit->GetId(),
                    (ULONG)channel, got, subranges);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    *minimum = ReadLe16(range + 2);
    *maximum = ReadLe16(range + 4);
    *resolution = (USHORT)ReadLe16(range + 6);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR value) {
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    return unit->Request(channel, MuteControl, DirectionSet, RequestCur, &value, sizeof(value));
}

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, PUCHAR value) {
    if (unit == NULL || value == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR mute = 0;
    const NTSTATUS status = unit->Request(channel, MuteControl, DirectionGet, RequestCur, &mute, sizeof(mute));
    if (NT_SUCCESS(status)) *value = mute;
    return status;
}
