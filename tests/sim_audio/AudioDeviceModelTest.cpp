// The class and vendor requests of the audio models, byte for byte.
#include <gtest/gtest.h>

#include <UsbAudioClass.h>

#include "AudioRequests.h"
#include "sim/kernel/Clock.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamLayout.h"
#include "sim/usb/audio/UacDescriptorWriter.h"

namespace sim::usb::audio::test {
namespace {

// Drives simulated USB audio devices with class and vendor control requests and compares the
// acknowledgement and the answered bytes with what the descriptors and the configured behaviour
// promise. A device comes from the catalog by name, from a definition whose Behaviour was altered
// before Create, or from descriptors written in the test. Requests go in through Get and Set, and
// the effect is then read back both over the bus and through the model's own accessors such as
// ClockRate, Volume and StreamRate. State lives in the device, so the rows of a case table often
// build on the rows before them and their order matters. Time comes from the shared MachineClock,
// which the fixture resets around each test.
constexpr uint8_t kIn = UAC_RT_CLASS_INTERFACE_IN;    // 0xA1
constexpr uint8_t kOut = UAC_RT_CLASS_INTERFACE_OUT;  // 0x21
// UAC 2.0 has one CUR code for both directions, so bit 7 of the request type (kIn or kOut) decides
// between reading and writing. UAC 1.0 uses separate codes such as UAC1_GET_CUR and UAC1_SET_CUR.
constexpr uint8_t kCur = UAC2_REQUEST_CUR;
constexpr uint8_t kRange = UAC2_REQUEST_RANGE;

// MachineClock is one instance shared by the whole process, so it is reset both before and after a
// test: no test inherits an earlier one's time, and none leaves its stepped mode behind. Stepping
// lets a test place a request on an exact tick.
class AudioModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        MachineClock::Instance().ResetForTest();
        MachineClock::Instance().SetStepped();
    }
    void TearDown() override { MachineClock::Instance().ResetForTest(); }

    static std::shared_ptr<AudioDeviceModel> Make(AudioDeviceDefinition d) { return d.Create(); }
};

// --- UAC 2.0 clock source --------------------------------------------------------------------

TEST_F(AudioModelTest, ClockRangeAnswersTheCountThenTheSubrangesCutToWhatWasAsked) {
    auto dac = CreateAudioDevice("uac2-dac");
    const uint16_t value = Value(UAC2_CS_SAM_FREQ_CONTROL), index = Index(Uac2Dac::kClock);
    // Builds the full RANGE answer by hand: a two-byte count, then MIN, MAX and RES of four bytes
    // each. A discrete rate is a subrange with MIN equal to MAX and RES 0. Ten rates give 2 + 10 *
    // 12 = 122 bytes, and the assertion below also catches a rate family whose size no longer
    // matches the literal 10.
    std::vector<uint8_t> all = Le(10, 2);
    for (uint32_t r : DefaultRateFamily()) all = Concat({all, Le(r, 4), Le(r, 4), Le(0, 4)});
    ASSERT_EQ(all.size(), 122u);

    struct Case { const char* name; uint16_t wLength; size_t expect; };
    const Case cases[] = {
        {"count only, as a driver asks first", 2, 2},
        {"a 16-byte probe: count, first subrange and a part", 16, 16},
        {"exactly 2 + 12n", 122, 122},
        {"more than there is", 512, 122},
        {"odd length mid-subrange", 9, 9},
        {"nothing", 0, 0},
    };
    // Whatever wLength is, the answer must be a prefix of the full block, even when the cut falls
    // inside a field. With 16 bytes that is the count, one subrange of 12 and the first two bytes
    // of the next MIN. A zero length is still acknowledged, with no bytes.
    for (const Case& c : cases) {
        Answer a = Get(*dac, kIn, kRange, value, index, c.wLength);
        ASSERT_TRUE(a.Ack) << c.name;
        EXPECT_EQ(a.Bytes, std::vector<uint8_t>(all.begin(), all.begin() + c.expect)) << c.name;
    }
    // The log keeps the setup packet exactly.
    EXPECT_EQ(dac->RequestLog().front().Setup, (SetupPacket{0xA1, 2, 0x0100, 0x0500, 2}));
}

