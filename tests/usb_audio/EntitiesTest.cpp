// The entities' class requests against the simulated audio devices: clock rates, ranges and
// validity, clock selectors (nested, cyclic, broken), terminal connectors, feature-unit
// requests, and exactly what goes on the wire.
#include "UsbAudioFixture.h"

#include "sim/usb/audio/BuiltInAudioDevices.h"

#include <cstring>
#include <optional>

namespace uactest {
namespace {

using sim::usb::ControlRecord;
using sim::usb::RequestMatch;
using sim::usb::audio::AudioBehaviour;
using sim::usb::audio::AudioDeviceDefinition;
using sim::usb::audio::RateRange;
using sim::usb::audio::Uac2Dac;
using sim::usb::audio::Uac2Selector;

// Tests here attach a simulated device, bring it up with Start or Init, and then drive the
// driver's entity objects directly. They check three things against each other: what the entity
// returns, what state the device model ended up in, and what the request log recorded. The lookup
// helpers go through Audio, so they are called after the device is up. A new attach replaces the
// device under test, so entity pointers are fetched again after each one.
class EntitiesTest : public AudioFixture {
protected:
    // A built-in device with its behaviour changed.
    void AttachChanged(const std::string& name, const std::function<void(AudioBehaviour&)>& change) {
        // A failed ASSERT leaves this helper but not the test that called it. The change has to be
        // made before Create, which builds the device from the altered definition.
        std::optional<AudioDeviceDefinition> d = sim::usb::audio::FindAudioDeviceDefinition(name);
        ASSERT_TRUE(d.has_value());
        change(d->Behaviour);
        Attach(d->Create());
    }
    // A fixture device whose AudioControl block is `control`, with a render interface on IT 1.
    void AttachControl(const std::function<void(UacDescriptorWriter&)>& control,
                       const std::function<void(AudioBehaviour&)>& change = {}) {
        FixtureSpec fixture;
        fixture.Control = control;
        AudioBehaviour behaviour;
        // An empty std::function converts to false, and calling one would throw. Callers that pass
        // no change get the default behaviour.
        if (change) change(behaviour);
        Attach(std::make_shared<AudioDeviceModel>(BuildFixture(fixture), UsbSpeed::High, behaviour));
    }

    CUSBAudioClock* Clock(UCHAR id) { return CUSBAudioClock::FromEntity(Audio->FindEntity(id)); }
    // Checks the subtype before the downcast, so an ID that names some other kind of entity gives
    // null instead of a mistyped pointer.
    CUSBAudioClockSelector* Selector(UCHAR id) {
        CUSBAudioEntity* e = Audio->FindEntity(id);
        return e != nullptr && e->GetSubtype() == UAC2_AC_CLOCK_SELECTOR ? static_cast<CUSBAudioClockSelector*>(e)
                                                                         : nullptr;
    }
    // The cast is unchecked, here and in Feature: the caller must pass an ID that the attached
    // descriptors give to an entity of that type.
    CUSBAudioTerminal* Terminal(UCHAR id) { return static_cast<CUSBAudioTerminal*>(Audio->FindEntity(id)); }
    CUSBAudioFeatureUnit* Feature(UCHAR id) { return static_cast<CUSBAudioFeatureUnit*>(Audio->FindEntity(id)); }

    // Tests take this count before an operation and compare it afterwards to prove that the
    // operation was answered without touching the bus.
    size_t Requests() { return Model->RequestLog().size(); }
    // Returns a copy of the newest record. An empty log gives a default record, because back() on
    // an empty container is undefined.
    ControlRecord LastRequest() {
        auto log = Model->RequestLog();
        return log.empty() ? ControlRecord{} : log.back();
    }
};

// ---------------------------------------------------------------------------------------------
// Clock source

TEST_F(EntitiesTest, ClockSourceRateAndRange) {
    AttachBuiltIn("uac2-dac");
    Start();
    CUSBAudioClock* clock = Clock(Uac2Dac::kClock);
    ASSERT_NE(clock, nullptr);
    ULONG hz = 0;
    ASSERT_EQ(clock->GetFrequency(&hz), STATUS_SUCCESS);
    EXPECT_EQ(hz, 48000u);
    EXPECT_EQ(LastRequest().Setup.wValue, 0x0100);   // SAM_FREQ, channel 0
    EXPECT_EQ(LastRequest().Setup.wIndex, 0x0500);   // clock 5 on interface 0

    ASSERT_EQ(clock->SetFrequency(96000), STATUS_SUCCESS);
    EXPECT_EQ(Model->ClockRate(Uac2Dac::kClock), 96000u);
    EXPECT_EQ(LastRequest().Setup.bmRequestType, 0x21);
    // The rate travels as four bytes, little-endian: 96000 is 0x00017700, hence 00 77 01 00.
    EXPECT_EQ(LastRequest().Out, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}));

