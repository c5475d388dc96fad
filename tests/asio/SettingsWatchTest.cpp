// The settings watch: a control panel in another process writes a setting and sets
// SettingsChangedEvent; the initialized driver follows at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "AsioTestSupport.h"
#include "NamedObjects.h"
#include "PnpMachine.h"
#include "sim/process/UserFaultInjection.h"

namespace {

using asiotest::AsioHostProcess;
using asiotest::SetSampleRateOnAnotherThread;
using asiotest::WriteDword;

// Polls `done` inside the host process for up to two seconds.
bool Eventually(AsioHostProcess& host, const std::function<bool()>& done)
{
    for (int i = 0; i < 200; ++i) {
        if (host.Run([&] { return done(); })) return true;
        Sleep(10);
    }
    return false;
}

class SettingsWatchTest : public asiotest::MachineTest {};

TEST_F(SettingsWatchTest, ThePanelsChangesFromAnotherProcessArePickedUp)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    umtest::TestProcess panel(L"panel.exe");
    // Without a driver object the panel's notification reaches nobody.
    EXPECT_FALSE(panel.Run([] { return NotifySettingsChanged(); }));
    host.Run([&] { ASSERT_EQ(driver->init(nullptr), ASIOTrue); });

    auto preferredSize = [&] {
        LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        return preferred;
    };
    auto rate = [&] {
        ASIOSampleRate now = 0;
        driver->getSampleRate(&now);
        return now;
    };
    EXPECT_EQ(host.Run(preferredSize), 512);

    panel.Run([] {
        WriteDword(StdRegIdBufferSizeIndex, 20);
        EXPECT_TRUE(NotifySettingsChanged());
    });
    EXPECT_TRUE(Eventually(host, [&] { return preferredSize() == (20 + 2) * 32; }));

    panel.Run([] {
        WriteDword(StdRegIdSamplingRate, 96000);
        EXPECT_TRUE(NotifySettingsChanged());
    });
    EXPECT_TRUE(Eventually(host, [&] { return rate() == 96000.0 && preferredSize() == 2 * (20 + 2) * 32; }));

    // An index without a size is taken as the default one.
    panel.Run([] {
        WriteDword(StdRegIdBufferSizeIndex, 77);
        EXPECT_TRUE(NotifySettingsChanged());
    });
    EXPECT_TRUE(Eventually(host, [&] { return preferredSize() == 2 * (14 + 2) * 32; }));

    // The driver announces itself while it lives, and stops doing so when released.
    host.Drop();
    EXPECT_FALSE(panel.Run([] { return NotifySettingsChanged(); }));
}

// While buffers exist the driver keeps its rate and asks the host for a reset at every change
// the panel announces, and only then: a value written again is no change, and a device id
// that only starts with the one in use is another device.
std::atomic<LONG> g_preparedResets{0};
ASIOCallbacks g_preparedHost = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                                [](LONG selector, LONG, void*, double*) -> LONG {
                                    if (selector == kAsioResetRequest) ++g_preparedResets;
                                    return 0;
                                },
                                nullptr};

TEST_F(SettingsWatchTest, WithBuffersEveryChangeAndOnlyAChangeAsksForAReset)
{
    const std::wstring id = machine.PlugBuiltInStreaming(devtest::PnpMachine::BuiltInDevices().front(), nullptr);
    ASSERT_FALSE(id.empty());
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    g_preparedResets = 0;
    host.Run([&] {
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[1] = {};
        infos[0].isInput = ASIOTrue;
        ASSERT_EQ(driver->createBuffers(infos, 1, 512, &g_preparedHost), ASE_OK);
    });
    umtest::TestProcess panel(L"panel.exe");
    const std::wstring longer = id + L"0";
    struct Case {
        const char* name;
        std::function<void()> write;
        LONG resets;
    };
    const Case cases[] = {
        {"the same values again", [] { WriteDword(StdRegIdBufferSizeIndex, 14); }, 0},
        {"a buffer size", [] { WriteDword(StdRegIdBufferSizeIndex, 20); }, 1},
        {"a device whose id starts with the one in use",
         [&] { WriteStdRegValue(StdRegIdSelected, longer.c_str(), (ULONG)(longer.size() * sizeof(wchar_t))); }, 1},
        // Last: the stored rate differs from the buffers' one from now on, so that every later
        // announcement is a change.
        {"a rate", [] { WriteDword(StdRegIdSamplingRate, 96000); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LONG before = g_preparedResets.load();
        panel.Run([&] {
            c.write();
            EXPECT_TRUE(NotifySettingsChanged());
        });
        if (c.resets == 0) {
            host.Run([] { Sleep(100); });
            EXPECT_EQ(g_preparedResets.load(), before);
        } else {
            EXPECT_TRUE(Eventually(host, [&] { return g_preparedResets == before + c.resets; }));
        }
    }
    host.Run([&] {
        ASIOSampleRate rate = 0;
        EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 44100.0) << "the buffers' rate stays until they are made again";
        LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(preferred, (20 + 2) * 32) << "the new size is offered at once";
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    });
}

// A watch whose wait keeps failing pauses between its tries and gives up in the end, so that it
// neither spins nor keeps the released driver object from going.
TEST_F(SettingsWatchTest, AWatchWhoseWaitKeepsFailingLetsTheDriverGo)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] { ASSERT_EQ(driver->init(nullptr), ASIOTrue); });
    sim::FailUserWaitsOn(SettingsChangedEventName, 0, 0xFFFFFFFF);
    umtest::TestProcess panel(L"panel.exe");
    panel.Run([] { EXPECT_TRUE(NotifySettingsChanged()); });
    std::atomic<bool> released{false};
    std::thread release([&] {
        host.Drop();
        released = true;
    });
    for (int i = 0; i < 2000 && !released; ++i) Sleep(10);
    EXPECT_TRUE(released) << "the released driver waits for its watch for ever";
    sim::ResetUserFaults();
    release.join();
}