TEST_F(AudioModelTest, ClockRangeOfABuggyDeviceIsShortOrLiesAboutItsCount) {
    AudioDeviceDefinition d = Uac2Dac::Define();
    d.Behaviour.ClockRanges = {{44100, 44100, 0}, {48000, 96000, 48000}};
    // The full answer would be 2 + 2 * 12 = 26 bytes. A limit of 20 leaves the count, the first
    // subrange, the second MIN and only two bytes of the second MAX, while the count still says 2.
    d.Behaviour.RangeAnswerLimit = 20;
    auto shortDevice = d.Create();
    Answer a = Get(*shortDevice, kIn, kRange, Value(1), Index(5), 26);
    EXPECT_EQ(a.Bytes, Concat({Le(2, 2), Le(44100, 4), Le(44100, 4), Le(0, 4), Le(48000, 4), Le(96000, 2)}));

    // The same definition is reused, so the limit has to be lifted before the false count is
    // tried, or the answer would again end at 20 bytes.
    d.Behaviour.RangeAnswerLimit.reset();
    d.Behaviour.DeclaredSubranges = 200;
    auto liar = d.Create();
    // Asks for the 2402 bytes that 200 subranges would need. Only the count field is false: the
    // data still ends after the two real subranges, so a reader must go by the length received and
    // not by the count.
    a = Get(*liar, kIn, kRange, Value(1), Index(5), 2 + 12 * 200);
    ASSERT_EQ(a.Bytes.size(), 26u) << "holds two subranges whatever it claims";
    EXPECT_EQ(a.Bytes[0], 200);
    EXPECT_EQ(a.Bytes[1], 0);
}

TEST_F(AudioModelTest, SamplingFrequencyCurReadsAndSetsOnlyOfferedRates) {
    auto dac = CreateAudioDevice("uac2-dac");
    const uint16_t value = Value(UAC2_CS_SAM_FREQ_CONTROL), index = Index(Uac2Dac::kClock);
    EXPECT_EQ(Get(*dac, kIn, kCur, value, index, 4).Bytes, Le(48000, 4));

    struct Case { const char* name; std::vector<uint8_t> data; bool ack; uint32_t after; };
    // Rows share one device, so a refused row expects the rate left by the last accepted one.
    // 44100 fits into three bytes and is an offered rate, so the three-byte and five-byte rows can
    // fail only on their length.
    const Case cases[] = {
        {"a rate of the family", Le(705600, 4), true, 705600},
        {"a rate it does not offer", Le(50000, 4), false, 705600},
        {"three bytes", Le(44100, 3), false, 705600},
        {"five bytes", Le(44100, 5), false, 705600},
        {"back to 44100", Le(44100, 4), true, 44100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(*dac, kOut, kCur, value, index, c.data), c.ack) << c.name;
        EXPECT_EQ(dac->ClockRate(Uac2Dac::kClock), c.after) << c.name;
        EXPECT_EQ(Get(*dac, kIn, kCur, value, index, 4).Bytes, Le(c.after, 4)) << c.name;
    }
    // Only the accepted changes to 705600 and 44100 count; neither the three refused requests nor
    // the start at 48000 does.
    EXPECT_EQ(dac->RateChangeCount(Uac2Dac::kClock), 2u);
    // Both streams take their rate from the one clock entity, so a single SAM_FREQ request moves
    // render and capture together.
    EXPECT_EQ(dac->StreamRate(Uac2Dac::kRenderInterface), 44100u);
    EXPECT_EQ(dac->StreamRate(Uac2Dac::kCaptureInterface), 44100u);

    // Continuous subranges take every multiple of their resolution.
    AudioDeviceDefinition d = Uac2Dac::Define();
    d.Behaviour.ClockRanges = {{50000, 96000, 1000}};
    auto stepped = d.Create();
    EXPECT_EQ(stepped->ClockRate(5), 50000u) << "48000 is not offered: starts at its lowest rate";
    // 57000 is 50000 + 7 * 1000 and lies on the grid; 57500 is inside the range but 500 off a
    // step, so being between MIN and MAX is not enough.
    EXPECT_TRUE(Set(*stepped, kOut, kCur, value, index, Le(57000, 4)));
    EXPECT_FALSE(Set(*stepped, kOut, kCur, value, index, Le(57500, 4)));
}

TEST_F(AudioModelTest, ClockStaysInvalidForTheSettleTimeAfterARateChange) {
    AudioDeviceDefinition d = Uac2Dac::Define();
    // The unit is 100 ns, so 10000 ticks make one millisecond and the settle time is 200000 ticks.
    d.Behaviour.ClockSettle100ns = 20 * 10000;  // 20 ms
    auto dac = d.Create();
    const uint16_t valid = Value(UAC2_CS_CLOCK_VALID_CONTROL), index = Index(Uac2Dac::kClock);
    auto validity = [&] { return Get(*dac, kIn, kCur, valid, index, 1).Bytes; };
    // A new device reports a valid clock at once; the settle time applies to a rate change and not
    // to creation.
    EXPECT_EQ(validity(), std::vector<uint8_t>{1});

    // Time moves on by 5 ms before the change, so the settle time must be counted from the change
    // itself. Counted from device creation it would end after only 15 ms more, and the check one
    // tick before the full 20 ms would fail.
    MachineClock::Instance().Advance(5 * 10000);
    ASSERT_TRUE(Set(*dac, kOut, kCur, Value(1), index, Le(96000, 4)));
    EXPECT_EQ(validity(), std::vector<uint8_t>{0});
    MachineClock::Instance().Advance(20 * 10000 - 1);
    EXPECT_EQ(validity(), std::vector<uint8_t>{0}) << "one tick before the settle time";
    MachineClock::Instance().Advance(1);
    EXPECT_EQ(validity(), std::vector<uint8_t>{1});

    // Setting the rate it already runs at does not unlock it.
    ASSERT_TRUE(Set(*dac, kOut, kCur, Value(1), index, Le(96000, 4)));
    EXPECT_EQ(validity(), std::vector<uint8_t>{1});

    // An unlocked clock stays invalid however long one waits.
    dac->SetClockLocked(Uac2Dac::kClock, false);
    MachineClock::Instance().Advance(1000 * 10000);
    EXPECT_EQ(validity(), std::vector<uint8_t>{0});
    // Locking again makes the clock valid immediately, with no new settle time, because the rate
    // did not change.
    dac->SetClockLocked(Uac2Dac::kClock, true);
    EXPECT_EQ(validity(), std::vector<uint8_t>{1});
}

