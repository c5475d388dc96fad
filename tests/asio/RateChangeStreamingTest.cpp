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
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsioHost.h"
#include "AsioTestSupport.h"
#include "DevInfo.h"
#include "NamedObjectNames.h"
#include "NamedObjects.h"
#include "PnpMachine.h"
#include "UsbAudioPrivate.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"

namespace {

using asiotest::ReadDword;

// The paced clock: a loaded host slows the machine down instead of making USB frames late.
struct PacedClock {
    PacedClock() { sim::MachineClock::Instance().SetPaced(1.0); }
    ~PacedClock() { sim::MachineClock::Instance().SetRealTime(); }
    PacedClock(const PacedClock&) = delete;
    PacedClock& operator=(const PacedClock&) = delete;
};

// What the device's OUT endpoint played, cut where its rate changed.
struct PlayedRun {
    uint32_t Rate = 0;
    std::vector<uint8_t> Bytes;
};

class RateChangeStreamingTest : public asiotest::MachineTest {
protected:
    void SetUp() override
    {
        asiotest::CreateSystemKeys();
        asiotest::AsioHostProcess installer(L"regsvr32.exe");
        ASSERT_EQ(installer.CallServer("DllRegisterServer"), S_OK);
        poolBefore_ = sim::PoolAccounting::Instance().Take();
        auto received = [this](uint32_t rate, uint32_t channels, uint32_t subslot, const uint8_t* data,
                               uint32_t length) {
            std::lock_guard<std::mutex> guard(lock_);
            channels_ = channels;
            subslot_ = subslot;
            if (runs_.empty() || runs_.back().Rate != rate) runs_.push_back({rate, {}});
            runs_.back().Bytes.insert(runs_.back().Bytes.end(), data, data + length);
        };
        device_ = machine.PlugBuiltInStreamingAtRate(devtest::PnpMachine::BuiltInDevices().front(), received);
        ASSERT_FALSE(device_.empty());
    }

    asiohost::SessionReport Run(const asiohost::SessionOptions& options)
    {
        umtest::TestProcess host(L"daw.exe");
        return host.Run([&] { return asiohost::RunSession(options); });
    }

    void ForgetWhatPlayed()
    {
        std::lock_guard<std::mutex> guard(lock_);
        runs_.clear();
    }

    // The last stretch the device played at `rate`.
    PlayedRun LastRunAt(uint32_t rate)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
            if (it->Rate == rate) return *it;
        }
        return {};
    }

    // After the silence before the host's first half, the device plays the host's signal from
    // its frame 0, frame after frame on every channel, nothing lost, altered, repeated or out
    // of order, and then nothing but silence; all the host wrote into these buffers but the
    // halves the stop cut off.
    void ExpectTheHostsStream(const PlayedRun& run, const asiohost::SessionReport& report)
    {
        ASSERT_FALSE(run.Bytes.empty()) << "nothing played at " << run.Rate << " Hz";
        ASSERT_EQ(subslot_, 4u);
        const size_t frameBytes = channels_ * subslot_;
        const size_t frames = run.Bytes.size() / frameBytes;
        auto sample = [&](size_t frame, uint32_t channel) {
            int32_t v = 0;
            std::memcpy(&v, &run.Bytes[frame * frameBytes + channel * subslot_], sizeof(v));
            return v;
        };
        auto silent = [&](size_t frame) {
            for (uint32_t c = 0; c < channels_; ++c)
                if (sample(frame, c) != 0) return false;
            return true;
        };
        // A restart at the rate already playing continues the same stretch: the new buffers'
        // stream is the last one that starts from host frame 0 after silence.
        auto startsTheSignal = [&](size_t frame) {
            for (uint32_t c = 0; c < channels_; ++c)
                if (sample(frame, c) != asiohost::HostSignal(c, 0)) return false;
            return frame == 0 || silent(frame - 1);
        };
        size_t at = frames;
        while (at > 0 && !startsTheSignal(at - 1)) --at;
        ASSERT_GT(at, 0u) << "the host's signal never starts at " << run.Rate << " Hz";
        --at;
        size_t end = frames;
        while (end > at && silent(end - 1)) --end;
        size_t next = 0;
        for (; at < end; ++at, ++next) {
            bool same = true;
            for (uint32_t c = 0; c < channels_; ++c) same = same && sample(at, c) == asiohost::HostSignal(c, next);
            if (!same) break;
        }
        EXPECT_GE(at, end) << "host frame " << next << " is not what plays: " << std::hex << sample(at, 0);
        const size_t half = (size_t)report.BufferSize;
        EXPECT_GE(next + 4 * half, (size_t)report.OutputFramesWritten);
        EXPECT_LE(next, (size_t)report.OutputFramesWritten);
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

    PacedClock paced_;
    std::wstring device_;
    sim::PoolAccounting::Snapshot poolBefore_;
    std::mutex lock_;
    std::vector<PlayedRun> runs_;
    uint32_t channels_ = 0;
    uint32_t subslot_ = 0;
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
        ForgetWhatPlayed();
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
        ExpectTheHostsStream(LastRunAt((uint32_t)c.rate), report);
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
    };
    const Case cases[] = {
        {"driver reloaded", asiohost::ResetAction::Reload, 96000},
        {"restarted from the request", asiohost::ResetAction::Restart, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetWhatPlayed();
        const ULONG before = ReadDword(StdRegIdSamplingRate);
        std::atomic<uint64_t> switches{0};
        asiohost::SessionOptions options;
        options.Seconds = 1.5;
        options.OnReset = c.onReset;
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
            HRESULT hr = E_FAIL;
            HRESULT listed = E_FAIL;
            CDevInfo devices(&listed);
            if (SUCCEEDED(listed) && devices.makeActiveDeviceList() && devices.getActiveDeviceCount() > 0) {
                ULONG rate = c.panelRate;
                hr = devices.getActiveDevice(0)->filter->SetPropertySimple(
                    KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, nullptr, 0, &rate, sizeof(rate));
            }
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
        const ULONG expected = c.onReset == asiohost::ResetAction::Reload ? c.panelRate : before;
        EXPECT_EQ(report.FinalSampleRate, (double)expected);
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), expected);
        EXPECT_GT(report.Switches, switches.load() / 2 + 20);
        ExpectTheHostsStream(LastRunAt(expected), report);
    }
    ExpectNothingLeftAfterUnplug();
}

// Pins on a withdrawn filter fail cleanly: they neither start nor take a new stream, and their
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
    umtest::TestProcess panel(L"panel.exe");
    panel.Run([] {
        HRESULT listed = E_FAIL;
        CDevInfo devices(&listed);
        ASSERT_TRUE(SUCCEEDED(listed) && devices.makeActiveDeviceList() && devices.getActiveDeviceCount() > 0);
        ULONG rate = 96000;
        EXPECT_EQ(devices.getActiveDevice(0)->filter->SetPropertySimple(
                      KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, nullptr, 0, &rate, sizeof(rate)),
                  S_OK);
    });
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
