// A fresh machine with a PnP manager, the test function driver registered as service "TestDrv",
// and the checks every lifecycle ends with: nothing of the driver's pool tag outstanding, no
// device or driver object left alive.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <ksmedia.h>

#include <memory>
#include <string>

#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Trace.h"
#include "sim/pnp/PnpManager.h"
#include "sim/registry/Registry.h"
#include "sim/usb/GenericIsoDevice.h"

namespace pnptest {

inline constexpr const wchar_t* kService = L"TestDrv";
inline constexpr uint32_t kGenericRead = 0x80000000u;
// The driver keeps its call counters under this key, so its last part has to match kService.
inline constexpr const wchar_t* kServiceKey = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TestDrv";

// The generic device with a serial number string (empty: none).
inline std::shared_ptr<sim::usb::GenericIsoDevice> MakeDevice(const std::u16string& serial) {
    auto device = std::make_shared<sim::usb::GenericIsoDevice>();
    // This is a copy, so the edits below reach the device only through SetDescriptors at the end.
    // Bytes 15 and 16 of a USB device descriptor are the string indexes of the product and the
    // serial number; each index set here needs a string stored under the same number.
    sim::usb::DescriptorSet d = device->Descriptors();
    d.Device[15] = 2;
    d.SetString(2, u"Test Audio");
    if (!serial.empty()) {
        d.Device[16] = 3;
        d.SetString(3, serial);
    }
    device->SetDescriptors(d);
    return device;
}

// Gives the instance id before the device is plugged in, so a test can write driver settings ahead
// of the arrival: "SN-FAIL" gives USB\VID_1209&PID_0001\SN-FAIL.
inline std::wstring InstanceIdFor(const std::wstring& serial) { return L"USB\\VID_1209&PID_0001\\" + serial; }

inline std::wstring DeviceKey(const std::wstring& instanceId) {
    return sim::io::EnumKeyPath(instanceId) + L"\\Device Parameters";
}

// Gives 0 for a missing value and for one that is not four bytes long, so a counter the driver
// never touched reads as zero calls. The stored type is not checked.
inline uint32_t DwordAt(const std::wstring& key, const std::wstring& name) {
    sim::RegValue v;
    if (!sim::Registry::Instance().ReadValue(key, name, &v).Ok() || v.data.size() != 4) return 0;
    uint32_t out;
    memcpy(&out, v.data.data(), 4);
    return out;
}

inline std::wstring TextAt(const std::wstring& key, const std::wstring& name) {
    sim::RegValue v;
    if (!sim::Registry::Instance().ReadValue(key, name, &v).Ok()) return L"<missing>";
    // The stored size is in bytes. Trailing terminators are stripped afterwards so that the result
    // compares equal to a plain literal.
    std::wstring s(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return s;
}

inline void WriteDword(const std::wstring& key, const std::wstring& name, uint32_t value) {
    std::vector<uint8_t> data(4);
    memcpy(data.data(), &value, 4);
    sim::Registry::Instance().WriteValue(key, name, REG_DWORD, data);
}

inline uint32_t ServiceCount(const wchar_t* name) { return DwordAt(kServiceKey, name); }

class PnpFixture : public ::testing::Test {
protected:
    // The starting counts are taken before StartManager, so whatever the manager or the driver
    // creates from then on has to be gone again by TearDown.
    void SetUp() override {
        sim::Registry::Instance().Reset();
        sim::io::ResetInterfacesForTest();
        sim::TraceSink::Instance().Clear();
        tag_ = sim::PoolAccounting::TagFromName("TDrv");
        poolAtStart_ = sim::PoolAccounting::Instance().OutstandingCount(tag_);
        devicesAtStart_ = sim::io::LiveDevices();
        driversAtStart_ = sim::io::LiveDriverObjects();
        handlesAtStart_ = sim::Process::System().Handles().Count();
        StartManager();
    }

    void TearDown() override {
        // The manager goes first, since objects it still holds would be counted as left over.
        manager_.reset();
        ExpectClean();
    }

    void StartManager(const sim::pnp::PnpManager::Options& options = {}) {
        // Dropping the old manager here keeps two from living at once; the assignment alone would
        // build the new one before destroying the old.
        manager_.reset();
        manager_ = std::make_unique<sim::pnp::PnpManager>(options);
        sim::pnp::ServiceImage image;
        image.ModulePath = TESSIVO_PNP_TEST_DRIVER;
        manager_->RegisterService(kService, image);
    }

    sim::pnp::PlugOptions Options() const {
        sim::pnp::PlugOptions o;
        o.Service = kService;
        return o;
    }

    sim::pnp::NodePtr Plug(const std::u16string& serial) { return manager_->Plug(MakeDevice(serial), Options()); }

    // Once every device is gone: the driver is unloaded, nothing of it is left.
    void ExpectClean() {
        // Compared with the counts from SetUp, not with zero, so objects that were alive before
        // the test do not matter.
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(tag_), poolAtStart_)
            << sim::PoolAccounting::Instance().Report();
        EXPECT_EQ(sim::io::LiveDevices(), devicesAtStart_);
        EXPECT_EQ(sim::io::LiveDriverObjects(), driversAtStart_);
        // Every kernel handle (registry keys above all) was closed again.
        EXPECT_EQ(sim::Process::System().Handles().Count(), handlesAtStart_);
    }

    std::unique_ptr<sim::pnp::PnpManager> manager_;
    uint32_t tag_ = 0;
    uint64_t poolAtStart_ = 0;
    size_t devicesAtStart_ = 0;
    size_t driversAtStart_ = 0;
    size_t handlesAtStart_ = 0;
};

}  // namespace pnptest
