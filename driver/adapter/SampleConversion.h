// Sample conversion between a stream's client format and the device format of its alternate
// setting, and the byte-count conversions between the two. Nothing here keeps state or touches
// the adapter, so tests and benchmarks call it directly.
//
// Samples are little-endian integers aligned to the top of their container: narrowing keeps
// the most significant bytes, widening pads zeros below, 8-bit samples are unsigned (their top
// bit is flipped against any wider container). Channels the source lacks are written as
// silence, source channels beyond the destination's are dropped.
#pragma once

#include <wdm.h>

// The part of a stream format that the conversion needs.
struct SampleFormat {
    USHORT FormatTag;      // wave format tag (1 PCM, 3 IEEE float, ...)
    ULONG Channels;
    ULONG BitsPerSample;   // container bits, a multiple of 8
};

// Bytes of one frame of `format`, 0 when it is not a usable format.
ULONG SampleFrameBytes(const SampleFormat& format);

// Converts whole frames from src (srcLength bytes in srcFormat) into dst (dstLength bytes in
// dstFormat): as many as both buffers hold completely, floor(min(srcLength / source frame,
// dstLength / destination frame)). A partial trailing frame on either side is left alone, and
// nothing outside [dst, dst + dstLength) or [src, src + srcLength) is read or written.
// *frames (may be NULL) receives the frames converted.
// Formats with different tags cannot be converted byte-wise (STATUS_NOT_SUPPORTED), nor can a
// non-PCM format change its container size; a format with no channels or with bits that are
// not 8, 16, 24 or 32 is STATUS_INVALID_PARAMETER. A refused call writes nothing.
NTSTATUS ConvertSamples(PUCHAR dst, ULONG dstLength, const UCHAR* src, ULONG srcLength,
                        const SampleFormat& dstFormat, const SampleFormat& srcFormat, PULONG frames);

// n bytes of a format with fromFrameBytes per frame, counted in a format with toFrameBytes per
// frame: n / fromFrameBytes x toFrameBytes (a partial frame is dropped). 0 when
// fromFrameBytes is 0.
ULONG ConvertByteCount(ULONG n, ULONG fromFrameBytes, ULONG toFrameBytes);
