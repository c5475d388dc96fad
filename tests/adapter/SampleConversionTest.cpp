// Sample conversion against an arithmetic reference: every container pair, channel maps that
// add, drop and keep channels, and buffers that end in a partial frame. Buffers are exactly
// their length, so a conversion that strays past either end is caught under AddressSanitizer.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "adapter/SampleConversion.h"

namespace {

// Kind of sample, the first member of the SampleFormat initializers below; channel count and bits
// per sample follow it.
constexpr USHORT kPcm = 1;
constexpr USHORT kFloat = 3;

// A sample as a 32-bit value aligned to the top, 8-bit samples made signed.
uint32_t ToTopAligned(const uint8_t* p, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    // 8-bit samples are unsigned with silence at 0x80, so flipping the top bit makes them signed:
    // 0x92 becomes 0x12, and 0x12000000 after the shift.
    if (bytes == 1) v ^= 0x80;
    return v << (32 - 8 * bytes);
}

// Narrowing keeps the upper bytes and drops the rest without rounding: 0x12345600 as 16 bits is
// stored as 34 12. The shift stays within 0 to 24 for containers of 4 down to 1 bytes; a width of
// 0 would shift by 32, which is undefined.
void FromTopAligned(uint32_t v, uint8_t* p, uint32_t bytes) {
    uint32_t sample = v >> (32 - 8 * bytes);
    if (bytes == 1) sample ^= 0x80;
    for (uint32_t i = 0; i < bytes; ++i) p[i] = uint8_t(sample >> (8 * i));
}

// Converts sample by sample through the 32-bit form, slow but simple enough to check by eye. The
// caller must pass no more frames than src holds, since nothing here checks the index.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& src, uint32_t frames, uint32_t srcCh, uint32_t s,
                               uint32_t dstCh, uint32_t d) {
    std::vector<uint8_t> out(size_t(frames) * dstCh * d);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < dstCh; ++c) {
            // Source channels past dstCh are dropped, not mixed in. Destination channels the
            // source lacks get signed zero, which FromTopAligned turns into 0x80 for 8-bit output
            // and zero bytes otherwise.
            const uint32_t v = c < srcCh ? ToTopAligned(&src[(size_t(f) * srcCh + c) * s], s) : 0;
            FromTopAligned(v, &out[(size_t(f) * dstCh + c) * d], d);
        }
    }
    return out;
}

struct ChannelMap {
    ULONG Src;
    ULONG Dst;
};

// Equal counts, added channels and dropped channels each appear, with mono on either side.
constexpr ChannelMap kMaps[] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {2, 4}, {6, 2}, {8, 8}};

TEST(SampleConversion, EveryContainerPairAndChannelMapMatchesTheReference) {
    // The fixed seed gives the same sample bytes on every run, so a failing combination can be
    // repeated.
    std::mt19937 random(12);
    for (ULONG s = 1; s <= 4; ++s) {
        for (ULONG d = 1; d <= 4; ++d) {
            for (const ChannelMap& map : kMaps) {
                const ULONG srcFrame = map.Src * s;
                const ULONG dstFrame = map.Dst * d;
                // {source frames, source tail bytes, destination frames, destination tail bytes}:
                // the source or the destination limits, either may end in a partial frame.
                const ULONG shapes[][4] = {{7, 0, 7, 0}, {7, srcFrame - 1, 9, 0}, {9, 0, 5, dstFrame - 1},
                                           {4, 1 % srcFrame, 4, 1 % dstFrame}, {0, srcFrame - 1, 3, 0},
                                           {3, 0, 0, dstFrame - 1}};
                // Tails stay shorter than a frame, so they never add one. For 2->1 channels and
                // 16->24 bits, frames are 4 and 3 bytes; shape {9, 0, 5, 2} gives 36 source and 17
                // destination bytes, so 5 frames fill 15 bytes and 2 keep the 0xEE mark.
                for (const auto& shape : shapes) {
                    const std::string where = std::to_string(s * 8) + "->" + std::to_string(d * 8) + " bits, " +
                                              std::to_string(map.Src) + "->" + std::to_string(map.Dst) +
                                              " channels, " + std::to_string(shape[0]) + "+" +
                                              std::to_string(shape[1]) + " -> " + std::to_string(shape[2]) + "+" +
                                              std::to_string(shape[3]);
                    std::vector<uint8_t> src(shape[0] * srcFrame + shape[1]);
                    for (uint8_t& b : src) b = uint8_t(random());
                    std::vector<uint8_t> dst(shape[2] * dstFrame + shape[3], 0xEE);
                    // A value no shape can produce, so a call that leaves the count unwritten
                    // fails the comparison, even where zero frames are expected.
                    ULONG frames = 12345;
                    // With one-byte frames a tail of srcFrame - 1 or dstFrame - 1 is empty, so
                    // some shapes have no bytes at all on one side. NULL with a zero size must
                    // still succeed.
                    ASSERT_EQ(ConvertSamples(dst.empty() ? NULL : dst.data(), ULONG(dst.size()),
                                             src.empty() ? NULL : src.data(), ULONG(src.size()),
                                             {kPcm, map.Dst, d * 8}, {kPcm, map.Src, s * 8}, &frames),
                              STATUS_SUCCESS)
                        << where;
                    const ULONG expected = std::min(shape[0], shape[2]);
                    ASSERT_EQ(frames, expected) << where;
                    const std::vector<uint8_t> want = Reference(src, expected, map.Src, s, map.Dst, d);
                    ASSERT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + want.size()), want) << where;
                    for (size_t i = want.size(); i < dst.size(); ++i) {
                        ASSERT_EQ(dst[i], 0xEE) << where << ": byte " << i << " beyond the frames converted";
                    }
                }
            }
        }
    }
}

