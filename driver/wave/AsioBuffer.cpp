// One channel of a shared ASIO block and the sample converters of the converter table.
#include "wave/AsioBuffer.h"

#include "common/Trace.h"
#include "wave/AsioDeviceBuffer.h"

// The whole-frame forms use the 128-bit integer registers, which x64 kernel code may use at any
// IRQL without saving state (unlike the wider ones).
#if defined(_M_X64) || defined(__x86_64__)
#include <emmintrin.h>
#define ASIO_FRAME_VECTORS 1
#else
#define ASIO_FRAME_VECTORS 0
#endif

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

#if ASIO_FRAME_VECTORS

// ---- whole frames in 128-bit registers ----------------------------------------------------
//
// A register holds four samples as 32-bit lanes with the sample in the most significant bytes
// and the low bytes 0. Narrowing to a container keeps its most significant bytes and widening
// fills the low ones with 0, so loading into lanes and storing from them gives exactly the
// ResizeSample of every pair of sizes. Every access touches exactly the bytes of its samples.

// 3-byte samples: four lanes (each sample in the low 3 bytes) as 12 packed bytes in bytes 0..11
// of a register, and back.
FORCEINLINE __m128i PackLow24(__m128i v) {
    const __m128i low = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i high = _mm_set_epi32(0x0000FFFF, (int)0xFF000000, 0x0000FFFF, (int)0xFF000000);
    // Each 64-bit lane: its two samples as 6 bytes.
    const __m128i pairs = _mm_or_si128(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi64(v, 8), high));
    const __m128i first = _mm_and_si128(pairs, _mm_set_epi32(0, 0, 0x0000FFFF, -1));
    return _mm_or_si128(first, _mm_srli_si128(_mm_and_si128(pairs, _mm_set_epi32(0x0000FFFF, -1, 0, 0)), 2));
}

FORCEINLINE __m128i UnpackLow24(__m128i packed) {
    // 64-bit lanes holding bytes 0..7 and bytes 6..13: samples 0, 1 and samples 2, 3.
    const __m128i pairs = _mm_unpacklo_epi64(packed, _mm_srli_si128(packed, 6));
    const __m128i low = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i high = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
    return _mm_or_si128(_mm_and_si128(pairs, low), _mm_and_si128(_mm_slli_epi64(pairs, 8), high));
}

// Four consecutive samples of Bytes each at p.
template <ULONG Bytes>
FORCEINLINE __m128i Load4(const UCHAR* p) {
    if constexpr (Bytes == 4) {
        return _mm_loadu_si128((const __m128i*)p);
    } else if constexpr (Bytes == 2) {
        return _mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64((const __m128i*)p));
    } else {
        static_assert(Bytes == 3, "2-, 3- or 4-byte samples");
        ULONG last;
        RtlCopyMemory(&last, p + 8, sizeof(last));
        const __m128i packed = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)p), _mm_cvtsi32_si128((int)last));
        return _mm_slli_epi32(UnpackLow24(packed), 8);
    }
}

// The four lanes as consecutive samples of Bytes each at p.
template <ULONG Bytes>
FORCEINLINE VOID Store4(PUCHAR p, __m128i v) {
    if constexpr (Bytes == 4) {
        _mm_storeu_si128((__m128i*)p, v);
    } else if constexpr (Bytes == 2) {
        // The upper halves, sign-extended, are inside the 16-bit range: the pack is exact.
        const __m128i high = _mm_srai_epi32(v, 16);
        _mm_storel_epi64((__m128i*)p, _mm_packs_epi32(high, high));
    } else {
        static_assert(Bytes == 3, "2-, 3- or 4-byte samples");
        const __m128i packed = PackLow24(_mm_srli_epi32(v, 8));
        _mm_storel_epi64((__m128i*)p, packed);
        const ULONG last = (ULONG)_mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
        RtlCopyMemory(p + 8, &last, sizeof(last));
    }
}

