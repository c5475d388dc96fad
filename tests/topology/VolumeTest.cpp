// Volume and mute of feature units on the wire, UAC 2.0 and UAC 1.0: the exact class requests
// the simulated devices receive through the host controller, what comes back, and the requests
// that are refused before anything is sent.
#include "TopologyFixture.h"

#include "sim/usb/audio/BuiltInAudioDevices.h"

namespace topotest {
namespace {

using sim::usb::ControlRecord;
using sim::usb::audio::AudioDeviceModel;
using sim::usb::audio::VolumeRange;

// Shared steps for the volume tests: StartDevice attaches a simulated device, finds its feature
// unit and empties the request log. A test then calls Audio and compares ClassRequests or the
// state of Model with what it expects.
class VolumeTest : public TopologyFixture {
protected:
    // Must return void, because the ASSERT macros leave the enclosing function with a plain
    // return. It can be called several times in one test; each call attaches a new device and
    // looks the unit up again.
    void StartDevice(const std::string& name, const sim::usb::audio::AudioBehaviour* behaviour = nullptr) {
        auto definition = sim::usb::audio::FindAudioDeviceDefinition(name);
        ASSERT_TRUE(definition.has_value());
        // The override goes in before Create, so the device is built with it.
        if (behaviour != nullptr) definition->Behaviour = *behaviour;
        Attach(definition->Create());
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        // The cast itself checks nothing, so the null and IsFeatureUnit assertions after it must
        // hold before a test uses Unit.
        Unit = static_cast<CUSBAudioFeatureUnit*>(Audio->FindEntity(2));
        ASSERT_NE(Unit, nullptr);
        ASSERT_TRUE(Unit->IsFeatureUnit());
        // Init talks to the device as well; clearing here makes the log start with the test's own
        // calls.
        Model->ClearRequestLog();
    }

    // The class requests the device saw since the log was cleared.
    std::vector<ControlRecord> ClassRequests() {
        std::vector<ControlRecord> requests;
        for (const ControlRecord& r : Model->RequestLog()) {
            // Type is the request type field, bits 6 and 5 of bmRequestType: 0x21 and 0xA1 both
            // give 1 (class), while a standard request such as 0x80 gives 0 and is left out.
            if (r.Setup.Type() == 1) requests.push_back(r);
        }
        return requests;
    }

