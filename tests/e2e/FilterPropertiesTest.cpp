// Volume, mute and jack properties of the "Wave" filter, sent from a user process through the
// filter handle the way an application sends them, against a device started by the driver.
#include "DriverFixture.h"
#include "client/FilterClient.h"

#include <cstring>

#include "sim/usb/audio/AudioDeviceModel.h"

namespace e2etest {
namespace {

using namespace tessivo_client;
using Client = FilterClient;

// Copies the value in host byte order, so on a little-endian machine 384 becomes 80 01 00 00, the
// layout a ULONG has in a property buffer.
std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> out(4);
    memcpy(out.data(), &v, 4);
    return out;
}

// Reads 0 when fewer than four bytes remain at the offset. A failed or short reply therefore gives
// a count of 0 and an empty loop in the helpers below, not a read past the end.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) memcpy(&v, bytes.data() + offset, 4);
    return v;
}

class FilterPropertiesTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        auto d = sim::usb::audio::FindAudioDeviceDefinition("uac2-dac");
        ASSERT_TRUE(d.has_value());
        // The behaviour is edited before Create so that the model is built with it. The range runs
        // from -1000 to 0 in steps of 1, which is about -3.9 dB to 0 dB.
        d->Behaviour.VolumeRanges = {{-1000, 0, 1}};   // 1/256 dB steps: 256 kernel-streaming units
        d->Behaviour.DisconnectedTerminals = {6};       // the line input
        // The cast down is unchecked: it relies on the definition found above creating an audio
        // device model.
        Model = std::static_pointer_cast<sim::usb::audio::AudioDeviceModel>(
            std::shared_ptr<sim::usb::DeviceModel>(d->Create()));
        Node = Plug(Model);
        ASSERT_EQ(Node->State(), sim::pnp::NodeState::Started);
        Link = WaveLink(Node);
        ASSERT_FALSE(Link.empty());
    }
    // Also runs after a fatal failure in SetUp, when Node may still be null. The node is removed
    // and released before the base fixture shuts down.
    void TearDown() override {
        Model.reset();
        if (Node) Manager->Remove(Node);
        Node.reset();
        DriverFixture::TearDown();
    }

    // The id of the first node of the type.
    uint32_t NodeId(Client& f, const GUID& type) {
        // The reply is a KSMULTIPLE_ITEM (size, then count, 4 bytes each) followed by one GUID per
        // node. A node's id is its index in that list, so node 3 has its type at byte 8 + 3 * 16 =
        // 56.
        Client::Reply r = f.Property(Client::TopologyNodesRequest(), 1024);
        EXPECT_EQ(r.error, 0u);
        const uint32_t count = U32At(r.value, 4);
        for (uint32_t i = 0; i < count; ++i) {
            if (memcmp(r.value.data() + 8 + i * sizeof(GUID), &type, sizeof(GUID)) == 0) return i;
        }
        // ASSERT macros cannot be used in a function that returns a value, so a missing node is
        // recorded as a failure and the test goes on with id 0.
        ADD_FAILURE() << "no node of the type";
        return 0;
    }
    // The first pin with the communication and data flow (0: any flow).
    uint32_t PinId(Client& f, uint32_t communication, uint32_t flow) {
        const uint32_t pins = U32At(f.Property(Client::PinRequest(KSPROPERTY_PIN_CTYPES, 0), 4).value, 0);
        for (uint32_t i = 0; i < pins; ++i) {
            const uint32_t c = U32At(f.Property(Client::PinRequest(KSPROPERTY_PIN_COMMUNICATION, i), 4).value, 0);
            const uint32_t d = U32At(f.Property(Client::PinRequest(KSPROPERTY_PIN_DATAFLOW, i), 4).value, 0);
            // 0 is free to mean any flow because KSPIN_DATAFLOW_IN is 1 and KSPIN_DATAFLOW_OUT is
            // 2.
            if (c == communication && (flow == 0 || d == flow)) return i;
        }
        ADD_FAILURE() << "no such pin";
        return 0;
    }
    // Scans the whole log and keeps the last match: a class request to the device, for entity 2
    // (high byte of wIndex) and control selector 2, volume (high byte of wValue), with a 2-byte
    // payload. The low byte of wValue, the channel, is not looked at. Returns 0 when nothing
    // matches.
    int16_t LastVolumeSent() {
        int16_t sent = 0;
        for (const sim::usb::ControlRecord& r : Model->RequestLog()) {
            if (r.Setup.Type() == 1 && !r.Setup.IsIn() && (r.Setup.wIndex >> 8) == 2 && (r.Setup.wValue >> 8) == 2 &&
                r.Out.size() == 2) {
                memcpy(&sent, r.Out.data(), 2);
            }
        }
        return sent;
    }

    std::shared_ptr<sim::usb::audio::AudioDeviceModel> Model;
    sim::pnp::NodePtr Node;
    std::wstring Link;
};

