// A sample-rate change while an ASIO host streams, end to end through the host library and the
// real kernel driver: the host's own setSampleRate from inside a callback and from its own
// thread, and a rate the control panel sets from another process. The new rate withdraws the
// filter the open pins belong to and registers it anew; the host is asked for a reset, creates
// its buffers again (on the new filter) and streams at the new rate, its switches come again,
// and the device plays exactly what the host wrote after the restart. Once the device is gone
// nothing of the driver's pool is left.
#include <windows.h>
#include <ks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AsioHost.h"
#include "client/AsioKernelClient.h"
#include "AsioTestSupport.h"
#include "DeviceRecording.h"
#include "DevInfo.h"
#include "NamedObjectNames.h"
#include "NamedObjects.h"
#include "PnpMachine.h"
#include "UsbAudioPrivate.h"
#include "sim/kernel/PoolAccounting.h"

namespace {

using asiotest::ReadDword;

class RateChangeStreamingTest : public asiotest::RecordedDeviceTest {
protected:
    void SetUp() override
    {
        poolBefore_ = sim::PoolAccounting::Instance().Take();
        device_ = RegisterAndPlug(devtest::PnpMachine::BuiltInDevices().front());
    }

    // Inside a process: the device's new default rate, as the panel sends it.
    static HRESULT SendDefaultRate(ULONG rate)
    {
        HRESULT listed = E_FAIL;
        CDevInfo devices(&listed);
        if (FAILED(listed) || !devices.makeActiveDeviceList() || devices.getActiveDeviceCount() == 0) return E_FAIL;
        ULONG value = rate;
        return devices.getActiveDevice(0)->filter->SetPropertySimple(
            KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, nullptr, 0, &value, sizeof(value));
    }

    // The same from a process of its own.
    static HRESULT SetDefaultRate(ULONG rate)
    {
        umtest::TestProcess panel(L"panel.exe");
        return panel.Run([&] { return SendDefaultRate(rate); });
    }

    // The path of the device's "Wave" filter as it is registered now.
    static std::wstring FilterPath()
    {
        umtest::TestProcess lister(L"lister.exe");
        return lister.Run([] {
            HRESULT listed = E_FAIL;
            CDevInfo devices(&listed);
            if (FAILED(listed) || !devices.makeActiveDeviceList() || devices.getActiveDeviceCount() == 0)
                return std::wstring();
            return std::wstring(devices.getActiveDevice(0)->filter->GetDevicePath());
        });
    }

    asiohost::SessionReport Run(const asiohost::SessionOptions& options)
    {
        umtest::TestProcess host(L"daw.exe");
        return host.Run([&] { return asiohost::RunSession(options); });
    }

    // The device pulled out: the driver unloads, and every block it allocated is back.
    void ExpectNothingLeftAfterUnplug()
    {
        ASSERT_TRUE(machine.Unplug(device_));
        const auto growth = sim::PoolAccounting::Growth(poolBefore_, sim::PoolAccounting::Instance().Take());
        std::vector<sim::PoolAccounting::Usage> driver;
        for (const auto& usage : growth) {
            if (usage.tag == sim::PoolAccounting::TagFromName("USBA") ||
                usage.tag == sim::PoolAccounting::TagFromName("PcCr"))
                driver.push_back(usage);
        }
        EXPECT_TRUE(driver.empty()) << sim::PoolAccounting::Describe(driver);
    }

