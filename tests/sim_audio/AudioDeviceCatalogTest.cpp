// Every built-in device's descriptors are well formed and self-consistent: the lengths tile the
// block, the AudioControl header covers exactly its entities, every link names an entity of the
// right kind, and every streaming alternate is usable as a driver would read it.
#include <gtest/gtest.h>

#include <UsbAudioClass.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace sim::usb::audio::test {
namespace {

// What the test demands of one catalog device, written down separately so that the catalog isn't
// compared with itself.
struct Expect {
    const char* Name;
    uint16_t Vid;
    uint16_t Pid;
    UsbSpeed Speed;
    bool Uac2;
    uint8_t AudioClass;       // class of the AudioControl and AudioStreaming interfaces
    size_t StreamInterfaces;
    // Counts each interface number once: the AudioControl interface, the streaming ones and any
    // further one. Two streaming interfaces out of four thus leave one extra.
    size_t AllInterfaces;
    bool VendorMode;          // takes the vendor mode request
};

// In catalog order, since entries are compared by position. The first must stay uac2-dac, because
// the broken-bytes test checks its patched copies against it.
const Expect kExpected[] = {
    {"uac2-dac", kMakerVendorId, Uac2Dac::kProductId, UsbSpeed::High, true, 0x01, 2, 3, true},
    {"uac2-dac-render", kMakerVendorId, Uac2Dac::kProductId, UsbSpeed::High, true, 0x01, 1, 2, true},
    {"uac2-selector", kMakerVendorId, Uac2Selector::kProductId, UsbSpeed::High, true, 0x01, 1, 2, true},
    {"uac1-fs", kMakerVendorId, Uac1FullSpeed::kProductId, UsbSpeed::Full, false, 0x01, 2, 3, true},
    {"quirk-0499-1504", 0x0499, 0x1504, UsbSpeed::High, true, 0xFF, 2, 4, false},
    {"quirk-1686-00dd", 0x1686, 0x00DD, UsbSpeed::Full, false, 0xFF, 2, 4, false},
    {"quirk-0644-8045", 0x0644, 0x8045, UsbSpeed::High, true, 0x01, 2, 3, false},
    {"quirk-20b1-0002", 0x20B1, 0x0002, UsbSpeed::High, true, 0x01, 2, 4, false},
};

// One descriptor cut out of the block, with its offset there so that lengths can be checked
// against positions.
struct Raw {
    size_t Offset;
    std::vector<uint8_t> Bytes;
    // Needs two bytes, which Tile guarantees for each piece it returns.
    uint8_t Type() const { return Bytes[1]; }
    uint8_t Sub() const { return Bytes.size() > 2 ? Bytes[2] : 0; }
    // Little-endian, as USB stores its words: the bytes 0x2E 0x01 read as 0x012E. The caller makes
    // sure that at + 1 is within the descriptor.
    uint16_t Word(size_t at) const { return static_cast<uint16_t>(Bytes[at] | Bytes[at + 1] << 8); }
};

// Splits the block, reporting every framing fault.
std::vector<Raw> Tile(const std::vector<uint8_t>& block, std::vector<std::string>& problems) {
    std::vector<Raw> out;
    size_t at = 0;
    while (at < block.size()) {
        size_t length = block[at];
        // A length of 0 would keep the loop in place forever, and 1 leaves no room for the type
        // byte. After a bad length the start of the next descriptor is unknown, so the split ends
        // here.
        if (length < 2 || at + length > block.size()) {
            problems.push_back("descriptor at " + std::to_string(at) + " does not fit (bLength " +
                               std::to_string(length) + ")");
            break;
        }
        out.push_back({at, std::vector<uint8_t>(block.begin() + at, block.begin() + at + length)});
        at += length;
    }
    return out;
}

// The bLength each class-specific AudioControl descriptor must have.
size_t ExpectedControlLength(const Raw& d, bool uac2) {
    const std::vector<uint8_t>& b = d.Bytes;
    switch (d.Sub()) {
    case UAC_AC_INPUT_TERMINAL: return uac2 ? 17 : 12;
    case UAC_AC_OUTPUT_TERMINAL: return uac2 ? 12 : 9;
    case UAC_AC_FEATURE_UNIT:
        // UAC 2.0: 6 + 4 (ch + 1); UAC 1.0: 7 + bControlSize (ch + 1): neither fixes the count,
        // so only the divisibility is checked.
        if (uac2) return (b.size() - 6) % 4 == 0 ? b.size() : 0;
        // The control size is tested first because it is the divisor. With one byte per control,
        // stereo gives 7 + 3 = 10 bytes.
        return b[5] != 0 && (b.size() - 7) % b[5] == 0 ? b.size() : 0;
    case UAC2_AC_CLOCK_SOURCE: return uac2 ? 8 : 0;
    // Seven fixed bytes plus one per clock input, counted in byte 4: two inputs make 9.
    case UAC2_AC_CLOCK_SELECTOR: return uac2 ? 7u + b[4] : 0;
    default: return 0;
    }
}

// Collects every problem found instead of stopping at the first. It returns early only where later
// steps would index into a descriptor that isn't there.
std::vector<std::string> Check(const Expect& e, const AudioDeviceDefinition& d) {
    std::vector<std::string> p;
    const std::vector<uint8_t>& dev = d.Descriptors.Device;
    if (dev.size() != 18 || dev[0] != 18 || dev[1] != 1) {
        p.push_back("device descriptor is not 18 bytes of type 1");
        return p;
    }
    if ((dev[8] | dev[9] << 8) != e.Vid || (dev[10] | dev[11] << 8) != e.Pid) p.push_back("wrong VID:PID");
    if (d.Speed != e.Speed) p.push_back("wrong speed");
    if (e.Speed == UsbSpeed::High && (dev[2] | dev[3] << 8) < 0x0200) p.push_back("high speed needs bcdUSB 2.0");
    // The string indexes of manufacturer, product and serial number; 0 means the device has no
    // such string.
    for (uint8_t index : {dev[14], dev[15], dev[16]})
        if (index != 0 && d.Descriptors.Strings.count(index) == 0) p.push_back("string " + std::to_string(index) + " missing");
    // String 0 lists the languages a host may ask for, so it is required whatever the other
    // indexes say.
    if (d.Descriptors.Strings.count(0) == 0) p.push_back("no language ids");

    const std::vector<uint8_t>& cfg = d.Descriptors.Configuration;
    std::vector<Raw> all = Tile(cfg, p);
    // The rest reads fixed offsets in the first descriptor, so a block without a full header ends
    // the check.
    if (all.empty() || all[0].Type() != 2 || all[0].Bytes.size() != 9) {
        p.push_back("no configuration header");
        return p;
    }
    if (all[0].Word(2) != cfg.size()) p.push_back("wTotalLength differs from the block size");

    // Interfaces and their endpoint counts.
    std::set<uint8_t> numbers;
    std::map<std::pair<uint8_t, uint8_t>, size_t> alternates;  // (number, alt) -> index in all
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].Type() == 0x0B && all[i].Bytes.size() != 8) p.push_back("association is not 8 bytes");
        if (all[i].Type() != 4) continue;
        if (all[i].Bytes.size() != 9) p.push_back("interface descriptor is not 9 bytes");
        // A set, so the alternates of one interface count as one, just as bNumInterfaces does.
        numbers.insert(all[i].Bytes[2]);
        if (!alternates.emplace(std::make_pair(all[i].Bytes[2], all[i].Bytes[3]), i).second)
            p.push_back("interface alternate listed twice");
        size_t endpoints = 0;
        // The endpoints of an alternate follow it up to the next interface descriptor;
        // class-specific descriptors in between are passed over.
        for (size_t j = i + 1; j < all.size() && all[j].Type() != 4; ++j)
            if (all[j].Type() == 5) endpoints++;
        if (endpoints != all[i].Bytes[4]) p.push_back("bNumEndpoints of interface " + std::to_string(all[i].Bytes[2]) + " is wrong");
    }
    if (numbers.size() != all[0].Bytes[4]) p.push_back("bNumInterfaces is wrong");
    if (numbers.size() != e.AllInterfaces) p.push_back("unexpected interface count");

    // The AudioControl interface: the header follows at once and covers exactly its entities.
    auto control = std::find_if(all.begin(), all.end(), [&](const Raw& r) {
        return r.Type() == 4 && r.Bytes[3] == 0 && r.Bytes[5] == e.AudioClass && r.Bytes[6] == UAC_SUBCLASS_AUDIOCONTROL;
    });
    // The header is read from the next element, so the interface descriptor must not be the last
    // one.
    if (control == all.end() || control + 1 == all.end()) {
        p.push_back("no AudioControl interface");
        return p;
    }
    const Raw& header = *(control + 1);
    if (header.Type() != UAC_CS_INTERFACE || header.Sub() != UAC_AC_HEADER) p.push_back("no header after the AudioControl interface");
    if (header.Word(3) != (e.Uac2 ? UAC_BCD_ADC_2_0 : UAC_BCD_ADC_1_0)) p.push_back("wrong bcdADC");
    // The UAC 2.0 header has a fixed size. In UAC 1.0 it grows by one byte per streaming
    // interface: two of them make 10.
    if (header.Bytes.size() != (e.Uac2 ? 9u : 8u + header.Bytes[7])) p.push_back("wrong header length");
    auto next = std::find_if(control + 1, all.end(), [](const Raw& r) { return r.Type() == 4; });
    // If no interface follows, the AudioControl part runs to the end of the block.
    size_t bound = next == all.end() ? cfg.size() : next->Offset;
    size_t headerTotal = header.Word(e.Uac2 ? 6 : 5);
    if (header.Offset + headerTotal != bound) p.push_back("header wTotalLength does not end at the next interface");
    // Starts behind the header, so that each entity can be checked by the length rule for its
    // subtype.
    for (auto it = control + 2; it != next; ++it) {
        if (it->Type() != UAC_CS_INTERFACE) p.push_back("non-class descriptor inside the AudioControl interface");
        else if (ExpectedControlLength(*it, e.Uac2) != it->Bytes.size())
            p.push_back("entity " + std::to_string(it->Bytes[3]) + " has a wrong bLength");
    }
    if (!e.Uac2) {
        // baInterfaceNr lists the streaming interfaces.
        for (size_t k = 0; k < header.Bytes[7]; ++k)
            if (numbers.count(header.Bytes[8 + k]) == 0) p.push_back("baInterfaceNr names a missing interface");
    }

    // Links, through the device's own reading of the block.
    AudioFunction f = AudioFunction::Parse(cfg);
    if (!f.HasControlInterface() || f.IsUac2() != e.Uac2) p.push_back("the model misreads its control interface");
    // One set for clocks, terminals and feature units, because they share one ID space: a feature
    // unit numbered like a clock is a clash.
    std::set<uint8_t> ids;
    auto isClock = [&](uint8_t id) {
        uint8_t k = f.EntityKind(id);
        return k == UAC2_AC_CLOCK_SOURCE || k == UAC2_AC_CLOCK_SELECTOR;
    };
    for (const auto& c : f.ClockSources()) ids.insert(c.Id);
    for (const auto& s : f.ClockSelectors()) {
        ids.insert(s.Id);
        for (uint8_t in : s.Inputs)
            if (!isClock(in)) p.push_back("selector input is not a clock");
    }
    for (const auto& t : f.Terminals()) {
        if (!ids.insert(t.Id).second) p.push_back("entity ID used twice");
        // UAC 1.0 terminals carry no clock link, so this applies to UAC 2.0 alone.
        if (e.Uac2 && !isClock(t.ClockId)) p.push_back("terminal " + std::to_string(t.Id) + " names no clock");
        // An input terminal is itself the start of a path. An output must name an existing entity
        // that carries audio; kind 0 means the ID is unknown, and a clock carries none.
        if (!t.Input && (f.EntityKind(t.SourceId) == 0 || isClock(t.SourceId)))
            p.push_back("output terminal " + std::to_string(t.Id) + " has no source");
    }
    for (const auto& u : f.FeatureUnits()) {
        if (!ids.insert(u.Id).second) p.push_back("entity ID used twice");
        if (f.EntityKind(u.SourceId) == 0 || isClock(u.SourceId)) p.push_back("feature unit has no source");
        // Entry 0 holds the master controls and one entry per channel follows, so a mono unit
        // already has two.
        if (u.Controls.size() < 2) p.push_back("feature unit without channels");
    }

    // Streaming interfaces: numbered right after the AudioControl interface, alternates without
    // gaps, each data alternate usable.
    if (f.StreamInterfaces().size() != e.StreamInterfaces) p.push_back("unexpected streaming interface count");
    for (size_t k = 0; k < f.StreamInterfaces().size(); ++k) {
        const StreamInterfaceInfo& s = f.StreamInterfaces()[k];
        std::string where = "interface " + std::to_string(s.Number);
        // With the control interface at 0, the streaming interfaces must be 1, 2 and so on.
        if (s.Number != f.ControlInterface() + 1 + k) p.push_back(where + " leaves a gap");
        auto zero = alternates.find({s.Number, 0});
        if (zero == alternates.end()) {
            p.push_back(where + " has no alternate 0");
            continue;
        }
        // Alternate 0 is the idle setting and must reserve no bandwidth, hence no endpoints.
        if (all[zero->second].Bytes[4] != 0) p.push_back(where + " alternate 0 has endpoints");
        if (all[zero->second].Bytes[5] != e.AudioClass) p.push_back(where + " has the wrong class");
        bool isIn = false;
        for (size_t a = 1; a < s.Alternates.size(); ++a) {
            const StreamAlternateInfo& alt = s.Alternates[a];
            std::string at = where + " alt " + std::to_string(alt.Alternate);
            if (alt.Alternate != a) p.push_back(at + " out of order");
            const EndpointDescriptorInfo* data = alt.DataEndpoint();
            // The checks below use the data endpoint and the format, so an incomplete alternate is
            // reported once and skipped.
            if (!alt.HasGeneral || !alt.HasFormatType || alt.FormatType != UAC_FORMAT_TYPE_I || data == nullptr ||
                !alt.HasEndpointGeneral) {
                p.push_back(at + " is incomplete");
                continue;
            }
            // The first data alternate sets the direction that the others of this interface have
            // to share.
            if (a == 1) isIn = data->IsIn();
            if (data->IsIn() != isIn) p.push_back(at + " changes direction");
            const TerminalInfo* link = f.FindTerminal(alt.TerminalLink);
            // An IN endpoint sends to the host what an output terminal delivers, and an OUT
            // endpoint feeds an input terminal. Equal flags therefore mean the wrong direction.
            if (link == nullptr || link->Type != UAC_TT_USB_STREAMING || link->Input == data->IsIn())
                p.push_back(at + " links to no USB streaming terminal of its direction");
            // The sample must fit its container: 24 bits fit a subslot of 3 or 4 bytes but not one
            // of 2.
            if (alt.Channels == 0 || alt.SubslotSize == 0 || alt.SubslotSize > 4 || alt.BitResolution > 8 * alt.SubslotSize)
                p.push_back(at + " has an unusable format");
            if (!e.Uac2 && (data->Length != 9 || alt.Rates.empty())) p.push_back(at + " is no UAC 1.0 audio endpoint");
            // At high speed the period is 2^(n-1) microframes, so 4 means 8 microframes or 1 ms.
            // At full speed 1 stands for one frame.
            if (data->Interval < 1 || data->Interval > (e.Speed == UsbSpeed::High ? 4 : 1)) p.push_back(at + " unusable interval");
            uint32_t maxRate = 0;
            if (e.Uac2) {
                // UAC 2.0 descriptors name no rates; the device reports them per clock on request,
                // so they come from its behaviour settings.
                for (const RateRange& r : d.Behaviour.ClockRanges) maxRate = std::max(maxRate, r.Max);
                for (const auto& [id, ranges] : d.Behaviour.ClockRangesById)
                    for (const RateRange& r : ranges) maxRate = std::max(maxRate, r.Max);
            } else {
                maxRate = *std::max_element(alt.Rates.begin(), alt.Rates.end());
            }
            // Packets per second: microframes at high speed, frames at full speed.
            uint32_t perSecond = e.Speed == UsbSpeed::High ? 8000 : 1000;
            // Rounded up, since a rate that doesn't divide evenly needs a larger packet now and
            // then. 44100 Hz at 8000 per second gives 6 frames; with two channels of 4 bytes that
            // is 48 bytes.
            uint32_t needed = ((maxRate + perSecond - 1) / perSecond) * alt.Channels * alt.SubslotSize;
            // The low 11 bits hold the packet size; the bits above say how many extra transactions
            // a microframe has.
            if ((data->MaxPacketSize & 0x7FF) < needed) p.push_back(at + " packet too small for " + std::to_string(maxRate));
            for (const EndpointDescriptorInfo& ep : alt.Endpoints) {
                if (&ep == data) continue;
                // UAC 2.0 marks feedback in the endpoint's usage bits, while UAC 1.0 names it by
                // address in the data endpoint. Either way it must be an IN endpoint beside an OUT
                // data endpoint.
                bool feedback = e.Uac2 ? ep.Usage() == 1 : ep.Address == data->SynchAddress;
                if (!feedback || !ep.IsIn() || data->IsIn()) p.push_back(at + " has a stray endpoint");
            }
        }
    }
    return p;
}