TEST_F(AudioModelTest, ClockRequestsOutsideWhatTheDescriptorDeclaresStall) {
    auto dac = CreateAudioDevice("uac2-dac");
    struct Case { const char* name; uint8_t type; uint8_t request; uint16_t value; uint16_t index; std::vector<uint8_t> data; };
    // Each row departs from an acceptable clock request in one respect. The RANGE write carries 14
    // bytes, the size of a count and one subrange, so its length is not an obvious reason for the
    // refusal.
    const Case cases[] = {
        {"CLOCK_VALID is read-only", kOut, kCur, Value(2), Index(5), {1}},
        {"CLOCK_VALID has no RANGE", kIn, kRange, Value(2), Index(5), {}},
        {"SAM_FREQ RANGE cannot be set", kOut, kRange, Value(1), Index(5), Le(0, 14)},
        {"channel 1 of a clock", kIn, kCur, Value(1, 1), Index(5), {}},
        {"control selector 0", kIn, kCur, Value(0), Index(5), {}},
        {"an entity that does not exist", kIn, kCur, Value(1), Index(9), {}},
        {"the wrong interface", kIn, kCur, Value(1), Index(5, 1), {}},
        {"MEM request", kIn, UAC2_REQUEST_MEM, Value(1), Index(5), {}},
    };
    for (const Case& c : cases) {
        // Bit 7 of the request type is the direction. Reads ask for 4 bytes and leave the row's
        // data unused; writes send the data.
        bool ack = (c.type & 0x80) != 0 ? Get(*dac, c.type, c.request, c.value, c.index, 4).Ack
                                        : Set(*dac, c.type, c.request, c.value, c.index, c.data);
        EXPECT_FALSE(ack) << c.name;
    }

    // A fixed clock without a validity control: SAM_FREQ read-only, CLOCK_VALID absent.
    DescriptorBuilder b;
    UacDescriptorWriter w(b, UacVersion::Uac2);
    w.BeginControl(0);
    // bmControls holds two bits per control, where 01 means read-only and 11 means settable. 0x01
    // therefore declares a readable frequency and no validity control.
    w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_FIXED, 0x01);
    w.EndControl();
    AudioDeviceModel fixed(b.Build(), UsbSpeed::High);
    EXPECT_EQ(Get(fixed, kIn, kCur, Value(1), Index(5), 4).Bytes, Le(44100, 4));
    // The value sent is the rate the clock already runs at, so the refusal comes from the
    // read-only control and not from the rate. RANGE, being a read, is still answered.
    EXPECT_FALSE(Set(fixed, kOut, kCur, Value(1), Index(5), Le(44100, 4)));
    EXPECT_TRUE(Get(fixed, kIn, kRange, Value(1), Index(5), 2).Ack);
    EXPECT_FALSE(Get(fixed, kIn, kCur, Value(2), Index(5), 1).Ack);
}

// --- UAC 2.0 clock selector ------------------------------------------------------------------

