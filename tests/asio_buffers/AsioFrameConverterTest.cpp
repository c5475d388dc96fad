// The whole-frame converters: for every converting cell, every channel count they take and frame
// counts around their four-frame rounds, a whole-frame copy leaves exactly the bytes (device
// side, ASIO side, silence, canaries) that one call of the cell's routine per channel leaves.
#include <gtest/gtest.h>

#include <wdm.h>

#include <vector>

#include "wave/AsioBuffer.h"

namespace {

constexpr size_t kCanary = 16;
constexpr UCHAR kCanaryByte = 0xC5;

struct Cell {
    BOOLEAN capture;
    ULONG container;
    ULONG type;
};

// The row and column of the table that holds a routine.
bool FindCell(AsioConverter* routine, Cell* cell) {
    for (ULONG row = 0; row < ASIO_CONVERTER_ROWS; ++row) {
        for (ULONG type = 0; type < ASIO_SAMPLE_TYPE_COUNT; ++type) {
            if (AsioConverterTable[row][type] == routine) {
                *cell = {row >= ASIO_MAX_CONTAINER_BYTES, row % ASIO_MAX_CONTAINER_BYTES + 1, type};
                return true;
            }
        }
    }
    return false;
}

std::vector<UCHAR> Pattern(size_t bytes, unsigned seed) {
    std::vector<UCHAR> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<UCHAR>(i * 131 + seed * 7 + (i >> 8));
    for (size_t i = 0; i < kCanary && i < bytes; ++i) v[i] = v[bytes - 1 - i] = kCanaryByte;
    return v;
}

TEST(AsioFrameConverterTest, WholeFramesLeaveTheBytesOfOneCallPerChannel) {
    int checked = 0;
    for (const ASIO_FRAME_CONVERTER_ENTRY& entry : AsioFrameConverterTable) {
        Cell cell{};
        ASSERT_TRUE(FindCell(entry.Channel, &cell));
        const size_t asioFrame = IsAsioDsdType(cell.type) ? sizeof(ULONG) : AsioSampleSize(cell.type);
        for (ULONG channels : {1u, 2u, 4u, 8u, 12u}) {
            AsioFrameConverter* whole = AsioFrameConverterFor(entry.Channel, channels);
            if (whole == NULL) continue;   // a processor without the whole-frame forms
            EXPECT_EQ(whole, entry.Frame);
            for (ULONG frames : {0u, 1u, 3u, 4u, 5u, 7u, 64u, 513u}) {
                SCOPED_TRACE(testing::Message() << "capture " << int(cell.capture) << " container " << cell.container
                                                << " type " << cell.type << " channels " << channels << " frames "
                                                << frames);
                // Each channel's samples in a half twice as long as the copy, as in the block.
                const size_t step = 2 * (frames + 1) * asioFrame;
                const size_t stride = (size_t)channels * cell.container;
                std::vector<UCHAR> asio = Pattern(2 * kCanary + channels * step, frames);
                std::vector<UCHAR> device = Pattern(2 * kCanary + frames * stride, channels);
                std::vector<UCHAR> asioExpected = asio;
                std::vector<UCHAR> deviceExpected = device;
                for (ULONG c = 0; c < channels; ++c) {
                    PUCHAR a = asioExpected.data() + kCanary + c * step;
                    PUCHAR d = deviceExpected.data() + kCanary + (size_t)c * cell.container;
                    if (cell.capture) {
                        entry.Channel(d, a, frames, (ULONG)stride);
                    } else {
                        entry.Channel(a, d, frames, (ULONG)stride);
                    }
                }
                whole(asio.data() + kCanary, step, channels, device.data() + kCanary, frames);
                EXPECT_EQ(device, deviceExpected);
                EXPECT_EQ(asio, asioExpected);
                ++checked;
            }
        }
    }
    RecordProperty("cases", checked);
}

TEST(AsioFrameConverterTest, OnlyConvertingCellsAndTheirChannelCountsHaveAWholeFrameForm) {
    EXPECT_EQ(AsioFrameConverterFor(NULL, 2), nullptr);
    EXPECT_EQ(AsioFrameConverterFor(copy_ignore, 2), nullptr);
    EXPECT_EQ(AsioFrameConverterFor(copy_from_unsupported, 2), nullptr);
    EXPECT_EQ(AsioFrameConverterFor(copy_to_unsupported, 2), nullptr);
    for (ULONG channels : {0u, 3u, 5u, 6u, 7u, 10u})
        EXPECT_EQ(AsioFrameConverterFor(copy_from_ASIOSTInt32LSB_to_32LE, channels), nullptr) << channels;
}

}  // namespace