TEST(AudioDeviceCatalog, ListsEveryDeviceOnceWithTheDefaultFirst) {
    const std::vector<CatalogEntry>& entries = AudioDeviceCatalog();
    // Stops on a different size, because the loop below indexes both lists in step.
    ASSERT_EQ(entries.size(), std::size(kExpected));
    EXPECT_EQ(entries.front().Name, kDefaultAudioDevice);
    std::set<std::string_view> names;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Name, kExpected[i].Name);
        EXPECT_FALSE(entries[i].Description.empty());
        EXPECT_EQ(entries[i].Description.find('\n'), std::string_view::npos);
        EXPECT_TRUE(names.insert(entries[i].Name).second);
    }
    // An unknown name gives a null model here and an empty optional below, so a caller can tell it
    // from a real device.
    EXPECT_EQ(CreateAudioDevice("no-such-device"), nullptr);
    EXPECT_FALSE(FindAudioDeviceDefinition("").has_value());
}

TEST(AudioDeviceCatalog, EveryDeviceIsSelfConsistent) {
    for (const Expect& e : kExpected) {
        std::optional<AudioDeviceDefinition> d = FindAudioDeviceDefinition(e.Name);
        ASSERT_TRUE(d.has_value()) << e.Name;
        EXPECT_EQ(d->Name, e.Name);
        std::vector<std::string> problems = Check(e, *d);
        std::ostringstream text;
        // Joins all problems into one message, so a single run shows everything wrong with a
        // device.
        for (const std::string& s : problems) text << "\n  " << s;
        EXPECT_TRUE(problems.empty()) << e.Name << ":" << text.str();

        std::shared_ptr<AudioDeviceModel> model = CreateAudioDevice(e.Name);
        ASSERT_NE(model, nullptr) << e.Name;
        EXPECT_EQ(model->Speed(), e.Speed) << e.Name;
        // The running model must serve the very bytes that were just checked.
        EXPECT_EQ(model->Descriptors().Configuration, d->Descriptors.Configuration) << e.Name;
        for (const StreamInterfaceInfo& s : model->Function().StreamInterfaces()) {
            ControlTransfer t;
            // 0x41 marks a vendor request to an interface, here the streaming interface given by
            // its number.
            t.Setup = {0x41, 0, 1, s.Number, 0};
            // Compared both ways: a device without the vendor mode has to refuse the request, not
            // merely ignore it.
            EXPECT_EQ(model->Control(t) == ControlOutcome::Ack, e.VendorMode) << e.Name << " interface " << int(s.Number);
            // A rate must be in force before anybody sets one.
            EXPECT_NE(model->StreamRate(s.Number), 0u) << e.Name << " interface " << int(s.Number);
        }
    }
}