// A few results written out, so that the reference itself is checked against the rules.
TEST(SampleConversion, KnownSamples) {
    struct Case {
        const char* Name;
        SampleFormat Src;
        std::vector<uint8_t> In;
        SampleFormat Dst;
        std::vector<uint8_t> Out;
    };
    // In "mono 16 -> stereo 8", 0x1234 keeps its top byte 0x12, stored as 0x92, and the missing
    // right channel becomes 0x80. Float samples may lose channels as long as their width stays the
    // same, because they are then copied whole.
    const Case cases[] = {
        {"16->24 stereo", {kPcm, 2, 16}, {0x34, 0x12, 0xCD, 0xAB}, {kPcm, 2, 24}, {0, 0x34, 0x12, 0, 0xCD, 0xAB}},
        {"24->16 stereo", {kPcm, 2, 24}, {0x56, 0x34, 0x12, 0x03, 0x02, 0x01}, {kPcm, 2, 16}, {0x34, 0x12, 0x02, 0x01}},
        {"16->8", {kPcm, 1, 16}, {0x34, 0x12}, {kPcm, 1, 8}, {0x92}},
        {"8->16", {kPcm, 1, 8}, {0x92}, {kPcm, 1, 16}, {0x00, 0x12}},
        {"mono 16 -> stereo 16", {kPcm, 1, 16}, {0x34, 0x12}, {kPcm, 2, 16}, {0x34, 0x12, 0, 0}},
        {"mono 16 -> stereo 8", {kPcm, 1, 16}, {0x34, 0x12}, {kPcm, 2, 8}, {0x92, 0x80}},
        {"stereo -> mono", {kPcm, 2, 16}, {1, 2, 3, 4, 5, 6, 7, 8}, {kPcm, 1, 16}, {1, 2, 5, 6}},
        {"24 stereo -> 16 x4", {kPcm, 2, 24}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {kPcm, 4, 16},
         {2, 3, 5, 6, 0, 0, 0, 0, 8, 9, 11, 12, 0, 0, 0, 0}},
        {"float stereo -> mono", {kFloat, 2, 32}, {1, 2, 3, 4, 5, 6, 7, 8}, {kFloat, 1, 32}, {1, 2, 3, 4}},
        {"equal formats", {kPcm, 2, 16}, {1, 2, 3, 4, 5, 6, 7, 8}, {kPcm, 2, 16}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> in = c.In;
        std::vector<uint8_t> out(c.Out.size(), 0xEE);
        ULONG frames = 0;
        ASSERT_EQ(ConvertSamples(out.data(), ULONG(out.size()), in.data(), ULONG(in.size()), c.Dst, c.Src, &frames),
                  STATUS_SUCCESS)
            << c.Name;
        EXPECT_EQ(out, c.Out) << c.Name;
        // These outputs have room for the entire input, so the source sets the count: 12 bytes of
        // 24-bit stereo at 6 bytes a frame give 2.
        EXPECT_EQ(frames, in.size() / SampleFrameBytes(c.Src)) << c.Name;
    }
}

// A destination shorter than the source takes the frames it holds (equal formats too), and
// one too short for a frame takes none.
TEST(SampleConversion, ShortDestinationTakesWholeFramesOnly) {
    const std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // bits is the source width, as the destination format comes first in the call. The 12 input
    // bytes hold 6 or 4 frames, but 7 output bytes hold only three 16-bit ones, leaving the
    // seventh byte alone.
    for (ULONG bits : {16u, 24u}) {
        std::vector<uint8_t> out(7, 0xEE);
        ULONG frames = 0;
        ASSERT_EQ(ConvertSamples(out.data(), 7, in.data(), ULONG(in.size()), {kPcm, 1, 16}, {kPcm, 1, bits}, &frames),
                  STATUS_SUCCESS);
        EXPECT_EQ(frames, 3u) << bits;
        EXPECT_EQ(out[6], 0xEE) << bits;
        std::vector<uint8_t> tiny(1, 0xEE);
        // Too little room for a frame is a success with nothing done, not an error. frames still
        // holds 3 from the call above, so the zero must come from this one.
        ASSERT_EQ(ConvertSamples(tiny.data(), 1, in.data(), ULONG(in.size()), {kPcm, 1, 16}, {kPcm, 1, bits}, &frames),
                  STATUS_SUCCESS);
        EXPECT_EQ(frames, 0u);
        EXPECT_EQ(tiny[0], 0xEE);
    }
}

// Only top-aligned integers can be narrowed or widened byte-wise, and formats of different
// kinds never "match": nothing is written when the call is refused.
TEST(SampleConversion, RefusedFormatsWriteNothing) {
    struct Case {
        const char* Name;
        SampleFormat Src;
        SampleFormat Dst;
        NTSTATUS Status;
    };
    // The first two rows have equal widths and channel counts, so only the kind tells them apart.
    // In the last row 0x40000000 channels of 4 bytes make 2^32, which would wrap to a frame size
    // of 0 in 32 bits.
    const Case cases[] = {
        {"PCM32 -> float32", {kPcm, 2, 32}, {kFloat, 2, 32}, STATUS_NOT_SUPPORTED},
        {"float32 -> PCM32", {kFloat, 2, 32}, {kPcm, 2, 32}, STATUS_NOT_SUPPORTED},
        {"float32 -> float24", {kFloat, 2, 32}, {kFloat, 2, 24}, STATUS_NOT_SUPPORTED},
        {"no source channels", {kPcm, 0, 16}, {kPcm, 2, 16}, STATUS_INVALID_PARAMETER},
        {"no destination channels", {kPcm, 2, 16}, {kPcm, 0, 16}, STATUS_INVALID_PARAMETER},
        {"12-bit source", {kPcm, 2, 12}, {kPcm, 2, 16}, STATUS_INVALID_PARAMETER},
        {"0-bit destination", {kPcm, 2, 16}, {kPcm, 2, 0}, STATUS_INVALID_PARAMETER},
        {"40-bit source", {kPcm, 2, 40}, {kPcm, 2, 32}, STATUS_INVALID_PARAMETER},
        {"frame beyond 32 bits", {kPcm, 0x40000000, 32}, {kPcm, 2, 32}, STATUS_INVALID_PARAMETER},
    };
    std::vector<uint8_t> in(64, 0x11);
    for (const Case& c : cases) {
        std::vector<uint8_t> out(64, 0xEE);
        // The count must be reset on a refusal too, or a caller would take the old number for
        // converted frames.
        ULONG frames = 99;
        EXPECT_EQ(ConvertSamples(out.data(), 64, in.data(), 64, c.Dst, c.Src, &frames), c.Status) << c.Name;
        EXPECT_EQ(frames, 0u) << c.Name;
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << c.Name;
    }
    // No buffers while there are bytes to convert.
    EXPECT_EQ(ConvertSamples(NULL, 64, in.data(), 64, {kPcm, 2, 16}, {kPcm, 2, 16}, NULL), STATUS_INVALID_PARAMETER);
    // With zero bytes on both sides null buffers are accepted, and the frame count pointer may be
    // null as well.
    EXPECT_EQ(ConvertSamples(NULL, 0, NULL, 0, {kPcm, 2, 16}, {kPcm, 2, 16}, NULL), STATUS_SUCCESS);
}

// Arguments are the byte count, the source frame size and the destination frame size. 10 bytes at
// 4 a frame are 2 whole frames, hence 12 bytes at 6.
TEST(SampleConversion, ByteCountsDropPartialFrames) {
    EXPECT_EQ(ConvertByteCount(10, 4, 6), 12u) << "16-bit stereo to 24-bit stereo: the half frame goes";
    EXPECT_EQ(ConvertByteCount(12, 6, 4), 8u);
    EXPECT_EQ(ConvertByteCount(3, 4, 6), 0u);
    EXPECT_EQ(ConvertByteCount(100, 0, 6), 0u) << "no source frame size";
    // The true product, 0xFFFFFFFF times 8, needs more than 32 bits; a wrapped result would be a
    // plausible but far too small size.
    EXPECT_EQ(ConvertByteCount(0xFFFFFFFFu, 1, 8), 0xFFFFFFFFu) << "saturates instead of wrapping";
}

}  // namespace
