// Volume, mute and jack properties of the "Wave" filter, answered by the adapter: unit
// conversions, channel rules, rounding and clamping, basic support and the jack replies.
#include "AdapterFixture.h"

#include "adapter/PropertyHelpers.h"

namespace adaptertest {
namespace {

// Exercises the adapter's property handlers by building requests by hand and checking three
// things: the returned status, the reported value size, and what the simulated device received or
// kept. Each test plugs a device, starts the adapter and only then looks up nodes or pins, because
// those lookups read the filter descriptor. Node requests go through one handler, with thin
// wrappers for volume and mute, while jack requests call their own handlers with a pin id as
// instance data. Kernel-streaming volume is in 1/65536 dB and the device's in 1/256 dB, so a
// factor of 256 runs through the expected values.
constexpr LONG kSilence = (LONG)0x80000000;

class AdapterPropertiesTest : public AdapterFixture {
protected:
    // Returns the first node whose type GUID matches; nodes may carry a NULL type, so the pointer
    // is tested before it is dereferenced. A miss marks the test as failed but does not end it,
    // and the caller goes on with node 0.
    ULONG NodeOfType(const GUID& type) {
        for (ULONG i = 0; i < Adapter->FilterDescriptor.NodeCount; ++i) {
            FilterNodeEntry* node = Adapter->GetNodeEntry(i);
            if (node->Descriptor.Type != NULL && *node->Descriptor.Type == type) return i;
        }
        ADD_FAILURE() << "no such node";
        return 0;
    }
    // The pins with the communication, in id order.
    std::vector<ULONG> Pins(KSPIN_COMMUNICATION communication) {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < Adapter->FilterDescriptor.PinCount; ++i) {
            if (Adapter->GetPinEntry(i)->Descriptor.KsPinDescriptor.Communication == communication) out.push_back(i);
        }
        return out;
    }
    // Maps a USB terminal id to a pin id by scanning the pins in order. Pins without a terminal
    // are skipped, and a miss records a failure and yields pin 0.
    ULONG PinOfTerminal(UCHAR terminalId) {
        for (ULONG i = 0; i < Adapter->FilterDescriptor.PinCount; ++i) {
            CUSBAudioTerminal* t = Adapter->GetPinEntry(i)->Terminal;
            if (t != NULL && t->GetId() == terminalId) return i;
        }
        ADD_FAILURE() << "no pin for terminal " << (int)terminalId;
        return 0;
    }

