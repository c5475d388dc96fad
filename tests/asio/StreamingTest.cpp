// Sessions of the ASIO host program against the driver on the real kernel driver: the queries
// a host makes, and, where the kernel driver offers its shared ASIO blocks, buffer switches
// that alternate halves, a first switch that keeps position 0 and no callback after stop.
#include <windows.h>

#include <gtest/gtest.h>

#include "AsioHost.h"
#include "AsioTestSupport.h"
#include "PnpMachine.h"

namespace {

class StreamingTest : public asiotest::MachineTest {
protected:

    void SetUp() override
    {
        asiotest::CreateSystemKeys();
        asiotest::AsioHostProcess installer(L"regsvr32.exe");
        ASSERT_EQ(installer.CallServer("DllRegisterServer"), S_OK);
    }

    asiohost::SessionReport Run(const asiohost::SessionOptions& options)
    {
        umtest::TestProcess host(L"daw.exe");
        return host.Run([&] { return asiohost::RunSession(options); });
    }
};

TEST_F(StreamingTest, ASessionOnTheDefaultDevice)
{
    ASSERT_FALSE(machine.PlugBuiltIn(devtest::PnpMachine::BuiltInDevices().front()).empty());
    asiohost::SessionOptions options;
    options.Seconds = 0.5;
    const asiohost::SessionReport report = Run(options);
    ASSERT_EQ(report.CreateResult, S_OK);
    ASSERT_EQ(report.InitResult, ASIOTrue) << report.ErrorMessage;
    EXPECT_EQ(report.DriverName, "Aurvik Tessivo Driver");
    EXPECT_EQ(report.Inputs, 2);
    EXPECT_EQ(report.Outputs, 2);
    EXPECT_EQ(report.PreferredSize, 512);
    EXPECT_EQ(report.SampleRate, 44100.0);
    EXPECT_EQ(report.FinalRefCount, 0u);
    if (report.CreateBuffersResult == ASE_NoMemory) {
        GTEST_SKIP() << "the kernel driver offers no shared ASIO blocks yet";
    }
    ASSERT_EQ(report.CreateBuffersResult, ASE_OK);
    ASSERT_EQ(report.StartResult, ASE_OK);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    ASSERT_GE(report.FirstIndices.size(), 4u);
    for (size_t i = 0; i < report.FirstIndices.size(); ++i) {
        EXPECT_EQ(report.FirstIndices[i], i % 2 == 0 ? 1 : 0) << i;
    }
    ASSERT_GE(report.Positions.size(), 3u);
    EXPECT_EQ(report.Positions[0], 0u);
    EXPECT_EQ(report.Positions[1], 0u + 512);
    EXPECT_EQ(report.IndexRepeats, 0u);
    EXPECT_EQ(report.CallbacksAfterStop, 0u);
}

}  // namespace