TEST_F(FilterPropertiesTest, NodeAndJackEdgeCases) {
    Client f(Link);
    ASSERT_TRUE(f.IsOpen());
    const uint32_t volume = NodeId(f, KSNODETYPE_VOLUME);
    const uint32_t mute = NodeId(f, KSNODETYPE_MUTE);
    const uint32_t speaker = PinId(f, KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_OUT);
    const uint32_t lineIn = PinId(f, KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_IN);
    const uint32_t streaming = PinId(f, KSPIN_COMMUNICATION_SINK, 0);
    // Valid pin ids run from 0 to pins - 1, so the count itself serves below as the first id that
    // names no pin.
    const uint32_t pins = U32At(f.Property(Client::PinRequest(KSPROPERTY_PIN_CTYPES, 0), 4).value, 0);
    const uint32_t vol = KSPROPERTY_AUDIO_VOLUMELEVEL;
    const uint32_t mut = KSPROPERTY_AUDIO_MUTE;

    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        uint32_t valueBytes;
        std::vector<uint8_t> value;   // for a SET
        uint32_t error;
        uint32_t returned;
        int32_t deviceVolume;         // checked when not -1 (the last volume the device was sent)
        int32_t firstValue;           // checked when not -1 (the reply's first ULONG)
    };
    // The cases run in order on one device, and some read what an earlier one set. With 256 units
    // to a step, 384 is 1.5 steps and ends at the maximum, 0; -384 is -1.5 steps and goes to -2;
    // -300 is about -1.17 steps, and the GET after it answers -256, one step. Mute is set with 5
    // and reads back as 1. Access flags 0x203 are get, set and basic support; 0x201 lacks set. The
    // jack replies are an 8-byte KSMULTIPLE_ITEM plus 28 or 8 bytes, hence 36 and 16, and 36 is
    // also the first ULONG.
    const Case cases[] = {
        {"volume SET rounds to the step, then clamps", Client::NodeChannelRequest(vol, Client::Set, volume, 0, false),
         4, U32(384), 0, 4, 0, -1},
        {"volume SET -384", Client::NodeChannelRequest(vol, Client::Set, volume, 1, false), 4, U32((uint32_t)-384), 0,
         4, -2, -1},
        {"volume SET -300", Client::NodeChannelRequest(vol, Client::Set, volume, 1, false), 4, U32((uint32_t)-300), 0,
         4, -1, -1},
        {"volume GET channel 1", Client::NodeChannelRequest(vol, Client::Get, volume, 1, false), 4, {}, 0, 4, -1,
         -256},
        {"volume SET of silence reaches the device unclamped",
         Client::NodeChannelRequest(vol, Client::Set, volume, 0, false), 4, U32(0x80000000u), 0, 4, -32768, -1},
        {"volume channel -1", Client::NodeChannelRequest(vol, Client::Get, volume, -1, false), 4, {},
         kErrorInvalidParameter, 0, -1, -1},
        {"volume channel past the last", Client::NodeChannelRequest(vol, Client::Get, volume, 2, false), 4, {},
         kErrorInvalidParameter, 0, -1, -1},
        {"volume access flags", Client::NodeChannelRequest(vol, Client::BasicSupport, volume, 0, false), 4, {}, 0, 4,
         -1, 0x203},
        {"volume description with two ranges", Client::NodeChannelRequest(vol, Client::BasicSupport, volume, 0, false),
         88, {}, 0, 88, -1, 0x203},
        {"mute SET on channel -1 mutes the master", Client::NodeChannelRequest(mut, Client::Set, mute, -1, true), 4,
         U32(5), 0, 4, -1, -1},
        {"mute GET answers 1", Client::NodeChannelRequest(mut, Client::Get, mute, 0, true), 4, {}, 0, 4, -1, 1},
        {"mute channel past the last", Client::NodeChannelRequest(mut, Client::Get, mute, 2, true), 4, {},
         kErrorInvalidParameter, 0, -1, -1},
        {"jack size query", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, U32(speaker)), 0, {},
         kErrorMoreData, 36, -1, -1},
        {"jack 2 size query", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION2, Client::Get, U32(speaker)), 0, {},
         kErrorMoreData, 16, -1, -1},
        {"jack with a larger buffer", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, U32(speaker)), 40,
         {}, kErrorGenFailure, 0, -1, -1},
        {"jack of the speaker", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, U32(speaker)), 36, {}, 0,
         36, -1, 36},
        {"jack of a streaming pin", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, U32(streaming)), 36,
         {}, kErrorInvalidFunction, 0, -1, -1},
        {"jack 2 of a streaming pin", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION2, Client::Get, U32(streaming)),
         16, {}, kErrorInvalidFunction, 0, -1, -1},
        {"jack of no pin", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, U32(pins)), 36, {},
         kErrorInvalidFunction, 0, -1, -1},
        {"jack without a pin id", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, {}), 36, {},
         kErrorInvalidFunction, 0, -1, -1},
        {"jack basic support", Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::BasicSupport, U32(speaker)), 4,
         {}, 0, 4, -1, 0x201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log limits LastVolumeSent to what this case sent; otherwise a volume from
        // an earlier case could be found.
        Model->ClearRequestLog();
        Client::Reply r = f.Property(c.request, c.valueBytes, c.value);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.returned, c.returned);
        if (c.deviceVolume != -1) {
            EXPECT_EQ(LastVolumeSent(), (int16_t)c.deviceVolume);
        }
        if (c.firstValue != -1) {
            // The signed cast lets a reply of 0xFFFFFF00 compare equal to -256.
            EXPECT_EQ((int32_t)U32At(r.value, 0), c.firstValue);
        }
    }
    // Channel 0 is the master, so this confirms in the device itself that the SET on channel -1
    // arrived there, with 5 turned into 1.
    EXPECT_EQ(Model->Mute(2, 0), 1);

    // Connection state and presence detection of the two connectors.
    Client::Reply one = f.Property(Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION, Client::Get, U32(lineIn)), 36);
    // An empty reply would read as 0, the very value expected of a disconnected jack, so success
    // is required before the fields are read.
    ASSERT_EQ(one.error, 0u);
    EXPECT_EQ(U32At(one.value, 8), 3u);    // front left and right
    // IsConnected is the last of the seven 4-byte fields of KSJACK_DESCRIPTION: 8 + 6 * 4 = 32.
    EXPECT_EQ(U32At(one.value, 32), 0u);   // disconnected
    Client::Reply two = f.Property(Client::JackRequest(KSPROPERTY_JACK_DESCRIPTION2, Client::Get, U32(speaker)), 16);
    ASSERT_EQ(two.error, 0u);
    // JackCapabilities follows the 8-byte header and the 4-byte DeviceStateInfo.
    EXPECT_EQ(U32At(two.value, 12), 1u);   // presence detection
}

}  // namespace
}  // namespace e2etest
