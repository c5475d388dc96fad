// The packet arithmetic of a streaming alternate (StreamPackets): the interval the bus
// schedules, packets per millisecond, frame and nominal packet sizes and the bytes per
// millisecond an endpoint can carry.
#include <gtest/gtest.h>

#include <vector>

#include "usb/StreamPackets.h"

namespace xfertest {
namespace {


// Inputs of one computation and the full result expected from it. Name appears in the trace of a
// failing case.
struct PacketCase {
    const char* Name;
    bool HighSpeed;
    UCHAR Interval;
    // The raw wMaxPacketSize. At high speed bits 11 and 12 count additional transactions, so
    // 0x1000 | 400 means 3 * 400 = 1200 bytes and 0x0800 | 400 means 800.
    USHORT MaxPacket;
    ULONG Channels;
    ULONG Bits;
    ULONG Rate;
    // Nominal bytes are rounded down to whole audio frames, and exact tells whether nothing was
    // cut. At 44100 Hz with eight packets a millisecond, 5.5125 frames become 5, or 40 bytes, and
    // exact is FALSE.
    StreamPackets Expected;   // u, k, frame bytes, nominal, exact, bytes per ms
};

// Full speed gives one packet a millisecond whatever the interval. At high speed intervals above 4
// count as 4. With a rate or channel count of 0 the sizes are zero, yet the schedule, the first
// two values, is still filled in.
TEST(StreamPacketsTest, PacketArithmeticFollowsTheScheduledInterval) {
    const std::vector<PacketCase> cases = {
        {"44.1 kHz 24 bits full speed", false, 1, 582, 2, 24, 44100, {1, 1, 6, 264, FALSE, 582}},
        {"48 kHz 24 bits full speed", false, 1, 582, 2, 24, 48000, {1, 1, 6, 288, TRUE, 582}},
        {"48 kHz 32 bits full speed", false, 1, 392, 2, 32, 48000, {1, 1, 8, 384, TRUE, 392}},
        {"44.1 kHz 32 bits full speed", false, 1, 392, 2, 32, 44100, {1, 1, 8, 352, FALSE, 392}},
        {"full speed interval 4 is scheduled every frame", false, 4, 392, 2, 32, 44100, {1, 1, 8, 352, FALSE, 392}},
        {"48 kHz high speed interval 1", true, 1, 56, 2, 32, 48000, {1, 8, 8, 48, TRUE, 448}},
        {"44.1 kHz high speed interval 1", true, 1, 56, 2, 32, 44100, {1, 8, 8, 40, FALSE, 448}},
        {"high speed interval 2", true, 2, 104, 2, 32, 44100, {2, 4, 8, 88, FALSE, 416}},
        {"high speed interval 4: one packet per ms", true, 4, 0x1000 | 400, 2, 32, 44100,
         {8, 1, 8, 352, FALSE, 1200}},
        {"high speed interval 6 is scheduled as 4", true, 6, 0x0800 | 400, 2, 32, 48000, {8, 1, 8, 384, TRUE, 800}},
        {"768 kHz high speed", true, 1, 776, 2, 32, 768000, {1, 8, 8, 768, TRUE, 6208}},
        {"stopped", true, 1, 56, 2, 32, 0, {1, 8, 0, 0, FALSE, 0}},
        {"stopped on full speed", false, 1, 56, 0, 32, 48000, {1, 1, 0, 0, FALSE, 0}},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.Name);
        USB_ENDPOINT_DESCRIPTOR e{};
        e.bLength = sizeof(e);
        e.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
        // Isochronous, asynchronous endpoint.
        e.bmAttributes = 0x05;
        e.wMaxPacketSize = c.MaxPacket;
        e.bInterval = c.Interval;
        StreamPackets p{};
        ComputeStreamPackets(c.HighSpeed, &e, c.Channels, c.Bits, c.Rate, &p);
        EXPECT_EQ(p.FramesPerPacket, c.Expected.FramesPerPacket);
        EXPECT_EQ(p.PacketsPerMs, c.Expected.PacketsPerMs);
        EXPECT_EQ(p.BytesPerFrame, c.Expected.BytesPerFrame);
        EXPECT_EQ(p.NominalPacketBytes, c.Expected.NominalPacketBytes);
        EXPECT_EQ(p.ExactNominal, c.Expected.ExactNominal);
        // Packet capacity times packets per millisecond: 56 * 8 = 448, and 104 * 4 = 416 at
        // interval 2.
        EXPECT_EQ(p.MaxBytesPerMs, c.Expected.MaxBytesPerMs);
    }
}

}  // namespace
}  // namespace xfertest