    std::wstring device_;
    sim::PoolAccounting::Snapshot poolBefore_;
};

// The host's own change, on the switch thread or on its own, answered from inside the reset
// request or later on its own thread with a new driver object.
TEST_F(RateChangeStreamingTest, TheHostsOwnChangeRestartsOnTheNewFilterAndPlaysIntact)
{
    struct Case {
        const char* name;
        bool inCallback;
        asiohost::ResetAction onReset;
        double rate;
    };
    const Case cases[] = {
        {"inside a callback, restarted from the request", true, asiohost::ResetAction::Restart, 48000.0},
        {"from the host's thread, restarted from the request", false, asiohost::ResetAction::Restart, 96000.0},
        {"inside a callback, driver reloaded", true, asiohost::ResetAction::Reload, 88200.0},
        {"from the host's thread, driver reloaded", false, asiohost::ResetAction::Reload, 48000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording.Forget();
        asiohost::SessionOptions options;
        options.Seconds = 1.2;
        options.ActionRate = c.rate;
        options.OnReset = c.onReset;
        if (c.inCallback) {
            options.InCallback = asiohost::CallbackAction::SetSampleRate;
            options.ActionAtSwitch = 10;
        } else {
            options.SetRateAtSeconds = 0.3;
        }
        const asiohost::SessionReport report = Run(options);
        ASSERT_EQ(report.StartResult, ASE_OK);
        EXPECT_EQ(report.ActionResult, ASE_OK);
        // One request: the driver's, for the pins it had to give up. The new buffers' stream
        // runs without another.
        EXPECT_EQ(report.ResetRequests, 1u);
        EXPECT_EQ(report.Reloads, c.onReset == asiohost::ResetAction::Reload ? 1u : 0u);
        EXPECT_EQ(report.FinalSampleRate, c.rate);
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), (ULONG)c.rate);
        EXPECT_EQ(report.CallbacksAfterStop, 0u);
        EXPECT_EQ(report.StopResult, ASE_OK);
        EXPECT_EQ(report.DisposeResult, ASE_OK);
        EXPECT_EQ(report.FinalRefCount, 0u);
        // The switches came again after the restart: about 0.8 s of them at the new rate.
        const double after = (1.2 - 0.3) * c.rate / report.BufferSize;
        EXPECT_GT((double)report.Switches, after * 0.7) << report.BufferSize << " frames";
        recording.ExpectTheHostsStream(recording.LastRunAt((uint32_t)c.rate), report);
    }
    ExpectNothingLeftAfterUnplug();
}

// The panel in another process: under DeviceAccessMutex it stores the rate, tells the driver,
// and sends the device its new default rate, which withdraws the filter the host's pins are
// on. The host that answers the reset with a new driver object streams at the panel's rate;
// one that restarts on the same object keeps its own rate (the driver writes it back), but
// streams again either way.
TEST_F(RateChangeStreamingTest, ThePanelsChangeFromAnotherProcessEndsInARestartThatPlaysIntact)
{
    struct Case {
        const char* name;
        asiohost::ResetAction onReset;
        ULONG panelRate;
        ULONG hostRate;  // set by the host from inside the request, 0 for none
    };
    const Case cases[] = {
        {"driver reloaded", asiohost::ResetAction::Reload, 96000, 0},
        {"restarted from the request", asiohost::ResetAction::Restart, 48000, 0},
        {"a rate of its own set and restarted from the request", asiohost::ResetAction::RateRestart, 48000, 88200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording.Forget();
        const ULONG before = ReadDword(StdRegIdSamplingRate);
        std::atomic<uint64_t> switches{0};
        asiohost::SessionOptions options;
        options.Seconds = 1.5;
        options.OnReset = c.onReset;
        options.ActionRate = c.hostRate;
        options.OnSwitch = [&](LONG, uint64_t number) { switches = number; };
        asiohost::SessionReport report;
        std::thread host([&] { report = Run(options); });
        while (switches < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        umtest::TestProcess panel(L"panel.exe");
        HRESULT sent = panel.Run([&] {
            HANDLE access = CreateSharedMutex(DeviceAccessMutexName);
            EXPECT_TRUE(WaitSharedMutex(access));
            asiotest::WriteDword(StdRegIdSamplingRate, c.panelRate);
            NotifySettingsChanged();
            const HRESULT hr = SendDefaultRate(c.panelRate);
            ReleaseMutex(access);
            CloseHandle(access);
            return hr;
        });
        host.join();
        ASSERT_EQ(sent, S_OK);
        ASSERT_EQ(report.StartResult, ASE_OK);
        EXPECT_GE(report.ResetRequests, 1u);
        EXPECT_EQ(report.ActionResult, ASE_OK);
        EXPECT_EQ(report.CallbacksAfterStop, 0u);
        EXPECT_EQ(report.StopResult, ASE_OK);
        EXPECT_EQ(report.FinalRefCount, 0u);
        const ULONG expected = c.hostRate != 0                                ? c.hostRate
                               : c.onReset == asiohost::ResetAction::Reload ? c.panelRate
                                                                            : before;
        EXPECT_EQ(report.FinalSampleRate, (double)expected);
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), expected);
        EXPECT_GT(report.Switches, switches.load() / 2 + 20);
        recording.ExpectTheHostsStream(recording.LastRunAt(expected), report);
    }
    ExpectNothingLeftAfterUnplug();
}

