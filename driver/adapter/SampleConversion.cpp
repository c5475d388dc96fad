// Byte-wise sample conversion. Each source/destination container pair has its own loop, so
// the per-sample work is a fixed handful of byte moves the compiler can merge.
#include "adapter/SampleConversion.h"

namespace {

constexpr USHORT kWaveFormatPcm = 1;

// The channel count and bits of a usable format, or 0.
ULONG SampleBytes(const SampleFormat& format) {
    switch (format.BitsPerSample) {
        case 8: return 1;
        case 16: return 2;
        case 24: return 3;
        case 32: return 4;
        default: return 0;
    }
}

// The unsigned type of an N-byte container (N = 1, 2, 4).
template <ULONG N>
struct Container;
template <>
struct Container<1> {
    using Type = UCHAR;
};
template <>
struct Container<2> {
    using Type = USHORT;
};
template <>
struct Container<4> {
    using Type = ULONG;
};

// One sample of S bytes into D bytes: the D most significant bytes when narrowing, zeros below
// when widening; unsigned 8-bit on exactly one side flips the top bit of the bytes copied.
template <ULONG S, ULONG D>
inline void ConvertSample(PUCHAR dst, const UCHAR* src) {
    constexpr UCHAR flip = ((S == 1) != (D == 1)) ? 0x80 : 0x00;
    if constexpr (S != 3 && D != 3) {
        // Whole containers: shift through a top-aligned 32-bit value. Loads and stores go
        // through copies, so any alignment is fine.
        typename Container<S>::Type in;
        RtlCopyMemory(&in, src, S);
        ULONG top = ULONG(S == 1 ? UCHAR(in ^ flip) : in) << (32 - 8 * S);
        typename Container<D>::Type out = typename Container<D>::Type(top >> (32 - 8 * D));
        if constexpr (D == 1) out = UCHAR(out ^ flip);
        RtlCopyMemory(dst, &out, D);
    } else if constexpr (S >= D) {
        for (ULONG i = 0; i < D; ++i) dst[i] = UCHAR(src[S - D + i] ^ flip);
    } else {
        for (ULONG i = 0; i < D - S; ++i) dst[i] = 0;
        for (ULONG i = 0; i < S; ++i) dst[D - S + i] = UCHAR(src[i] ^ flip);
    }
}

template <ULONG D>
inline void WriteSilence(PUCHAR dst) {
    for (ULONG i = 0; i < D; ++i) dst[i] = (D == 1) ? 0x80 : 0x00;
}

template <ULONG S, ULONG D>
void ConvertFrames(PUCHAR dst, const UCHAR* src, ULONG frames, ULONG dstChannels, ULONG srcChannels) {
    const ULONG common = dstChannels < srcChannels ? dstChannels : srcChannels;
    const ULONG silent = dstChannels - common;
    const ULONG skipped = (srcChannels - common) * S;
    if (silent == 0 && skipped == 0) {
        // The common case: every channel maps, one straight run of samples.
        const ULONG samples = frames * common;
        for (ULONG i = 0; i < samples; ++i, dst += D, src += S) ConvertSample<S, D>(dst, src);
        return;
    }
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < common; ++c, dst += D, src += S) ConvertSample<S, D>(dst, src);
        for (ULONG c = 0; c < silent; ++c, dst += D) WriteSilence<D>(dst);
        src += skipped;
    }
}

using FrameConverter = void (*)(PUCHAR, const UCHAR*, ULONG, ULONG, ULONG);

template <ULONG S>
constexpr FrameConverter kRow[4] = {ConvertFrames<S, 1>, ConvertFrames<S, 2>, ConvertFrames<S, 3>,
                                    ConvertFrames<S, 4>};

constexpr const FrameConverter* kConverters[4] = {kRow<1>, kRow<2>, kRow<3>, kRow<4>};

}  // namespace

ULONG SampleFrameBytes(const SampleFormat& format) {
    const ULONGLONG bytes = ULONGLONG(format.Channels) * SampleBytes(format);
    return bytes > 0xFFFFFFFFUL ? 0 : ULONG(bytes);
}

NTSTATUS ConvertSamples(PUCHAR dst, ULONG dstLength, const UCHAR* src, ULONG srcLength,
                        const SampleFormat& dstFormat, const SampleFormat& srcFormat, PULONG frames) {
    if (frames != NULL) *frames = 0;
    const ULONG d = SampleBytes(dstFormat);
    const ULONG s = SampleBytes(srcFormat);
    const ULONG dstFrame = SampleFrameBytes(dstFormat);
    const ULONG srcFrame = SampleFrameBytes(srcFormat);
    if (dstFrame == 0 || srcFrame == 0) return STATUS_INVALID_PARAMETER;
    // Float, A-law and mu-law samples are not top-aligned integers: only their channels can be
    // remapped, and only between formats of one kind.
    if (dstFormat.FormatTag != srcFormat.FormatTag) return STATUS_NOT_SUPPORTED;
    if (d != s && dstFormat.FormatTag != kWaveFormatPcm) return STATUS_NOT_SUPPORTED;

    const ULONG bySource = srcLength / srcFrame;
    const ULONG byDestination = dstLength / dstFrame;
    const ULONG count = bySource < byDestination ? bySource : byDestination;
    if (count != 0 && (dst == NULL || src == NULL)) return STATUS_INVALID_PARAMETER;
    if (count != 0) {
        if (d == s && dstFormat.Channels == srcFormat.Channels) {
            RtlCopyMemory(dst, src, SIZE_T(count) * srcFrame);
        } else {
            kConverters[s - 1][d - 1](dst, src, count, dstFormat.Channels, srcFormat.Channels);
        }
    }
    if (frames != NULL) *frames = count;
    return STATUS_SUCCESS;
}

ULONG ConvertByteCount(ULONG n, ULONG fromFrameBytes, ULONG toFrameBytes) {
    if (fromFrameBytes == 0) return 0;
    const ULONGLONG bytes = ULONGLONG(n / fromFrameBytes) * toFrameBytes;
    return bytes > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : ULONG(bytes);
}
