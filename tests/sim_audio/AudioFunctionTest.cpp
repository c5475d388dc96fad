// Audio devices made from raw descriptor bytes, and the models' own reading of descriptors that
// are broken in every way a file or a fuzzer can break them.
#include <gtest/gtest.h>

#include <UsbAudioClass.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include <unistd.h>

#include "AudioRequests.h"
#include "sim/kernel/Clock.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamLayout.h"
#include "sim/usb/audio/UacDescriptorWriter.h"

namespace sim::usb::audio::test {
namespace {

// The device descriptor comes first and the configuration block directly after it, the layout the
// byte loader splits again. String descriptors are not carried over.
std::vector<uint8_t> FileBytes(const DescriptorSet& set) {
    return Concat({set.Device, set.Configuration});
}

// Builds devices from bytes alone and checks what the loader has to fill in, since descriptors
// hold neither the UAC 2.0 rate list nor the bus speed: rates come from the options or a default
// family, speed from the UAC version unless the options force one.
TEST(AudioRawDevice, DescriptorBytesBecomeADeviceWithTheRatesGiven) {
    const AudioDeviceDefinition dac = Uac2Dac::Define();
    RawDeviceResult r = CreateAudioDeviceFromBytes(FileBytes(dac.Descriptors), {.Rates = {44100, 96000}});
    ASSERT_NE(r.Model, nullptr) << r.Error;
    EXPECT_TRUE(r.Error.empty());
    EXPECT_EQ(r.Model->Speed(), UsbSpeed::High) << "UAC 2.0 defaults to high speed";
    EXPECT_EQ(r.Model->Descriptors().Configuration, dac.Descriptors.Configuration);
    // A RANGE answer is a two-byte subrange count followed by twelve bytes per subrange: minimum,
    // maximum and resolution, four bytes each. Two discrete rates give 2 + 2 * 12 = 26 bytes, less
    // than the 64 asked for, and each rate has minimum equal to maximum and resolution 0.
    EXPECT_EQ(Get(*r.Model, 0xA1, 2, Value(1), Index(5), 64).Bytes,
              Concat({Le(2, 2), Le(44100, 4), Le(44100, 4), Le(0, 4), Le(96000, 4), Le(96000, 4), Le(0, 4)}));
    // Before any rate is set the clock runs at the first rate of the list.
    EXPECT_EQ(r.Model->ClockRate(5), 44100u);
    EXPECT_TRUE(Set(*r.Model, 0x41, 0, 1, 2, {})) << "raw devices take the vendor mode request";

    // The default family reaches 768 kHz.
    RawDeviceResult family = CreateAudioDeviceFromBytes(FileBytes(dac.Descriptors));
    ASSERT_NE(family.Model, nullptr);
    // With wLength 2 the answer stops after the count, so this reads 10 subranges without their
    // contents.
    EXPECT_EQ(Get(*family.Model, 0xA1, 2, Value(1), Index(5), 2).Bytes, Le(10, 2));

    // No speed is given here, so the UAC1 descriptors lead to full speed; the same bytes with a
    // speed in the options follow the options.
    RawDeviceResult uac1 = CreateAudioDeviceFromBytes(FileBytes(Uac1FullSpeed::Define().Descriptors));
    ASSERT_NE(uac1.Model, nullptr);
    EXPECT_EQ(uac1.Model->Speed(), UsbSpeed::Full);
    RawDeviceResult forced = CreateAudioDeviceFromBytes(FileBytes(Uac1FullSpeed::Define().Descriptors),
                                                        {.Speed = UsbSpeed::High});
    EXPECT_EQ(forced.Model->Speed(), UsbSpeed::High);
}

// UAC1 keeps its rates in the format descriptor and sets them at the endpoint, so here the model
// has to take its limits from the descriptors. A continuous format gives a lower and an upper
// bound instead of a list.
TEST(AudioRawDevice, ContinuousUac1RatesAreAnsweredFromTheFormatDescriptor) {
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = 0x0110, .idVendor = 0x1234, .idProduct = 0x0001});
    UacDescriptorWriter w(b, UacVersion::Uac1);
    w.BeginControl(0, UAC_CLASS_AUDIO, 0, {1});
    w.InputTerminal(1, UAC_TT_USB_STREAMING, 0, 2, 0x3);
    w.OutputTerminal(2, UAC_TT_SPEAKER, 1, 0);
    w.EndControl();
    // Alternate 0 has no endpoint and so uses no bandwidth; the format and the endpoint belong to
    // alternate 1.
    w.StreamInterface(1, 0);
    w.StreamInterface(1, 1);
    w.General(1, UAC1_FORMAT_PCM, 2, 0);
    w.FormatTypeIContinuous(2, 2, 16, 8000, 48000);
    // Attributes 0x09 mean isochronous and adaptive. At 48000 Hz a 1 ms frame carries 48 samples *
    // 2 channels * 2 bytes = 192 bytes, and 196 leaves room for one sample frame more.
    w.Endpoint(0x01, 0x09, 196, 1);
    w.EndpointGeneral(UAC1_EP_ATTR_SAMPLING_FREQ);
    std::shared_ptr<AudioDeviceModel> dev = CreateAudioDeviceFromDescriptors(b.Build());
    const uint16_t freq = Value(UAC1_EP_SAMPLING_FREQ_CONTROL);
    // The current rate starts at the lower bound of the range, before any SET_CUR.
    EXPECT_EQ(Get(*dev, 0xA2, UAC1_GET_CUR, freq, 0x01, 3).Bytes, Le(8000, 3));
    EXPECT_EQ(Get(*dev, 0xA2, UAC1_GET_MAX, freq, 0x01, 3).Bytes, Le(48000, 3));
    // 22050 appears nowhere in the descriptors and is taken because it lies between 8000 and
    // 48000. 48001 is one past the upper bound and must be refused.
    EXPECT_TRUE(Set(*dev, 0x22, UAC1_SET_CUR, freq, 0x01, Le(22050, 3)));
    EXPECT_FALSE(Set(*dev, 0x22, UAC1_SET_CUR, freq, 0x01, Le(48001, 3)));
    // The refused 48001 leaves the earlier rate in place.
    EXPECT_EQ(dev->StreamRate(1), 22050u);
}

