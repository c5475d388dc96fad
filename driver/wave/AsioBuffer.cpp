// One channel of a shared ASIO block and the sample converters of the converter table.
#include "wave/AsioBuffer.h"

#include "common/Trace.h"
#include "wave/AsioDeviceBuffer.h"

namespace {

// Little-endian samples of 2, 3 or 4 bytes at any alignment. The sizes are compile-time
// constants, so each access compiles to plain loads and stores.
template <ULONG Bytes>
inline ULONG LoadSample(const UCHAR* p) {
    if constexpr (Bytes == 2) {
        USHORT v;
        RtlCopyMemory(&v, p, sizeof(v));
        return v;
    } else if constexpr (Bytes == 3) {
        USHORT low;
        RtlCopyMemory(&low, p, sizeof(low));
        return (ULONG)low | ((ULONG)p[2] << 16);
    } else {
        static_assert(Bytes == 4, "2-, 3- or 4-byte samples");
        ULONG v;
        RtlCopyMemory(&v, p, sizeof(v));
        return v;
    }
}

template <ULONG Bytes>
inline VOID StoreSample(PUCHAR p, ULONG value) {
    if constexpr (Bytes == 2) {
        USHORT v = (USHORT)value;
        RtlCopyMemory(p, &v, sizeof(v));
    } else if constexpr (Bytes == 3) {
        USHORT low = (USHORT)value;
        RtlCopyMemory(p, &low, sizeof(low));
        p[2] = (UCHAR)(value >> 16);
    } else {
        static_assert(Bytes == 4, "2-, 3- or 4-byte samples");
        RtlCopyMemory(p, &value, sizeof(value));
    }
}

// A sample of From bytes as one of To bytes: narrowing keeps the most significant bytes,
// widening puts the sample in the most significant bytes and fills the low ones with 0.
template <ULONG From, ULONG To>
inline ULONG ResizeSample(ULONG value) {
    if constexpr (From > To) {
        return value >> (8 * (From - To));
    } else {
        return value << (8 * (To - From));
    }
}

// Moves `frames` samples of SrcBytes each, `srcStep` bytes apart, into samples of DstBytes each,
// `dstStep` bytes apart, resizing each. Four samples per round: independent loads and stores the
// processor can overlap. One of the steps is the contiguous ASIO side, a constant once inlined.
template <ULONG SrcBytes, ULONG DstBytes>
inline VOID MoveSamples(const UCHAR* src, SIZE_T srcStep, PUCHAR dst, SIZE_T dstStep, ULONG frames) {
    ULONG i = 0;
    for (; i + 4 <= frames; i += 4, src += 4 * srcStep, dst += 4 * dstStep) {
        const ULONG a = LoadSample<SrcBytes>(src);
        const ULONG b = LoadSample<SrcBytes>(src + srcStep);
        const ULONG c = LoadSample<SrcBytes>(src + 2 * srcStep);
        const ULONG d = LoadSample<SrcBytes>(src + 3 * srcStep);
        StoreSample<DstBytes>(dst, ResizeSample<SrcBytes, DstBytes>(a));
        StoreSample<DstBytes>(dst + dstStep, ResizeSample<SrcBytes, DstBytes>(b));
        StoreSample<DstBytes>(dst + 2 * dstStep, ResizeSample<SrcBytes, DstBytes>(c));
        StoreSample<DstBytes>(dst + 3 * dstStep, ResizeSample<SrcBytes, DstBytes>(d));
    }
    for (; i < frames; ++i, src += srcStep, dst += dstStep) {
        StoreSample<DstBytes>(dst, ResizeSample<SrcBytes, DstBytes>(LoadSample<SrcBytes>(src)));
    }
}

// Render: contiguous ASIO samples into strided device samples; the ASIO samples read become
// silence so that a half the client does not refill plays silence.
template <ULONG AsioBytes, ULONG DeviceBytes>
inline VOID RenderPcm(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    MoveSamples<AsioBytes, DeviceBytes>((const UCHAR*)source, AsioBytes, (PUCHAR)destination, stride, frames);
    RtlZeroMemory(source, (SIZE_T)frames * AsioBytes);
}

// Capture: strided device samples into contiguous ASIO samples; the device side is left as it is.
template <ULONG DeviceBytes, ULONG AsioBytes>
inline VOID CapturePcm(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    MoveSamples<DeviceBytes, AsioBytes>((const UCHAR*)source, stride, (PUCHAR)destination, AsioBytes, frames);
}

}  // namespace

// ---- the table's routines ---------------------------------------------------------------

VOID copy_ignore(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    UNREFERENCED_PARAMETER(source);
    UNREFERENCED_PARAMETER(destination);
    UNREFERENCED_PARAMETER(frames);
    UNREFERENCED_PARAMETER(stride);
}