// The check above would pass a broken device: make sure it does not, one fault at a time.
TEST(AudioDeviceCatalog, ConsistencyCheckFindsBrokenBytes) {
    struct Case {
        const char* name;
        size_t offset;  // into the configuration block of uac2-dac
        uint8_t value;
    };
    const AudioDeviceDefinition good = *FindAudioDeviceDefinition("uac2-dac");
    // 26, the offset of the AudioControl header; the case offsets below build on it.
    const size_t header = 9 + 8 + 9;  // configuration, association, AudioControl interface
    // Each case spoils one link or length. For the clock link the offset is 26 + 9 + 8 + 7 = 50:
    // past the header and the 8-byte clock source, byte 7 of the input terminal. Its new value 1
    // names a terminal, not a clock.
    const Case cases[] = {
        {"header wTotalLength one byte over", header + 6, 94},
        {"configuration wTotalLength short", 2, 0x00},
        {"bNumInterfaces", 4, 2},
        {"feedback endpoint becomes data", 0, 0},  // patched below
        {"clock link to a terminal", header + 9 + 8 + 7, 1},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so one fault can't hide behind another.
        AudioDeviceDefinition broken = good;
        std::vector<uint8_t>& cfg = broken.Descriptors.Configuration;
        // Offset 0 is no real patch position here but marks the case whose place has to be
        // searched for.
        if (c.offset == 0) {
            // Start of the feedback endpoint: 7 bytes long, type 5, address 0x81 and attributes
            // 0x11, which mean isochronous with feedback usage.
            const std::vector<uint8_t> feedback = {7, 5, 0x81, 0x11};
            auto at = std::search(cfg.begin(), cfg.end(), feedback.begin(), feedback.end());
            ASSERT_NE(at, cfg.end());
            // Now isochronous data, so the alternate has a second data endpoint that the check
            // must reject as stray.
            at[3] = 0x05;
        } else {
            cfg[c.offset] = c.value;
        }
        EXPECT_FALSE(Check(kExpected[0], broken).empty()) << c.name;
    }
    // The unpatched device passes the same call, so the failures above come from the patches.
    EXPECT_TRUE(Check(kExpected[0], good).empty());
}

