// The bus layer's interval and duration arithmetic and its endpoint rule. These read only the
// object's speed, the device descriptor's bcdUSB and the pipe, so no device is needed.
#include <gtest/gtest.h>

#include <wdm.h>

#include "usb/UsbBus.h"

namespace {

class PlainBus : public CUSBCL {
public:
    // Sets the speed and version directly, standing in for what Initialize would have read from a
    // device.
    PlainBus(BOOLEAN highSpeed, USHORT bcdUSB) {
        HighSpeed = highSpeed;
        DeviceDescriptor.bcdUSB = bcdUSB;
    }
    VOID TransferCompleted(NTSTATUS, PURB, UsbRequestContext*) override {}
};

// The interval is the raw descriptor value, not yet converted to a period. Fields not set here are
// zero, including the pipe handle.
USBD_PIPE_INFORMATION Pipe(USBD_PIPE_TYPE type, UCHAR interval) {
    USBD_PIPE_INFORMATION p = {};
    p.PipeType = type;
    p.Interval = interval;
    p.MaximumPacketSize = 192;
    return p;
}

struct DurationCase {
    const char* name;
    bool highSpeed;
    USHORT bcdUSB;
    UCHAR interval;
    ULONG packets;
    // Expected period between packets, in microframes at high speed and in frames at full speed.
    ULONG pipeInterval;
    ULONG frames;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class TransferDuration : public ::testing::TestWithParam<DurationCase> {};

// The duration is packets times period, and at high speed that is divided by the 8 microframes of
// a frame and rounded up. Nine packets with period 1 therefore take 2 frames, and three packets
// with period 8 take 24 microframes, or 3 frames.
TEST_P(TransferDuration, CountsWholeFrames) {
    const DurationCase& c = GetParam();
    PlainBus bus(c.highSpeed, c.bcdUSB);
    USBD_PIPE_INFORMATION pipe = Pipe(UsbdPipeTypeIsochronous, c.interval);
    EXPECT_EQ(bus.GetPipeInterval(&pipe), c.pipeInterval);
    EXPECT_EQ(bus.GetTransferDuration(c.packets, &pipe), c.frames);
}

// Apart from the USB 1.1 case, the interval is an exponent: the period is 2 to the power of
// interval minus 1, so 4 gives 8 and 3 gives 4. With bcdUSB 0x0110 at full speed, 3 stays 3. Zero
// counts as 1, and 200 is clamped to 16, which gives 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferDuration,
    ::testing::Values(DurationCase{"HighSpeedOnePacket", true, 0x0200, 1, 1, 1, 1},
                      DurationCase{"HighSpeedEightPackets", true, 0x0200, 1, 8, 1, 1},
                      DurationCase{"HighSpeedNinePackets", true, 0x0200, 1, 9, 1, 2},
                      DurationCase{"HighSpeedIntervalTwo", true, 0x0200, 2, 4, 2, 1},
                      DurationCase{"HighSpeedIntervalFour", true, 0x0200, 4, 3, 8, 3},
                      DurationCase{"FullSpeedPacketsAreFrames", false, 0x0200, 1, 5, 1, 5},
                      DurationCase{"FullSpeedUsb11KeepsInterval", false, 0x0110, 3, 2, 3, 6},
                      DurationCase{"Usb20FullSpeedExponent", false, 0x0200, 3, 2, 4, 8},
                      DurationCase{"IntervalZeroCountsAsOne", false, 0x0200, 0, 4, 1, 4},
                      DurationCase{"HugeIntervalIsClamped", false, 0x0200, 200, 1, 0x8000, 0x8000}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

// Zero is the answer for a pipe the arithmetic does not cover, so a caller must not divide by it.
TEST(TransferDurationErrors, NonIsochronousPipesAndMissingPipesGiveZero) {
    PlainBus bus(TRUE, 0x0200);
    USBD_PIPE_INFORMATION interrupt = Pipe(UsbdPipeTypeInterrupt, 4);
    EXPECT_EQ(bus.GetPipeInterval(&interrupt), 0u);
    EXPECT_EQ(bus.GetTransferDuration(8, &interrupt), 0u);
    EXPECT_EQ(bus.GetTransferDuration(8, nullptr), 0u);
    EXPECT_EQ(bus.GetPipeInterval(nullptr), 0u);
}

struct EndpointCase {
    const char* name;
    bool highSpeed;
    // The low two bits select the transfer type. 0x05, 0x0D and 0x01 are all isochronous and
    // differ only in the synchronisation bits above them.
    UCHAR attributes;
    UCHAR interval;
    bool usable;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class EndpointUsable : public ::testing::TestWithParam<EndpointCase> {};

// Only isochronous endpoints have an interval limit. At high speed it is 4, a period of 8
// microframes or one whole frame; at full speed 15 still passes and 16 does not. Interrupt and
// bulk endpoints pass even with 200 or 0.
TEST_P(EndpointUsable, FollowsTheIntervalLimits) {
    const EndpointCase& c = GetParam();
    PlainBus bus(c.highSpeed, 0x0200);
    // Fields in descriptor order: 7 is the descriptor's own length, 0x01 is OUT endpoint 1 and 192
    // is the packet size. Only the attributes and the interval vary between cases.
    USB_ENDPOINT_DESCRIPTOR e = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, c.attributes, 192, c.interval};
    EXPECT_EQ(bus.IsEndpointUsable(&e), c.usable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointUsable,
    ::testing::Values(EndpointCase{"HighSpeedIsoInterval4", true, 0x05, 4, true},
                      EndpointCase{"HighSpeedIsoInterval5", true, 0x05, 5, false},
                      EndpointCase{"FullSpeedIsoInterval15", false, 0x0D, 15, true},
                      EndpointCase{"FullSpeedIsoInterval16", false, 0x01, 16, false},
                      EndpointCase{"InterruptAnyInterval", true, 0x03, 200, true},
                      EndpointCase{"BulkAnyInterval", false, 0x02, 0, true}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

TEST(EndpointUsableErrors, NoDescriptorIsNotUsable) {
    PlainBus bus(FALSE, 0x0110);
    EXPECT_FALSE(bus.IsEndpointUsable(nullptr));
}

}  // namespace