VOID copy_from_unsupported(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    UNREFERENCED_PARAMETER(source);
    UNREFERENCED_PARAMETER(destination);
    UNREFERENCED_PARAMETER(stride);
    TRACE_ERROR("ASIO render: no conversion for this sample type and container (%u frames)", frames);
}

VOID copy_to_unsupported(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    UNREFERENCED_PARAMETER(source);
    UNREFERENCED_PARAMETER(destination);
    UNREFERENCED_PARAMETER(stride);
    TRACE_ERROR("ASIO capture: no conversion for this sample type and container (%u frames)", frames);
}

VOID copy_from_ASIOSTInt16LSB_to_16LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<2, 2>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt24LSB_to_16LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<3, 2>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt32LSB_to_16LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<4, 2>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt16LSB_to_24LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<2, 3>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt24LSB_to_24LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<3, 3>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt32LSB_to_24LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<4, 3>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt16LSB_to_32LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<2, 4>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt24LSB_to_32LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<3, 4>(s, d, frames, stride); }
VOID copy_from_ASIOSTInt32LSB_to_32LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { RenderPcm<4, 4>(s, d, frames, stride); }

// One device word carries 4 bytes of the channel, MSB first in time; the words read become DSD
// silence.
VOID copy_from_ASIOSTDSDInt8MSB1_to_32LE(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    if (source == NULL || destination == NULL) return;
    const UCHAR* asio = (const UCHAR*)source;
    PUCHAR device = (PUCHAR)destination;
    for (ULONG i = 0; i < frames; ++i, asio += sizeof(ULONG), device += stride) {
        RtlCopyMemory(device, asio, sizeof(ULONG));
    }
    RtlFillMemory(source, (SIZE_T)frames * sizeof(ULONG), ASIO_DSD_SILENCE_BYTE);
}

VOID copy_to_ASIOSTInt16LSB_from_16LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<2, 2>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt24LSB_from_16LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<2, 3>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt32LSB_from_16LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<2, 4>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt16LSB_from_24LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<3, 2>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt24LSB_from_24LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<3, 3>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt32LSB_from_24LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<3, 4>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt16LSB_from_32LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<4, 2>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt24LSB_from_32LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<4, 3>(s, d, frames, stride); }
VOID copy_to_ASIOSTInt32LSB_from_32LE(PVOID s, PVOID d, ULONG frames, ULONG stride) { CapturePcm<4, 4>(s, d, frames, stride); }

// The device words read become DSD silence, so a capture the device does not refill reads as
// silence rather than as the previous pass.
VOID copy_to_ASIOSTDSDInt8MSB1_from_32LE(PVOID source, PVOID destination, ULONG frames, ULONG stride) {
    if (source == NULL || destination == NULL) return;
    PUCHAR device = (PUCHAR)source;
    PUCHAR asio = (PUCHAR)destination;
    const ULONG silence = ASIO_DSD_SILENCE_WORD;
    for (ULONG i = 0; i < frames; ++i, device += stride, asio += sizeof(ULONG)) {
        RtlCopyMemory(asio, device, sizeof(ULONG));
        RtlCopyMemory(device, &silence, sizeof(ULONG));
    }
}

// ---- sizes and lookup -------------------------------------------------------------------

ULONG AsioSampleSize(ULONG asioType) {
    switch (asioType) {
    case 0: case 16:
        return 2;
    case 1: case 17:
        return 3;
    case 2: case 3: case 8: case 9: case 10: case 11:
    case 18: case 19: case 24: case 25: case 26: case 27:
        return 4;
    case 4: case 20:
        return 8;
    case ASIO_SAMPLE_DSD_INT8_LSB1: case ASIO_SAMPLE_DSD_INT8_MSB1:
        return 1;
    default:
        return 0;
    }
}

BOOLEAN IsAsioDsdType(ULONG asioType) {
    return asioType == ASIO_SAMPLE_DSD_INT8_LSB1 || asioType == ASIO_SAMPLE_DSD_INT8_MSB1;
}

AsioConverter* AsioConverterFor(BOOLEAN capture, ULONG containerBytes, ULONG asioType) {
    if (containerBytes < 1 || containerBytes > ASIO_MAX_CONTAINER_BYTES || asioType >= ASIO_SAMPLE_TYPE_COUNT)
        return NULL;
    return AsioConverterTable[(capture ? ASIO_MAX_CONTAINER_BYTES : 0) + containerBytes - 1][asioType];
}

// ---- CAsioBuffer ------------------------------------------------------------------------

CAsioBuffer::CAsioBuffer() {
    RenderDispatch[0] = NULL;
    CaptureDispatch[0] = NULL;
    for (ULONG c = 1; c <= ASIO_MAX_CONTAINER_BYTES; ++c) {
        RenderDispatch[c] = copy_from_unsupported;
        CaptureDispatch[c] = copy_to_unsupported;
    }
    Reset();
}

CAsioBuffer::~CAsioBuffer() {
    Reset();
}

