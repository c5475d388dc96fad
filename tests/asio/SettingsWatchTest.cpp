// The settings watch: a control panel in another process writes a setting and sets
// SettingsChangedEvent; the initialized driver follows at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "AsioTestSupport.h"
#include "NamedObjects.h"
#include "PnpMachine.h"

namespace {

using asiotest::AsioHostProcess;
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

}  // namespace
