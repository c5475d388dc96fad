/*
 * Checks descriptor data in three stages: building it, walking it as a configuration, and reading
 * it back from raw bytes or a file. Builder tests compare the finished bytes with hand-computed
 * lengths, counts and offsets, then show that overrides and truncation can make them lie on
 * purpose. View tests feed such blocks to the walker and count what it finds. File tests flatten a
 * built set into device bytes followed by configuration bytes, damage one field at a time, and
 * expect a failure with a one-line reason. The tests share no state beyond the temp directory,
 * where file names carry the process id.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "sim/usb/ConfigurationView.h"
#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/DescriptorSet.h"
#include "sim/usb/GenericIsoDevice.h"

namespace sim::usb {
namespace {

// Reads a little-endian 16-bit field: bytes 0x88 0x01 give 0x0188, which is 392. The caller must
// make sure that at + 1 lies inside the vector.
uint16_t Word(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] | (v[at + 1] << 8)); }

// The Add calls return offsets that index the finished configuration, its 9-byte header included,
// so each field can be checked as offset plus its position in the descriptor.
TEST(DescriptorBuilderTest, ComputesLengthsCountsAndTotal) {
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = 0x0200, .idVendor = 0x1234, .idProduct = 0x5678});
    size_t if0 = b.AddInterface(0, 0, 1, 1, 0);
    size_t cs = b.AddDescriptor(0x24, {0x01, 0x00, 0x02, 0x10, 0x00});
    size_t if1a0 = b.AddInterface(1, 0, 1, 2, 0);
    size_t if1a1 = b.AddInterface(1, 1, 1, 2, 0);
    // The two extra bytes follow the standard seven, so this endpoint's bLength becomes 9.
    size_t ep1 = b.AddEndpoint(0x01, 0x05, 392, 1, {0x00, 0x00});
    size_t ep2 = b.AddEndpoint(0x81, 0x11, 4, 4);
    DescriptorSet set = b.Build();

    ASSERT_EQ(set.Device.size(), 18u);
    EXPECT_EQ(set.Device[0], 18);
    EXPECT_EQ(set.Device[1], 1);
    EXPECT_EQ(Word(set.Device, 2), 0x0200);
    EXPECT_EQ(Word(set.Device, 8), 0x1234);
    EXPECT_EQ(Word(set.Device, 10), 0x5678);
    EXPECT_EQ(set.Device[17], 1);

    const auto& c = set.Configuration;
    EXPECT_EQ(c[0], 9);
    EXPECT_EQ(c[1], 2);
    EXPECT_EQ(Word(c, 2), c.size());
    // In order: configuration header, interface 0, class descriptor (2 header bytes plus 5
    // payload), interface 1 alternates 0 and 1, then endpoints of 9 and 7 bytes, 59 in total.
    EXPECT_EQ(c.size(), 9u + 9 + 7 + 9 + 9 + 9 + 7);
    EXPECT_EQ(c[4], 2) << "two distinct interface numbers";
    EXPECT_EQ(c[5], 1) << "bConfigurationValue";
    EXPECT_EQ(c[if0 + 4], 0) << "no endpoints after interface 0";
    EXPECT_EQ(c[cs], 7);
    EXPECT_EQ(c[cs + 1], 0x24);
    EXPECT_EQ(c[if1a0 + 4], 0);
    // Endpoints count towards the interface descriptor added last before them, so both belong to
    // alternate 1 and alternate 0 stays at 0.
    EXPECT_EQ(c[if1a1 + 4], 2);
    EXPECT_EQ(c[ep1], 9) << "extra bytes count in bLength";
    EXPECT_EQ(Word(c, ep1 + 4), 392);
    EXPECT_EQ(c[ep2], 7);
    EXPECT_EQ(c[ep2 + 6], 4);

    // No string was added, so the language list is a default. Presence is checked first because
    // indexing a map would create a missing entry.
    ASSERT_EQ(set.Strings.count(0), 1u);
    EXPECT_EQ(set.Strings[0], (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
}

TEST(DescriptorBuilderTest, OverridesWinOverComputedFieldsAndTruncationCuts) {
    DescriptorBuilder b;
    b.AddInterface(0, 0, 0xFF, 0, 0);
    // Lands at offset 18, after the 9-byte header and the 9-byte interface descriptor; the block
    // would normally end at 25.
    size_t ep = b.AddEndpoint(0x82, 0x05, 64, 1);
    b.SetConfigWord(2, 0x0200);      // wTotalLength lies
    b.SetConfigByte(ep, 1);          // bLength 1 ends a walk
    b.SetDeviceByte(0, 17);
    b.SetConfigByte(40, 0xAA);       // past the end: the block grows
    b.SetStringBytes(0, {1, 3});
    DescriptorSet set = b.Build();
    // The override claims 512 bytes although the block holds 41, so Build must not recompute the
    // length over it.
    EXPECT_EQ(Word(set.Configuration, 2), 0x0200);
    EXPECT_EQ(set.Configuration[ep], 1);
    EXPECT_EQ(set.Device[0], 17);
    ASSERT_EQ(set.Configuration.size(), 41u);
    EXPECT_EQ(set.Configuration[40], 0xAA);
    EXPECT_EQ(set.Strings[0], (std::vector<uint8_t>{1, 3}));

    DescriptorBuilder t;
    t.AddInterface(0, 0, 0xFF, 0, 0);
    // Twelve bytes keep the header and the first 3 bytes of the interface descriptor. The total of
    // 18 is the length before the cut.
    t.TruncateConfiguration(12);
    DescriptorSet cut = t.Build();
    EXPECT_EQ(cut.Configuration.size(), 12u);
    EXPECT_EQ(Word(cut.Configuration, 2), 18) << "the device still claims the full length";
}

TEST(DescriptorBuilderTest, StringsAreUtf16LittleEndian) {
    DescriptorSet set;
    // Two UTF-16 units take 4 bytes, plus length and type, which makes the leading 6. The language
    // list below has the same size with two 16-bit ids.
    set.SetString(2, u"A\u00e9");
    set.SetLanguageIds({0x0409, 0x0407});
    EXPECT_EQ(set.Strings[2], (std::vector<uint8_t>{6, 3, 'A', 0, 0xE9, 0}));
    EXPECT_EQ(set.Strings[0], (std::vector<uint8_t>{6, 3, 0x09, 0x04, 0x07, 0x04}));
}

TEST(ConfigurationViewTest, ReadsAlternatesAndEndpointsOfTheGenericDevice) {
    GenericIsoDevice::Options o;
    o.Speed = UsbSpeed::High;
    // Bits 0 to 10 hold the packet size and bits 11 and 12 the additional transactions. 0x0800
    // adds one, so an interval carries 2 * 100 = 200 bytes.
    o.OutMaxPacket = 0x0800 | 100;  // two transactions per microframe
    ConfigurationView view(GenericIsoDevice::BuildDescriptors(o).Configuration);
    ASSERT_TRUE(view.HasHeader());
    EXPECT_EQ(view.NumInterfaces(), 2);
    // Three alternates over two interfaces: alternates are counted one by one, while
    // bNumInterfaces counts interface numbers.
    ASSERT_EQ(view.Alternates().size(), 3u);
    const AlternateInfo* a1 = view.Find(0, 1);
    ASSERT_NE(a1, nullptr);
    ASSERT_EQ(a1->Endpoints.size(), 2u);
    EXPECT_EQ(a1->Endpoints[0].Address, 0x01);
    EXPECT_EQ(a1->Endpoints[0].BytesPerInterval(), 200u);
    EXPECT_TRUE(a1->Endpoints[1].IsIn());
    EXPECT_EQ(view.Find(0, 2), nullptr);
    ASSERT_NE(view.FindEndpoint(0x83), nullptr);
    EXPECT_EQ(view.FindEndpoint(0x83)->Type(), 3);
}

TEST(ConfigurationViewTest, MalformedBlocksAreWalkedOnlyWithinTheirBounds) {
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        size_t alternates;
        // Compared only when the walk found an alternate; otherwise there is no first one to
        // index.
        size_t endpointsOfFirst;
    };
    const std::vector<uint8_t> iface = {9, 4, 0, 0, 1, 0xFF, 0, 0, 0};
    const std::vector<uint8_t> ep = {7, 5, 0x81, 1, 8, 0, 1};
    // Puts a 9-byte header before the body. A negative total means the true size goes into
    // wTotalLength; another value is written as given, so the header can disagree with the bytes.
    auto config = [](std::vector<uint8_t> body, int total = -1) {
        std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        for (uint8_t b : body) c.push_back(b);
        uint16_t t = static_cast<uint16_t>(total < 0 ? c.size() : total);
        c[2] = t & 0xFF;
        c[3] = t >> 8;
        return c;
    };
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        for (uint8_t x : b) a.push_back(x);
        return a;
    };
    // The walk ends at the smaller of wTotalLength and the real size. The well-formed block has 9
    // + 9 + 7 = 25 bytes: a total of 18 hides the endpoint, while 500 still finds it and stops at
    // 25. A bLength below 2 cannot hold length and type, so the interface after it is not reached.
    const Case cases[] = {
        {"well formed", config(join(iface, ep)), 1, 1},
        {"bLength 0 ends the walk", config(join({0, 4}, iface)), 0, 0},
        {"bLength 1 ends the walk", config(join({1, 4}, iface)), 0, 0},
        {"last descriptor runs past the block", config(join(iface, {7, 5, 0x81})), 1, 0},
        {"wTotalLength shorter than the bytes", config(join(iface, ep), 18), 1, 0},
        {"wTotalLength past the bytes", config(join(iface, ep), 500), 1, 1},
        {"more endpoints than bNumEndpoints", config(join(join(iface, ep), ep)), 1, 1},
        {"interface descriptor too short", config({8, 4, 0, 0, 1, 0xFF, 0, 0}), 0, 0},
        {"header only", config({}), 0, 0},
    };
    for (const Case& c : cases) {
        ConfigurationView view(c.block);
        EXPECT_TRUE(view.HasHeader()) << c.name;
        EXPECT_EQ(view.Alternates().size(), c.alternates) << c.name;
        if (!view.Alternates().empty()) {
            EXPECT_EQ(view.Alternates()[0].Endpoints.size(), c.endpointsOfFirst) << c.name;
        }
    }
    // A header needs nine bytes and descriptor type 2: the first block is too short, the second
    // has type 4.
    EXPECT_FALSE(ConfigurationView({9, 2, 9}).HasHeader());
    EXPECT_FALSE(ConfigurationView({9, 4, 9, 0, 0, 0, 0, 0, 0}).HasHeader());
}

// Strings are left out, so the parser has to supply the language list that the next test expects.
std::vector<uint8_t> RawFile(const DescriptorSet& s) {
    std::vector<uint8_t> bytes = s.Device;
    bytes.insert(bytes.end(), s.Configuration.begin(), s.Configuration.end());
    return bytes;
}

TEST(DescriptorFileTest, RawBytesSplitIntoDeviceAndConfiguration) {
    DescriptorSet built = GenericIsoDevice::BuildDescriptors({});
    DescriptorLoadResult r = ParseRawDescriptors(RawFile(built));
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Set.Device, built.Device);
    EXPECT_EQ(r.Set.Configuration, built.Configuration);
    EXPECT_EQ(r.Set.Strings[0], (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
}

TEST(DescriptorFileTest, MalformedFilesGiveOneLineReasons) {
    std::vector<uint8_t> good = RawFile(GenericIsoDevice::BuildDescriptors({}));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* fragment;
    };
    // Changes one byte in a copy. The configuration starts at offset 18, so 19 is its type and 20
    // and 21 are wTotalLength, low byte first.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    std::vector<uint8_t> extra = good;
    extra.push_back(0);
    const Case cases[] = {
        {"empty", {}, "fewer than the 18-byte device descriptor"},
        {"short device descriptor", std::vector<uint8_t>(good.begin(), good.begin() + 10), "fewer than the 18-byte"},
        {"device bLength", with(0, 9), "not an 18-byte device descriptor"},
        {"device type", with(1, 2), "not an 18-byte device descriptor"},
        {"no configuration", std::vector<uint8_t>(good.begin(), good.begin() + 20), "no configuration descriptor"},
        {"configuration type", with(19, 4), "not a configuration descriptor"},
        {"configuration bLength", with(18, 8), "not a configuration descriptor"},
        {"wTotalLength below 9", with(20, 5), "below 9"},
        {"wTotalLength past the end", with(21, 1), "runs past the end"},
        {"truncated file", std::vector<uint8_t>(good.begin(), good.end() - 3), "runs past the end"},
        {"trailing bytes", extra, "follow the configuration"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        // The case sets just the low byte to 5. The high byte must be 0 too, or the total would be
        // 256 or more and fail for another reason.
        if (std::string(c.name) == "wTotalLength below 9") bytes[21] = 0;
        DescriptorLoadResult r = ParseRawDescriptors(bytes);
        EXPECT_FALSE(r.Ok) << c.name;
        EXPECT_NE(r.Error.find(c.fragment), std::string::npos) << c.name << ": " << r.Error;
        EXPECT_EQ(r.Error.find('\n'), std::string::npos) << c.name;
    }
}

TEST(DescriptorFileTest, LoadsFromDiskAndNamesTheFileOnFailure) {
    // Named per host process: the other build configuration may run this test at the same time.
    std::string path = testing::TempDir() + "sim_usb_descriptors-" + std::to_string(::getpid()) + ".bin";
    std::vector<uint8_t> good = RawFile(GenericIsoDevice::BuildDescriptors({}));
    {
        // The enclosing block closes the stream, so the bytes are on disk before the loader opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    }
    DescriptorLoadResult r = LoadDescriptorFile(path);
    EXPECT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Set.Configuration.size(), good.size() - 18);
    // Removing the file makes the same path serve as the missing-file case below.
    std::remove(path.c_str());

    DescriptorLoadResult missing = LoadDescriptorFile(path);
    EXPECT_FALSE(missing.Ok);
    EXPECT_NE(missing.Error.find(path), std::string::npos);
}

// The largest framed set loads whole; the loader refuses anything longer unread.
TEST(DescriptorFileTest, LoadsTheLargestFramedSetAndNothingLonger) {
    std::vector<uint8_t> bytes = RawFile(GenericIsoDevice::BuildDescriptors({}));
    // Pads the configuration with zeros up to the limit, which is 18 device bytes plus the 65535
    // that a 16-bit wTotalLength can express.
    bytes.resize(kMaxRawDescriptorBytes);
    bytes[18 + 2] = 0xFF;  // wTotalLength 65535
    bytes[18 + 3] = 0xFF;
    const std::string path = testing::TempDir() + "sim_usb_largest-" + std::to_string(::getpid()) + ".bin";
    auto write = [&](const std::vector<uint8_t>& b) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    write(bytes);
    DescriptorLoadResult r = LoadDescriptorFile(path);
    EXPECT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Set.Configuration.size(), 65535u);

    // One byte more must fail on size. The text differs from the one for trailing bytes, which
    // shows which check refused the file.
    bytes.push_back(0);
    write(bytes);
    r = LoadDescriptorFile(path);
    EXPECT_FALSE(r.Ok);
    EXPECT_NE(r.Error.find("longer than"), std::string::npos) << r.Error;
    std::remove(path.c_str());
}

}  // namespace
}  // namespace sim::usb