VOID CAsioBuffer::Reset() {
    DeviceChannelIndex = 0;
    AsioSampleType = 0;
    TotalSamples = 0;
    KernelHalf[0] = KernelHalf[1] = NULL;
    UserHalf[0] = UserHalf[1] = NULL;
    Owner = NULL;
}

NTSTATUS CAsioBuffer::Init(CAsioDeviceBuffer* owner, ULONG deviceChannelIndex, ULONG asioType, ULONG totalSamples,
                           PUCHAR kernelBase, PUCHAR userBase) {
    if (totalSamples % 2 != 0) {
        TRACE_ERROR("ASIO channel: odd sample count %u", totalSamples);
        return STATUS_INVALID_PARAMETER;
    }
    if (asioType >= ASIO_SAMPLE_TYPE_COUNT || owner == NULL || kernelBase == NULL) {
        TRACE_ERROR("ASIO channel: sample type %u refused", asioType);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG half = AsioSampleSize(asioType) * (totalSamples / 2);
    for (ULONG c = 1; c <= ASIO_MAX_CONTAINER_BYTES; ++c) {
        RenderDispatch[c] = AsioConverterFor(FALSE, c, asioType);
        CaptureDispatch[c] = AsioConverterFor(TRUE, c, asioType);
    }
    TotalSamples = totalSamples;
    KernelHalf[0] = kernelBase;
    KernelHalf[1] = kernelBase + half;
    UserHalf[0] = userBase;
    UserHalf[1] = userBase != NULL ? userBase + half : NULL;
    DeviceChannelIndex = deviceChannelIndex;
    AsioSampleType = asioType;
    Owner = owner;
    ClearBuffer(0);
    return STATUS_SUCCESS;
}

PUCHAR CAsioBuffer::AsioAddress(ULONG half, ULONG containerBytes) const {
    // A DSD device frame is one 32-bit word: 4 bytes of the channel.
    ULONG step = containerBytes == sizeof(ULONG) && IsAsioDsdType(AsioSampleType) ? sizeof(ULONG)
                                                                                   : AsioSampleSize(AsioSampleType);
    return KernelHalf[half & 1] + (SIZE_T)step * Owner->GetPositionInHalf();
}

VOID CAsioBuffer::CopyFromAsioByContainer(ULONG containerBytes, PUCHAR device, ULONG frames, ULONG stride) {
    if (containerBytes < 1 || containerBytes > ASIO_MAX_CONTAINER_BYTES) return;
    CopyFromAsio(RenderDispatch[containerBytes], containerBytes, device, frames, stride);
}

VOID CAsioBuffer::CopyToAsioByContainer(ULONG containerBytes, PUCHAR device, ULONG frames, ULONG stride) {
    if (containerBytes < 1 || containerBytes > ASIO_MAX_CONTAINER_BYTES) return;
    CopyToAsio(CaptureDispatch[containerBytes], containerBytes, device, frames, stride);
}

VOID CAsioBuffer::CopyFromAsio(AsioConverter* routine, ULONG containerBytes, PUCHAR device, ULONG frames,
                               ULONG stride) {
    if (Owner == NULL) return;   // a channel whose Init refused moves nothing
    routine(AsioAddress(1 - Owner->GetCurrentHalf(), containerBytes), device, frames, stride);
}

VOID CAsioBuffer::CopyToAsio(AsioConverter* routine, ULONG containerBytes, PUCHAR device, ULONG frames,
                             ULONG stride) {
    if (Owner == NULL) return;
    routine(device, AsioAddress(Owner->GetCurrentHalf(), containerBytes), frames, stride);
}

VOID CAsioBuffer::ClearBuffer(ULONG count) {
    if (Owner == NULL) return;
    const UCHAR fill = IsAsioDsdType(AsioSampleType) ? ASIO_DSD_SILENCE_BYTE : 0;
    const ULONG size = AsioSampleSize(AsioSampleType);
    const ULONG halfBytes = GetHalfBytes();
    if ((ULONGLONG)count * size != 0) {
        // Never past the current half, whatever the caller counted.
        ULONGLONG bytes = (ULONGLONG)count * size;
        RtlFillMemory(KernelHalf[Owner->GetCurrentHalf() & 1], bytes < halfBytes ? (SIZE_T)bytes : halfBytes, fill);
    } else {
        RtlFillMemory(KernelHalf[0], (SIZE_T)halfBytes * 2, fill);
    }
}

VOID CAsioBuffer::FillMapEntry(AsioBufferMapEntry* entry) const {
    RtlZeroMemory(entry, sizeof(*entry));
    if (Owner == NULL) return;
    entry->DeviceChannelIndex = DeviceChannelIndex;
    entry->AsioSampleType = AsioSampleType;
    entry->HalfSamples = TotalSamples / 2;
    entry->UserHalf0 = (ULONG)(ULONG_PTR)UserHalf[0];
    entry->UserHalf1 = (ULONG)(ULONG_PTR)UserHalf[1];
}