// Eight consecutive samples of Bytes each at p, as two registers.
template <ULONG Bytes>
FORCEINLINE VOID Load8(const UCHAR* p, __m128i& first, __m128i& second) {
    if constexpr (Bytes == 2) {
        const __m128i x = _mm_loadu_si128((const __m128i*)p);
        first = _mm_unpacklo_epi16(_mm_setzero_si128(), x);
        second = _mm_unpackhi_epi16(_mm_setzero_si128(), x);
    } else if constexpr (Bytes == 3) {
        const __m128i x = _mm_loadu_si128((const __m128i*)p);
        const __m128i y = _mm_loadl_epi64((const __m128i*)(p + 16));
        first = _mm_slli_epi32(UnpackLow24(x), 8);
        second = _mm_slli_epi32(UnpackLow24(_mm_or_si128(_mm_srli_si128(x, 12), _mm_slli_si128(y, 4))), 8);
    } else {
        first = Load4<Bytes>(p);
        second = Load4<Bytes>(p + 4 * Bytes);
    }
}

// Two registers as eight consecutive samples of Bytes each at p.
template <ULONG Bytes>
FORCEINLINE VOID Store8(PUCHAR p, __m128i first, __m128i second) {
    if constexpr (Bytes == 2) {
        _mm_storeu_si128((__m128i*)p, _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16)));
    } else if constexpr (Bytes == 3) {
        const __m128i a = PackLow24(_mm_srli_epi32(first, 8));
        const __m128i b = PackLow24(_mm_srli_epi32(second, 8));
        _mm_storeu_si128((__m128i*)p, _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storel_epi64((__m128i*)(p + 16), _mm_srli_si128(b, 4));
    } else {
        Store4<Bytes>(p, first);
        Store4<Bytes>(p + 4 * Bytes, second);
    }
}

// Four registers of four lanes as their transpose (its own inverse): four samples of four
// channels become four frames of four channels, and back.
FORCEINLINE VOID Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

// Frames per round of a channel count: eight for 1, 2, 4 and multiples of 8 channels (eight
// samples of a channel per pair of registers), four for the other multiples of 4.
FORCEINLINE ULONG FramesPerRound(ULONG channels) {
    return channels <= 4 || channels % 8 == 0 ? 8 : 4;
}

// Loads (Write FALSE) or stores (Write TRUE) consecutive samples of Bytes each at p: eight as
// two registers, or four as one.
template <ULONG Bytes, BOOLEAN Write>
FORCEINLINE VOID Pass8(PUCHAR p, __m128i& first, __m128i& second) {
    if constexpr (Write) {
        Store8<Bytes>(p, first, second);
    } else {
        Load8<Bytes>(p, first, second);
    }
}

template <ULONG Bytes, BOOLEAN Write>
FORCEINLINE VOID Pass4(PUCHAR p, __m128i& v) {
    if constexpr (Write) {
        Store4<Bytes>(p, v);
    } else {
        v = Load4<Bytes>(p);
    }
}

// The blocks of one round, by channel count. Each names its registers once on both sides: the
// ASIO side (`Channels`: each channel's samples, channel c at asio + c * step) and the device
// side (`Frames`: whole frames, frameBytes apart), and the reordering between the two. Render
// reads the ASIO side, reorders to frames and writes the device side; capture goes back.
// Written out register by register: the registers must stay registers.

// One channel, eight frames: the samples are the frames.
struct MonoBlock {
    static constexpr ULONG Registers = 2;
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Channels(PUCHAR asio, SIZE_T, __m128i* r) { Pass8<Bytes, Write>(asio, r[0], r[1]); }
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Frames(PUCHAR device, SIZE_T, __m128i* r) { Pass8<Bytes, Write>(device, r[0], r[1]); }
    static FORCEINLINE VOID ToFrames(__m128i*) {}
    static FORCEINLINE VOID ToChannels(__m128i*) {}
};