// A client left streaming on the withdrawn filter (it ignores what its block says) gives the
// device to the next one at once: the new filter's pins stream, and the old pins' stop and
// close, whenever they come, do not stop them.
TEST_F(RateChangeStreamingTest, AStreamLeftOnAWithdrawnFilterLeavesTheNextOneAlone)
{
    using tessivo_client::AsioKernelClient;
    auto setup = [](uint32_t rate) {
        tessivo_client::AsioKernelSetup s;
        s.Render = true;
        s.Capture = true;
        s.Rate = rate;
        s.BufferSamples = 2 * 512;
        return s;
    };
    auto take = [](AsioKernelClient& client, int switches) {
        int taken = 0;
        for (int i = 0; i < switches; ++i) {
            if (client.WaitSwitch(1000, [](const tessivo_client::AsioSwitch&) {}) == AsioKernelClient::Wake::Switch)
                ++taken;
        }
        return taken;
    };
    umtest::TestProcess oldHost(L"old.exe");
    umtest::TestProcess newHost(L"new.exe");
    const std::wstring oldPath = FilterPath();
    ASSERT_FALSE(oldPath.empty());
    AsioKernelClient* old = oldHost.Run([&] { return new AsioKernelClient(oldPath); });
    oldHost.Run([&] {
        ASSERT_EQ(old->Open(setup(44100)), 0u) << old->FailedStep();
        ASSERT_EQ(old->Run(), 0u);
        EXPECT_EQ(take(*old, 5), 5);
    });
    ASSERT_EQ(SetDefaultRate(96000), S_OK);
    oldHost.Run([&] {
        // Told at once, not after a second of waiting.
        EXPECT_EQ(old->WaitSwitch(100, [](const tessivo_client::AsioSwitch&) {}), AsioKernelClient::Wake::DeviceGone);
        // STATUS_DELETE_PENDING: the pin's filter is being deleted.
        EXPECT_EQ(old->Counters().DeviceStatus, 0xC0000056u);
    });
    const std::wstring newPath = FilterPath();
    ASSERT_FALSE(newPath.empty());
    AsioKernelClient* next = newHost.Run([&] { return new AsioKernelClient(newPath); });
    newHost.Run([&] {
        ASSERT_EQ(next->Open(setup(96000)), 0u) << next->FailedStep();
        ASSERT_EQ(next->Run(), 0u);
        EXPECT_EQ(take(*next, 10), 10);
    });
    oldHost.Run([&] {
        EXPECT_EQ(old->Stop(), 0u);
        delete old;
    });
    newHost.Run([&] {
        EXPECT_EQ(take(*next, 20), 20) << "the old pins' end stopped the new ones";
        EXPECT_EQ(next->Stop(), 0u);
        delete next;
    });
    ExpectNothingLeftAfterUnplug();
}

// Pins of a withdrawn filter fail cleanly: they neither start nor take a new stream, and their
// client learns it from the status block at once instead of waiting for halves.
TEST_F(RateChangeStreamingTest, PinsOfAWithdrawnFilterOnlyStopAndClose)
{
    asiotest::AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    static std::atomic<LONG> resets{0};
    static ASIOCallbacks callbacks = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                                      [](LONG selector, LONG, void*, double*) -> LONG {
                                          if (selector == kAsioResetRequest) ++resets;
                                          return 0;
                                      },
                                      nullptr};
    resets = 0;
    host.Run([&] {
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[2] = {};
        infos[0].isInput = ASIOTrue;
        infos[1].isInput = ASIOFalse;
        ASSERT_EQ(driver->createBuffers(infos, 2, 512, &callbacks), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_EQ(driver->stop(), ASE_OK);
    });
    // Another process sets a new rate while the host's buffers exist.
    ASSERT_EQ(SetDefaultRate(96000), S_OK);
    host.Run([&] {
        // The old pins refuse to run; the start gives up after its retries and stops them.
        EXPECT_EQ(driver->start(), ASE_HWMalfunction);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        ASIOBufferInfo infos[2] = {};
        infos[0].isInput = ASIOTrue;
        infos[1].isInput = ASIOFalse;
        // Buffers made again land on the new filter and stream.
        ASSERT_EQ(driver->createBuffers(infos, 2, 512, &callbacks), ASE_OK);
        EXPECT_EQ(driver->start(), ASE_OK);
        Sleep(100);
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
        EXPECT_GT(position.lo, 0u);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    });
    host.Drop();
    ExpectNothingLeftAfterUnplug();
}

}  // namespace