    // Set again by each StartDevice; do not keep the old pointer when a test moves on to another
    // device.
    CUSBAudioFeatureUnit* Unit = nullptr;
};

// One expected control request. The field order matters, since the tables below fill it by
// position.
struct Wire {
    // 0x21 is a class request to an interface, host to device; 0xA1 is the same in the other
    // direction.
    uint8_t RequestType;
    uint8_t Request;
    // Control selector in the high byte and channel in the low byte: 0x0201 is volume (2) on
    // channel 1, 0x0100 is mute (1) on the master channel 0.
    uint16_t Value;
    // Entity ID in the high byte, interface number in the low byte.
    uint16_t Index;
    uint16_t Length;
    std::vector<uint8_t> Out;   // host-to-device data
};

::testing::AssertionResult SameWire(const std::vector<ControlRecord>& seen, const std::vector<Wire>& expected) {
    // Comparing the counts first keeps expected[i] in range and makes a missing or extra request
    // fail even when the others match.
    if (seen.size() != expected.size())
        return ::testing::AssertionFailure() << seen.size() << " requests, expected " << expected.size();
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto& s = seen[i].Setup;
        const Wire& e = expected[i];
        // Data is compared for host-to-device requests only; for reads the tables leave Out empty
        // and just the setup fields count.
        if (s.bmRequestType != e.RequestType || s.bRequest != e.Request || s.wValue != e.Value ||
            s.wIndex != e.Index || s.wLength != e.Length || (!s.IsIn() && seen[i].Out != e.Out)) {
            // Reports the first mismatch only. The casts to int are needed because a uint8_t would
            // be streamed as a character.
            return ::testing::AssertionFailure()
                   << "request " << i << ": " << std::hex << int(s.bmRequestType) << "/" << int(s.bRequest) << " value "
                   << s.wValue << " index " << s.wIndex << " length " << s.wLength;
        }
    }
    return ::testing::AssertionSuccess();
}

struct WireCase {
    const char* Name;
    // The layer and the unit come in as arguments because the table is built once, while both
    // change with each device.
    std::function<NTSTATUS(CUSBAudioCL&, CUSBAudioFeatureUnit*)> Call;
    std::vector<Wire> Uac2;   // on "uac2-dac-render"
    std::vector<Wire> Uac1;   // on "uac1-fs"
};

// Both devices: feature unit 2 on AudioControl interface 0 (wIndex 0x0200) with mute on the
// master channel and volume on channels 1 and 2.
const std::vector<WireCase>& WireCases() {
    // Built on the first call and kept, so the returned reference stays valid. Volumes are signed
    // 16-bit in steps of 1/256 dB, low byte first: -5 dB is -5 * 256 = -1280 = 0xFB00, sent as 00
    // FB.
    static const std::vector<WireCase> cases = {
        {"SetVolume channel 1 to -5 dB",
         [](CUSBAudioCL& a, CUSBAudioFeatureUnit* u) { return a.SetVolume(u, 1, -1280); },
         {{0x21, 0x01, 0x0201, 0x0200, 2, {0x00, 0xFB}}},
         {{0x21, 0x01, 0x0201, 0x0200, 2, {0x00, 0xFB}}}},
        {"GetVolume channel 2",
         [](CUSBAudioCL& a, CUSBAudioFeatureUnit* u) {
             // Only a place for the answer; this table checks the request, and the values are
             // checked in the round trip test.
             SHORT v = 0;
             return a.GetVolume(u, 2, &v);
         },
         {{0xA1, 0x01, 0x0202, 0x0200, 2, {}}},
         {{0xA1, 0x81, 0x0202, 0x0200, 2, {}}}},
        {"GetVolumeRange channel 1",
         [](CUSBAudioCL& a, CUSBAudioFeatureUnit* u) {
             // UAC 2.0 gets the range with one request of 8 bytes: a 2-byte count and one subrange
             // of three 2-byte values. UAC 1.0 needs three 2-byte reads, for minimum, maximum and
             // resolution, in that order.
             SHORT lo = 0, hi = 0;
             USHORT res = 0;
             return a.GetVolumeRange(u, 1, &lo, &hi, &res);
         },
         {{0xA1, 0x02, 0x0201, 0x0200, 8, {}}},
         {{0xA1, 0x82, 0x0201, 0x0200, 2, {}}, {0xA1, 0x83, 0x0201, 0x0200, 2, {}}, {0xA1, 0x84, 0x0201, 0x0200, 2, {}}}},
        {"SetMute master to 2 passes the byte unchanged",
         [](CUSBAudioCL& a, CUSBAudioFeatureUnit* u) { return a.SetMute(u, 0, 2); },
         {{0x21, 0x01, 0x0100, 0x0200, 1, {0x02}}},
         {{0x21, 0x01, 0x0100, 0x0200, 1, {0x02}}}},
        {"GetMute master",
         [](CUSBAudioCL& a, CUSBAudioFeatureUnit* u) {
             UCHAR m = 0;
             return a.GetMute(u, 0, &m);
         },
         {{0xA1, 0x01, 0x0100, 0x0200, 1, {}}},
         {{0xA1, 0x81, 0x0100, 0x0200, 1, {}}}},
    };
    return cases;
}

// Every case starts both devices afresh, so the log holds the requests of a single call and no
// case depends on the one before it.
TEST_F(VolumeTest, EveryOperationSendsItsClassRequestsOnBothClassVersions) {
    for (const WireCase& c : WireCases()) {
        SCOPED_TRACE(c.Name);
        {
            SCOPED_TRACE("UAC 2.0");
            StartDevice("uac2-dac-render");
            EXPECT_EQ(c.Call(*Audio, Unit), STATUS_SUCCESS);
            EXPECT_TRUE(SameWire(ClassRequests(), c.Uac2));
        }
        {
            SCOPED_TRACE("UAC 1.0");
            StartDevice("uac1-fs");
            EXPECT_EQ(c.Call(*Audio, Unit), STATUS_SUCCESS);
            EXPECT_TRUE(SameWire(ClassRequests(), c.Uac1));
        }
    }
}

// After each write the device model is asked directly, before the value is read back. Otherwise
// the same mistake in Set and Get, such as swapped bytes, would cancel out and go unnoticed.
TEST_F(VolumeTest, ValuesRoundTripThroughTheDevice) {
    for (const char* device : {"uac2-dac-render", "uac1-fs"}) {
        SCOPED_TRACE(device);
        StartDevice(device);
        ASSERT_EQ(Audio->SetVolume(Unit, 2, -3000), STATUS_SUCCESS);
        EXPECT_EQ(Model->Volume(2, 2), -3000);
        SHORT volume = 0;
        ASSERT_EQ(Audio->GetVolume(Unit, 2, &volume), STATUS_SUCCESS);
        EXPECT_EQ(volume, -3000);

        ASSERT_EQ(Audio->SetMute(Unit, 0, 1), STATUS_SUCCESS);
        EXPECT_EQ(Model->Mute(2, 0), 1);
        UCHAR mute = 0;
        ASSERT_EQ(Audio->GetMute(Unit, 0, &mute), STATUS_SUCCESS);
        EXPECT_EQ(mute, 1);

        // Taken from the model and not written out here, so the test follows whatever range each
        // device defines.
        const VolumeRange expected = Model->Behaviour().VolumeRanges.front();
        SHORT lo = 1, hi = 1;
        USHORT res = 0;
        ASSERT_EQ(Audio->GetVolumeRange(Unit, 1, &lo, &hi, &res), STATUS_SUCCESS);
        EXPECT_EQ(lo, expected.Min);
        EXPECT_EQ(hi, expected.Max);
        EXPECT_EQ(res, expected.Res);
    }
}

TEST_F(VolumeTest, RefusedRequestsSendNothing) {
    for (const char* device : {"uac2-dac-render", "uac1-fs"}) {
        SCOPED_TRACE(device);
        StartDevice(device);
        SHORT volume = 0;
        UCHAR mute = 0;
        // A null unit gives a different status from a real unit that lacks the control on that
        // channel.
        EXPECT_EQ(Audio->SetVolume(nullptr, 1, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Audio->GetMute(nullptr, 0, &mute), STATUS_INVALID_PARAMETER);
        // The master channel has no volume, channel 1 no mute, channel 3 is beyond the cluster.
        EXPECT_EQ(Audio->SetVolume(Unit, 0, 0), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Audio->GetVolume(Unit, 0, &volume), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Audio->SetMute(Unit, 1, 1), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Audio->GetVolume(Unit, 3, &volume), STATUS_NOT_SUPPORTED);
        SHORT lo = 0, hi = 0;
        USHORT res = 0;
        EXPECT_EQ(Audio->GetVolumeRange(Unit, 3, &lo, &hi, &res), STATUS_NOT_SUPPORTED);
        // One check at the end covers all the calls above, as the log was last cleared in
        // StartDevice.
        EXPECT_TRUE(ClassRequests().empty());
    }
}

// A read-only volume control (0b01) is read but never written.
TEST_F(VolumeTest, ReadOnlyVolumeIsReadButNotWritten) {
    FixtureSpec spec;
    spec.Control = [](UacDescriptorWriter& w) {
        w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        // UAC 2.0 uses two bits per control, mute in bits 0-1 and volume in bits 2-3. 0x04
        // therefore means no mute and a volume of 0b01 on the master channel; channels 1 and 2
        // have no controls.
        w.FeatureUnit(2, 1, {0x04, 0, 0});
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 5);
    };
    AttachSpec(spec);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Unit of the fixture is still null here, since this test does not go through StartDevice.
    auto* unit = static_cast<CUSBAudioFeatureUnit*>(Audio->FindEntity(2));
    Model->ClearRequestLog();
    EXPECT_EQ(Audio->SetVolume(unit, 0, -256), STATUS_NOT_SUPPORTED);
    // The whole log is checked here, so not even a standard request may go out.
    EXPECT_TRUE(Model->RequestLog().empty());
    SHORT volume = 1;
    EXPECT_EQ(Audio->GetVolume(unit, 0, &volume), STATUS_SUCCESS);
    // An assertion, because the next line indexes the log.
    ASSERT_EQ(Model->RequestLog().size(), 1u);
    EXPECT_EQ(Model->RequestLog()[0].Setup.wValue, 0x0200);
}

TEST_F(VolumeTest, Uac2RangeReportsTheFirstOfSeveralSubranges) {
    sim::usb::audio::AudioBehaviour behaviour = sim::usb::audio::FindAudioDeviceDefinition("uac2-dac-render")->Behaviour;
    // Replaces the ranges of unit 2: -50 to -1 dB in 1 dB steps, -1 to 0 dB in 0.25 dB steps, 0 to
    // 6 dB in 0.5 dB steps. A merged answer would end at 1536, so the expected maximum of -256
    // shows that just the first was used.
    behaviour.VolumeRangesById[2] = {{-12800, -256, 256}, {-256, 0, 64}, {0, 1536, 128}};
    StartDevice("uac2-dac-render", &behaviour);
    SHORT lo = 0, hi = 0;
    USHORT res = 0;
    ASSERT_EQ(Audio->GetVolumeRange(Unit, 1, &lo, &hi, &res), STATUS_SUCCESS);
    EXPECT_EQ(lo, -12800);
    EXPECT_EQ(hi, -256);
    EXPECT_EQ(res, 256);
}

// A range answer without a subrange, or shorter than one, is not handed on.
TEST_F(VolumeTest, Uac2EmptyOrShortRangeLeavesTheOutputsAlone) {
    struct Case {
        const char* Name;
        std::vector<VolumeRange> Ranges;   // what the unit reports
        // A full answer with one subrange has 8 bytes. Two bytes carry only the count, six stop
        // before the resolution.
        uint16_t AnswerBytes;              // 0: the whole answer
    };
    const std::vector<Case> cases = {
        {"no subranges", {}, 0},
        {"two bytes", {{-25600, 0, 128}}, 2},
        {"six bytes", {{-25600, 0, 128}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto definition = sim::usb::audio::FindAudioDeviceDefinition("uac2-dac-render");
        definition->Behaviour.VolumeRangesById[2] = c.Ranges;
        // Created here and not through StartDevice, so that the fault is in place before the
        // device is attached.
        std::shared_ptr<AudioDeviceModel> model = definition->Create();
        if (c.AnswerBytes != 0) model->Faults().ShortenAnswer({.bmRequestType = 0xA1, .bRequest = 0x02}, c.AnswerBytes);
        Attach(model);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        auto* unit = static_cast<CUSBAudioFeatureUnit*>(Audio->FindEntity(2));
        // Three different marker values, so a write to any of the outputs shows.
        SHORT lo = 111, hi = 222;
        USHORT res = 333;
        EXPECT_FALSE(NT_SUCCESS(Audio->GetVolumeRange(unit, 1, &lo, &hi, &res)));
        EXPECT_EQ(lo, 111);
        EXPECT_EQ(hi, 222);
        EXPECT_EQ(res, 333);
    }
}

// UAC 1.0 reads each value with its own request, so a late failure leaves the earlier outputs
// filled in. This differs from UAC 2.0, where a failed call changes none of them.
TEST_F(VolumeTest, Uac1RangeStopsAtTheFirstFailureKeepingWhatWasRead) {
    StartDevice("uac1-fs");
    // 0x84 is the resolution, the last of the three reads: lo and hi are already written and res
    // keeps its 7.
    Model->Faults().StallRequest({.bmRequestType = 0xA1, .bRequest = 0x84});
    SHORT lo = 1, hi = 1;
    USHORT res = 7;
    EXPECT_FALSE(NT_SUCCESS(Audio->GetVolumeRange(Unit, 1, &lo, &hi, &res)));
    EXPECT_EQ(lo, Model->Behaviour().VolumeRanges.front().Min);
    EXPECT_EQ(hi, Model->Behaviour().VolumeRanges.front().Max);
    EXPECT_EQ(res, 7);

    // Removes the first stall, so the second half has one fault only, on 0x82, the first read.
    Model->Faults().Clear();
    Model->Faults().StallRequest({.bmRequestType = 0xA1, .bRequest = 0x82});
    Model->ClearRequestLog();
    // The first half wrote real values into both, so the markers must be set again.
    lo = 1;
    hi = 1;
    EXPECT_FALSE(NT_SUCCESS(Audio->GetVolumeRange(Unit, 1, &lo, &hi, &res)));
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(ClassRequests().size(), 1u);   // GET_MAX and GET_RES never sent
}

}  // namespace
}  // namespace topotest
