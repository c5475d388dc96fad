// The ASIO converter table and one channel: exact bytes per direction, container and type,
// strides and canaries, silence after render, DSD words, unsupported cells, refused indexes.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "wave/AsioBuffer.h"
#include "wave/AsioDeviceBuffer.h"

namespace {

// Written ahead of a call to bytes the code under test must not touch; a test then expects to find
// it still there. It differs from zero, so a stray clear shows as well as a stray copy.
constexpr UCHAR kCanary = 0xCC;
// Several frames are needed for a wrong stride to show. Shifted adds at most 4, so the largest
// table byte, 0x44, becomes 0x48 and no byte in the table wraps.
constexpr ULONG kFrames = 5;

// One cell of the converter table with its expected result. The source side depends on the
// direction: for render, in is the packed ASIO sample and out the device sample; for capture it is
// the other way round. The length of each vector is the sample size on that side.
struct ExactCase {
    const char* name;
    BOOLEAN capture;
    ULONG container;
    ULONG type;
    std::vector<UCHAR> in;    // one sample on the source side
    std::vector<UCHAR> out;   // the sample the routine must write
};

// Frame k's source sample is the case's bytes with k added to each, so that a routine that
// reads or writes the wrong frame shows.
std::vector<UCHAR> Shifted(const std::vector<UCHAR>& bytes, ULONG k) {
    std::vector<UCHAR> v = bytes;
    // Zero bytes stay zero because in the expected output they are the padding of a widened
    // sample, which must be zero in every frame. With k = 2, {0x00, 0x34, 0x12} becomes {0x00,
    // 0x36, 0x14}. Each byte changes without carry, so dropping or padding bytes gives the same
    // result before or after the shift.
    for (auto& b : v) b = (UCHAR)(b + (b != 0 ? k : 0));
    return v;
}

TEST(AsioConverterTest, EveryConversionWritesExactBytesAtTheStride) {
    // Samples are little-endian and aligned at the top. Widening puts zeros in the low bytes, and
    // narrowing drops the low bytes without rounding: Int24 0x332211 into a 2-byte container
    // leaves 0x3322, stored as 0x22, 0x33.
    const ExactCase cases[] = {
        {"render Int16 into 2", FALSE, 2, 16, {0x34, 0x12}, {0x34, 0x12}},
        {"render Int16 into 3", FALSE, 3, 16, {0x34, 0x12}, {0x00, 0x34, 0x12}},
        {"render Int16 into 4", FALSE, 4, 16, {0x34, 0x12}, {0x00, 0x00, 0x34, 0x12}},
        {"render Int24 into 2", FALSE, 2, 17, {0x11, 0x22, 0x33}, {0x22, 0x33}},
        {"render Int24 into 3", FALSE, 3, 17, {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}},
        {"render Int24 into 4", FALSE, 4, 17, {0x11, 0x22, 0x33}, {0x00, 0x11, 0x22, 0x33}},
        {"render Int32 into 2", FALSE, 2, 18, {0x44, 0x33, 0x22, 0x11}, {0x22, 0x11}},
        {"render Int32 into 3", FALSE, 3, 18, {0x44, 0x33, 0x22, 0x11}, {0x33, 0x22, 0x11}},
        {"render Int32 into 4", FALSE, 4, 18, {0x44, 0x33, 0x22, 0x11}, {0x44, 0x33, 0x22, 0x11}},
        {"capture 2 to Int16", TRUE, 2, 16, {0x34, 0x12}, {0x34, 0x12}},
        {"capture 2 to Int24", TRUE, 2, 17, {0x34, 0x12}, {0x00, 0x34, 0x12}},
        {"capture 2 to Int32", TRUE, 2, 18, {0x34, 0x12}, {0x00, 0x00, 0x34, 0x12}},
        {"capture 3 to Int16", TRUE, 3, 16, {0x11, 0x22, 0x33}, {0x22, 0x33}},
        {"capture 3 to Int24", TRUE, 3, 17, {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}},
        {"capture 3 to Int32", TRUE, 3, 18, {0x11, 0x22, 0x33}, {0x00, 0x11, 0x22, 0x33}},
        {"capture 4 to Int16", TRUE, 4, 16, {0x44, 0x33, 0x22, 0x11}, {0x22, 0x11}},
        {"capture 4 to Int24", TRUE, 4, 17, {0x44, 0x33, 0x22, 0x11}, {0x33, 0x22, 0x11}},
        {"capture 4 to Int32", TRUE, 4, 18, {0x44, 0x33, 0x22, 0x11}, {0x44, 0x33, 0x22, 0x11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsioConverter* routine = AsioConverterFor(c.capture, c.container, c.type);
        ASSERT_NE(routine, nullptr);
        const ULONG size = AsioSampleSize(c.type);
        // The stride belongs to the device side alone; the ASIO side is packed at size bytes per
        // sample. With a 2-byte container the stride is 5, so frame 1 starts at byte 5 and bytes 2
        // to 4 must keep the canary.
        const ULONG stride = c.container + 3;   // canaries between the device samples
        std::vector<UCHAR> device(stride * kFrames + 8, kCanary);
        std::vector<UCHAR> asio(size * kFrames + 8, kCanary);
        // A routine takes source first and destination second, so the device and ASIO pointers
        // swap places between the two branches while the stride still describes the device.
        if (c.capture) {
            for (ULONG k = 0; k < kFrames; ++k) {
                auto s = Shifted(c.in, k);
                std::memcpy(&device[k * stride], s.data(), s.size());
            }
            // The snapshot includes the gaps and the tail, so the comparison catches a write
            // anywhere in the device buffer.
            std::vector<UCHAR> before = device;
            routine(device.data(), asio.data(), kFrames, stride);
            EXPECT_EQ(device, before) << "capture leaves the device samples as they were";
            for (ULONG k = 0; k < kFrames; ++k) {
                EXPECT_EQ(std::vector<UCHAR>(asio.begin() + k * size, asio.begin() + (k + 1) * size), Shifted(c.out, k))
                    << "frame " << k;
            }
            for (size_t i = size * kFrames; i < asio.size(); ++i) EXPECT_EQ(asio[i], kCanary) << "after the half, byte " << i;
        } else {
            for (ULONG k = 0; k < kFrames; ++k) {
                auto s = Shifted(c.in, k);
                std::memcpy(&asio[k * size], s.data(), s.size());
            }
            routine(asio.data(), device.data(), kFrames, stride);
            for (ULONG k = 0; k < kFrames; ++k) {
                EXPECT_EQ(std::vector<UCHAR>(device.begin() + k * stride, device.begin() + k * stride + c.container),
                          Shifted(c.out, k))
                    << "frame " << k;
                for (ULONG b = c.container; b < stride; ++b) EXPECT_EQ(device[k * stride + b], kCanary) << "frame " << k;
            }
            // Render clears each source sample once it is read, so a test that needs the source
            // afterwards must keep its own copy.
            for (ULONG i = 0; i < size * kFrames; ++i) EXPECT_EQ(asio[i], 0) << "the ASIO sample read is silenced";
            for (size_t i = size * kFrames; i < asio.size(); ++i) EXPECT_EQ(asio[i], kCanary) << "after the half, byte " << i;
        }
    }
}

TEST(AsioConverterTest, WideningRoundTripGivesTheSamplesBack) {
    for (ULONG type : {16u, 17u, 18u}) {
        const ULONG size = AsioSampleSize(type);
        // Starting at the sample's own size leaves out the narrowing pairs, which lose low bytes
        // and cannot round-trip. That gives containers 2 to 4 for type 16, 3 and 4 for type 17,
        // and 4 for type 18.
        for (ULONG container = size; container <= 4; ++container) {
            SCOPED_TRACE("type " + std::to_string(type) + " container " + std::to_string(container));
            std::vector<UCHAR> original(size * 64);
            // 37 is odd, so the values do not repeat within 256 bytes, the longest buffer here (4
            // * 64). A byte that lands in the wrong place therefore changes the comparison.
            for (size_t i = 0; i < original.size(); ++i) original[i] = (UCHAR)(i * 37 + 11);
            std::vector<UCHAR> asio = original;
            std::vector<UCHAR> device(container * 2 * 64, kCanary);
            AsioConverterFor(FALSE, container, type)(asio.data(), device.data(), 64, container * 2);
            std::vector<UCHAR> back(size * 64, 0);
            AsioConverterFor(TRUE, container, type)(device.data(), back.data(), 64, container * 2);
            EXPECT_EQ(back, original);
        }
    }
}

TEST(AsioConverterTest, DsdWordsMoveBothWaysAndLeaveSilence) {
    const ULONG stride = 12;   // three DSD channels of a device frame
    std::vector<UCHAR> asio(4 * kFrames);
    for (size_t i = 0; i < asio.size(); ++i) asio[i] = (UCHAR)(i + 1);
    // Kept because the render call overwrites asio with the silence byte.
    const std::vector<UCHAR> written = asio;
    std::vector<UCHAR> device(stride * kFrames, kCanary);
    // A DSD frame moves as a 4-byte word, although AsioSampleSize counts single bytes for DSD
    // types: word k goes from byte k * 4 of the ASIO side to byte k * 12 of the device.
    AsioConverterFor(FALSE, 4, ASIO_SAMPLE_DSD_INT8_MSB1)(asio.data(), device.data(), kFrames, stride);
    for (ULONG k = 0; k < kFrames; ++k) {
        EXPECT_EQ(std::memcmp(&device[k * stride], &written[k * 4], 4), 0) << "frame " << k;
        for (ULONG b = 4; b < stride; ++b) EXPECT_EQ(device[k * stride + b], kCanary);
    }
    EXPECT_EQ(asio, std::vector<UCHAR>(asio.size(), ASIO_DSD_SILENCE_BYTE));

    std::vector<UCHAR> captured(4 * kFrames, 0);
    // Capture reads the words that render has just placed in device, so the order of the two calls
    // matters. Unlike PCM capture, it also replaces each device word it has read with silence.
    AsioConverterFor(TRUE, 4, ASIO_SAMPLE_DSD_INT8_MSB1)(device.data(), captured.data(), kFrames, stride);
    EXPECT_EQ(captured, written);
    for (ULONG k = 0; k < kFrames; ++k) {
        for (ULONG b = 0; b < 4; ++b) EXPECT_EQ(device[k * stride + b], ASIO_DSD_SILENCE_BYTE) << "word read, frame " << k;
        for (ULONG b = 4; b < stride; ++b) EXPECT_EQ(device[k * stride + b], kCanary);
    }

    // Either pointer NULL: nothing happens.
    AsioConverterFor(FALSE, 4, ASIO_SAMPLE_DSD_INT8_MSB1)(NULL, device.data(), kFrames, stride);
    // No expectation follows these calls; the check is that they return without touching the NULL
    // side.
    AsioConverterFor(TRUE, 4, ASIO_SAMPLE_DSD_INT8_MSB1)(device.data(), NULL, kFrames, stride);
}

// Every cell without a conversion (unsupported or ignored) leaves both sides as they were.
TEST(AsioConverterTest, CellsWithoutConversionMoveNothing) {
    int converting = 0;
    for (BOOLEAN capture : {FALSE, TRUE}) {
        for (ULONG container = 1; container <= 4; ++container) {
            for (ULONG type = 0; type < ASIO_SAMPLE_TYPE_COUNT; ++type) {
                AsioConverter* routine = AsioConverterFor(capture, container, type);
                ASSERT_NE(routine, nullptr) << "every cell holds a routine";
                const bool pcm = (type == 16 || type == 17 || type == 18) && container >= 2;
                const bool dsd = type == ASIO_SAMPLE_DSD_INT8_MSB1 && container == 4;
                if (pcm || dsd) {
                    ++converting;
                    continue;
                }
                SCOPED_TRACE((capture ? "capture container " : "render container ") + std::to_string(container) +
                             " type " + std::to_string(type));
                // Types 19 and 20 must hold copy_ignore itself, and every other cell without a
                // conversion must hold some other routine, even though the buffers come out the
                // same. Container 1 is not ignored for these types either.
                const bool ignored = (type == 19 || type == 20) && container >= 2;
                EXPECT_EQ(routine == copy_ignore, ignored);
                // Two different patterns, neither of them zero, reveal a copy in either direction
                // as well as a clear. Four frames at stride 8 span 32 of the 64 bytes.
                std::vector<UCHAR> a(64, 0x5A), b(64, 0xA5);
                routine(a.data(), b.data(), 4, 8);
                EXPECT_EQ(a, std::vector<UCHAR>(64, 0x5A));
                EXPECT_EQ(b, std::vector<UCHAR>(64, 0xA5));
            }
        }
    }
    // Per direction, three PCM types times three containers plus the one DSD cell. The count keeps
    // the loop from passing if the conditions above stop matching.
    EXPECT_EQ(converting, 2 * (9 + 1));
}

TEST(AsioConverterTest, UncheckedIndexesFindNoRoutine) {
    EXPECT_EQ(AsioConverterFor(FALSE, 4, ASIO_SAMPLE_TYPE_COUNT), nullptr);
    // Read as a signed number this index would be -1 and pass a plain upper-bound check.
    EXPECT_EQ(AsioConverterFor(TRUE, 2, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(AsioConverterFor(FALSE, 0, 18), nullptr);
    EXPECT_EQ(AsioConverterFor(TRUE, 5, 18), nullptr);
    EXPECT_EQ(AsioSampleSize(ASIO_SAMPLE_TYPE_COUNT), 0u);
    // The low bits are 18, a valid type, so a lookup that dropped the high bit would answer 4
    // instead of 0.
    EXPECT_EQ(AsioSampleSize(0x80000012u), 0u);
}

TEST(AsioConverterTest, SampleSizes) {
    struct Case {
        ULONG type;
        ULONG bytes;
    };
    // Types 16 apart in this list share a size, such as 1 and 17 with 3 bytes or 4 and 20 with 8.
    // Size 0 means the type has no sample size.
    const Case cases[] = {{0, 2}, {16, 2}, {1, 3}, {17, 3}, {2, 4}, {3, 4}, {8, 4}, {11, 4}, {18, 4}, {19, 4},
                          {24, 4}, {27, 4}, {4, 8}, {20, 8}, {32, 1}, {33, 1}, {5, 0}, {21, 0}, {28, 0}, {41, 0}};
    for (const auto& c : cases) EXPECT_EQ(AsioSampleSize(c.type), c.bytes) << "type " << c.type;
}

// A channel on its own, with an owner that has no block: the current half is 0, so render
// reads half 1 and capture writes half 0.
class AsioChannelTest : public ::testing::Test {
protected:
    // Init receives this object's address. Channels are locals of the test body, so they are
    // destroyed before it.
    CAsioDeviceBuffer owner;
    std::vector<UCHAR> memory = std::vector<UCHAR>(256, kCanary);
};

TEST_F(AsioChannelTest, InitLaysOutTwoSilentHalves) {
    CAsioBuffer channel;
    // The count of 8 covers both halves: 4 samples of 4 bytes make a 16-byte half, so half 1
    // starts at +16 and 32 bytes are cleared. The user address is only a number here and points to
    // no memory.
    ASSERT_EQ(channel.Init(&owner, 3, 18, 8, memory.data(), (PUCHAR)0x20000010), STATUS_SUCCESS);
    EXPECT_EQ(channel.GetKernelHalf(0), memory.data());
    EXPECT_EQ(channel.GetKernelHalf(1), memory.data() + 16);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(memory[i], 0) << i;
    EXPECT_EQ(memory[32], kCanary);
    AsioBufferMapEntry entry;
    // The entry starts uninitialized, so the reserved fields are zero only if FillMapEntry writes
    // them.
    channel.FillMapEntry(&entry);
    EXPECT_EQ(entry.DeviceChannelIndex, 3u);
    EXPECT_EQ(entry.AsioSampleType, 18u);
    EXPECT_EQ(entry.HalfSamples, 4u);
    EXPECT_EQ(entry.UserHalf0, 0x20000010u);
    EXPECT_EQ(entry.UserHalf1, 0x20000020u);
    EXPECT_EQ(entry.Reserved1 | entry.Reserved2, 0u);
}

TEST_F(AsioChannelTest, RefusedInitLeavesAnEmptyChannelThatMovesNothing) {
    struct Case {
        const char* name;
        ULONG type;
        ULONG total;
    };
    // An odd count cannot be split into equal halves. The refusal must also come before any
    // clearing: 1023 samples of 4 bytes would run far past the 256 bytes of memory.
    const Case cases[] = {{"odd sample count", 18, 1023}, {"type beyond the table", ASIO_SAMPLE_TYPE_COUNT, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAsioBuffer channel;
        EXPECT_EQ(channel.Init(&owner, 1, c.type, c.total, memory.data(), (PUCHAR)0x20000000), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(memory, std::vector<UCHAR>(256, kCanary)) << "nothing cleared";
        AsioBufferMapEntry entry;
        // Filled with a nonzero pattern so that the zeros expected below can only come from
        // FillMapEntry.
        std::memset(&entry, 0xEE, sizeof(entry));
        channel.FillMapEntry(&entry);
        AsioBufferMapEntry zero{};
        EXPECT_EQ(std::memcmp(&entry, &zero, sizeof(entry)), 0);
        // Type 0 is also a real type with a size of 2, so it does not mark an empty channel by
        // itself; the null kernel half does.
        EXPECT_EQ(channel.GetAsioSampleType(), 0u);
        EXPECT_EQ(channel.GetKernelHalf(0), nullptr);
        std::vector<UCHAR> device(64, kCanary);
        channel.CopyFromAsioByContainer(4, device.data(), 4, 4);
        channel.CopyToAsioByContainer(4, device.data(), 4, 4);
        EXPECT_EQ(device, std::vector<UCHAR>(64, kCanary));
    }
}

TEST_F(AsioChannelTest, ContainersOutsideOneToFourMoveNothing) {
    CAsioBuffer channel;
    ASSERT_EQ(channel.Init(&owner, 0, 18, 8, memory.data(), NULL), STATUS_SUCCESS);
    std::memset(memory.data() + 16, 0x77, 16);   // half 1, which render reads
    std::vector<UCHAR> device(64, kCanary);
    for (ULONG container : {0u, 5u, 8u, 0xFFFFFFFFu}) {
        channel.CopyFromAsioByContainer(container, device.data(), 4, 4);
        channel.CopyToAsioByContainer(container, device.data(), 4, 4);
    }
    EXPECT_EQ(device, std::vector<UCHAR>(64, kCanary));
    // A refused render must not silence its source either.
    EXPECT_EQ(memory[16], 0x77);
    // The same call with a valid container does move and clear the data, which shows that the
    // container value alone stopped the earlier calls.
    channel.CopyFromAsioByContainer(4, device.data(), 4, 4);
    EXPECT_EQ(device[0], 0x77);
    EXPECT_EQ(memory[16], 0);
}

TEST_F(AsioChannelTest, FloatChannelIsNeitherConvertedNorClearedByACopy) {
    CAsioBuffer channel;
    ASSERT_EQ(channel.Init(&owner, 0, ASIO_SAMPLE_FLOAT32_LSB, 8, memory.data(), NULL), STATUS_SUCCESS);
    // Init has cleared the halves, so both are refilled: half 1 would show a render that silences
    // its source, half 0 a capture that writes.
    std::memset(memory.data(), 0x3F, 32);
    std::vector<UCHAR> device(64, kCanary);
    channel.CopyFromAsioByContainer(4, device.data(), 4, 4);
    channel.CopyToAsioByContainer(4, device.data(), 4, 4);
    EXPECT_EQ(device, std::vector<UCHAR>(64, kCanary));
    EXPECT_EQ(memory, [] {
        std::vector<UCHAR> v(256, kCanary);
        std::memset(v.data(), 0x3F, 32);
        return v;
    }());
}

TEST_F(AsioChannelTest, ClearBufferFillsSilenceWithinTheHalf) {
    CAsioBuffer dsd;
    ASSERT_EQ(dsd.Init(&owner, 0, ASIO_SAMPLE_DSD_INT8_MSB1, 16, memory.data(), NULL), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(memory.begin(), memory.begin() + 16), std::vector<UCHAR>(16, ASIO_DSD_SILENCE_BYTE));
    EXPECT_EQ(memory[16], kCanary);

    CAsioBuffer pcm;
    // 8 samples of 2 bytes give two 8-byte halves, at 64 to 71 and 72 to 79, clear of the DSD
    // channel's 16 bytes.
    ASSERT_EQ(pcm.Init(&owner, 0, 16, 8, memory.data() + 64, NULL), STATUS_SUCCESS);
    std::memset(memory.data() + 64, 0x55, 16);
    pcm.ClearBuffer(2);   // two samples of the current half (0)
    EXPECT_EQ(memory[64 + 3], 0);
    EXPECT_EQ(memory[64 + 4], 0x55);
    // The count is cut to the 4 samples of the half, so byte 71 is cleared and byte 72 keeps its
    // value.
    pcm.ClearBuffer(1000);   // never past the half
    EXPECT_EQ(memory[64 + 7], 0);
    EXPECT_EQ(memory[64 + 8], 0x55);
    // Zero is not an empty request: it clears all 16 bytes, whichever half is current.
    pcm.ClearBuffer(0);   // both halves
    EXPECT_EQ(memory[64 + 15], 0);
    EXPECT_EQ(memory[64 + 16], kCanary);
}

}  // namespace