// Two channels, eight frames: channel a in r0, r1 and b in r2, r3; as frames, r0..r3 hold
// frames {0, 1}, {2, 3}, {4, 5}, {6, 7}, each as {a, b, a, b}.
struct StereoBlock {
    static constexpr ULONG Registers = 4;
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Channels(PUCHAR asio, SIZE_T step, __m128i* r) {
        Pass8<Bytes, Write>(asio, r[0], r[1]);
        Pass8<Bytes, Write>(asio + step, r[2], r[3]);
    }
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Frames(PUCHAR device, SIZE_T frameBytes, __m128i* r) {
        Pass8<Bytes, Write>(device, r[0], r[1]);
        Pass8<Bytes, Write>(device + 4 * frameBytes, r[2], r[3]);
    }
    static FORCEINLINE VOID ToFrames(__m128i* r) {
        const __m128i a0 = r[0], a1 = r[1], b0 = r[2], b1 = r[3];
        r[0] = _mm_unpacklo_epi32(a0, b0);
        r[1] = _mm_unpackhi_epi32(a0, b0);
        r[2] = _mm_unpacklo_epi32(a1, b1);
        r[3] = _mm_unpackhi_epi32(a1, b1);
    }
    static FORCEINLINE VOID ToChannels(__m128i* r) {
        // {a, b, a, b} regrouped to {a, a, b, b}, then the halves of two registers joined.
        const __m128i x0 = _mm_shuffle_epi32(r[0], _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i x1 = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i x2 = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i x3 = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(3, 1, 2, 0));
        r[0] = _mm_unpacklo_epi64(x0, x1);
        r[1] = _mm_unpacklo_epi64(x2, x3);
        r[2] = _mm_unpackhi_epi64(x0, x1);
        r[3] = _mm_unpackhi_epi64(x2, x3);
    }
};

// Four channels, eight frames: channel c in r[c] (frames 0..3) and r[c + 4] (frames 4..7); as
// frames, frame f in r[f]. The transposes are their own inverse.
struct QuadBlock {
    static constexpr ULONG Registers = 8;
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Channels(PUCHAR asio, SIZE_T step, __m128i* r) {
        Pass8<Bytes, Write>(asio, r[0], r[4]);
        Pass8<Bytes, Write>(asio + step, r[1], r[5]);
        Pass8<Bytes, Write>(asio + 2 * step, r[2], r[6]);
        Pass8<Bytes, Write>(asio + 3 * step, r[3], r[7]);
    }
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Frames(PUCHAR device, SIZE_T frameBytes, __m128i* r) {
        Pass8<Bytes, Write>(device, r[0], r[1]);
        Pass8<Bytes, Write>(device + 2 * frameBytes, r[2], r[3]);
        Pass8<Bytes, Write>(device + 4 * frameBytes, r[4], r[5]);
        Pass8<Bytes, Write>(device + 6 * frameBytes, r[6], r[7]);
    }
    static FORCEINLINE VOID ToFrames(__m128i* r) {
        Transpose4(r[0], r[1], r[2], r[3]);
        Transpose4(r[4], r[5], r[6], r[7]);
    }
    static FORCEINLINE VOID ToChannels(__m128i* r) { ToFrames(r); }
};

// Eight channels of a frame, eight frames: channel c in r[c] (frames 0..3) and r[c + 8] (frames
// 4..7); as frames, frame f (0..3) in r[f] (channels 0..3) and r[f + 4] (channels 4..7), frame
// f + 4 in r[f + 8] and r[f + 12].
struct OctetBlock {
    static constexpr ULONG Registers = 16;
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Channels(PUCHAR asio, SIZE_T step, __m128i* r) {
        Pass8<Bytes, Write>(asio, r[0], r[8]);
        Pass8<Bytes, Write>(asio + step, r[1], r[9]);
        Pass8<Bytes, Write>(asio + 2 * step, r[2], r[10]);
        Pass8<Bytes, Write>(asio + 3 * step, r[3], r[11]);
        Pass8<Bytes, Write>(asio + 4 * step, r[4], r[12]);
        Pass8<Bytes, Write>(asio + 5 * step, r[5], r[13]);
        Pass8<Bytes, Write>(asio + 6 * step, r[6], r[14]);
        Pass8<Bytes, Write>(asio + 7 * step, r[7], r[15]);
    }
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Frames(PUCHAR device, SIZE_T frameBytes, __m128i* r) {
        Pass8<Bytes, Write>(device, r[0], r[4]);
        Pass8<Bytes, Write>(device + frameBytes, r[1], r[5]);
        Pass8<Bytes, Write>(device + 2 * frameBytes, r[2], r[6]);
        Pass8<Bytes, Write>(device + 3 * frameBytes, r[3], r[7]);
        Pass8<Bytes, Write>(device + 4 * frameBytes, r[8], r[12]);
        Pass8<Bytes, Write>(device + 5 * frameBytes, r[9], r[13]);
        Pass8<Bytes, Write>(device + 6 * frameBytes, r[10], r[14]);
        Pass8<Bytes, Write>(device + 7 * frameBytes, r[11], r[15]);
    }
    static FORCEINLINE VOID ToFrames(__m128i* r) {
        Transpose4(r[0], r[1], r[2], r[3]);
        Transpose4(r[4], r[5], r[6], r[7]);
        Transpose4(r[8], r[9], r[10], r[11]);
        Transpose4(r[12], r[13], r[14], r[15]);
    }
    static FORCEINLINE VOID ToChannels(__m128i* r) { ToFrames(r); }
};

