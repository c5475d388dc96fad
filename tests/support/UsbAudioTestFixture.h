// The simulated computer with one USB audio device plugged into the simulated host controller
// and the driver's USB audio class layer on top, plus small descriptor sets built in code. The
// USB audio class, topology and transfer tests build their fixtures on this one; nothing of tag
// "USBA" may be left when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <UsbAudioClass.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamLayout.h"
#include "sim/usb/audio/UacDescriptorWriter.h"
#include "usb/UsbAudio.h"

namespace usbaudiotest {

using sim::usb::DescriptorBuilder;
using sim::usb::DescriptorSet;
using sim::usb::UsbSpeed;
using sim::usb::audio::AudioDeviceModel;
using sim::usb::audio::UacDescriptorWriter;
using sim::usb::audio::UacVersion;

inline uint64_t UsbaBlocks() { return sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag); }

// A small audio function described in code: the AudioControl entities and the streaming
// interfaces are lambdas over the descriptor writer, with a default for each.
struct FixtureSpec {
    UacVersion Version = UacVersion::Uac2;
    uint16_t VendorId = 0x1209;
    uint16_t ProductId = 0x7F00;
    uint8_t InterfaceClass = UAC_CLASS_AUDIO;
    // Entities between BeginControl and EndControl; the default is a render path on clock 5:
    // IT 1 (USB streaming) -> FU 2 (master mute, volume on both channels) -> OT 3 (speaker).
    // UAC 1.0 leaves the clock out.
    std::function<void(UacDescriptorWriter&)> Control;
    // Streaming interfaces; the default is render interface 1 with 16- and 24-bit alternates.
    std::function<void(UacDescriptorWriter&)> Streams;
    // Anything after the streaming interfaces (a vendor interface, say).
    std::function<void(DescriptorBuilder&)> Tail;
};

inline void DefaultControl(UacDescriptorWriter& w) {
    const bool uac2 = w.Version() == UacVersion::Uac2;
    if (uac2) w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    w.InputTerminal(1, UAC_TT_USB_STREAMING, uac2 ? 5 : 0, 2, 0x3);
    w.FeatureUnit(2, 1, uac2 ? std::vector<uint32_t>{0x03, 0x0C, 0x0C} : std::vector<uint32_t>{0x01, 0x02, 0x02});
    w.OutputTerminal(3, UAC_TT_SPEAKER, 2, uac2 ? 5 : 0);
}

// Render interface `number` linked to terminal `link`: 16- and 24-bit stereo alternates, with
// an explicit feedback endpoint on UAC 2.0 and adaptive full-speed endpoints on UAC 1.0.
inline sim::usb::audio::StreamLayout RenderLayout(UacVersion version, uint8_t number = 1, uint8_t link = 1) {
    sim::usb::audio::StreamLayout l;
    l.Number = number;
    l.TerminalLink = link;
    l.Formats = {{2, 16}, {3, 24}};
    l.DataEndpoint = 0x01;
    if (version == UacVersion::Uac2) {
        l.MaxRate = 192000;
        l.FeedbackEndpoint = 0x81;
    } else {
        l.Rates = {44100, 48000};
        l.HighSpeed = false;
        l.DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE;
    }
    return l;
}

inline void DefaultStreams(UacDescriptorWriter& w) { WriteStreamInterface(w, RenderLayout(w.Version())); }

inline DescriptorSet BuildFixture(const FixtureSpec& fixture) {
    DescriptorBuilder b;
    const bool uac2 = fixture.Version == UacVersion::Uac2;
    b.SetDevice({.bcdUSB = static_cast<uint16_t>(uac2 ? 0x0200 : 0x0110),
                 .idVendor = fixture.VendorId,
                 .idProduct = fixture.ProductId});
    UacDescriptorWriter w(b, fixture.Version);
    w.BeginControl(0, fixture.InterfaceClass);
    (fixture.Control ? fixture.Control : DefaultControl)(w);
    w.EndControl();
    (fixture.Streams ? fixture.Streams : DefaultStreams)(w);
    if (fixture.Tail) fixture.Tail(b);
    return b.Build();
}

inline UsbSpeed SpeedOf(UacVersion version) { return version == UacVersion::Uac2 ? UsbSpeed::High : UsbSpeed::Full; }

// Plugs one device into a fresh host controller and puts a new CUSBAudioCL on its PDO (not yet
// started). Fixtures that own more (a filter descriptor, streaming parts, engine stand-ins)
// extend Destroy and, for what the model needs before it is plugged in, PrepareModel.
class UsbAudioTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        baseline_ = UsbaBlocks();
    }

    void TearDown() override {
        Destroy();
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(UsbaBlocks(), baseline_) << "USBA blocks left behind: " << sim::PoolAccounting::Instance().Report();
    }

    void Attach(std::shared_ptr<AudioDeviceModel> model) {
        Destroy();
        ASSERT_NE(model, nullptr);
        Model = std::move(model);
        PrepareModel(*Model);
        Hc = std::make_unique<sim::usb::UsbHostController>(Model);
        Audio = std::make_unique<CUSBAudioCL>();
    }
    // A built-in device, optionally at another bus speed.
    void AttachBuiltIn(const std::string& name, std::optional<UsbSpeed> speed = std::nullopt) {
        auto definition = sim::usb::audio::FindAudioDeviceDefinition(name);
        ASSERT_TRUE(definition.has_value()) << name;
        if (speed) definition->Speed = *speed;
        Attach(definition->Create());
    }
    void AttachSet(DescriptorSet set, UsbSpeed speed) {
        sim::usb::audio::RawDeviceOptions options;
        options.Speed = speed;
        Attach(sim::usb::audio::CreateAudioDeviceFromDescriptors(std::move(set), options));
    }
    void AttachSpec(const FixtureSpec& fixture) { AttachSet(BuildFixture(fixture), SpeedOf(fixture.Version)); }

    NTSTATUS Init() { return Audio->Init(Hc->Pdo(), 13); }
    // Device start: Init and SelectConfiguration, both expected to succeed.
    void Start() {
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
    }

    // The class layer goes before the bus it sits on, the bus before its device.
    virtual void Destroy() {
        Audio.reset();
        Hc.reset();
        Model.reset();
    }

    // Called with the new model before the host controller sees it.
    virtual void PrepareModel(AudioDeviceModel& model) {}

    // "IT1 FU2 OT3 ..." from the entity list, with the kinds the driver made.
    std::string EntityList() {
        std::string s;
        for (CUSBAudioEntity* e = Audio->Entities; e != nullptr; e = e->Next) {
            char name[32];
            e->GetName(name, sizeof(name));
            if (!s.empty()) s += ' ';
            s += name;
        }
        return s;
    }

    StreamInterfaceInfo* Stream(UCHAR number) {
        for (StreamInterfaceInfo* r = Audio->Streams; r != nullptr; r = r->Next) {
            if (r->InterfaceNumber == number) return r;
        }
        return nullptr;
    }

    std::shared_ptr<AudioDeviceModel> Model;
    std::unique_ptr<sim::usb::UsbHostController> Hc;
    std::unique_ptr<CUSBAudioCL> Audio;

private:
    uint64_t baseline_ = 0;
};

}  // namespace usbaudiotest