// A host whose next buffer switch, once asked, takes a while: long enough for a rate change on
// the host's own thread to be waiting for the switch thread when the panel speaks.
std::atomic<bool> g_stallNextSwitch{false};
HANDLE g_inStalledSwitch = nullptr;
std::atomic<LONG> g_watchResets{0};
ASIOCallbacks g_stallingHost = {[](LONG, ASIOBool) {
                                    if (g_stallNextSwitch.exchange(false)) {
                                        SetEvent(g_inStalledSwitch);
                                        Sleep(300);
                                    }
                                },
                                [](ASIOSampleRate) {},
                                [](LONG selector, LONG, void*, double*) -> LONG {
                                    if (selector == kAsioResetRequest) ++g_watchResets;
                                    return 0;
                                },
                                nullptr};

// The host changes the rate while it streams: it holds DeviceAccessMutex across the stop, the
// new format and the restart, and waits for the switch thread meanwhile. A settings change the
// panel announces then (here the very rate the host has just stored) is followed once the host
// is done; neither waits for the other for ever.
TEST_F(SettingsWatchTest, ThePanelSpeakingDuringTheHostsRateChangeWaitsForIt)
{
    ASSERT_FALSE(machine.PlugBuiltInStreaming(devtest::PnpMachine::BuiltInDevices().front(), nullptr).empty());
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    g_watchResets = 0;
    host.Run([&] {
        g_inStalledSwitch = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[2] = {};
        infos[0].isInput = ASIOTrue;
        infos[1].isInput = ASIOFalse;
        ASSERT_EQ(driver->createBuffers(infos, 2, 512, &g_stallingHost), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        Sleep(50);
    });

    // The panel: as soon as the host's rate is stored, it announces a change.
    std::thread panelThread([] {
        umtest::TestProcess panel(L"panel.exe");
        panel.Run([] {
            for (int i = 0; i < 500; ++i) {
                ULONG stored = 0;
                if (ReadStdRegValue(StdRegIdSamplingRate, &stored, sizeof(stored)) == 0 && stored == 48000) break;
                Sleep(1);
            }
            NotifySettingsChanged();
        });
    });

    host.Run([&] {
        g_stallNextSwitch = true;
        ASSERT_EQ(WaitForSingleObject(g_inStalledSwitch, 2000), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(SetSampleRateOnAnotherThread(driver, 48000), ASE_OK) << "the rate change failed or never ended";
    });
    panelThread.join();
    host.Run([&] {
        // The driver asked for new buffers (the filter went for the new rate), and its watch
        // still follows the panel: it answers the next change with another request.
        EXPECT_GE(g_watchResets.load(), 1);
        ASIOSampleRate rate = 0;
        EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 48000.0);
        EXPECT_EQ(driver->stop(), ASE_OK);
    });
    const LONG before = g_watchResets;
    umtest::TestProcess panel(L"panel.exe");
    panel.Run([] {
        WriteDword(StdRegIdBufferSizeIndex, 20);
        EXPECT_TRUE(NotifySettingsChanged());
    });
    EXPECT_TRUE(Eventually(host, [&] { return g_watchResets > before; }));
    host.Run([&] {
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        CloseHandle(g_inStalledSwitch);
        g_inStalledSwitch = nullptr;
    });
}

}  // namespace