// Four channels of a frame, four frames: channel c in r[c]; as frames, frame f in r[f].
struct QuadOfFourBlock {
    static constexpr ULONG Registers = 4;
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Channels(PUCHAR asio, SIZE_T step, __m128i* r) {
        Pass4<Bytes, Write>(asio, r[0]);
        Pass4<Bytes, Write>(asio + step, r[1]);
        Pass4<Bytes, Write>(asio + 2 * step, r[2]);
        Pass4<Bytes, Write>(asio + 3 * step, r[3]);
    }
    template <ULONG Bytes, BOOLEAN Write>
    static FORCEINLINE VOID Frames(PUCHAR device, SIZE_T frameBytes, __m128i* r) {
        Pass4<Bytes, Write>(device, r[0]);
        Pass4<Bytes, Write>(device + frameBytes, r[1]);
        Pass4<Bytes, Write>(device + 2 * frameBytes, r[2]);
        Pass4<Bytes, Write>(device + 3 * frameBytes, r[3]);
    }
    static FORCEINLINE VOID ToFrames(__m128i* r) { Transpose4(r[0], r[1], r[2], r[3]); }
    static FORCEINLINE VOID ToChannels(__m128i* r) { ToFrames(r); }
};

// One block in the direction of the copy.
template <class Block, ULONG A, ULONG D, BOOLEAN Capture>
FORCEINLINE VOID MoveBlock(PUCHAR asio, SIZE_T step, PUCHAR device, SIZE_T frameBytes) {
    __m128i r[Block::Registers];
    if constexpr (Capture) {
        Block::template Frames<D, FALSE>(device, frameBytes, r);
        Block::ToChannels(r);
        Block::template Channels<A, TRUE>(asio, step, r);
    } else {
        Block::template Channels<A, FALSE>(asio, step, r);
        Block::ToFrames(r);
        Block::template Frames<D, TRUE>(device, frameBytes, r);
    }
}

// One round, FramesPerRound(channels) frames of every channel, in the direction of the copy.
template <ULONG A, ULONG D, BOOLEAN Capture>
FORCEINLINE VOID MoveRound(PUCHAR asio, SIZE_T step, ULONG channels, PUCHAR device, SIZE_T frameBytes) {
    if (channels == 1) {
        MoveBlock<MonoBlock, A, D, Capture>(asio, step, device, frameBytes);
    } else if (channels == 2) {
        MoveBlock<StereoBlock, A, D, Capture>(asio, step, device, frameBytes);
    } else if (channels == 4) {
        MoveBlock<QuadBlock, A, D, Capture>(asio, step, device, frameBytes);
    } else if (channels % 8 == 0) {
        for (ULONG c = 0; c < channels; c += 8, asio += 8 * step, device += 8 * D) {
            MoveBlock<OctetBlock, A, D, Capture>(asio, step, device, frameBytes);
        }
    } else {
        for (ULONG c = 0; c < channels; c += 4, asio += 4 * step, device += 4 * D) {
            MoveBlock<QuadOfFourBlock, A, D, Capture>(asio, step, device, frameBytes);
        }
    }
}