TEST_F(AudioModelTest, SelectorCurIsOneBasedAndMovesTheStreamToTheOtherClock) {
    auto dev = CreateAudioDevice("uac2-selector");
    const uint16_t value = Value(UAC2_CX_CLOCK_SELECTOR_CONTROL), index = Index(Uac2Selector::kSelector);
    EXPECT_EQ(Get(*dev, kIn, kCur, value, index, 1).Bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(dev->StreamRate(Uac2Selector::kRenderInterface), 44100u);
    EXPECT_EQ(dev->ClockRate(Uac2Selector::kClock48), 48000u);

    // Each source offers only its own family.
    EXPECT_FALSE(Set(*dev, kOut, kCur, Value(1), Index(Uac2Selector::kClock44), Le(96000, 4)));
    // Changes the 48 kHz clock while the stream still runs from the other one. When the selector
    // moves later, the stream must show 96000, which proves that it follows the selected clock's
    // current rate and not that clock's start value of 48000.
    EXPECT_TRUE(Set(*dev, kOut, kCur, Value(1), Index(Uac2Selector::kClock48), Le(96000, 4)));

    struct Case { const char* name; std::vector<uint8_t> data; bool ack; uint8_t input; };
    // Input numbers start at 1, so with two inputs both 0 and 3 are out of range. The first byte
    // of the two-byte row names a real input; if the length were ignored the selector would move
    // back to 1.
    const Case cases[] = {
        {"second input", {2}, true, 2},
        {"input 0 does not exist", {0}, false, 2},
        {"input 3 does not exist", {3}, false, 2},
        {"two bytes", {1, 0}, false, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(*dev, kOut, kCur, value, index, c.data), c.ack) << c.name;
        EXPECT_EQ(dev->SelectorInput(Uac2Selector::kSelector), c.input) << c.name;
    }
    EXPECT_EQ(Get(*dev, kIn, kCur, value, index, 1).Bytes, std::vector<uint8_t>{2});
    EXPECT_EQ(dev->EffectiveClockSource(Uac2Selector::kSelector), Uac2Selector::kClock48);
    EXPECT_EQ(dev->StreamRate(Uac2Selector::kRenderInterface), 96000u);
    EXPECT_FALSE(Get(*dev, kIn, kRange, value, index, 8).Ack) << "a selector has no RANGE";
}

// --- UAC 2.0 terminals -----------------------------------------------------------------------

TEST_F(AudioModelTest, ConnectorAnswersTheClusterWhileConnectedAndZerosWhileNot) {
    auto dac = CreateAudioDevice("uac2-dac");
    const uint16_t value = Value(UAC2_TE_CONNECTOR_CONTROL);
    // Six bytes: the channel count 2, the four-byte channel mask 0x00000003 for front left and
    // front right, and a channel name string index of 0.
    const std::vector<uint8_t> cluster = {2, 0x03, 0, 0, 0, 0};
    EXPECT_EQ(Get(*dac, kIn, kCur, value, Index(Uac2Dac::kSpeakerTerminal), 6).Bytes, cluster);
    EXPECT_EQ(Get(*dac, kIn, kCur, value, Index(Uac2Dac::kLineInTerminal), 6).Bytes, cluster);
    dac->SetConnected(Uac2Dac::kSpeakerTerminal, false);
    // An unplugged connector still acknowledges the request and keeps the full length. The driver
    // learns of it from a channel count of 0, which the one-byte read below is enough to fetch.
    EXPECT_EQ(Get(*dac, kIn, kCur, value, Index(Uac2Dac::kSpeakerTerminal), 6).Bytes, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(Get(*dac, kIn, kCur, value, Index(Uac2Dac::kSpeakerTerminal), 1).Bytes, std::vector<uint8_t>{0});

    EXPECT_FALSE(Get(*dac, kIn, kCur, value, Index(Uac2Dac::kRenderTerminal), 6).Ack) << "no connector control";
    // Sends back exactly the bytes the terminal reported, so neither length nor content can
    // explain the refusal.
    EXPECT_FALSE(Set(*dac, kOut, kCur, value, Index(Uac2Dac::kSpeakerTerminal), cluster)) << "read-only";
    EXPECT_FALSE(Get(*dac, kIn, kCur, Value(UAC2_TE_OVERLOAD_CONTROL), Index(Uac2Dac::kSpeakerTerminal), 1).Ack);

    AudioDeviceDefinition d = Uac2Dac::Define();
    // The starting jack state can also be part of the definition, so a device can come up
    // unplugged without a SetConnected call.
    d.Behaviour.DisconnectedTerminals = {Uac2Dac::kLineInTerminal};
    auto unplugged = d.Create();
    EXPECT_FALSE(unplugged->IsConnected(Uac2Dac::kLineInTerminal));
    EXPECT_EQ(Get(*unplugged, kIn, kCur, value, Index(Uac2Dac::kLineInTerminal), 6).Bytes[0], 0);
}

// --- UAC 2.0 feature unit --------------------------------------------------------------------

TEST_F(AudioModelTest, FeatureUnitControlsFollowBmaControlsPerChannel) {
    auto dac = CreateAudioDevice("uac2-dac");
    const uint16_t fu = Index(Uac2Dac::kFeatureUnit);
    const uint16_t mute = UAC_FU_MUTE_CONTROL, volume = UAC_FU_VOLUME_CONTROL;
    struct Case { const char* name; uint8_t cs; uint8_t ch; bool get; bool set; };
    // Reading and writing must agree with the control bits of that one channel: mute exists on the
    // master only and volume on channels 1 and 2 only.
    const Case cases[] = {
        {"master mute", 1, 0, true, true},
        {"mute on channel 1 (absent)", 1, 1, false, false},
        {"master volume (absent)", 2, 0, false, false},
        {"volume on channel 1", 2, 1, true, true},
        {"volume on channel 2", 2, 2, true, true},
        {"volume on channel 3 (beyond the cluster)", 2, 3, false, false},
        {"bass (absent everywhere)", 3, 1, false, false},
    };
    for (const Case& c : cases) {
        // Mute is one byte and volume two. The size has to fit the control, or an acceptable row
        // would be refused for its length. The writes send zeros, so the value checks after the
        // loop start from 0.
        uint16_t size = c.cs == mute ? 1 : 2;
        EXPECT_EQ(Get(*dac, kIn, kCur, Value(c.cs, c.ch), fu, size).Ack, c.get) << c.name;
        EXPECT_EQ(Set(*dac, kOut, kCur, Value(c.cs, c.ch), fu, std::vector<uint8_t>(size, 0)), c.set) << c.name;
    }

    // Values: mute bytes are kept as sent, volume in 1/256 dB is clamped into the range.
    EXPECT_TRUE(Set(*dac, kOut, kCur, Value(mute, 0), fu, {2}));
    EXPECT_EQ(dac->Mute(Uac2Dac::kFeatureUnit, 0), 2);
    EXPECT_EQ(Get(*dac, kIn, kCur, Value(mute, 0), fu, 1).Bytes, std::vector<uint8_t>{2});
    // -3 dB is -768, or 0xFD00 as a 16-bit two's complement value, so it goes over the bus as 00
    // FD.
    EXPECT_TRUE(Set(*dac, kOut, kCur, Value(volume, 2), fu, Le(static_cast<uint16_t>(-3 * 256), 2)));
    EXPECT_EQ(dac->Volume(Uac2Dac::kFeatureUnit, 2), -768);
    EXPECT_EQ(dac->Volume(Uac2Dac::kFeatureUnit, 1), 0) << "channels are independent";
    EXPECT_EQ(Get(*dac, kIn, kCur, Value(volume, 2), fu, 2).Bytes, (std::vector<uint8_t>{0x00, 0xFD}));
    // An out-of-range volume is acknowledged and clamped, unlike a clock rate, which is refused.
    // -32768 ends at -25600, which is -100 dB, and 0x0600, which is +6 dB, ends at 0.
    EXPECT_TRUE(Set(*dac, kOut, kCur, Value(volume, 1), fu, Le(static_cast<uint16_t>(-32768), 2)));
    EXPECT_EQ(dac->Volume(Uac2Dac::kFeatureUnit, 1), -25600);
    EXPECT_TRUE(Set(*dac, kOut, kCur, Value(volume, 1), fu, Le(0x0600, 2)));
    EXPECT_EQ(dac->Volume(Uac2Dac::kFeatureUnit, 1), 0);
    EXPECT_FALSE(Set(*dac, kOut, kCur, Value(volume, 1), fu, {0})) << "one byte of volume";
    EXPECT_FALSE(Get(*dac, kIn, kRange, Value(mute, 0), fu, 8).Ack) << "mute has no RANGE";
}

TEST_F(AudioModelTest, VolumeRangeListsEverySubrange) {
    AudioDeviceDefinition d = Uac2Dac::Define();
    // In dB: -127 to -50 in steps of 2, -50 to 0 in steps of 0.5, and 0 to +6 in steps of 1. A
    // volume subrange takes three two-byte fields, so the whole answer is 2 + 3 * 6 = 20 bytes.
    d.Behaviour.VolumeRanges = {{-32512, -12800, 512}, {-12800, 0, 128}, {0, 1536, 256}};
    auto dac = d.Create();
    const std::vector<uint8_t> all = Concat({Le(3, 2), Le(0x8100, 2), Le(0xCE00, 2), Le(512, 2), Le(0xCE00, 2),
                                             Le(0, 2), Le(128, 2), Le(0, 2), Le(1536, 2), Le(256, 2)});
    EXPECT_EQ(Get(*dac, kIn, kRange, Value(2, 1), Index(2), 8).Bytes,
              std::vector<uint8_t>(all.begin(), all.begin() + 8))
        << "the 8 bytes a driver reads: the count and the first subrange";
    EXPECT_EQ(Get(*dac, kIn, kRange, Value(2, 1), Index(2), 20).Bytes, all);
    EXPECT_FALSE(Get(*dac, kIn, kRange, Value(2, 0), Index(2), 8).Ack) << "no master volume";
    // Clamped to the union of the subranges.
    ASSERT_TRUE(Set(*dac, kOut, kCur, Value(2, 1), Index(2), Le(0x0700, 2)));
    EXPECT_EQ(dac->Volume(2, 1), 1536);
}

// --- UAC 1.0 ---------------------------------------------------------------------------------

TEST_F(AudioModelTest, Uac1FeatureUnitAnswersCurMinMaxRes) {
    auto dev = CreateAudioDevice("uac1-fs");
    const uint16_t fu = Index(Uac1FullSpeed::kFeatureUnit);
    struct Case { const char* name; uint8_t type; uint8_t request; uint16_t value; uint16_t length; bool ack; std::vector<uint8_t> answer; };
    // Volumes are in 1/256 dB: 0xC400 is -60 dB, 0x0600 is +6 dB and 0x0100 is a step of 1 dB. UAC
    // 1.0 asks for minimum, maximum and resolution one at a time instead of in one RANGE block.
    const Case cases[] = {
        {"GET_CUR volume ch1", kIn, UAC1_GET_CUR, Value(2, 1), 2, true, Le(0, 2)},
        {"GET_MIN volume ch1", kIn, UAC1_GET_MIN, Value(2, 1), 2, true, Le(0xC400, 2)},
        {"GET_MAX volume ch2", kIn, UAC1_GET_MAX, Value(2, 2), 2, true, Le(0x0600, 2)},
        {"GET_RES volume ch2", kIn, UAC1_GET_RES, Value(2, 2), 2, true, Le(0x0100, 2)},
        {"GET_CUR mute master", kIn, UAC1_GET_CUR, Value(1, 0), 1, true, {0}},
        {"GET_MIN of mute", kIn, UAC1_GET_MIN, Value(1, 0), 1, false, {}},
        {"volume on the master (absent)", kIn, UAC1_GET_CUR, Value(2, 0), 2, false, {}},
        {"mute on channel 1 (absent)", kIn, UAC1_GET_CUR, Value(1, 1), 1, false, {}},
        {"channel 3 of two", kIn, UAC1_GET_CUR, Value(2, 3), 2, false, {}},
        {"UAC 2.0 style RANGE", kIn, UAC2_REQUEST_RANGE, Value(2, 1), 8, false, {}},
        {"GET_CUR sent as host-to-device", kOut, UAC1_GET_CUR, Value(2, 1), 2, false, {}},
    };
    for (const Case& c : cases) {
        Answer a = Get(*dev, c.type, c.request, c.value, fu, c.length);
        EXPECT_EQ(a.Ack, c.ack) << c.name;
        // Compared for refused rows too, so a stalled request must leave no bytes behind.
        EXPECT_EQ(a.Bytes, c.answer) << c.name;
    }
    EXPECT_TRUE(Set(*dev, kOut, UAC1_SET_CUR, Value(2, 1), fu, Le(0xF600, 2)));  // -10 dB
    EXPECT_EQ(dev->Volume(Uac1FullSpeed::kFeatureUnit, 1), -2560);
    EXPECT_EQ(Get(*dev, kIn, UAC1_GET_CUR, Value(2, 1), fu, 2).Bytes, Le(0xF600, 2));
    EXPECT_TRUE(Set(*dev, kOut, UAC1_SET_CUR, Value(1, 0), fu, {1}));
    EXPECT_EQ(dev->Mute(Uac1FullSpeed::kFeatureUnit, 0), 1);
    // The limits can be read but not moved, even on a channel whose volume can be set.
    EXPECT_FALSE(Set(*dev, kOut, UAC1_SET_MIN, Value(2, 1), fu, Le(0, 2)));
    EXPECT_FALSE(Get(*dev, kIn, kCur, Value(UAC2_TE_CONNECTOR_CONTROL), Index(3), 6).Ack) << "UAC 1.0 terminals have no controls";
}

TEST_F(AudioModelTest, Uac1EndpointSamplingFrequencyIsThreeBytesLittleEndian) {
    auto dev = CreateAudioDevice("uac1-fs");
    const uint8_t in = UAC_RT_CLASS_ENDPOINT_IN, out = UAC_RT_CLASS_ENDPOINT_OUT;
    const uint16_t freq = Value(UAC1_EP_SAMPLING_FREQ_CONTROL);
    // For endpoint requests wIndex is the plain endpoint address; there is no entity number in the
    // high byte as there is for a feature unit.
    const uint16_t render = Uac1FullSpeed::kRenderEndpoint, capture = Uac1FullSpeed::kCaptureEndpoint;
    EXPECT_EQ(Get(*dev, in, UAC1_GET_CUR, freq, render, 3).Bytes, (std::vector<uint8_t>{0x44, 0xAC, 0x00}));
    EXPECT_EQ(Get(*dev, in, UAC1_GET_MIN, freq, render, 3).Bytes, Le(44100, 3));
    EXPECT_EQ(Get(*dev, in, UAC1_GET_MAX, freq, render, 3).Bytes, Le(96000, 3));

    struct Case { const char* name; uint16_t endpoint; std::vector<uint8_t> data; bool ack; uint32_t after; };
    // Each endpoint has its own rate and its own list. The capture rows start from 44100 although
    // render already runs at 96000, and 96000 is refused there although render accepts it. The
    // four-byte row carries an offered rate, so only its length is wrong.
    const Case cases[] = {
        {"48000 on the render endpoint", render, {0x80, 0xBB, 0x00}, true, 48000},
        {"a rate no alternate lists", render, Le(32000, 3), false, 48000},
        {"four bytes", render, Le(96000, 4), false, 48000},
        {"96000", render, Le(96000, 3), true, 96000},
        {"96000 is not a capture rate", capture, Le(96000, 3), false, 44100},
        {"48000 on the capture endpoint", capture, Le(48000, 3), true, 48000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(*dev, out, UAC1_SET_CUR, freq, c.endpoint, c.data), c.ack) << c.name;
        EXPECT_EQ(dev->EndpointRate(static_cast<uint8_t>(c.endpoint)), c.after) << c.name;
        EXPECT_EQ(Get(*dev, in, UAC1_GET_CUR, freq, c.endpoint, 3).Bytes, Le(c.after, 3)) << c.name;
    }
    // The two streams end at different rates, which the single-clock UAC 2.0 device above cannot
    // do.
    EXPECT_EQ(dev->StreamRate(Uac1FullSpeed::kRenderInterface), 96000u);
    EXPECT_EQ(dev->StreamRate(Uac1FullSpeed::kCaptureInterface), 48000u);

    EXPECT_FALSE(Get(*dev, in, UAC1_GET_CUR, freq, 0x03, 3).Ack) << "no such endpoint";
    EXPECT_FALSE(Get(*dev, in, UAC1_GET_CUR, Value(UAC1_EP_PITCH_CONTROL), render, 1).Ack);
    EXPECT_FALSE(Get(*dev, kIn, UAC1_GET_CUR, freq, render, 3).Ack) << "interface recipient";

    // Without the control in EP_GENERAL the rate can be read but not set.
    DescriptorBuilder b;
    UacDescriptorWriter w(b, UacVersion::Uac1);
    w.BeginControl(0, UAC_CLASS_AUDIO, 0, {1});
    // The capture path is microphone terminal 1, USB streaming terminal 2, interface 1 through its
    // TerminalLink, then endpoint 0x81. The output terminal names its source by ID, so it may be
    // written before the input terminal.
    w.OutputTerminal(2, UAC_TT_USB_STREAMING, 1, 0);
    w.InputTerminal(1, UAC_TT_MICROPHONE, 0, 1, 0x4);
    w.EndControl();
    WriteStreamInterface(w, {.Number = 1, .TerminalLink = 2, .Channels = 1, .Formats = {{2, 16}},
                             .Rates = {44100, 48000}, .DataEndpoint = 0x81, .HighSpeed = false});
    AudioDeviceDefinition fixedRate{.Descriptors = b.Build(), .Speed = UsbSpeed::Full};
    // Starts at 48000, the second rate in the list, so the read below shows the configured value
    // and not simply the first rate. 44100 is listed too, so the refused write is due to the
    // absent control alone.
    fixedRate.Behaviour.InitialEndpointRates[0x81] = 48000;
    auto mic = fixedRate.Create();
    EXPECT_EQ(Get(*mic, in, UAC1_GET_CUR, freq, 0x81, 3).Bytes, Le(48000, 3));
    EXPECT_FALSE(Set(*mic, out, UAC1_SET_CUR, freq, 0x81, Le(44100, 3)));
}

// --- the vendor mode request -----------------------------------------------------------------

// A UAC 2.0 device with three render interfaces (1, 2, 3).
AudioDeviceDefinition ThreeStreams() {
    DescriptorBuilder b;
    UacDescriptorWriter w(b, UacVersion::Uac2);
    w.BeginControl(0);
    w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    // Each USB streaming terminal t feeds speaker terminal t + 10, and all of them run from clock
    // 5. The IDs 1 to 3, 11 to 13 and 5 must not collide, because requests and links address
    // entities by ID. Interface i below links to terminal i and uses endpoint address i, whose
    // clear top bit makes it an OUT endpoint.
    for (uint8_t t : {1, 2, 3}) {
        w.InputTerminal(t, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        w.OutputTerminal(static_cast<uint8_t>(t + 10), UAC_TT_SPEAKER, t, 5);
    }
    w.EndControl();
    for (uint8_t i : {1, 2, 3})
        WriteStreamInterface(w, {.Number = i, .TerminalLink = i, .Formats = {{4, 32}}, .MaxRate = 192000,
                                 .DataEndpoint = i});
    return {.Descriptors = b.Build(), .Speed = UsbSpeed::High};
}

TEST_F(AudioModelTest, VendorModeIsKeptPerInterfaceAndStalledWhereConfigured) {
    AudioDeviceDefinition d = ThreeStreams();
    d.Behaviour.VendorModeStalledInterfaces = {2};
    auto dev = d.Create();
    // 0x41 is a host-to-device vendor request to an interface. Request number 0 carries the mode
    // in wValue and the interface in wIndex, with no data stage.
    auto mode = [&](uint16_t value, uint16_t iface) { return Set(*dev, 0x41, 0, value, iface, {}); };

    EXPECT_TRUE(mode(UAC_VENDOR_MODE_DSD_NATIVE, 1));
    EXPECT_FALSE(mode(UAC_VENDOR_MODE_DSD_NATIVE, 2));
    EXPECT_TRUE(mode(UAC_VENDOR_MODE_DSD_NATIVE, 3));
    EXPECT_EQ(dev->VendorMode(1), std::optional<uint16_t>(1));
    // No value means that no mode was ever accepted, which differs from PCM: interface 1 holds an
    // explicit 0 after it is switched back.
    EXPECT_EQ(dev->VendorMode(2), std::nullopt);
    EXPECT_EQ(dev->VendorMode(3), std::optional<uint16_t>(1));
    EXPECT_TRUE(mode(UAC_VENDOR_MODE_PCM, 1));
    EXPECT_EQ(dev->VendorMode(1), std::optional<uint16_t>(0));
    EXPECT_EQ(dev->VendorMode(3), std::optional<uint16_t>(1));

    struct Case { const char* name; uint8_t type; uint8_t request; uint16_t index; std::vector<uint8_t> data; };
    // Apart from the interface, each row changes one part of a request that interface 1 accepts.
    // The low byte of 0x0101 names that interface, so the refusal shows that the whole of wIndex
    // is checked and not just its low byte.
    const Case refused[] = {
        {"the AudioControl interface", 0x41, 0, 0, {}},
        {"an interface that does not exist", 0x41, 0, 7, {}},
        {"a data stage", 0x41, 0, 1, {1}},
        {"another request number", 0x41, 1, 1, {}},
        {"device recipient", 0x40, 0, 1, {}},
        {"high byte in wIndex", 0x41, 0, 0x0101, {}},
    };
    for (const Case& c : refused) EXPECT_FALSE(Set(*dev, c.type, c.request, 1, c.index, c.data)) << c.name;

    // Switching acceptance at run time; the kept mode is not lost.
    dev->SetVendorModeAccepted(2, true);
    dev->SetVendorModeAccepted(3, false);
    EXPECT_TRUE(mode(1, 2));
    // The refused switch to PCM must leave interface 3 at the mode 1 it took earlier; withdrawing
    // acceptance blocks new requests but does not clear what is kept.
    EXPECT_FALSE(mode(0, 3));
    EXPECT_EQ(dev->VendorMode(3), std::optional<uint16_t>(1));
}

TEST_F(AudioModelTest, BusResetReturnsEveryControlToItsStartValue) {
    auto dac = CreateAudioDevice("uac2-dac");
    // Every state is first moved off its start value, and ASSERT stops the test if a request is
    // refused; otherwise the checks after the reset could pass without the reset doing anything.
    // 0xFF00 is -1 dB.
    ASSERT_TRUE(Set(*dac, kOut, kCur, Value(1), Index(5), Le(192000, 4)));
    ASSERT_TRUE(Set(*dac, kOut, kCur, Value(1, 0), Index(2), {1}));
    ASSERT_TRUE(Set(*dac, kOut, kCur, Value(2, 1), Index(2), Le(0xFF00, 2)));
    ASSERT_TRUE(Set(*dac, 0x41, 0, 1, 1, {}));
    dac->SetConnected(Uac2Dac::kSpeakerTerminal, false);
    dac->OnBusReset();
    EXPECT_EQ(dac->ClockRate(5), 48000u);
    EXPECT_EQ(dac->Mute(2, 0), 0);
    EXPECT_EQ(dac->Volume(2, 1), 0);
    EXPECT_EQ(dac->VendorMode(1), std::nullopt);
    EXPECT_FALSE(dac->IsConnected(Uac2Dac::kSpeakerTerminal)) << "the jack is not the device's state";
}

TEST_F(AudioModelTest, OtherMakersStallTheVendorRequestAndUnknownRequestsReachTheCatchAll) {
    auto quirk = CreateAudioDevice("quirk-0644-8045");
    EXPECT_FALSE(Set(*quirk, 0x41, 0, 0, Quirk06448045::kRenderInterface, {}));
    // 0xC0 is a device-to-host vendor request to the device. It stalls while no handler is
    // installed, and the same request is answered once OnAnyRequest has been given one.
    EXPECT_FALSE(Get(*quirk, 0xC0, 0x55, 0, 0, 4).Ack);
    // The handler supplies the answer through t.In and its return value decides the
    // acknowledgement. It gives one byte for a request of four, and the host sees just that one.
    quirk->OnAnyRequest([](DeviceModel&, ControlTransfer& t) {
        t.In = {0xAB};
        return ControlOutcome::Ack;
    });
    EXPECT_EQ(Get(*quirk, 0xC0, 0x55, 0, 0, 4).Bytes, std::vector<uint8_t>{0xAB});
    // Audio requests are still the model's own.
    EXPECT_EQ(Get(*quirk, kIn, kCur, Value(1), Index(5), 4).Bytes, Le(44100, 4));
}

}  // namespace
}  // namespace sim::usb::audio::test