    // One property request as PortCls hands it to the handler.
    struct Request {
        PCPROPERTY_ITEM item{};
        // Holds pointers to item and into the two vectors, so a Request has to stay where it was
        // constructed; a copy would still point into the first object.
        PCPROPERTY_REQUEST r{};
        std::vector<uint8_t> instance;
        std::vector<uint8_t> value;
        // The value buffer starts as 0xCD bytes, so a field the handler did not write shows up as
        // a wrong number instead of a plausible zero. The request's pointers are set in the body,
        // once both vectors have their final storage.
        Request(const GUID* set, ULONG id, ULONG node, ULONG verb, std::vector<uint8_t> inst, ULONG valueBytes,
                bool valueBuffer = true)
            : instance(std::move(inst)), value(valueBytes, 0xCD) {
            item.Set = set;
            item.Id = id;
            r.PropertyItem = &item;
            r.Node = node;
            r.Verb = verb;
            r.InstanceSize = (ULONG)instance.size();
            r.Instance = instance.empty() ? NULL : instance.data();
            r.ValueSize = valueBytes;
            // A size of zero gives a NULL pointer, which is the form of a size query.
            r.Value = valueBuffer && valueBytes != 0 ? value.data() : NULL;
        }
        // Reads through memcpy, so no alignment is needed, but there is no bounds check: offset
        // plus 4 must fit in the value. In a 36-byte jack reply, 32 is the last usable offset.
        LONG Long(size_t offset = 0) const {
            LONG v;
            memcpy(&v, value.data() + offset, sizeof(v));
            return v;
        }
    };
    // Node requests carry the channel as a raw 4-byte LONG in their instance data.
    static std::vector<uint8_t> Channel(LONG channel) {
        std::vector<uint8_t> out(sizeof(channel));
        memcpy(out.data(), &channel, sizeof(channel));
        return out;
    }
    NTSTATUS Node(Request& q) { return Interface->PropertyHandler_Node(&q.r); }
    // The value of the last volume SET that reached feature unit 2 (the device clamps what it
    // keeps to its range, so the request itself is checked).
    int16_t LastVolumeSent() {
        // Each match overwrites the one before, so the newest wins. With no match the result is 0,
        // which equals a real 0 dB request.
        int16_t sent = 0;
        for (const sim::usb::ControlRecord& r : Model->RequestLog()) {
            // Picks class-type OUT requests with entity 2 in the high byte of wIndex and selector
            // 2, volume, in the high byte of wValue. The low byte of wValue, the channel, is not
            // compared, so a SET on any channel counts.
            if (r.Setup.Type() == 1 && !r.Setup.IsIn() && (r.Setup.wIndex >> 8) == 2 && (r.Setup.wValue >> 8) == 2 &&
                r.Out.size() == 2) {
                memcpy(&sent, r.Out.data(), 2);
            }
        }
        return sent;
    }
    NTSTATUS VolumeGet(ULONG node, LONG channel, LONG* value) {
        Request q(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, KSPROPERTY_TYPE_GET, Channel(channel), 4);
        NTSTATUS status = Node(q);
        // Holds for refused requests too: the channel -1 case below expects an error with the size
        // still 4.
        EXPECT_EQ(q.r.ValueSize, 4u);
        *value = q.Long();
        return status;
    }
    NTSTATUS VolumeSet(ULONG node, LONG channel, LONG value) {
        Request q(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, KSPROPERTY_TYPE_SET, Channel(channel), 4);
        memcpy(q.value.data(), &value, sizeof(value));
        return Node(q);
    }
    NTSTATUS Mute(ULONG node, ULONG verb, LONG channel, ULONG* value) {
        Request q(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, node, verb, Channel(channel), 4);
        // The value goes in for both verbs but is copied back only for GET, so a SET leaves the
        // caller's variable alone.
        memcpy(q.value.data(), value, sizeof(*value));
        NTSTATUS status = Node(q);
        if (verb == KSPROPERTY_TYPE_GET) *value = (ULONG)q.Long();
        return status;
    }
};

TEST_F(AdapterPropertiesTest, VolumeRoundingClampingAndChannels) {
    // -1000/256 dB .. 0 dB in steps of 1/256 dB: 256 per step in kernel-streaming units.
    PlugWith("uac2-dac", [](sim::usb::audio::AudioBehaviour& b) { b.VolumeRanges = {{-1000, 0, 1}}; });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG volume = NodeOfType(KSNODETYPE_VOLUME);
    struct Case {
        LONG set;
        int16_t device;   // what the device holds afterwards (1/256 dB)
    };
    // Requests are divided by 256, rounded to nearest and clamped to -1000..0. 384 is 1.5 and
    // clamps to 0; -384 is -1.5 and the tie goes away from zero to -2; -300 is about -1.17 and
    // becomes -1; -261000 is about -1019.5 and clamps to -1000. The lowest LONG stands for silence
    // and must go out as 0x8000, not clamped to the range minimum.
    const Case cases[] = {
        {384, 0}, {-384, -2}, {-300, -1}, {-512, -2}, {kSilence, (int16_t)0x8000}, {-1000 * 256 - 5000, -1000},
        {-256000, -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(VolumeSet(volume, 1, c.set), STATUS_SUCCESS);
        EXPECT_EQ(LastVolumeSent(), c.device);
        // Silence lies below the device's range and the device clamps what it keeps, so neither
        // its stored value nor a read-back would match what was sent.
        if (c.device == (int16_t)0x8000) continue;
        EXPECT_EQ(Model->Volume(2, 2), c.device);
        LONG value = 0;
        ASSERT_EQ(VolumeGet(volume, 1, &value), STATUS_SUCCESS);
        // The read-back gives the rounded step, not the requested level: a SET of -300 is stored
        // as -1 and reads as -256.
        EXPECT_EQ(value, c.device * 256);
    }
    LONG value = 0;
    // Volume takes only channels 0 and 1 on this stereo unit. Unlike mute, it refuses -1, the
    // value for all channels.
    EXPECT_EQ(VolumeSet(volume, -1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VolumeSet(volume, 2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VolumeGet(volume, -1, &value), STATUS_INVALID_PARAMETER);
    // Channel 0 is the device's channel 1.
    ASSERT_EQ(VolumeSet(volume, 0, -256), STATUS_SUCCESS);
    EXPECT_EQ(Model->Volume(2, 1), -1);
    // A request on the filter or for another property.
    Request filter(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSFILTER_NODE, KSPROPERTY_TYPE_GET, Channel(0), 4);
    EXPECT_EQ(Node(filter), STATUS_UNSUCCESSFUL);
    Request other(&KSPROPSETID_Audio, 99, volume, KSPROPERTY_TYPE_GET, Channel(0), 4);
    EXPECT_EQ(Node(other), STATUS_UNSUCCESSFUL);
    // Sizes are checked before anything is sent.
    Request query(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, volume, KSPROPERTY_TYPE_GET, Channel(0), 0);
    EXPECT_EQ(Node(query), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(query.r.ValueSize, 4u);
    // The value buffer is large enough here, so the error comes from the missing channel alone.
    Request noInstance(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, volume, KSPROPERTY_TYPE_GET, {}, 4);
    EXPECT_EQ(Node(noInstance), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(AdapterPropertiesTest, ResolutionZeroSetsTheMinimum) {
    PlugWith("uac2-dac", [](sim::usb::audio::AudioBehaviour& b) { b.VolumeRanges = {{-1000, 0, 0}}; });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG volume = NodeOfType(KSNODETYPE_VOLUME);
    // With a step of 0 there is no grid to round to. The request means -10, well inside the range,
    // yet the device ends up at its minimum of -1000.
    ASSERT_EQ(VolumeSet(volume, 0, -2560), STATUS_SUCCESS);
    EXPECT_EQ(Model->Volume(2, 1), -1000);
    // Silence is not affected by the zero step and still goes out as 0x8000.
    ASSERT_EQ(VolumeSet(volume, 0, kSilence), STATUS_SUCCESS);
    EXPECT_EQ(LastVolumeSent(), (int16_t)0x8000);
}

TEST_F(AdapterPropertiesTest, MuteActsOnTheMasterChannel) {
    // The device starts from 0xFF, but the reply has to be exactly 1, so a nonzero mute state is
    // reported as a plain boolean.
    PlugWith("uac2-dac", [](sim::usb::audio::AudioBehaviour& b) { b.InitialMute = 0xFF; });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG mute = NodeOfType(KSNODETYPE_MUTE);
    ULONG value = 7;
    ASSERT_EQ(Mute(mute, KSPROPERTY_TYPE_GET, -1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    value = 0;
    // Naming channel 1 still changes the unit's channel 0, the master, because the mute is shared
    // by all channels.
    ASSERT_EQ(Mute(mute, KSPROPERTY_TYPE_SET, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(Model->Mute(2, 0), 0);
    // Any nonzero input should mute, and the device must store 1 rather than 5.
    value = 5;
    ASSERT_EQ(Mute(mute, KSPROPERTY_TYPE_SET, -1, &value), STATUS_SUCCESS);
    EXPECT_EQ(Model->Mute(2, 0), 1);
    EXPECT_EQ(Mute(mute, KSPROPERTY_TYPE_GET, 2, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Mute(mute, KSPROPERTY_TYPE_SET, -2, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterPropertiesTest, NodeBasicSupport) {
    PlugWith("uac2-dac", [](sim::usb::audio::AudioBehaviour& b) { b.VolumeRanges = {{-25600, 0, 128}}; });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG volume = NodeOfType(KSNODETYPE_VOLUME);
    const ULONG mute = NodeOfType(KSNODETYPE_MUTE);
    struct Case {
        const char* name;
        bool isMute;
        ULONG valueBytes;
        NTSTATUS status;
        ULONG valueSize;
    };
    // A 40-byte KSPROPERTY_DESCRIPTION, a 16-byte members header and one 16-byte stepping entry
    // for each of two channels: 88 bytes.
    const ULONG full = 40 + 16 + 2 * 16;
    // The reply is the largest form that fits the buffer: 4 bytes give the access flags, 40 the
    // description, 88 everything. Spare room is not counted, so a 96-byte buffer still reports 88.
    const Case cases[] = {
        {"volume, 3 bytes", false, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume, access flags", false, 4, STATUS_SUCCESS, 4},
        {"volume, description only", false, 40, STATUS_SUCCESS, 40},
        {"volume, description with ranges", false, full, STATUS_SUCCESS, full},
        {"mute, description with ranges", true, full + 8, STATUS_SUCCESS, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request q(&KSPROPSETID_Audio, c.isMute ? KSPROPERTY_AUDIO_MUTE : KSPROPERTY_AUDIO_VOLUMELEVEL,
                  c.isMute ? mute : volume, KSPROPERTY_TYPE_BASICSUPPORT, Channel(0), c.valueBytes);
        ASSERT_EQ(Node(q), c.status);
        EXPECT_EQ(q.r.ValueSize, c.valueSize);
        if (c.valueSize >= 4) {
            // Basic support (0x200) with GET (1) and SET (2).
            EXPECT_EQ(q.Long(0), 0x203);
        }
        if (c.valueSize >= 40) {
            KSPROPERTY_DESCRIPTION d;
            memcpy(&d, q.value.data(), sizeof(d));
            // Names the full 88 bytes even when only the first 40 were returned, so a caller
            // learns how much to allocate for the ranges.
            EXPECT_EQ(d.DescriptionSize, full);
            // These are variant type codes: VT_BOOL for mute and VT_I4 for volume.
            EXPECT_EQ(d.PropTypeSet.Id, c.isMute ? 11u : 3u);
            EXPECT_EQ(d.MembersListCount, 1u);
        }
        if (c.valueSize == full) {
            KSPROPERTY_MEMBERSHEADER h;
            memcpy(&h, q.value.data() + 40, sizeof(h));
            EXPECT_EQ(h.MembersFlags, (ULONG)KSPROPERTY_MEMBER_STEPPEDRANGES);
            EXPECT_EQ(h.MembersCount, 2u);
            EXPECT_EQ(h.Flags, (ULONG)KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
            for (int channel = 0; channel < 2; ++channel) {
                KSPROPERTY_STEPPING_LONG s;
                // The entries follow the description and header, so channel 0 is at offset 56 and
                // channel 1 at 72.
                memcpy(&s, q.value.data() + 56 + 16 * channel, sizeof(s));
                // The device's step of 128 is half a dB, which is 32768 in kernel-streaming units;
                // its minimum of -25600 scales in the same way to -6553600.
                EXPECT_EQ(s.SteppingDelta, c.isMute ? 1u : 128u * 256);
                EXPECT_EQ(s.Bounds.SignedMinimum, c.isMute ? 0 : -25600 * 256);
                EXPECT_EQ(s.Bounds.SignedMaximum, c.isMute ? 1 : 0);
            }
        }
    }
}

TEST_F(AdapterPropertiesTest, MasterOnlyVolumeNodeHasNoChannels) {
    usbaudiotest::FixtureSpec spec;
    spec.Control = [](sim::usb::audio::UacDescriptorWriter& w) {
        w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        // One control word means the master channel only. 0x0F makes mute and volume both readable
        // and writable there, with two bits for each control.
        w.FeatureUnit(2, 1, std::vector<uint32_t>{0x0F});
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 5);
    };
    PlugSpec(spec);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG volume = NodeOfType(KSNODETYPE_VOLUME);
    Request q(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, volume, KSPROPERTY_TYPE_BASICSUPPORT, Channel(0), 100);
    ASSERT_EQ(Node(q), STATUS_SUCCESS);
    // Description plus header, 40 + 16, with no stepping entries although the buffer has room for
    // them.
    EXPECT_EQ(q.r.ValueSize, 56u);
    LONG value = 0;
    EXPECT_EQ(VolumeGet(volume, 0, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterPropertiesTest, JackDescriptions) {
    PlugWith("uac2-dac", [](sim::usb::audio::AudioBehaviour& b) { b.DisconnectedTerminals = {6}; });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG speaker = PinOfTerminal(3);
    const ULONG lineIn = PinOfTerminal(6);
    const ULONG streaming = PinOfTerminal(1);
    const ULONG pinCount = Adapter->FilterDescriptor.PinCount;
    // Jack requests name the pin by a raw 4-byte id in the instance data.
    auto pin = [](ULONG id) {
        std::vector<uint8_t> out(sizeof(id));
        memcpy(out.data(), &id, sizeof(id));
        return out;
    };
    struct Case {
        const char* name;
        bool second;
        ULONG verb;
        std::vector<uint8_t> instance;
        ULONG valueBytes;
        NTSTATUS status;
        ULONG valueSize;
        ULONG isConnected;   // description 1; JackCapabilities for description 2
    };
    // A GET needs the exact size: 36 is an 8-byte size-and-count header plus a 28-byte
    // description, 16 the same header plus the 8-byte second form. The reported size tells the
    // refusals apart: a streaming pin or an oversized buffer sets it to 0, while a bad pin id or
    // short instance leaves the 36 passed in.
    const Case cases[] = {
        {"connected speaker", false, KSPROPERTY_TYPE_GET, pin(speaker), 36, STATUS_SUCCESS, 36, 1},
        {"disconnected line in", false, KSPROPERTY_TYPE_GET, pin(lineIn), 36, STATUS_SUCCESS, 36, 0},
        {"presence detection", true, KSPROPERTY_TYPE_GET, pin(lineIn), 16, STATUS_SUCCESS, 16, 1},
        {"size query", false, KSPROPERTY_TYPE_GET, pin(speaker), 0, STATUS_BUFFER_OVERFLOW, 36, 0},
        {"size query 2", true, KSPROPERTY_TYPE_GET, pin(speaker), 0, STATUS_BUFFER_OVERFLOW, 16, 0},
        {"larger buffer", false, KSPROPERTY_TYPE_GET, pin(speaker), 40, STATUS_UNSUCCESSFUL, 0, 0},
        {"streaming pin", false, KSPROPERTY_TYPE_GET, pin(streaming), 36, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"streaming pin 2", true, KSPROPERTY_TYPE_GET, pin(streaming), 16, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"pin id past the last", false, KSPROPERTY_TYPE_GET, pin(pinCount), 36, STATUS_INVALID_DEVICE_REQUEST, 36, 0},
        {"short instance", false, KSPROPERTY_TYPE_GET, {1, 0}, 36, STATUS_INVALID_DEVICE_REQUEST, 36, 0},
        {"basic support", false, KSPROPERTY_TYPE_BASICSUPPORT, pin(speaker), 4, STATUS_SUCCESS, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request q(&KSPROPSETID_Jack, c.second ? KSPROPERTY_JACK_DESCRIPTION2 : KSPROPERTY_JACK_DESCRIPTION,
                  KSFILTER_NODE, c.verb, c.instance, c.valueBytes);
        NTSTATUS status = c.second ? Interface->PropertyHandler_JackDescription2(&q.r)
                                   : Interface->PropertyHandler_JackDescription(&q.r);
        ASSERT_EQ(status, c.status);
        EXPECT_EQ(q.r.ValueSize, c.valueSize);
        if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            // Basic support with GET only; jack descriptions cannot be set.
            EXPECT_EQ(q.Long(0), 0x201);
        }
        // Size queries have an empty value vector, so reading fields from them would run past its
        // end.
        if (status != STATUS_SUCCESS || c.verb != KSPROPERTY_TYPE_GET) continue;
        // The header holds the total size in bytes first, then the number of items, which is 1.
        EXPECT_EQ(q.Long(0), (LONG)c.valueSize);
        EXPECT_EQ(q.Long(4), 1);
        if (c.second) {
            EXPECT_EQ(q.Long(8), 0);
            EXPECT_EQ((ULONG)q.Long(12), c.isConnected);
        } else {
            EXPECT_EQ(q.Long(8), 3);    // front left and right
            EXPECT_EQ(q.Long(20), 2);   // front
            EXPECT_EQ((ULONG)q.Long(32), c.isConnected);
        }
    }
}

TEST_F(AdapterPropertiesTest, BridgeWithoutConnectorControl) {
    Plug("uac1-fs");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::vector<ULONG> bridges = Pins(KSPIN_COMMUNICATION_BRIDGE);
    // Without a bridge pin the loop would check nothing and the test would still pass.
    ASSERT_FALSE(bridges.empty());
    for (ULONG id : bridges) {
        std::vector<uint8_t> instance(4);
        memcpy(instance.data(), &id, 4);
        Request one(&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSFILTER_NODE, KSPROPERTY_TYPE_GET, instance, 36);
        ASSERT_EQ(Interface->PropertyHandler_JackDescription(&one.r), STATUS_SUCCESS);
        EXPECT_EQ(one.Long(32), 1);   // an unknown state counts as connected
        Request two(&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSFILTER_NODE, KSPROPERTY_TYPE_GET, instance, 16);
        ASSERT_EQ(Interface->PropertyHandler_JackDescription2(&two.r), STATUS_SUCCESS);
        EXPECT_EQ(two.Long(12), 0);   // no presence detection
    }
}

TEST_F(AdapterPropertiesTest, PinDirectionsAndSignalProcessingModes) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG render = PinOfTerminal(1);
    const ULONG capture = PinOfTerminal(7);
    const ULONG bridge = PinOfTerminal(3);
    EXPECT_FALSE(Adapter->IsCapturePin(render));
    EXPECT_TRUE(Adapter->IsCapturePin(capture));
    // An id one past the last pin gives FALSE rather than an error.
    EXPECT_FALSE(Adapter->IsCapturePin(Adapter->FilterDescriptor.PinCount));

    GUID modes[2] = {};
    ULONG count = 0;
    // A zero count with a real array is reported as too small and sets count to 1. The next call
    // relies on that, passing the same variable as its capacity.
    EXPECT_EQ(Interface->GetSignalProcessingModes(render, modes, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Interface->GetSignalProcessingModes(render, modes, &count), STATUS_SUCCESS);
    EXPECT_EQ(modes[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
    // Reset to a nonzero value before each refused call, so the zero expected afterwards must have
    // been written by the callee.
    count = 2;
    EXPECT_EQ(Interface->GetSignalProcessingModes(bridge, modes, &count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(count, 0u);
    count = 2;
    EXPECT_EQ(Interface->GetSignalProcessingModes(99, modes, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Interface->GetSignalProcessingModes(render, modes, NULL), STATUS_INVALID_PARAMETER);
    count = 0;
    // A NULL array with a zero count is a pure count query and succeeds, unlike the same count
    // with an array above.
    EXPECT_EQ(Interface->GetSignalProcessingModes(capture, NULL, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
}

TEST_F(AdapterPropertiesTest, FormatLimitsAndRanges) {
    Plug("uac2-dac");
    // The registry values have to be in place before Start, which takes the default rate from the
    // endpoint's stored format. 96000 is used so that the checks below can tell it was picked up.
    WriteDeviceValue(L"initialized", REG_DWORD, Dword(0));
    AddEndpoint(false, L"{11111111-0000-0000-0000-000000000001}", DeviceValue());
    WriteEndpointValue(false, L"{11111111-0000-0000-0000-000000000001}", StoredFormatValues[0], REG_BINARY,
                       StoredFormat(96000));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Adapter->DefaultSampleRate, 96000u);
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    ASSERT_EQ(Interface->GetFormatLimits(FALSE, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(minBits, 8u);
    EXPECT_EQ(minRate, 96000u);
    const ULONG render = PinOfTerminal(1);
    // The range includes 96000 but is still refused; only the request below, with both ends at the
    // current rate, matches.
    channels = 2, minBits = 24, maxBits = 24, minRate = 44100, maxRate = 192000;
    EXPECT_EQ(Interface->SelectFormatRange(render, &channels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_NO_MATCH);
    channels = 2, minBits = 24, maxBits = 24, minRate = 96000, maxRate = 96000;
    EXPECT_EQ(Interface->SelectFormatRange(render, &channels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_SUCCESS);
    // Reuses the values left by the call that just succeeded, so the pin id is the only new input.
    EXPECT_EQ(Interface->SelectFormatRange(Adapter->FilterDescriptor.PinCount, &channels, &minBits, &maxBits,
                                           &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace adaptertest
