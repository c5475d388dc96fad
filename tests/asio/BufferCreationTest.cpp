// createBuffers and disposeBuffers against what the kernel driver offers today: the checks of
// the host's request, the size range with its reset request, and the state left after the
// kernel refuses the shared blocks (no pin stays open, the driver stays initialized).
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "AsioTestSupport.h"
#include "PnpMachine.h"

namespace {

using asiotest::AsioHostProcess;

LONG g_resetRequests = 0;
LONG g_timeInfoQuestions = 0;

LONG HostMessage(LONG selector, LONG, void*, double*)
{
    if (selector == kAsioResetRequest) InterlockedIncrement(&g_resetRequests);
    if (selector == kAsioSupportsTimeInfo) InterlockedIncrement(&g_timeInfoQuestions);
    return 1;
}
void HostSwitch(LONG, ASIOBool) {}
void HostRateChanged(ASIOSampleRate) {}
ASIOTime* HostSwitchTimeInfo(ASIOTime* time, LONG, ASIOBool) { return time; }

ASIOCallbacks g_callbacks = {HostSwitch, HostRateChanged, HostMessage, HostSwitchTimeInfo};

class BufferCreationTest : public asiotest::MachineTest {
protected:
    BufferCreationTest()
    {
        g_resetRequests = 0;
        g_timeInfoQuestions = 0;
    }
};

std::vector<ASIOBufferInfo> Channels(std::initializer_list<std::pair<ASIOBool, LONG>> list)
{
    std::vector<ASIOBufferInfo> infos;
    for (const auto& [input, channel] : list) {
        ASIOBufferInfo info = {};
        info.isInput = input;
        info.channelNum = channel;
        infos.push_back(info);
    }
    return infos;
}

TEST_F(BufferCreationTest, RequestChecksAndTheSizeRange)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        std::vector<ASIOBufferInfo> stereo = Channels({{ASIOFalse, 0}, {ASIOFalse, 1}});
        EXPECT_EQ(driver->createBuffers(stereo.data(), 2, 512, &g_callbacks), ASE_NotPresent);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);

        std::vector<ASIOBufferInfo> five = Channels({{ASIOFalse, 0}, {ASIOFalse, 1}, {ASIOTrue, 0}, {ASIOTrue, 1},
                                                     {ASIOTrue, 2}});
        std::vector<ASIOBufferInfo> twice = Channels({{ASIOTrue, 0}, {ASIOTrue, 0}});
        std::vector<ASIOBufferInfo> beyond = Channels({{ASIOFalse, 2}});
        std::vector<ASIOBufferInfo> negative = Channels({{ASIOFalse, -1}});
        struct Case {
            const char* name;
            ASIOBufferInfo* infos;
            LONG count;
            LONG size;
            ASIOCallbacks* callbacks;
            ASIOError result;
            LONG resets;
        };
        const Case cases[] = {
            {"no infos", nullptr, 2, 512, &g_callbacks, ASE_InvalidParameter, 0},
            {"no callbacks", stereo.data(), 2, 512, nullptr, ASE_InvalidParameter, 0},
            {"no channels", stereo.data(), 0, 512, &g_callbacks, ASE_InvalidParameter, 0},
            {"a negative count", stereo.data(), -2, 512, &g_callbacks, ASE_InvalidParameter, 0},
            {"more channels than the device", five.data(), 5, 512, &g_callbacks, ASE_InvalidParameter, 0},
            {"one channel twice", twice.data(), 2, 512, &g_callbacks, ASE_InvalidMode, 0},
            {"a channel beyond the device", beyond.data(), 1, 512, &g_callbacks, ASE_InvalidMode, 0},
            {"a negative channel", negative.data(), 1, 512, &g_callbacks, ASE_InvalidMode, 0},
            {"below the smallest size", stereo.data(), 2, 63, &g_callbacks, ASE_InvalidMode, 1},
            {"above the largest size", stereo.data(), 2, 2049, &g_callbacks, ASE_InvalidMode, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_resetRequests = 0;
            EXPECT_EQ(driver->createBuffers(c.infos, c.count, c.size, c.callbacks), c.result);
            EXPECT_EQ(g_resetRequests, c.resets);
            EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);  // still initialized, no buffers
            EXPECT_EQ(driver->start(), ASE_NotPresent);
        }
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->outputReady(), ASE_OK);
    });
}

// Every size from index 0 to 62 is accepted, whatever the panel chose; what the kernel driver
// answers decides the rest. Without its shared blocks the call fails with ASE_NoMemory and
// leaves nothing open: the next host can still use the device.
TEST_F(BufferCreationTest, WhatTheKernelRefusesLeavesNothingOpen)
{
    const std::wstring id = machine.PlugBuiltIn("uac2-dac");
    ASSERT_FALSE(id.empty());
    {
        AsioHostProcess host;
        IASIO* driver = host.Driver();
        ASSERT_NE(driver, nullptr);
        host.Run([&] {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            std::vector<ASIOBufferInfo> all = Channels({{ASIOTrue, 0}, {ASIOFalse, 0}, {ASIOTrue, 1}, {ASIOFalse, 1}});
            for (LONG size : {64, 512, 2048}) {
                SCOPED_TRACE(size);
                ASIOError result = driver->createBuffers(all.data(), 4, size, &g_callbacks);
                if (result == ASE_OK) {
                    // The kernel offers its blocks: every entry got its own two halves.
                    for (const ASIOBufferInfo& info : all) {
                        EXPECT_NE(info.buffers[0], nullptr);
                        EXPECT_NE(info.buffers[1], nullptr);
                        EXPECT_NE(info.buffers[0], info.buffers[1]);
                    }
                    EXPECT_EQ(g_timeInfoQuestions, 1);
                    g_timeInfoQuestions = 0;
                    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
                } else {
                    EXPECT_EQ(result, ASE_NoMemory);
                    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
                }
                ASIOChannelInfo info = {};
                info.channel = 0;
                info.isInput = ASIOTrue;
                ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
                EXPECT_EQ(info.isActive, ASIOFalse);
            }
            EXPECT_EQ(g_resetRequests, 0);
        });
    }
    // No file is left open on the device: it goes away at once when pulled.
    EXPECT_TRUE(machine.Unplug(id, true));
}

}  // namespace