// Each case breaks the framing in one way. By default the loader must return no model and a reason
// free of line breaks; with Lenient it must build a model from the same bytes, even from none at
// all.
TEST(AudioRawDevice, StrictFramingGivesOneLineErrors) {
    const std::vector<uint8_t> good = FileBytes(Uac2Dac::Define().Descriptors);
    struct Case { const char* name; std::vector<uint8_t> bytes; };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> badTotal = good;
    // The configuration starts after the 18 device bytes, and its wTotalLength begins two bytes
    // in. Flipping the lowest bit moves the total by exactly one, up if it was even and down if it
    // was odd.
    badTotal[18 + 2] ^= 1;
    const Case cases[] = {
        {"empty", {}},
        {"device descriptor cut", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
        {"no configuration", std::vector<uint8_t>(good.begin(), good.begin() + 18)},
        {"configuration cut", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"bytes after the configuration", longer},
        {"wTotalLength off by one", badTotal},
    };
    for (const Case& c : cases) {
        RawDeviceResult r = CreateAudioDeviceFromBytes(c.bytes);
        EXPECT_EQ(r.Model, nullptr) << c.name;
        EXPECT_FALSE(r.Error.empty()) << c.name;
        EXPECT_EQ(r.Error.find('\n'), std::string::npos) << c.name;
        // The same bytes are taken as they are when asked to.
        EXPECT_NE(CreateAudioDeviceFromBytes(c.bytes, {.Lenient = true}).Model, nullptr) << c.name;
    }
}

TEST(AudioRawDevice, FilesAreReadWholeAndMissingFilesNamed) {
    // Named per host process: the other build configuration may run this test at the same time.
    const std::string path =
        ::testing::TempDir() + "sim_audio_raw_descriptors-" + std::to_string(::getpid()) + ".bin";
    const std::vector<uint8_t> bytes = FileBytes(Uac1FullSpeed::Define().Descriptors);
    {
        // The inner scope closes the stream, so the bytes are on disk before the loader opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    RawDeviceResult r = CreateAudioDeviceFromFile(path);
    ASSERT_NE(r.Model, nullptr) << r.Error;
    EXPECT_FALSE(r.Model->IsUac2());
    EXPECT_EQ(r.Model->Function().StreamInterfaces().size(), 2u);
    // Removing the file also sets up the second half: the same path now leads nowhere, and the
    // error has to contain it.
    std::remove(path.c_str());

    RawDeviceResult missing = CreateAudioDeviceFromFile(path);
    EXPECT_EQ(missing.Model, nullptr);
    EXPECT_NE(missing.Error.find(path), std::string::npos);
}

// Builds clock selectors and a terminal whose links lead back to themselves. Code that follows
// such links needs a stop of its own, or these calls would not return.
TEST(AudioRawDevice, ClockLinkCyclesAndSelfLinksEndTheWalk) {
    DescriptorBuilder b;
    UacDescriptorWriter w(b, UacVersion::Uac2);
    w.BeginControl(0);
    w.ClockSelector(4, {4}, 0x03);        // selects itself
    w.ClockSelector(6, {7}, 0x03);        // 6 -> 7 -> 6
    w.ClockSelector(7, {6}, 0x03);
    // The streaming terminal takes its clock from selector 6, which is inside the two-step cycle,
    // so the stream has no clock source to get a rate from.
    w.InputTerminal(1, UAC_TT_USB_STREAMING, 6, 2, 0x3);
    w.OutputTerminal(3, UAC_TT_SPEAKER, 3, 4, 0x0004);  // its own source
    w.EndControl();
    WriteStreamInterface(w, {.Number = 1, .TerminalLink = 1, .Formats = {{4, 32}}, .MaxRate = 192000, .DataEndpoint = 1});
    std::shared_ptr<AudioDeviceModel> dev = CreateAudioDeviceFromDescriptors(b.Build());
    // 0 stands for no clock source found, both for the selector that picks itself and for the pair
    // that pick each other.
    EXPECT_EQ(dev->EffectiveClockSource(4), 0);
    EXPECT_EQ(dev->EffectiveClockSource(6), 0);
    EXPECT_EQ(dev->StreamRate(1), 0u);
    // The connector answer is six bytes: one for the channel count, four for the channel
    // configuration and one for the names index. It must be acknowledged although terminal 3 names
    // itself as its source.
    Answer connector = Get(*dev, 0xA1, 1, Value(UAC2_TE_CONNECTOR_CONTROL), Index(3), 6);
    EXPECT_TRUE(connector.Ack);
    EXPECT_EQ(connector.Bytes.size(), 6u);
    // Selector pins count from 1, so a selector with one input reports 1. The cycle behind the pin
    // does not affect this answer.
    EXPECT_EQ(Get(*dev, 0xA1, 1, Value(1), Index(7), 1).Bytes, std::vector<uint8_t>{1});
}

// Every request the models know, at every entity and endpoint a block names and a few it does
// not, with data stages of every size the models care about.
void Exercise(AudioDeviceModel& dev) {
    // Nothing here is asserted. The answers are thrown away, and the check is that the model gets
    // through all the requests without crashing or hanging.
    const AudioFunction& f = dev.Function();
    // 0 and 255 are added as ids a block will normally not define. A set also keeps a damaged
    // block that repeats an id from having that entity exercised twice.
    std::set<uint8_t> ids = {0, 255};
    for (const auto& t : f.Terminals()) ids.insert(t.Id);
    for (const auto& c : f.ClockSources()) ids.insert(c.Id);
    for (const auto& s : f.ClockSelectors()) ids.insert(s.Id);
    for (const auto& u : f.FeatureUnits()) ids.insert(u.Id);
    const uint8_t ac = f.ControlInterface();
    for (uint8_t id : ids) {
        for (uint8_t cs : {1, 2})
            for (uint8_t ch : {0, 2})
                for (uint8_t request : {0x01, 0x02, 0x81, 0x84}) {
                    // A wLength of 1 or 4 can cut an answer short, while 0xFFFF is the largest
                    // value the field holds and must not make the model read beyond what it has.
                    for (uint16_t length : {1, 4, 0xFFFF}) Get(dev, 0xA1, request, Value(cs, ch), Index(id, ac), length);
                    for (size_t size : {1, 2, 4})
                        Set(dev, 0x21, request, Value(cs, ch), Index(id, ac), std::vector<uint8_t>(size, 0x80));
                }
        // Asked for every id, including those that are not clocks, so the walk also starts from
        // ids it cannot resolve.
        dev.EffectiveClockSource(id);
    }
    // The loops above make 2 * 2 * 4 * 6 = 96 requests for each id; their records are dropped
    // before the stream requests begin.
    dev.ClearRequestLog();
    for (const auto& s : f.StreamInterfaces()) {
        dev.StreamRate(s.Number);
        Set(dev, 0x41, 0, 1, s.Number, {});
        for (const auto& a : s.Alternates)
            for (const auto& e : a.Endpoints)
                for (uint8_t request : {0x81, 0x82, 0x83, 0x84}) {
                    Get(dev, 0xA2, request, 0x0100, e.Address, 3);
                    // The rate is set again after each of the four reads, so the later reads meet
                    // a model that has already been offered 44100.
                    Set(dev, 0x22, 0x01, 0x0100, e.Address, Le(44100, 3));
                }
    }
    // The reset comes last so that it runs on whatever state the requests left behind.
    dev.OnBusReset();
}

// A model of every catalog device with its configuration block changed by `mutate`, for every
// position `mutate` is given, and the requests sent to a share of them.
template <class Mutate>
void ForEveryDevice(size_t exerciseEvery, Mutate mutate) {
    for (const CatalogEntry& entry : AudioDeviceCatalog()) {
        // The name comes from the catalog being walked, so the lookup is dereferenced without a
        // check.
        const AudioDeviceDefinition d = *FindAudioDeviceDefinition(entry.Name);
        for (size_t at = 0; at < d.Descriptors.Configuration.size(); ++at) {
            // Each position starts from a fresh copy, so damage never adds up from one position to
            // the next.
            DescriptorSet set = d.Descriptors;
            // A mutator returns false to skip a position.
            if (!mutate(set.Configuration, at)) continue;
            // The model is built at every position that is not skipped, so parsing is covered in
            // full; the much longer request run happens where the position divides evenly, with 16
            // at 0, 16, 32 and so on.
            AudioDeviceModel dev(set, d.Speed);
            if (at % exerciseEvery == 0) Exercise(dev);
        }
    }
}

TEST(AudioRawDevice, TruncatedBlocksAreReadOnlyAsFarAsTheyGo) {
    ForEveryDevice(16, [](std::vector<uint8_t>& cfg, size_t at) {
        // Keeps the bytes before the position: position 0 leaves an empty block, and the last
        // position drops a single byte.
        cfg.resize(at);
        return true;
    });
}

TEST(AudioRawDevice, ABrokenByteAnywhereBreaksNothing) {
    // Values that break lengths (0 ends a walk, 0xFF runs past the block), counts and links.
    for (uint8_t value : {0x00, 0xFF})
        ForEveryDevice(29, [value](std::vector<uint8_t>& cfg, size_t at) {
            // Where the byte already holds this value the block stays as it was, and the model is
            // simply built from good descriptors.
            cfg[at] = value;
            return true;
        });
}

TEST(AudioRawDevice, NoiseBecomesAModelThatStallsWhatItCannotRead) {
    // The seed is fixed and the standard defines the sequence of this generator, so a failing
    // block comes up again at the same iteration.
    std::mt19937 random(20240101);
    for (int i = 0; i < 200; ++i) {
        // Sizes run from 0 to 299, so some blocks are too short to hold even a device descriptor.
        std::vector<uint8_t> bytes(random() % 300);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        // Half of the rounds, if long enough, get a configuration length and type right after the
        // 18 device bytes. All else stays random, wTotalLength included.
        if (bytes.size() > 30 && i % 2 == 0) {
            // Plausible framing gets the walk further.
            bytes[18] = 9;
            bytes[19] = 2;
        }
        // Strict framing would turn away nearly all of these blocks before a model was built.
        RawDeviceResult r = CreateAudioDeviceFromBytes(bytes, {.Lenient = true});
        ASSERT_NE(r.Model, nullptr);
        Exercise(*r.Model);
    }
}

}  // namespace
}  // namespace sim::usb::audio::test