// `frames` frames of `channels` (1, 2 or a multiple of 4) channels between the ASIO halves and
// the device frames: in whole rounds, then the frames after the last whole round channel by
// channel as in the table's routines. Render then leaves silence in the ASIO samples it read,
// as the routine of one channel does; capture leaves PCM device frames as they are and DSD
// silence in every device word it read.
template <ULONG A, ULONG D, BOOLEAN Dsd, BOOLEAN Capture>
inline VOID MoveFrames(PUCHAR asio, SIZE_T step, ULONG channels, PUCHAR device, ULONG frames) {
    const SIZE_T frameBytes = (SIZE_T)channels * D;
    const ULONG round = FramesPerRound(channels);
    ULONG whole = frames - frames % round;
    if (A == D && channels == 1) {
        // The same container and one channel: the half's bytes are the frames.
        if constexpr (Capture) {
            RtlCopyMemory(asio, device, (SIZE_T)frames * A);
        } else {
            RtlCopyMemory(device, asio, (SIZE_T)frames * A);
        }
        whole = frames;
    } else if (A == 2 && D == 2 && channels == 2) {
        // Two 16-bit channels: eight frames per pair of 16-bit interleaves, or back by splitting
        // each 32-bit lane {a, b} and packing (exact, the values are sign-extended 16-bit ones).
        for (ULONG f = 0; f < whole; f += 8) {
            const PUCHAR a = asio + (SIZE_T)f * 2;
            const PUCHAR frame = device + f * frameBytes;
            if constexpr (Capture) {
                const __m128i x = _mm_loadu_si128((const __m128i*)frame);
                const __m128i y = _mm_loadu_si128((const __m128i*)(frame + 4 * frameBytes));
                _mm_storeu_si128((__m128i*)a, _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16),
                                                              _mm_srai_epi32(_mm_slli_epi32(y, 16), 16)));
                _mm_storeu_si128((__m128i*)(a + step), _mm_packs_epi32(_mm_srai_epi32(x, 16), _mm_srai_epi32(y, 16)));
            } else {
                const __m128i x = _mm_loadu_si128((const __m128i*)a);
                const __m128i y = _mm_loadu_si128((const __m128i*)(a + step));
                _mm_storeu_si128((__m128i*)frame, _mm_unpacklo_epi16(x, y));
                _mm_storeu_si128((__m128i*)(frame + 4 * frameBytes), _mm_unpackhi_epi16(x, y));
            }
        }
    } else {
        for (ULONG f = 0; f < whole; f += round) {
            MoveRound<A, D, Capture>(asio + (SIZE_T)f * A, step, channels, device + f * frameBytes, frameBytes);
        }
    }
    for (ULONG c = 0; c < channels; ++c) {
        const PUCHAR a = asio + c * step + (SIZE_T)whole * A;
        const PUCHAR d = device + whole * frameBytes + (SIZE_T)c * D;
        if constexpr (Capture) {
            MoveSamples<D, A>(d, frameBytes, a, A, frames - whole);
        } else {
            MoveSamples<A, D>(a, A, d, frameBytes, frames - whole);
        }
    }
    if constexpr (Capture) {
        if constexpr (Dsd) RtlFillMemory(device, (SIZE_T)frames * frameBytes, ASIO_DSD_SILENCE_BYTE);
    } else {
        for (ULONG c = 0; c < channels; ++c) {
            RtlFillMemory(asio + c * step, (SIZE_T)frames * A, Dsd ? ASIO_DSD_SILENCE_BYTE : 0);
        }
    }
}

#define ASIO_RENDER_FRAMES(asioBytes, deviceBytes, dsd) \
    MoveFrames<asioBytes, deviceBytes, dsd, FALSE>(asio, step, channels, device, frames)
#define ASIO_CAPTURE_FRAMES(deviceBytes, asioBytes, dsd) \
    MoveFrames<asioBytes, deviceBytes, dsd, TRUE>(asio, step, channels, device, frames)

#else   // !ASIO_FRAME_VECTORS: the forms exist but are never chosen