    ULONG lo = 1, hi = 1;
    // The bounds 0 and 0xFFFFFFFF exclude nothing, so this yields the lowest and highest rate of
    // the whole device.
    ASSERT_EQ(clock->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(lo, 44100u);
    EXPECT_EQ(hi, 768000u);
    // Within bounds: the lowest and the highest supported rate inside them.
    ASSERT_EQ(clock->GetFrequencyRange(&lo, &hi, 48000, 192000), STATUS_SUCCESS);
    EXPECT_EQ(lo, 48000u);
    EXPECT_EQ(hi, 192000u);
    // A window without a supported rate is still a success. The outputs hold 48000 and 192000 from
    // the previous call, so the zeros below show that they were overwritten.
    ASSERT_EQ(clock->GetFrequencyRange(&lo, &hi, 50000, 50001), STATUS_SUCCESS);
    EXPECT_EQ(lo, 0u) << "no supported rate inside";
    EXPECT_EQ(hi, 0u);

    EXPECT_EQ(clock->IsFrequencySupported(352800), STATUS_SUCCESS);
    EXPECT_EQ(clock->IsFrequencySupported(50000), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(clock->IsValid());
}

TEST_F(EntitiesTest, ClockValidityAfterARateChange) {
    // Settling time is counted in 100 ns units: 20 * 10000 = 200000 units.
    AttachChanged("uac2-dac", [](AudioBehaviour& b) { b.ClockSettle100ns = 20 * 10000; });   // 20 ms
    Start();
    CUSBAudioClock* clock = Clock(Uac2Dac::kClock);
    ASSERT_EQ(clock->SetFrequency(192000), STATUS_SUCCESS);
    // Simulated time has not been advanced since the rate was set, so the clock is still settling
    // although SetFrequency has already succeeded.
    EXPECT_FALSE(clock->IsValid());
    // 25 ms in the same units, which passes the 20 ms settling time without a real wait.
    sim::MachineClock::Instance().Advance(25 * 10000);
    EXPECT_TRUE(clock->IsValid());
    // Losing lock makes the clock invalid on its own, with the settling time long over.
    Model->SetClockLocked(Uac2Dac::kClock, false);
    EXPECT_FALSE(clock->IsValid());
}

TEST_F(EntitiesTest, AClockWithoutAReadableValidityControlIsValidWithoutARequest) {
    AttachControl([](UacDescriptorWriter& w) {
        w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_FIXED, 0x01);   // SAM_FREQ read-only, no validity
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 5);
    });
    Start();
    // Counted after Start, so requests made while the device comes up do not enter the comparison.
    const size_t before = Requests();
    EXPECT_TRUE(Clock(5)->IsValid());
    EXPECT_EQ(Requests(), before);
}

