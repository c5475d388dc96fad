// What the device plays of a host's output from the first frame on, end to end through the host
// library: duplex runs at rates and buffer sizes whose first render reads used to be moved
// under frames already sent (a stretch heard twice as silence, or never) or, at small halves,
// to overtake the halves written, and hosts that never call outputReady, whose halves the
// driver reports filled when their callback returns.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "AsioHost.h"
#include "AsioTestSupport.h"
#include "DeviceRecording.h"
#include "PnpMachine.h"

namespace {

class HostOutputTest : public asiotest::RecordedDeviceTest {
protected:
    void SetUp() override { RegisterAndPlug("uac2-dac"); }

    // One session of `seconds` at `rate` with the buffer of `index`, as the panel stores it.
    asiohost::SessionReport Run(asiohost::SessionOptions options, ULONG rate, ULONG index)
    {
        umtest::TestProcess host(L"daw.exe");
        return host.Run([&] {
            CreateStdRegKey();  // the settings key, as the driver makes it on a fresh computer
            asiotest::WriteDword(StdRegIdBufferSizeIndex, index);
            options.SampleRate = rate;
            return asiohost::RunSession(options);
        });
    }

    void ExpectPlayedIntact(const asiohost::SessionOptions& options, ULONG rate, ULONG index)
    {
        recording.Forget();
        const asiohost::SessionReport report = Run(options, rate, index);
        ASSERT_EQ(report.StartResult, ASE_OK);
        EXPECT_EQ(report.SampleRate, (double)rate);
        EXPECT_EQ(report.ResetRequests, 0u);
        EXPECT_EQ(report.StopResult, ASE_OK);
        EXPECT_GT(report.OutputFramesWritten, (uint64_t)rate / 5);
        recording.ExpectTheHostsStream(recording.LastRunAt(rate), report);
    }
};

TEST_F(HostOutputTest, ADuplexRunPlaysEveryHostFrameFromTheFirst)
{
    struct Case {
        ULONG rate;
        ULONG index;
    };
    // 256, 320 and 512 frames at 96 kHz, 64 and 192 at 48 kHz, 128 and 512 at 44.1 kHz.
    const Case cases[] = {{96000, 6}, {96000, 3}, {96000, 14}, {48000, 0}, {48000, 4}, {44100, 2}, {44100, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, buffer index " + std::to_string(c.index));
        asiohost::SessionOptions options;
        options.Seconds = 0.4;
        ExpectPlayedIntact(options, c.rate, c.index);
    }
}

TEST_F(HostOutputTest, AHostThatNeverCallsOutputReadyIsPlayedAsItWrote)
{
    for (const LONG inputs : {0L, -1L}) {
        SCOPED_TRACE(inputs == 0 ? "render only" : "duplex");
        asiohost::SessionOptions options;
        options.Seconds = 0.5;
        options.MaxInputs = inputs;
        options.SkipOutputReady = true;
        ExpectPlayedIntact(options, 44100, 14);
        options.AnswerTimeInfo = false;
        ExpectPlayedIntact(options, 48000, 14);
    }
}

}  // namespace