#define ASIO_RENDER_FRAMES(asioBytes, deviceBytes, dsd) \
    UNREFERENCED_PARAMETER(asio); UNREFERENCED_PARAMETER(step); UNREFERENCED_PARAMETER(channels); \
    UNREFERENCED_PARAMETER(device); UNREFERENCED_PARAMETER(frames)
#define ASIO_CAPTURE_FRAMES(deviceBytes, asioBytes, dsd) ASIO_RENDER_FRAMES(asioBytes, deviceBytes, dsd)

#endif

}  // namespace

// ---- the whole-frame forms --------------------------------------------------------------

#define ASIO_FRAME_ARGS PUCHAR asio, SIZE_T step, ULONG channels, PUCHAR device, ULONG frames
VOID frame_from_ASIOSTInt16LSB_to_16LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(2, 2, FALSE); }
VOID frame_from_ASIOSTInt24LSB_to_16LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(3, 2, FALSE); }
VOID frame_from_ASIOSTInt32LSB_to_16LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(4, 2, FALSE); }
VOID frame_from_ASIOSTInt16LSB_to_24LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(2, 3, FALSE); }
VOID frame_from_ASIOSTInt24LSB_to_24LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(3, 3, FALSE); }
VOID frame_from_ASIOSTInt32LSB_to_24LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(4, 3, FALSE); }
VOID frame_from_ASIOSTInt16LSB_to_32LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(2, 4, FALSE); }
VOID frame_from_ASIOSTInt24LSB_to_32LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(3, 4, FALSE); }
VOID frame_from_ASIOSTInt32LSB_to_32LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(4, 4, FALSE); }
VOID frame_from_ASIOSTDSDInt8MSB1_to_32LE(ASIO_FRAME_ARGS) { ASIO_RENDER_FRAMES(4, 4, TRUE); }
VOID frame_to_ASIOSTInt16LSB_from_16LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(2, 2, FALSE); }
VOID frame_to_ASIOSTInt24LSB_from_16LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(2, 3, FALSE); }
VOID frame_to_ASIOSTInt32LSB_from_16LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(2, 4, FALSE); }
VOID frame_to_ASIOSTInt16LSB_from_24LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(3, 2, FALSE); }
VOID frame_to_ASIOSTInt24LSB_from_24LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(3, 3, FALSE); }
VOID frame_to_ASIOSTInt32LSB_from_24LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(3, 4, FALSE); }
VOID frame_to_ASIOSTInt16LSB_from_32LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(4, 2, FALSE); }
VOID frame_to_ASIOSTInt24LSB_from_32LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(4, 3, FALSE); }
VOID frame_to_ASIOSTInt32LSB_from_32LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(4, 4, FALSE); }
VOID frame_to_ASIOSTDSDInt8MSB1_from_32LE(ASIO_FRAME_ARGS) { ASIO_CAPTURE_FRAMES(4, 4, TRUE); }
#undef ASIO_FRAME_ARGS
#undef ASIO_RENDER_FRAMES
#undef ASIO_CAPTURE_FRAMES

AsioFrameConverter* AsioFrameConverterFor(AsioConverter* routine, ULONG channels) {
    if (!ASIO_FRAME_VECTORS || routine == NULL || channels == 0) return NULL;
    if (channels != 1 && channels != 2 && channels % 4 != 0) return NULL;
    for (ULONG i = 0; i < ASIO_FRAME_CONVERTERS; ++i) {
        if (AsioFrameConverterTable[i].Channel == routine) return AsioFrameConverterTable[i].Frame;
    }
    return NULL;
}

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

AsioConverter* CAsioBuffer::GetConverter(BOOLEAN capture, ULONG containerBytes) const {
    if (containerBytes < 1 || containerBytes > ASIO_MAX_CONTAINER_BYTES) return NULL;
    return capture ? CaptureDispatch[containerBytes] : RenderDispatch[containerBytes];
}

PUCHAR CAsioBuffer::GetNextAsioAddress(BOOLEAN capture, ULONG containerBytes) const {
    if (Owner == NULL) return NULL;
    return AsioAddress(capture ? Owner->GetCurrentHalf() : 1 - Owner->GetCurrentHalf(), containerBytes);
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