// The topology that the render path of the DAC gives is the worked example the driver's
// topology builder is checked against: terminals 1 and 3, feature unit 2 with mute and volume,
// clock 5, and the capture path only where asked for.
TEST(AudioDeviceCatalog, DacRenderPathHasTheReferenceShape) {
    for (bool capture : {true, false}) {
        AudioFunction f = AudioFunction::Parse(Uac2Dac::Define({.Capture = capture}).Descriptors.Configuration);
        std::vector<uint8_t> order;
        for (const TerminalInfo& t : f.Terminals()) order.push_back(t.Id);
        EXPECT_EQ(order, capture ? std::vector<uint8_t>({1, 3, 6, 7}) : std::vector<uint8_t>({1, 3}));
        ASSERT_EQ(f.ClockSources().size(), 1u);
        EXPECT_EQ(f.ClockSources()[0].Id, 5);
        ASSERT_EQ(f.FeatureUnits().size(), 1u);
        const FeatureUnitInfo& fu = f.FeatureUnits()[0];
        EXPECT_EQ(fu.Id, 2);
        EXPECT_EQ(fu.SourceId, 1);
        // Two bits per control: 0x03 makes mute settable on the master entry, 0x0C makes volume
        // settable on each of the two channels.
        EXPECT_EQ(fu.Controls, (std::vector<uint32_t>{0x03, 0x0C, 0x0C}));
        // Closes the render path: terminal 1 feeds unit 2, which feeds the speaker terminal 3.
        EXPECT_EQ(f.FindTerminal(3)->SourceId, 2);
        EXPECT_EQ(f.FindTerminal(3)->Type, UAC_TT_SPEAKER);
        EXPECT_EQ(f.StreamInterfaces().size(), capture ? 2u : 1u);
    }
}

}  // namespace
}  // namespace sim::usb::audio::test
