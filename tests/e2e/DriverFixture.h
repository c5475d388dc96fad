// The simulated computer with its PnP manager and the kernel driver module registered as
// service "Aurvik_Tessivo". Every test ends with the driver unloaded and nothing of its pool
// tags, of PortCls's or of the I/O manager's objects left.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <ksmedia.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Trace.h"
#include "sim/pnp/PnpManager.h"
#include "sim/registry/Registry.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace e2etest {

inline constexpr const wchar_t* kService = L"Aurvik_Tessivo";

inline uint64_t Outstanding(const char* tag) {
    return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tag));
}

inline size_t CountLines(const std::string& fragment) {
    size_t n = 0;
    for (const std::string& line : sim::TraceSink::Instance().Lines()) {
        if (line.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Registry::Instance().Reset();
        sim::io::ResetInterfacesForTest();
        sim::TraceSink::Instance().Clear();
        sim::OsProfile::ResetForTest();
        for (const char* tag : kTags) baseline_.push_back(Outstanding(tag));
        devices_ = sim::io::LiveDevices();
        drivers_ = sim::io::LiveDriverObjects();
        StartManager();
    }

    void TearDown() override {
        Manager.reset();
        sim::PoolAccounting::Instance().ClearFailures();
        ExpectClean();
        sim::OsProfile::ResetForTest();
    }

    void StartManager() {
        Manager = std::make_unique<sim::pnp::PnpManager>();
        sim::pnp::ServiceImage image;
        image.ModulePath = TESSIVO_DRIVER_MODULE;
        Manager->RegisterService(kService, image);
    }

    // Nothing of the driver, of PortCls or of the devices is left.
    void ExpectClean() {
        for (size_t i = 0; i < sizeof(kTags) / sizeof(kTags[0]); ++i) {
            EXPECT_EQ(Outstanding(kTags[i]), baseline_[i])
                << kTags[i] << " left behind: " << sim::PoolAccounting::Instance().Report();
        }
        EXPECT_EQ(sim::io::LiveDevices(), devices_);
        EXPECT_EQ(sim::io::LiveDriverObjects(), drivers_);
    }

    static std::shared_ptr<sim::usb::DeviceModel> Device(const std::string& name) {
        auto d = sim::usb::audio::FindAudioDeviceDefinition(name);
        EXPECT_TRUE(d.has_value()) << name;
        return d->Create();
    }

    sim::pnp::NodePtr Plug(const std::string& name, uint32_t port = 0) { return Plug(Device(name), port); }

    sim::pnp::NodePtr Plug(const std::shared_ptr<sim::usb::DeviceModel>& model, uint32_t port = 0) {
        sim::pnp::PlugOptions options;
        options.Service = kService;
        options.Port = port;
        return Manager->Plug(model, options);
    }

    // The symbolic link of the node's enabled "Wave" audio interface, empty when there is none.
    std::wstring WaveLink(const sim::pnp::NodePtr& node) {
        for (const sim::io::DeviceInterface& i : Manager->Interfaces(&KSCATEGORY_AUDIO)) {
            if (i.InstanceId == node->InstanceId() && i.ReferenceString == L"Wave") return i.SymbolicLink;
        }
        return L"";
    }

    // The enabled "Wave" audio interfaces of the node.
    size_t WaveInterfaces(const sim::pnp::NodePtr& node) {
        size_t n = 0;
        for (const sim::io::DeviceInterface& i : Manager->Interfaces(&KSCATEGORY_AUDIO)) {
            if (i.InstanceId == node->InstanceId() && i.ReferenceString == L"Wave") ++n;
        }
        return n;
    }

    sim::pnp::ServiceStats Stats() const { return Manager->Stats(kService); }

    std::unique_ptr<sim::pnp::PnpManager> Manager;

private:
    static constexpr const char* kTags[] = {"PcCr", "USBA", "PcLs"};
    std::vector<uint64_t> baseline_;
    size_t devices_ = 0;
    size_t drivers_ = 0;
};

}  // namespace e2etest
