// Decoding and averaging of feedback packets: both formats, the conversion to samples per
// render packet interval, and the packets that must not count.
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>
#include <vector>

#include "usb/FeedbackDecoder.h"

namespace {

// One packet as raw little-endian bytes with the speed and render interval it is decoded for.
// Value is compared only when Good is true, so the 0 in the refused rows is never checked.
struct DecodeCase {
    const char* Name;
    std::vector<UCHAR> Bytes;
    bool HighSpeed;
    ULONG Interval;
    bool Good;
    ULONG Value;
};

// High-speed values count samples per microframe and are multiplied by Interval: 6.0 at interval 8
// gives 48.0, or 0x00300000. A three-byte packet counts per millisecond even at high speed, so
// 48.0 becomes 0x300000 / 8 = 6.0. In the too-large row 0x40000000 * 8 no longer fits in 32 bits,
// and the packet is refused instead of wrapping.
const DecodeCase kDecode[] = {
    // 44.1 samples per ms in 10.14 is 0x0B0666 (truncated); as 16.16 the 24-bit number times 4.
    {"fs_10_14", {0x66, 0x06, 0x0B}, false, 1, true, 0x0B0666u << 2},
    {"fs_16_16", {0x00, 0x80, 0x2C, 0x00}, false, 1, true, 0x002C8000},
    {"hs_16_16_per_microframe", {0x00, 0x00, 0x06, 0x00}, true, 1, true, 0x00060000},
    {"hs_16_16_scaled_to_two_microframes", {0x00, 0x00, 0x06, 0x00}, true, 2, true, 0x000C0000},
    {"hs_16_16_scaled_to_a_millisecond", {0x00, 0x00, 0x06, 0x00}, true, 8, true, 0x00300000},
    {"hs_10_14_scaled_from_a_millisecond", {0x00, 0x00, 0x0C}, true, 1, true, (0x0C0000u << 2) / 8},
    {"hs_16_16_too_large_after_scaling", {0x00, 0x00, 0x00, 0x40}, true, 8, false, 0},
    {"empty", {}, false, 1, false, 0},
    {"two_bytes", {0x00, 0x2C}, false, 1, false, 0},
    {"five_bytes", {0x00, 0x00, 0x06, 0x00, 0x00}, true, 1, false, 0},
};

class FeedbackDecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FeedbackDecodeTable, Decodes) {
    const DecodeCase& c = GetParam();
    // A marker that no row expects, so a decoder that reports success without writing its output
    // fails the comparison.
    ULONG value = 0xDEADBEEF;
    const UCHAR dummy = 0;
    // data() of an empty vector may be null. The dummy byte keeps the pointer valid, so the empty
    // row tests the zero length and not a null pointer.
    const UCHAR* data = c.Bytes.empty() ? &dummy : c.Bytes.data();
    EXPECT_EQ(bool(DecodeFeedbackPacket(data, (ULONG)c.Bytes.size(), c.HighSpeed, c.Interval, &value)), c.Good);
    if (c.Good) {
        EXPECT_EQ(value, c.Value);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbackDecodeTable, ::testing::ValuesIn(kDecode),
                         [](const auto& info) { return std::string(info.param.Name); });

struct Packet {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};

struct AverageCase {
    const char* Name;
    bool HighSpeed;
    std::vector<UCHAR> Data;
    std::vector<Packet> Packets;
    ULONG Good;
    ULONG Average;
    // Value of the last packet that counted, which need not be the last packet of the transfer.
    ULONG Last;
};

// Little-endian values of the given byte counts (a count above 4 pads with zeros).
std::vector<UCHAR> Le(std::initializer_list<std::pair<ULONG, ULONG>> values) {
    std::vector<UCHAR> out;
    // The guard on i also keeps the shift below 32 bits, where shifting a ULONG would be
    // undefined; {0, 8} therefore yields eight zero bytes.
    for (auto [value, bytes] : values)
        for (ULONG i = 0; i < bytes; ++i) out.push_back(i < 4 ? static_cast<UCHAR>(value >> (8 * i)) : 0);
    return out;
}

constexpr ULONG kSix = 6u << 16;
constexpr ULONG k441 = 0x0B0666;   // 44.1 in 10.14

// Skipped packets leave the divisor as well as the sum: 6.0 and 6.0 + 2 around an empty packet
// average to 6.0 + 1 over two packets. Offset 0xFFFFFFFE plus length 4 wraps to 2 in 32 bits, so a
// bounds check on the wrapped sum would accept it. Three values of 0xFFFFFF00 need a sum wider
// than 32 bits, and 201 / 2 truncates to 100.
const AverageCase kAverage[] = {
    {"fs_four_equal_10_14", false, Le({{k441, 3}, {k441, 3}, {k441, 3}, {k441, 3}}),
     {{0, 3, 0}, {3, 3, 0}, {6, 3, 0}, {9, 3, 0}}, 4, k441 << 2, k441 << 2},
    {"hs_empty_packet_does_not_count", true, Le({{kSix, 4}, {0, 4}, {kSix + 2, 4}}), {{0, 4, 0}, {4, 0, 0}, {8, 4, 0}},
     2, kSix + 1, kSix + 2},
    {"error_packet_skipped", true, Le({{kSix, 4}, {kSix + 100, 4}}),
     {{0, 4, 0}, {4, 4, static_cast<USBD_STATUS>(USBD_STATUS_CRC)}}, 1, kSix, kSix},
    {"odd_length_skipped", true, Le({{kSix, 4}, {kSix + 100, 4}}), {{0, 4, 0}, {4, 2, 0}}, 1, kSix, kSix},
    {"packet_outside_buffer_skipped", true, Le({{kSix, 4}, {kSix, 4}}), {{0, 4, 0}, {6, 4, 0}, {0xFFFFFFFE, 4, 0}}, 1,
     kSix, kSix},
    {"nothing_good", true, Le({{0, 8}}), {{0, 0, 0}, {4, 0, 0}}, 0, 0, 0},
    {"sum_beyond_32_bits", false, Le({{0xFFFFFF00, 4}, {0xFFFFFF00, 4}, {0xFFFFFF00, 4}}),
     {{0, 4, 0}, {4, 4, 0}, {8, 4, 0}}, 3, 0xFFFFFF00, 0xFFFFFF00},
    {"average_truncates", false, Le({{100, 4}, {101, 4}}), {{0, 4, 0}, {4, 4, 0}}, 2, 100, 101},
};

class FeedbackAverageTable : public ::testing::TestWithParam<AverageCase> {};

TEST_P(FeedbackAverageTable, Averages) {
    const AverageCase& c = GetParam();
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
    for (const Packet& p : c.Packets) {
        USBD_ISO_PACKET_DESCRIPTOR d = {};
        d.Offset = p.Offset;
        d.Length = p.Length;
        d.Status = p.Status;
        packets.push_back(d);
    }
    // The interval is fixed at 1, so the four-byte high-speed values pass through unscaled and the
    // rows test the averaging alone.
    const FeedbackAverage a =
        AverageFeedbackPackets(c.Data.data(), (ULONG)c.Data.size(), packets.data(), (ULONG)packets.size(), c.HighSpeed, 1);
    EXPECT_EQ(a.Good, c.Good);
    EXPECT_EQ(a.Average, c.Average);
    EXPECT_EQ(a.Last, c.Last);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbackAverageTable, ::testing::ValuesIn(kAverage),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