// The range a clock reports holds exactly the rates it accepts: its ends are rates the rate
// test accepts, so no data range offers a rate whose selection is then refused.
TEST_F(EntitiesTest, SubrangeRules) {
    // One set of subranges, one rate to test against it, and the range expected from the same
    // data. Each RateRange is minimum, maximum and resolution.
    struct Case {
        const char* Name;
        std::vector<RateRange> Ranges;
        ULONG Rate;
        NTSTATUS Supported;
        ULONG Lo, Hi;   // GetFrequencyRange without bounds
    };
    // A rate fits a stepped subrange when its distance from the minimum is a whole number of
    // steps. With 8000 to 96000 by 8000, 48000 is 5 steps up and fits, while 44100 is about 4.5
    // steps up and does not. With a maximum of 100000 there is room for 11 whole steps, so the
    // usable top is 8000 + 11 * 8000 = 96000. Resolution 0 is accepted where minimum and maximum
    // are equal; a wider subrange without a step contributes no rate and reports 0 to 0.
    const Case cases[] = {
        {"single rate", {{44100, 44100, 0}}, 44100, STATUS_SUCCESS, 44100, 44100},
        {"single rate, another rate", {{44100, 44100, 0}}, 48000, STATUS_NOT_SUPPORTED, 44100, 44100},
        {"continuous without resolution accepts nothing", {{32000, 192000, 0}}, 48000, STATUS_NOT_SUPPORTED, 0, 0},
        {"stepped range on a step", {{8000, 96000, 8000}}, 48000, STATUS_SUCCESS, 8000, 96000},
        {"stepped range between steps", {{8000, 96000, 8000}}, 44100, STATUS_NOT_SUPPORTED, 8000, 96000},
        {"stepped range ends on its last step", {{8000, 100000, 8000}}, 100000, STATUS_NOT_SUPPORTED, 8000, 96000},
        {"second subrange", {{44100, 44100, 0}, {96000, 96000, 0}}, 96000, STATUS_SUCCESS, 44100, 96000},
        {"above every subrange", {{44100, 96000, 1}}, 96001, STATUS_NOT_SUPPORTED, 44100, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AttachChanged("uac2-dac-render", [&](AudioBehaviour& b) {
            b.ClockRanges = c.Ranges;
            // Drops the starting rates of the built-in definition, which belong to the ranges
            // replaced on the line above.
            b.InitialClockRates.clear();
        });
        Start();
        EXPECT_EQ(Clock(Uac2Dac::kClock)->IsFrequencySupported(c.Rate), c.Supported);
        // Starting from 1 makes an expected 0 prove that the call wrote the output.
        ULONG lo = 1, hi = 1;
        ASSERT_EQ(Clock(Uac2Dac::kClock)->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
        EXPECT_EQ(lo, c.Lo);
        EXPECT_EQ(hi, c.Hi);
        // A highest rate of 0 means that no rate was found, so there are no ends to test.
        // Otherwise both ends must pass the rate test themselves.
        if (hi != 0) {
            EXPECT_EQ(Clock(Uac2Dac::kClock)->IsFrequencySupported(lo), STATUS_SUCCESS);
            EXPECT_EQ(Clock(Uac2Dac::kClock)->IsFrequencySupported(hi), STATUS_SUCCESS);
        }
    }
}

// RANGE answers from a device that claims more subranges than it sends, or cuts its answer.
TEST_F(EntitiesTest, RangeAnswersAreClampedToTheBytesReturned) {
    // Declared overrides the subrange count the device claims, and Limit cuts its answer to that
    // many bytes. An empty optional leaves that part honest.
    struct Case {
        const char* Name;
        std::optional<uint16_t> Declared;
        std::optional<uint16_t> Limit;
        ULONG Lo, Hi;
        NTSTATUS Supports768k;
    };
    // A RANGE answer is a 2-byte count followed by 12 bytes for each subrange. A limit of 20 holds
    // the count, one whole subrange (14 bytes) and 6 bytes of the next, so just the first counts
    // and the range is 44100 to 44100. A limit of 2 leaves the count without data. In the other
    // direction, a count of 50 or 65535 must not carry the parser past the bytes received, and the
    // result equals the honest one.
    const Case cases[] = {
        {"honest", std::nullopt, std::nullopt, 44100, 768000, STATUS_SUCCESS},
        {"claims 50 of 10", 50, std::nullopt, 44100, 768000, STATUS_SUCCESS},
        {"claims 65535", 65535, std::nullopt, 44100, 768000, STATUS_SUCCESS},
        {"count only", std::nullopt, 2, 0, 0, STATUS_NOT_SUPPORTED},
        {"one subrange and a part", std::nullopt, 20, 44100, 44100, STATUS_NOT_SUPPORTED},
        {"nothing at all", std::nullopt, 0, 0, 0, STATUS_NOT_SUPPORTED},
        {"claims none", 0, std::nullopt, 0, 0, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AttachChanged("uac2-dac-render", [&](AudioBehaviour& b) {
            b.DeclaredSubranges = c.Declared;
            b.RangeAnswerLimit = c.Limit;
        });
        Start();
        CUSBAudioClock* clock = Clock(Uac2Dac::kClock);
        ULONG lo = 7, hi = 7;
        // Even an empty answer is a success with a 0 to 0 range. The starting value 7 tells a
        // written zero from an untouched output.
        ASSERT_EQ(clock->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
        EXPECT_EQ(lo, c.Lo);
        EXPECT_EQ(hi, c.Hi);
        EXPECT_EQ(clock->IsFrequencySupported(768000), c.Supports768k);
    }
}

TEST_F(EntitiesTest, RangeFailuresLeaveTheOutputsAlone) {
    AttachBuiltIn("uac2-dac-render");
    Start();
    CUSBAudioClock* clock = Clock(Uac2Dac::kClock);
    ULONG lo = 7, hi = 7;
    // A stall of the first or of the second request.
    for (uint32_t skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        // Matches request type, request code, wValue and wIndex, here a read of clock 5's
        // frequency range. The last two arguments are how many requests to stall and how many
        // matching ones to let through first, so the second pass fails midway through the
        // operation.
        Model->Faults().StallRequest(RequestMatch{0xA1, UAC2_REQUEST_RANGE, 0x0100, 0x0500}, 1, skip);
        EXPECT_NE(clock->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
        EXPECT_EQ(lo, 7u);
        EXPECT_EQ(hi, 7u);
        // Removes the fault so that the next pass meets its own stall and nothing left over.
        Model->Faults().Clear();
    }
    // Makes one allocation with this pool tag fail. The fault is used up by one call, which is why
    // it is armed again before IsFrequencySupported.
    sim::PoolAccounting::Instance().FailAllocations(UsbPoolTag, 1);
    EXPECT_EQ(clock->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(lo, 7u);
    sim::PoolAccounting::Instance().FailAllocations(UsbPoolTag, 1);
    EXPECT_EQ(clock->IsFrequencySupported(48000), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(EntitiesTest, AShortRateAnswerIsNoRate) {
    AttachBuiltIn("uac2-dac-render");
    Start();
    // Three of the four rate bytes arrive. The transfer itself succeeds, so the length check has
    // to reject the answer and leave hz as it was.
    Model->Faults().ShortenAnswer(RequestMatch{0xA1, UAC2_REQUEST_CUR, 0x0100, 0x0500}, 3);
    ULONG hz = 7;
    EXPECT_EQ(Clock(Uac2Dac::kClock)->GetFrequency(&hz), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(hz, 7u);
}

// ---------------------------------------------------------------------------------------------
// Clock selector

TEST_F(EntitiesTest, SelectorFollowsItsInputs) {
    AttachBuiltIn("uac2-selector");
    Start();
    CUSBAudioClockSelector* selector = Selector(Uac2Selector::kSelector);
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->GetInputCount(), 2u);
    // Source indexes start at 0, so index 1 is the second input, and index 2 is past the end and
    // gives -1.
    EXPECT_EQ(selector->GetSourceId(1), Uac2Selector::kClock48);
    EXPECT_EQ(selector->GetSourceId(2), -1);
    UCHAR position = 9;
    ASSERT_EQ(selector->GetSelector(&position), STATUS_SUCCESS);
    // The position is zero-based too, while the device counts its inputs from 1: position 0 here
    // is input 1 on the wire.
    EXPECT_EQ(position, 0);

    ULONG lo = 0, hi = 0;
    // The selector's range spans all of its inputs, not just the one selected at the moment.
    ASSERT_EQ(selector->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(lo, 44100u);
    EXPECT_EQ(hi, 768000u);
    EXPECT_EQ(selector->IsFrequencySupported(96000), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsFrequencySupported(32000), STATUS_NOT_SUPPORTED);

    // 96 kHz is not on the first input: the second one is set and selected.
    ASSERT_EQ(selector->SetFrequency(96000), STATUS_SUCCESS);
    EXPECT_EQ(Model->SelectorInput(Uac2Selector::kSelector), 2);
    EXPECT_EQ(Model->ClockRate(Uac2Selector::kClock48), 96000u);
    // The last request is the one-byte selector write, so the new rate was set on the second clock
    // before the selector was switched over to it.
    EXPECT_EQ(LastRequest().Out, (std::vector<uint8_t>{2}));
    ULONG hz = 0;
    // Reading follows the selected input, so this returns the rate of the second clock now.
    ASSERT_EQ(selector->GetFrequency(&hz), STATUS_SUCCESS);
    EXPECT_EQ(hz, 96000u);
    EXPECT_TRUE(selector->IsValid());
    EXPECT_EQ(selector->SetFrequency(32000), STATUS_NOT_SUPPORTED);

    // The terminals reach the clock through the selector.
    EXPECT_EQ(Terminal(Uac2Selector::kRenderTerminal)->Clock, selector);
}

TEST_F(EntitiesTest, SelectorPositionsOutsideItsInputs) {
    // Both variants leave the selector without a usable position: one number is out of range, the
    // other never arrives. Neither may be used as an index into the inputs.
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 0) {
            SCOPED_TRACE("reports input 3 of 2");
            AttachChanged("uac2-selector", [](AudioBehaviour& b) { b.InitialSelectorInputs[Uac2Selector::kSelector] = 3; });
        } else {
            SCOPED_TRACE("answers nothing");
            AttachBuiltIn("uac2-selector");
            // wIndex 0x0400 addresses entity 4 on interface 0. The fault is armed before Init, so
            // a read made during initialisation would meet it as well.
            Model->Faults().ShortenAnswer(RequestMatch{0xA1, UAC2_REQUEST_CUR, 0x0100, 0x0400}, 0);
        }
        Init();
        CUSBAudioClockSelector* selector = Selector(Uac2Selector::kSelector);
        ASSERT_NE(selector, nullptr);
        ULONG hz = 0;
        EXPECT_EQ(selector->GetFrequency(&hz), STATUS_NOT_SUPPORTED) << variant;
        EXPECT_FALSE(selector->IsValid()) << variant;
    }
}

TEST_F(EntitiesTest, SelectorsWithOneOrNoInput) {
    AttachControl([](UacDescriptorWriter& w) {
        DefaultControl(w);   // clock source 5
        w.ClockSelector(10, {5}, 0x03);
        w.ClockSelector(11, {}, 0x03);
    });
    Start();
    const size_t before = Requests();
    UCHAR position = 9;
    // With a single input the position can only be 0, so it is known from the descriptor.
    ASSERT_EQ(Selector(10)->GetSelector(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(Requests(), before) << "one input needs no request";

    // A selector without inputs has no position to report and no clock to pass anything on to, so
    // each operation must end in its own defined result.
    CUSBAudioClockSelector* empty = Selector(11);
    EXPECT_EQ(empty->GetSelector(&position), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(empty->SetFrequency(48000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(empty->IsFrequencySupported(48000), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(empty->IsValid());
    ULONG lo = 7, hi = 7;
    // A range over no inputs is empty but not an error: success with 0 to 0. This differs from the
    // links in the next test, where the range call itself fails.
    EXPECT_EQ(empty->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
}

// Selectors that name themselves, each other, something that is no clock, or fan out through
// many levels: every operation ends, with a bounded number of requests.
TEST_F(EntitiesTest, SelectorLinksThatCannotBeFollowed) {
    struct Case {
        const char* Name;
        std::function<void(UacDescriptorWriter&)> Selectors;   // selector 10 is the one asked
    };
    // Entities 1, 2 and 3 are the input terminal, the feature unit and the output terminal of the
    // default control block; 98 and 99 do not exist. The fan-out has no cycle, so remembering the
    // current path would not stop it: 40 inputs over 12 levels make 40^12, about 1.7 * 10^19,
    // paths. A limit on the total number of visits is what ends that walk.
    const Case cases[] = {
        {"itself", [](UacDescriptorWriter& w) { w.ClockSelector(10, {10, 10}, 0x03); }},
        {"a cycle of two",
         [](UacDescriptorWriter& w) {
             w.ClockSelector(10, {11, 11}, 0x03);
             w.ClockSelector(11, {10, 10}, 0x03);
         }},
        {"a terminal", [](UacDescriptorWriter& w) { w.ClockSelector(10, {1, 3}, 0x03); }},
        {"a feature unit", [](UacDescriptorWriter& w) { w.ClockSelector(10, {2}, 0x03); }},
        {"nothing", [](UacDescriptorWriter& w) { w.ClockSelector(10, {99, 98}, 0x03); }},
        {"a fan-out through twelve levels",
         [](UacDescriptorWriter& w) {
             for (uint8_t level = 0; level < 12; ++level) {
                 // Selector 10 + level names the next selector 40 times. The last one, 21, names
                 // 22, which is the clock source added below.
                 w.ClockSelector((uint8_t)(10 + level), std::vector<uint8_t>(40, (uint8_t)(11 + level)), 0x03);
             }
             // A real clock does sit at the end of the chain, yet the operations are still
             // expected to fail because it lies too deep to be reached.
             w.ClockSource(22, 3, 7);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AttachControl([&](UacDescriptorWriter& w) {
            c.Selectors(w);
            DefaultControl(w);
        });
        Init();
        CUSBAudioClockSelector* selector = Selector(10);
        ASSERT_NE(selector, nullptr);
        // The budget checked at the end covers the five operations together, so the count is taken
        // once before the first of them.
        const size_t before = Requests();
        ULONG hz = 0, lo = 0, hi = 0;
        EXPECT_NE(selector->GetFrequency(&hz), STATUS_SUCCESS);
        EXPECT_NE(selector->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF), STATUS_SUCCESS);
        EXPECT_NE(selector->IsFrequencySupported(48000), STATUS_SUCCESS);
        EXPECT_NE(selector->SetFrequency(48000), STATUS_SUCCESS);
        EXPECT_FALSE(selector->IsValid());
        // Each operation visits at most MaxVisits inputs, each with at most two requests.
        EXPECT_LT(Requests() - before, 5 * 3 * CUSBAudioClockSelector::MaxVisits);
    }
}

TEST_F(EntitiesTest, ATerminalClockedThroughNestedSelectors) {
    AttachControl([](UacDescriptorWriter& w) {
        // The chain runs from selector 11 through selector 10 to clock source 5. Both terminals
        // name 11, the outer end.
        w.ClockSource(5, 3, 7);
        w.ClockSelector(10, {5}, 0x03);
        w.ClockSelector(11, {10}, 0x03);
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 11, 2, 0x3);
        w.FeatureUnit(2, 1, {0x03, 0x0C, 0x0C});
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 11);
    });
    Start();
    CUSBAudioClock* clock = Terminal(1)->Clock;
    // The terminal keeps the entity its descriptor names, not the clock source behind it. Rate
    // calls are passed down the chain on each use.
    ASSERT_EQ(clock, Selector(11));
    ASSERT_EQ(clock->SetFrequency(192000), STATUS_SUCCESS);
    EXPECT_EQ(Model->ClockRate(5), 192000u);
    ULONG hz = 0;
    ASSERT_EQ(clock->GetFrequency(&hz), STATUS_SUCCESS);
    EXPECT_EQ(hz, 192000u);
    EXPECT_TRUE(clock->IsValid());
}

// ---------------------------------------------------------------------------------------------
// Terminals

TEST_F(EntitiesTest, ConnectorState) {
    AttachBuiltIn("uac2-dac");
    Start();
    CUSBAudioTerminal* speaker = Terminal(Uac2Dac::kSpeakerTerminal);
    EXPECT_TRUE(speaker->HasControl(1));
    // 1 is connected, 0 is unplugged, and -1 means that the state could not be learned.
    EXPECT_EQ(speaker->GetConnectorState(), 1);
    // The high byte is the control selector, one more than the zero-based index given to
    // HasControl: index 1 becomes 2. The low byte is channel 0.
    EXPECT_EQ(LastRequest().Setup.wValue, 0x0200);
    // A connector answer is a channel cluster: 1 byte for the channel count, 4 for the channel
    // configuration and 1 for the name index.
    EXPECT_EQ(LastRequest().Setup.wLength, 6);
    Model->SetConnected(Uac2Dac::kSpeakerTerminal, false);
    EXPECT_EQ(speaker->GetConnectorState(), 0);
    Model->Faults().StallRequest(RequestMatch{0xA1, UAC2_REQUEST_CUR, 0x0200, 0x0300});
    EXPECT_EQ(speaker->GetConnectorState(), -1);
    // Without this the stall could still be behind the next -1, and the empty answer would go
    // untested.
    Model->Faults().Clear();
    // A successful transfer of no bytes must read as unknown, not as a channel count of 0, which
    // would mean unplugged.
    Model->Faults().ShortenAnswer(RequestMatch{0xA1, UAC2_REQUEST_CUR, 0x0200, 0x0300}, 0);
    EXPECT_EQ(speaker->GetConnectorState(), -1);

    // No connector control: no request at all.
    const size_t before = Requests();
    EXPECT_FALSE(Terminal(Uac2Dac::kRenderTerminal)->HasControl(1));
    EXPECT_EQ(Terminal(Uac2Dac::kRenderTerminal)->GetConnectorState(), -1);
    EXPECT_EQ(Requests(), before);
}

TEST_F(EntitiesTest, TerminalControlFields) {
    struct Case {
        const char* Name;
        uint16_t Controls;
        UCHAR Control;
        bool Input;
        bool Present;
    };
    // Control n takes two bits starting at bit 2 * n. For the connector, control 1, 0x0004 gives
    // 0b01 (read-only) and 0x000C gives 0b11 (programmable), both present; 0x0008 gives 0b10,
    // which is not a valid setting and counts as absent. The 0xFFFF rows set every bit, so an
    // absent result there comes from the limit on control numbers and not from a clear field.
    const Case cases[] = {
        {"connector read-only", 0x0004, 1, true, true},
        {"connector programmable", 0x000C, 1, true, true},
        {"connector field 0b10", 0x0008, 1, true, false},
        {"copy protect", 0x0001, 0, true, true},
        {"control 4 has no bits in the low byte", 0xFFFF, 4, true, false},
        {"input terminal control 6", 0xFFFF, 6, true, false},
        {"output terminal control 5", 0xFFFF, 5, false, false},
        {"output terminal connector", 0x0004, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AttachControl([&](UacDescriptorWriter& w) {
            w.ClockSource(5, 3, 7);
            // The terminal that is not under test gets no controls, so reading the wrong
            // descriptor or the wrong field offset shows up as a mismatch.
            w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3, c.Input ? c.Controls : 0);
            w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 5, c.Input ? 0 : c.Controls);
        });
        Start();
        CUSBAudioTerminal* t = Terminal(c.Input ? 1 : 3);
        EXPECT_EQ(t->GetControls(), c.Controls);
        EXPECT_EQ((bool)t->HasControl(c.Control), c.Present);
        if (c.Control == 1 && !c.Present) {
            const size_t before = Requests();
            EXPECT_EQ(t->GetConnectorState(), -1);
            EXPECT_EQ(Requests(), before);
        }
    }
}

TEST_F(EntitiesTest, Uac1TerminalsHaveNoClockAndNoControls) {
    AttachBuiltIn("uac1-fs");
    Start();
    CUSBAudioTerminal* t = Terminal(1);
    // A UAC1 terminal descriptor carries no clock reference, so code shared between both versions
    // must expect a null Clock.
    EXPECT_EQ(t->Clock, nullptr);
    EXPECT_EQ(t->GetClockSourceId(), -1);
    EXPECT_EQ(t->GetControls(), 0);
    EXPECT_EQ(t->GetConnectorState(), -1);
}

// ---------------------------------------------------------------------------------------------
// Feature units

TEST_F(EntitiesTest, Uac2FeatureUnitRequests) {
    AttachBuiltIn("uac2-dac");
    Start();
    CUSBAudioFeatureUnit* fu = Feature(Uac2Dac::kFeatureUnit);
    // The count includes the master channel 0, so a stereo unit has 3 and valid channel numbers
    // run from 0 to 2.
    EXPECT_EQ(fu->GetChannelCount(), 3u);
    EXPECT_TRUE(fu->IsControlPresent(0, 0, 1));
    EXPECT_TRUE(fu->IsControlPresent(0, 0, 2));
    EXPECT_FALSE(fu->IsControlPresent(0, 1, 1));
    EXPECT_TRUE(fu->IsControlPresent(2, 1, 3));
    EXPECT_FALSE(fu->IsControlPresent(3, 1, 1));
    // A channel's control field is 32 bits with two bits per control, so control 200 would lie far
    // outside it and must be refused before any shift.
    EXPECT_FALSE(fu->IsControlPresent(0, 200, 1));
    EXPECT_TRUE(fu->HasControl(0));
    // HasControl takes no channel. Volume counts as present although the master channel lacks it,
    // since the other channels have it.
    EXPECT_TRUE(fu->HasControl(1));
    EXPECT_FALSE(fu->HasControl(2));

    // Volume is a signed 16-bit number in steps of 1/256 dB, so this is -6 dB.
    SHORT volume = -256 * 6;
    // The arguments are channel, control and direction, where 0 writes and 0x80 reads. Control 1
    // on channel 2 becomes wValue 0x0202: selector 2 in the high byte, the channel in the low
    // byte.
    ASSERT_EQ(fu->Request(2, 1, 0, UAC2_REQUEST_CUR, &volume, 2), STATUS_SUCCESS);
    EXPECT_EQ(Model->Volume(Uac2Dac::kFeatureUnit, 2), -256 * 6);
    EXPECT_EQ(LastRequest().Setup.wValue, 0x0202);
    EXPECT_EQ(LastRequest().Setup.wIndex, 0x0200);
    SHORT read = 0;
    ASSERT_EQ(fu->Request(2, 1, 0x80, UAC2_REQUEST_CUR, &read, 2), STATUS_SUCCESS);
    EXPECT_EQ(read, -256 * 6);
    // Room for one volume subrange: a 2-byte count, then minimum, maximum and resolution of 2
    // bytes each.
    UCHAR range[8] = {};
    ASSERT_EQ(fu->Request(1, 1, 0x80, UAC2_REQUEST_RANGE, range, 8), STATUS_SUCCESS);
    EXPECT_EQ(range[0] | range[1] << 8, 1);
    UCHAR mute = 1;
    ASSERT_EQ(fu->Request(0, 0, 0, UAC2_REQUEST_CUR, &mute, 1), STATUS_SUCCESS);
    EXPECT_EQ(LastRequest().Out, (std::vector<uint8_t>{1}));
    EXPECT_EQ(Model->Mute(Uac2Dac::kFeatureUnit, 0), 1);

    // Refused without a transfer: a channel beyond the cluster, a control the channel lacks,
    // a RANGE of 2 bytes, a mute of 2 bytes.
    const size_t before = Requests();
    EXPECT_EQ(fu->Request(3, 1, 0x80, UAC2_REQUEST_CUR, &read, 2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(fu->Request(0, 1, 0x80, UAC2_REQUEST_CUR, &read, 2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(fu->Request(1, 1, 0x80, UAC2_REQUEST_RANGE, range, 2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(fu->Request(0, 0, 0x80, UAC2_REQUEST_CUR, range, 2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Requests(), before);
}

TEST_F(EntitiesTest, Uac2ReadOnlyVolumeCanBeReadButNotSet) {
    AttachControl([](UacDescriptorWriter& w) {
        w.ClockSource(5, 3, 7);
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        // 0x04 is 0b01 in the two bits of control 1: readable by the host but not settable.
        w.FeatureUnit(2, 1, {0x04, 0, 0});   // master volume read-only
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 5);
    });
    Start();
    SHORT v = 0;
    EXPECT_EQ(Feature(2)->Request(0, 1, 0, UAC2_REQUEST_CUR, &v, 2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Feature(2)->Request(0, 1, 0x80, UAC2_REQUEST_CUR, &v, 2), STATUS_SUCCESS);
}

TEST_F(EntitiesTest, Uac1FeatureUnitRequests) {
    AttachBuiltIn("uac1-fs");
    Start();
    CUSBAudioFeatureUnit* fu = Feature(2);
    EXPECT_EQ(fu->GetChannelCount(), 3u);
    EXPECT_TRUE(fu->IsControlPresent(0, 0, 1));
    EXPECT_TRUE(fu->IsControlPresent(1, 1, 2));
    EXPECT_FALSE(fu->IsControlPresent(1, 0, 1));
    EXPECT_FALSE(fu->IsControlPresent(0, 8, 1)) << "a one-byte field has no ninth control";
    SHORT v = 0;
    // In UAC1 current value, minimum, maximum and resolution are separate requests, 1 to 4. The
    // direction is the top bit of the request code, so reading them sends 0x81 to 0x84.
    for (UCHAR request : {1, 2, 3, 4}) {
        SCOPED_TRACE(request);
        ASSERT_EQ(fu->Request(1, 1, 0x80, request, &v, 2), STATUS_SUCCESS);
        EXPECT_EQ(LastRequest().Setup.bRequest, 0x80 | request);
        EXPECT_EQ(LastRequest().Setup.bmRequestType, 0xA1);
    }
    // The UAC2 code for RANGE has the same number, 2, as the UAC1 minimum that just succeeded. The
    // 8-byte length is what sets this call apart and gets it refused.
    EXPECT_EQ(fu->Request(1, 1, 0x80, UAC2_REQUEST_RANGE, &v, 8), STATUS_NOT_SUPPORTED);
    UCHAR mute = 1;
    ASSERT_EQ(fu->Request(0, 0, 0, UAC2_REQUEST_CUR, &mute, 1), STATUS_SUCCESS);
    EXPECT_EQ(LastRequest().Setup.bRequest, UAC1_SET_CUR);
    EXPECT_EQ(Model->Mute(2, 0), 1);
}

TEST_F(EntitiesTest, Uac1FeatureUnitWithTwoByteControls) {
    FixtureSpec fixture;
    fixture.Version = UacVersion::Uac1;
    fixture.Control = [](UacDescriptorWriter& w) {
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 0, 2, 0x3);
        // The last argument makes each channel's field two bytes wide. The master value 0x0003
        // sets bits 0 and 1, mute and volume, as UAC1 spends one bit per control.
        w.FeatureUnit(2, 1, {0x0003, 0x0000, 0x0000}, 2);
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 0);
    };
    AttachSpec(fixture);
    Start();
    CUSBAudioFeatureUnit* fu = Feature(2);
    // The count depends on the field width: six bytes of controls at two bytes each are three
    // channels, not six.
    EXPECT_EQ(fu->GetChannelCount(), 3u);
    EXPECT_TRUE(fu->IsControlPresent(0, 0, 0));
    EXPECT_TRUE(fu->IsControlPresent(0, 1, 0));
    EXPECT_FALSE(fu->IsControlPresent(1, 1, 0));
    // Two bytes hold controls 0 to 15, so 16 is the first one outside.
    EXPECT_FALSE(fu->IsControlPresent(0, 16, 0));
}

TEST_F(EntitiesTest, NamesAreBounded) {
    AttachBuiltIn("uac2-dac");
    Start();
    char name[8];
    // The filler makes a write past the given size visible.
    memset(name, 'x', sizeof(name));
    // The size includes the terminator: 6 leaves room for five characters and the zero at index 5,
    // and index 6 must keep its filler.
    Audio->FindEntity(5)->GetName(name, 6);
    EXPECT_STREQ(name, "Clock");
    EXPECT_EQ(name[6], 'x');
    // A size of 1 has room for the terminator alone, so the result is an empty string.
    Audio->FindEntity(5)->GetName(name, 1);
    EXPECT_STREQ(name, "");
    char full[32];
    Audio->FindEntity(2)->GetName(full, sizeof(full));
    EXPECT_STREQ(full, "Feature(2)");
}

}  // namespace
}  // namespace uactest
