// Sessions of the ASIO host program against the driver on the real kernel driver: the queries
// a host makes; buffer switches that alternate halves, a first switch that keeps position 0 and
// no callback after stop; hosts that stop, start and change the rate from inside a callback;
// the rate changed while prepared and while running; power events; a device pulled out; a
// host killed mid-stream.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AsioHost.h"
#include "AsioTestSupport.h"
#include "PnpMachine.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PowerBroadcast.h"
#include "sim/usb/audio/StreamSource.h"

namespace {

using asiotest::AsioHostProcess;
using asiotest::ReadDword;
using asiotest::SetSampleRateOnAnotherThread;

class StreamingTest : public asiotest::MachineTest {
protected:
    void SetUp() override
    {
        asiotest::CreateSystemKeys();
        AsioHostProcess installer(L"regsvr32.exe");
        ASSERT_EQ(installer.CallServer("DllRegisterServer"), S_OK);
    }

    asiohost::SessionReport Run(const asiohost::SessionOptions& options)
    {
        umtest::TestProcess host(L"daw.exe");
        return host.Run([&] { return asiohost::RunSession(options); });
    }

    // The default device with its streaming parts: its IN endpoint sends the frames its own
    // clock makes, so switches come at the device's pace.
    void PlugDefault()
    {
        ASSERT_FALSE(machine.PlugBuiltInStreaming(devtest::PnpMachine::BuiltInDevices().front(), nullptr).empty());
    }

    // The same, keeping every payload byte its OUT endpoint plays.
    void PlugDefaultRecording()
    {
        auto received = [this](uint32_t channels, uint32_t subslotBytes, const uint8_t* data, uint32_t length) {
            std::lock_guard<std::mutex> guard(renderedLock);
            renderedChannels = channels;
            renderedSubslot = subslotBytes;
            rendered.insert(rendered.end(), data, data + length);
        };
        ASSERT_FALSE(machine.PlugBuiltInStreaming(devtest::PnpMachine::BuiltInDevices().front(), received).empty());
    }

    void ExpectTheDevicePlaysWhatTheHostWrote(LONG inputs);

    std::mutex renderedLock;
    std::vector<uint8_t> rendered;
    uint32_t renderedChannels = 0;
    uint32_t renderedSubslot = 0;
};

// What the driver guarantees whatever the kernel's pace: the first switch keeps position 0,
// every later one advances it by one buffer, and no callback comes after stop returned.
void ExpectDriverInvariants(const asiohost::SessionReport& report, LONG frames)
{
    EXPECT_GT(report.Switches, 2u);
    if (report.TimeInfoSwitches > 0) {
        ASSERT_GE(report.Positions.size(), 3u);
        for (size_t i = 0; i < report.Positions.size(); ++i) {
            EXPECT_EQ(report.Positions[i], i * (uint64_t)frames) << i;
        }
    }
    EXPECT_EQ(report.CallbacksAfterStop, 0u);
}

// The halves alternate from 1 (the kernel works on half 0 first), one switch per half.
void ExpectAlternatingHalves(const asiohost::SessionReport& report)
{
    ASSERT_GE(report.FirstIndices.size(), 4u);
    std::string seen;
    for (LONG index : report.FirstIndices) seen += std::to_string(index);
    for (size_t i = 0; i < report.FirstIndices.size(); ++i) {
        EXPECT_EQ(report.FirstIndices[i], i % 2 == 0 ? 1 : 0) << i << " in " << seen;
    }
    EXPECT_EQ(report.IndexRepeats, 0u);
}

// A host of plain switches that counts them and the reset requests it is sent (counted on the
// driver's thread, read on the test's).
std::atomic<LONG> g_switches{0};
std::atomic<LONG> g_resets{0};
ASIOCallbacks g_countingHost = {[](LONG, ASIOBool) { ++g_switches; }, [](ASIOSampleRate) {},
                                [](LONG selector, LONG, void*, double*) -> LONG {
                                    if (selector == kAsioResetRequest) ++g_resets;
                                    return 0;
                                },
                                nullptr};

// Inside the host process: init and buffers for input 0 (with `start`, running).
void PrepareOneInput(IASIO* driver, bool start)
{
    g_switches = 0;
    g_resets = 0;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    std::vector<ASIOBufferInfo> infos(1);
    infos[0].isInput = ASIOTrue;
    infos[0].channelNum = 0;
    ASSERT_EQ(driver->createBuffers(infos.data(), 1, 512, &g_countingHost), ASE_OK);
    if (start) {
        ASSERT_EQ(driver->start(), ASE_OK);
    }
}

TEST_F(StreamingTest, ACaptureSessionOnTheDefaultDevice)
{
    PlugDefault();
    asiohost::SessionOptions options;
    options.Seconds = 0.3;
    options.MaxOutputs = 0;
    const asiohost::SessionReport report = Run(options);
    ASSERT_EQ(report.CreateResult, S_OK);
    ASSERT_EQ(report.InitResult, ASIOTrue) << report.ErrorMessage;
    EXPECT_EQ(report.DriverName, "Aurvik Tessivo Driver");
    EXPECT_EQ(report.Inputs, 2);
    EXPECT_EQ(report.Outputs, 2);
    EXPECT_EQ(report.PreferredSize, 512);
    EXPECT_EQ(report.SampleRate, 44100.0);
    ASSERT_EQ(report.CreateBuffersResult, ASE_OK);
    // Latencies of the buffers in force: 44.1 + 512 + 512, and the round trip of table A.
    EXPECT_EQ(report.InputLatency, 1068);
    EXPECT_EQ(report.OutputLatency, 2380);
    ASSERT_EQ(report.StartResult, ASE_OK);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(report.FinalRefCount, 0u);
    EXPECT_EQ(report.TimeInfoSwitches, report.Switches);
    EXPECT_EQ(report.ResetRequests, 0u);
    ExpectDriverInvariants(report, 512);
}

// With outputs: the host's outputReady starts the render side, whose underflows ask the engine
// for a resynchronisation from inside its pump.
TEST_F(StreamingTest, ADuplexSessionAlternatesHalvesAtTheDevicesPace)
{
    PlugDefault();
    asiohost::SessionOptions options;
    options.Seconds = 0.5;
    const asiohost::SessionReport report = Run(options);
    ASSERT_EQ(report.StartResult, ASE_OK);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.ResetRequests, 0u);
    ExpectDriverInvariants(report, 512);
    ExpectAlternatingHalves(report);
    EXPECT_NEAR((double)report.Switches, 0.5 * 44100 / 512, 3.0);
}

TEST_F(StreamingTest, AHostWithoutTimeInfoGetsPlainSwitches)
{
    PlugDefault();
    asiohost::SessionOptions options;
    options.Seconds = 0.3;
    options.AnswerTimeInfo = false;
    options.SkipOutputReady = true;  // the driver waits for nothing from the host
    const asiohost::SessionReport report = Run(options);
    ASSERT_EQ(report.StartResult, ASE_OK);
    EXPECT_GT(report.Switches, 0u);
    EXPECT_EQ(report.TimeInfoSwitches, 0u);
    ExpectDriverInvariants(report, 512);
}

// What a host does from inside bufferSwitch runs on the switch thread: none of it may wait for
// that thread.
TEST_F(StreamingTest, StopStartAndRateChangesFromInsideACallbackDoNotDeadlock)
{
    PlugDefault();
    enum class After { Stops, Continues };
    struct Case {
        const char* name;
        asiohost::CallbackAction action;
        double rate;
        After after;
    };
    const Case cases[] = {
        {"stop", asiohost::CallbackAction::Stop, 0.0, After::Stops},
        {"stop and start", asiohost::CallbackAction::StopStart, 0.0, After::Continues},
        // The new rate withdraws the filter the open pins belong to and installs it anew: the
        // stream stops there and the host is asked to create its buffers again.
        {"rate change while running", asiohost::CallbackAction::SetSampleRate, 48000.0, After::Stops},
        {"stop, rate change, start", asiohost::CallbackAction::StopSetRateStart, 96000.0, After::Stops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asiohost::SessionOptions options;
        options.Seconds = 0.5;
        options.InCallback = c.action;
        options.ActionAtSwitch = 3;
        options.ActionRate = c.rate;
        const asiohost::SessionReport report = Run(options);
        ASSERT_EQ(report.StartResult, ASE_OK);
        EXPECT_EQ(report.CallbacksAfterStop, 0u);
        EXPECT_EQ(report.FinalRefCount, 0u);
        if (c.action == asiohost::CallbackAction::StopSetRateStart) {
            // Prepared buffers no longer match the new rate: the host must create them again.
            EXPECT_EQ(report.ActionResult, ASE_NotPresent);
        } else {
            EXPECT_EQ(report.ActionResult, ASE_OK);
        }
        if (c.after == After::Stops) {
            EXPECT_LE(report.Switches, 4u);
            EXPECT_EQ(report.ResetRequests, c.action == asiohost::CallbackAction::SetSampleRate ? 1u : 0u);
        } else if (c.after == After::Continues) {
            // Started again at once: about 0.5 s of 512-frame halves (43 at 44.1 kHz) less the
            // stop's drain of three halves.
            EXPECT_GT(report.Switches, 25u);
            EXPECT_EQ(report.ResetRequests, 0u);
        }
    }
}

// Two rate changes at once: one on a host thread, which waits for the switch thread while it
// holds DeviceAccessMutex, and one from inside the switch it waits for. The second waits for
// the first to let the mutex go instead of keeping the object lock from it; both end.
std::atomic<bool> g_changeInNextSwitch{false};
HANDLE g_inChangingSwitch = nullptr;
std::atomic<ASIOError> g_callbackChange{ASE_NotPresent};
IASIO* g_changingDriver = nullptr;
ASIOCallbacks g_changingHost = {[](LONG, ASIOBool) {
                                    if (g_changeInNextSwitch.exchange(false)) {
                                        SetEvent(g_inChangingSwitch);
                                        Sleep(100);  // the host thread's change begins meanwhile
                                        g_callbackChange = g_changingDriver->setSampleRate(96000);
                                    }
                                },
                                [](ASIOSampleRate) {}, [](LONG, LONG, void*, double*) -> LONG { return 0; },
                                nullptr};

TEST_F(StreamingTest, RateChangesFromAHostThreadAndFromTheSwitchItWaitsForBothEnd)
{
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        g_changingDriver = driver;
        g_callbackChange = ASE_NotPresent;
        g_inChangingSwitch = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[1] = {};
        infos[0].isInput = ASIOTrue;
        ASSERT_EQ(driver->createBuffers(infos, 1, 512, &g_changingHost), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        g_changeInNextSwitch = true;
        ASSERT_EQ(WaitForSingleObject(g_inChangingSwitch, 2000), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(SetSampleRateOnAnotherThread(driver, 48000), ASE_OK) << "the host thread's change failed or never ended";
        for (int i = 0; i < 500 && g_callbackChange == ASE_NotPresent; ++i) Sleep(10);
        EXPECT_EQ(g_callbackChange.load(), ASE_OK) << "the callback's change never ended";
        // The callback's change came second.
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), 96000u);
        driver->stop();
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        CloseHandle(g_inChangingSwitch);
        g_inChangingSwitch = nullptr;
    });
}

// A host whose switch, once asked, outlasts the stop's wait for the switch thread; it writes
// its half when it wakes up.
std::atomic<bool> g_outlastStop{false};
std::atomic<bool> g_longSwitchEnded{false};
std::atomic<bool> g_stopReturned{false};
std::atomic<LONG> g_switchesAfterStop{0};
HANDLE g_inLongSwitch = nullptr;
ASIOBufferInfo g_longSwitchInfos[2];
ASIOCallbacks g_outlastingHost = {[](LONG index, ASIOBool) {
                                      if (g_stopReturned) ++g_switchesAfterStop;
                                      if (g_outlastStop.exchange(false)) {
                                          SetEvent(g_inLongSwitch);
                                          Sleep(1500);
                                          std::memset(g_longSwitchInfos[1].buffers[index], 0x5A, 512 * 4);
                                          g_longSwitchEnded = true;
                                      }
                                  },
                                  [](ASIOSampleRate) {}, [](LONG, LONG, void*, double*) -> LONG { return 0; },
                                  nullptr};

// A switch that outlasts the stop's wait: stop returns, nothing is called afterwards, and the
// buffers are disposed of only once that switch has ended (its halves are still written to).
TEST_F(StreamingTest, BuffersGoOnlyAfterASwitchThatOutlastedTheStop)
{
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        g_outlastStop = false;
        g_longSwitchEnded = false;
        g_stopReturned = false;
        g_switchesAfterStop = 0;
        g_inLongSwitch = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        g_longSwitchInfos[0] = {};
        g_longSwitchInfos[0].isInput = ASIOTrue;
        g_longSwitchInfos[1] = {};
        g_longSwitchInfos[1].isInput = ASIOFalse;
        ASSERT_EQ(driver->createBuffers(g_longSwitchInfos, 2, 512, &g_outlastingHost), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        Sleep(50);
        g_outlastStop = true;
        ASSERT_EQ(WaitForSingleObject(g_inLongSwitch, 2000), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(driver->stop(), ASE_OK);
        g_stopReturned = true;
        EXPECT_FALSE(g_longSwitchEnded) << "the stop waited for the whole switch";
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_TRUE(g_longSwitchEnded) << "the buffers went while a switch still wrote to them";
        Sleep(100);
        EXPECT_EQ(g_switchesAfterStop, 0);
        // The device is the next start's: buffers made again stream.
        ASSERT_EQ(driver->createBuffers(g_longSwitchInfos, 2, 512, &g_countingHost), ASE_OK);
        g_switches = 0;
        ASSERT_EQ(driver->start(), ASE_OK);
        Sleep(100);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_GT(g_switches, 3);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        CloseHandle(g_inLongSwitch);
        g_inLongSwitch = nullptr;
    });
}

// What a time-info host is handed at each switch.
struct TimeInfoSwitch {
    uint64_t Position;
    uint64_t SystemTime;
    double SampleRate;
    ULONG Flags;
    uint64_t TimeCode;
    ULONG TimeCodeFlags;
};
std::mutex g_timeInfoLock;
std::vector<TimeInfoSwitch> g_timeInfoSwitches;
uint64_t Samples(ULONG hi, ULONG lo) { return ((uint64_t)hi << 32) | lo; }
ASIOCallbacks g_timeInfoHost = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                                [](LONG selector, LONG, void*, double*) -> LONG {
                                    return selector == kAsioSupportsTimeInfo ? 1 : 0;
                                },
                                [](ASIOTime* time, LONG, ASIOBool) -> ASIOTime* {
                                    const AsioTimeInfo& info = time->timeInfo;
                                    std::lock_guard<std::mutex> guard(g_timeInfoLock);
                                    g_timeInfoSwitches.push_back(
                                        {Samples(info.samplePosition.hi, info.samplePosition.lo),
                                         Samples(info.systemTime.hi, info.systemTime.lo), info.sampleRate,
                                         info.flags,
                                         Samples(time->timeCode.timeCodeSamples.hi, time->timeCode.timeCodeSamples.lo),
                                         time->timeCode.flags});
                                    return time;
                                }};

// The time-info record of each switch: the position (0 at the first switch, one buffer more at
// each later one), the switch's system time, the buffers' rate, the time code ten minutes ahead
// of the position once the host asked for it, and a clock-source change reported once.
TEST_F(StreamingTest, TimeInfoCarriesThePositionTheTimeCodeAndAClockChangeOnce)
{
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    size_t changedAt = 0;
    host.Run([&] {
        {
            std::lock_guard<std::mutex> guard(g_timeInfoLock);
            g_timeInfoSwitches.clear();
        }
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[1] = {};
        infos[0].isInput = ASIOTrue;
        ASSERT_EQ(driver->createBuffers(infos, 1, 512, &g_timeInfoHost), ASE_OK);
        ASSERT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
        ASSERT_EQ(driver->start(), ASE_OK);
        Sleep(100);
        {
            std::lock_guard<std::mutex> guard(g_timeInfoLock);
            changedAt = g_timeInfoSwitches.size();
        }
        EXPECT_EQ(driver->setClockSource(0), ASE_OK);
        Sleep(100);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    });
    std::lock_guard<std::mutex> guard(g_timeInfoLock);
    const std::vector<TimeInfoSwitch>& switches = g_timeInfoSwitches;
    ASSERT_GE(switches.size(), changedAt + 3);
    ASSERT_GE(changedAt, 3u);
    size_t changes = 0;
    for (size_t i = 0; i < switches.size(); ++i) {
        SCOPED_TRACE(i);
        const TimeInfoSwitch& s = switches[i];
        EXPECT_EQ(s.Position, i * 512u);
        EXPECT_NE(s.SystemTime, 0u);
        if (i > 0) {
            EXPECT_GE(s.SystemTime, switches[i - 1].SystemTime);
        }
        EXPECT_EQ(s.SampleRate, 44100.0);
        const ULONG valid = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        EXPECT_EQ(s.Flags & valid, valid);
        EXPECT_EQ(s.Flags & kSampleRateChanged, 0u);
        EXPECT_EQ(s.TimeCode, 44100u * 600u + s.Position);
        EXPECT_EQ(s.TimeCodeFlags, (ULONG)(kTcValid | kTcRunning));
        if ((s.Flags & kClockSourceChanged) != 0) {
            ++changes;
            EXPECT_GE(i, changedAt);
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(changes, 1u);
}

// What a capturing host sees of each input half: when it came, the half index, and the frame
// number the device put in its first sample of channel 0, or a note of what was wrong in it.
struct InputHalf {
    uint64_t Stamp100ns;
    LONG Index;
    uint64_t FirstFrame;
    std::string Fault;
};
constexpr LONG kCaptureFrames = 512;
std::mutex g_inputLock;
std::vector<InputHalf> g_inputHalves;
ASIOBufferInfo g_inputInfos[2];

// Every sample of a half carries its channel and a frame counter one up from the sample before.
InputHalf ReadInputHalf(LONG index)
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    InputHalf half{(uint64_t)now.QuadPart, index, 0, ""};
    using sim::usb::audio::StreamSource;
    const uint64_t modulus = StreamSource::FrameCounterModulus(4);
    for (LONG c = 0; c < 2 && half.Fault.empty(); ++c) {
        const auto* samples = static_cast<const uint32_t*>(g_inputInfos[c].buffers[index]);
        const uint64_t first = StreamSource::FrameOf(samples[0], 4);
        if (c == 0) half.FirstFrame = first;
        for (LONG n = 0; n < kCaptureFrames; ++n) {
            if (StreamSource::ChannelOf(samples[n], 4) != (uint32_t)c ||
                StreamSource::FrameOf(samples[n], 4) != (first + n) % modulus ||
                (c == 1 && StreamSource::FrameOf(samples[n], 4) != (half.FirstFrame + n) % modulus)) {
                half.Fault = "channel " + std::to_string(c) + " sample " + std::to_string(n) + " is " +
                             std::to_string(samples[n]) + " after frame " + std::to_string(first);
                break;
            }
        }
    }
    return half;
}

ASIOCallbacks g_capturingHost = {[](LONG index, ASIOBool) {
                                     InputHalf half = ReadInputHalf(index);
                                     std::lock_guard<std::mutex> guard(g_inputLock);
                                     g_inputHalves.push_back(std::move(half));
                                 },
                                 [](ASIOSampleRate) {}, [](LONG, LONG, void*, double*) -> LONG { return 0; },
                                 nullptr};

// A capture-only host for three seconds of machine time: the halves come once per half period
// (11.6 ms for 512 frames at 44.1 kHz), alternate, and carry the device's IN signal in order,
// each starting where the one before ended.
// The paced clock: a loaded host slows the machine down instead of making the capture transfers
// late (the device would drop the frames of the intervals left unpolled).
struct PacedClock {
    PacedClock() { sim::MachineClock::Instance().SetPaced(1.0); }
    ~PacedClock() { sim::MachineClock::Instance().SetRealTime(); }
    PacedClock(const PacedClock&) = delete;
    PacedClock& operator=(const PacedClock&) = delete;
};

// Inside the host process: init and buffers for both inputs of 32-bit samples at 44.1 kHz.
void PrepareCapture(IASIO* driver)
{
    g_inputHalves.clear();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    for (LONG c = 0; c < 2; ++c) {
        ASIOChannelInfo info = {};
        info.channel = c;
        info.isInput = ASIOTrue;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        ASSERT_EQ(info.type, ASIOSTInt32LSB);
        g_inputInfos[c] = {};
        g_inputInfos[c].isInput = ASIOTrue;
        g_inputInfos[c].channelNum = c;
    }
    ASSERT_EQ(driver->createBuffers(g_inputInfos, 2, kCaptureFrames, &g_capturingHost), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    ASSERT_EQ(rate, 44100.0);
}

// The halves of one run: intact, alternating from 1 (the kernel fills half 0 first), and each
// starting where the one before ended.
void ExpectDeviceSignalInOrder(const std::vector<InputHalf>& halves)
{
    const uint64_t modulus = sim::usb::audio::StreamSource::FrameCounterModulus(4);
    for (size_t i = 0; i < halves.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(halves[i].Fault, "");
        EXPECT_EQ(halves[i].Index, i % 2 == 0 ? 1 : 0);
        if (i > 0) {
            EXPECT_EQ(halves[i].FirstFrame, (halves[i - 1].FirstFrame + kCaptureFrames) % modulus);
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// A capture-only host for three seconds of machine time: the halves come once per half period
// (11.6 ms for 512 frames at 44.1 kHz) and carry the device's IN signal in order.
TEST_F(StreamingTest, InputHalvesComeAtTheDevicesPaceWithTheDevicesSignalInOrder)
{
    PacedClock paced;
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        PrepareCapture(driver);
        ASSERT_EQ(driver->start(), ASE_OK);
        Sleep(3000);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    });
    std::lock_guard<std::mutex> guard(g_inputLock);
    const std::vector<InputHalf>& halves = g_inputHalves;
    const double period100ns = kCaptureFrames * 1e7 / 44100;
    ASSERT_GE(halves.size(), 200u);
    EXPECT_NEAR((double)halves.size(), 3.0 * 44100 / kCaptureFrames, 10.0);
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    ASSERT_EQ(frequency.QuadPart, 10000000);
    // The pace over the whole run, from the second half on (the first comes once the engine
    // has filled one), and the median step.
    const double mean = (double)(halves.back().Stamp100ns - halves[1].Stamp100ns) / (double)(halves.size() - 2);
    EXPECT_NEAR(mean, period100ns, period100ns * 0.02);
    std::vector<uint64_t> steps;
    for (size_t i = 2; i < halves.size(); ++i) steps.push_back(halves[i].Stamp100ns - halves[i - 1].Stamp100ns);
    std::nth_element(steps.begin(), steps.begin() + (ptrdiff_t)steps.size() / 2, steps.end());
    EXPECT_NEAR((double)steps[steps.size() / 2], period100ns, period100ns * 0.15);
    ExpectDeviceSignalInOrder(halves);
}

// Stopped and started again, the capture stream starts over: its first half is the new run's
// frames only, from half 0, and the runs go on at the device's pace.
TEST_F(StreamingTest, ARestartedCaptureStartsOverWithFreshHalves)
{
    PacedClock paced;
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        PrepareCapture(driver);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            {
                std::lock_guard<std::mutex> guard(g_inputLock);
                g_inputHalves.clear();
            }
            ASSERT_EQ(driver->start(), ASE_OK);
            // Not a whole number of halves: the stop leaves one half part filled.
            Sleep(305);
            EXPECT_EQ(driver->stop(), ASE_OK);
            std::lock_guard<std::mutex> guard(g_inputLock);
            EXPECT_NEAR((double)g_inputHalves.size(), 0.305 * 44100 / kCaptureFrames, 3.0);
            ExpectDeviceSignalInOrder(g_inputHalves);
        }
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    });
}

// A session with outputs (`inputs` as SessionOptions::MaxInputs): after the silence before the
// host's first half, the device plays the host's signal frame after frame, every channel, nothing
// lost, altered, repeated or out of order, and nothing but silence after it.
void StreamingTest::ExpectTheDevicePlaysWhatTheHostWrote(LONG inputs)
{
    PacedClock paced;
    PlugDefaultRecording();
    {
        {
            std::lock_guard<std::mutex> guard(renderedLock);
            rendered.clear();
        }
        asiohost::SessionOptions options;
        options.Seconds = 1.0;
        options.MaxInputs = inputs;
        const asiohost::SessionReport report = Run(options);
        ASSERT_EQ(report.StartResult, ASE_OK);
        EXPECT_EQ(report.StopResult, ASE_OK);
        EXPECT_EQ(report.ResetRequests, 0u);
        ASSERT_GT(report.OutputFramesWritten, 30000u);
        const size_t half = (size_t)report.BufferSize;
        ASSERT_EQ(half, 512u);

        std::lock_guard<std::mutex> guard(renderedLock);
        ASSERT_EQ(renderedSubslot, 4u);
        ASSERT_EQ(renderedChannels, 2u);
        const size_t frameBytes = renderedChannels * renderedSubslot;
        const size_t frames = rendered.size() / frameBytes;
        auto sample = [&](size_t frame, uint32_t channel) {
            int32_t v = 0;
            std::memcpy(&v, &rendered[frame * frameBytes + channel * renderedSubslot], sizeof(v));
            return v;
        };
        size_t at = 0;
        while (at < frames && sample(at, 0) == 0 && sample(at, 1) == 0) ++at;
        ASSERT_LT(at, frames) << "the device played silence only";
        size_t end = frames;   // past the last frame that is not silence
        while (end > at && sample(end - 1, 0) == 0 && sample(end - 1, 1) == 0) --end;
        size_t next = 0;   // the host frame expected next
        while (at < end) {
            if (sample(at, 0) == asiohost::HostSignal(0, next) && sample(at, 1) == asiohost::HostSignal(1, next)) {
                ++at;
                ++next;
                continue;
            }
            break;
        }
        EXPECT_GE(at, end) << "host frame " << next << " is not what plays: " << std::hex
                           << (at < frames ? sample(at, 0) : 0);
        // All the host wrote but the last halves the stop cut off (the stop drains three).
        EXPECT_GE(next + 4 * half, (size_t)report.OutputFramesWritten);
        EXPECT_LE(next, (size_t)report.OutputFramesWritten);
    }
}

TEST_F(StreamingTest, TheDevicePlaysWhatARenderOnlyHostWrote) { ExpectTheDevicePlaysWhatTheHostWrote(0); }

TEST_F(StreamingTest, TheDevicePlaysWhatADuplexHostWrote) { ExpectTheDevicePlaysWhatTheHostWrote(-1); }

// A rate change while prepared: the buffers must be created again before the next start;
// while running as well, and the host is asked for it.
TEST_F(StreamingTest, ARateChangeWhilePreparedMakesTheBuffersStale)
{
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    ASIOCallbacks& callbacks = g_countingHost;
    g_resets = 0;
    host.Run([&] {
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        std::vector<ASIOBufferInfo> infos(2);
        infos[0].isInput = ASIOTrue;
        infos[0].channelNum = 0;
        infos[1].isInput = ASIOTrue;
        infos[1].channelNum = 1;
        ASSERT_EQ(driver->createBuffers(infos.data(), 2, 512, &callbacks), ASE_OK);
        EXPECT_EQ(driver->setSampleRate(96000), ASE_OK);
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), 96000u);
        EXPECT_EQ(driver->start(), ASE_NotPresent);
        EXPECT_EQ(driver->createBuffers(infos.data(), 2, 1024, &callbacks), ASE_InvalidParameter);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        ASSERT_EQ(driver->createBuffers(infos.data(), 2, 1024, &callbacks), ASE_OK);
        EXPECT_EQ(driver->start(), ASE_OK);
        // Running: the new rate re-registers the filter the pins belong to, so the host is asked
        // for a reset, and its buffers, created again on the new filter, stream at that rate.
        EXPECT_EQ(g_resets, 0);
        EXPECT_EQ(driver->setSampleRate(88200), ASE_OK);
        ASIOSampleRate rate = 0;
        EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 88200.0);
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), 88200u);
        EXPECT_EQ(g_resets, 1);
        EXPECT_EQ(driver->start(), ASE_NotPresent);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        ASSERT_EQ(driver->createBuffers(infos.data(), 2, 1024, &callbacks), ASE_OK);
        g_switches = 0;
        EXPECT_EQ(driver->start(), ASE_OK);
        Sleep(200);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_GT(g_switches, 5);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(g_resets, 1);
    });
}

// Buffers asked for while buffers exist: prepared, the old ones go first (their pins close) and
// the new ones stream; running, the request is refused and the stream goes on. Nothing stays
// open on the device afterwards.
TEST_F(StreamingTest, BuffersAskedForOverBuffersReplaceThemOnlyWhilePrepared)
{
    const std::wstring id = machine.PlugBuiltInStreaming(devtest::PnpMachine::BuiltInDevices().front(), nullptr);
    ASSERT_FALSE(id.empty());
    {
        AsioHostProcess host;
        IASIO* driver = host.Driver();
        ASSERT_NE(driver, nullptr);
        host.Run([&] {
            g_switches = 0;
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            auto isActive = [&](ASIOBool input, LONG channel) {
                ASIOChannelInfo info = {};
                info.channel = channel;
                info.isInput = input;
                EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
                return info.isActive;
            };
            ASIOBufferInfo both[2] = {};
            both[0].isInput = ASIOTrue;
            both[1].isInput = ASIOFalse;
            ASSERT_EQ(driver->createBuffers(both, 2, 512, &g_countingHost), ASE_OK);
            ASIOBufferInfo oneInput[1] = {};
            oneInput[0].isInput = ASIOTrue;
            oneInput[0].channelNum = 1;
            ASSERT_EQ(driver->createBuffers(oneInput, 1, 512, &g_countingHost), ASE_OK);
            EXPECT_EQ(isActive(ASIOTrue, 0), ASIOFalse);
            EXPECT_EQ(isActive(ASIOFalse, 0), ASIOFalse);
            EXPECT_EQ(isActive(ASIOTrue, 1), ASIOTrue);
            ASSERT_EQ(driver->start(), ASE_OK);
            EXPECT_EQ(driver->createBuffers(both, 2, 512, &g_countingHost), ASE_InvalidMode);
            EXPECT_EQ(isActive(ASIOTrue, 1), ASIOTrue);
            Sleep(200);
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_GT(g_switches, 5) << "the running stream went on";
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        });
    }
    EXPECT_TRUE(machine.Unplug(id, true)) << "a pin of the replaced buffers stayed open";
}

// A stream stopped and started again by the host keeps switching, from position 0.
TEST_F(StreamingTest, StopAndStartFromTheHostThreadKeepsSwitching)
{
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        PrepareOneInput(driver, false);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            g_switches = 0;
            ASSERT_EQ(driver->start(), ASE_OK);
            Sleep(200);
            EXPECT_EQ(driver->stop(), ASE_OK);
            const LONG delivered = g_switches;
            EXPECT_GT(delivered, 5);
            Sleep(50);
            EXPECT_EQ(g_switches, delivered);  // nothing after stop
            ASIOSamples position = {};
            ASIOTimeStamp stamp = {};
            ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
            // The last switch delivered, or one the kernel published while the stop was being
            // asked for (its position is taken, its callback no longer made).
            EXPECT_GE(position.lo, (ULONG)(delivered - 1) * 512);
            EXPECT_LE(position.lo, (ULONG)delivered * 512);
            EXPECT_EQ(position.lo % 512, 0u);
            EXPECT_NE(stamp.lo | stamp.hi, 0u);
        }
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    });
}

// A suspend stops a running stream and the resume starts it again without asking the host for
// a reset; a host that stopped in between stays stopped.
TEST_F(StreamingTest, SuspendAndResume)
{
    PlugDefault();
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        PrepareOneInput(driver, true);
        Sleep(100);
    });
    sim::AnnounceSystemPower(sim::SystemPowerEvent::Suspending);
    const LONG atSuspend = g_switches;
    EXPECT_GT(atSuspend, 2);
    host.Run([&] {
        Sleep(100);
        EXPECT_EQ(g_switches, atSuspend) << "stopped by the suspend";
    });
    sim::AnnounceSystemPower(sim::SystemPowerEvent::Resumed);
    host.Run([&] {
        // Running again: buffers are not disposed while running.
        EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
        EXPECT_EQ(driver->stop(), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
    });
    sim::AnnounceSystemPower(sim::SystemPowerEvent::Suspending);
    host.Run([&] { EXPECT_EQ(driver->stop(), ASE_OK); });
    sim::AnnounceSystemPower(sim::SystemPowerEvent::Resumed);
    host.Run([&] { EXPECT_EQ(driver->disposeBuffers(), ASE_OK) << "the host's stop holds"; });
    EXPECT_EQ(g_resets, 0);
}

// A device pulled out while streaming: switches stop, and the host is asked for a reset once
// per second without one.
TEST_F(StreamingTest, AnUnpluggedDeviceAsksForAResetOncePerSecond)
{
    const std::wstring id = machine.PlugBuiltIn(devtest::PnpMachine::BuiltInDevices().front());
    ASSERT_FALSE(id.empty());
    {
        AsioHostProcess host;
        IASIO* driver = host.Driver();
        ASSERT_NE(driver, nullptr);
        host.Run([&] {
            PrepareOneInput(driver, true);
            Sleep(100);
        });
        EXPECT_EQ(g_resets, 0);
        ASSERT_TRUE(machine.Unplug(id, false));
        host.Run([&] {
            Sleep(2500);
            EXPECT_GE(g_resets, 2);
            EXPECT_LE(g_resets, 3);
            driver->stop();
            driver->disposeBuffers();
        });
    }
    EXPECT_TRUE(machine.WaitForRemoval(id));
}

TEST_F(StreamingTest, AHostKilledMidStreamLeavesTheDeviceToTheNextHost)
{
    PlugDefault();
    {
        asiotest::CrashLeftoversIgnored crash;
        AsioHostProcess crashed(L"crashed.exe");
        IASIO* driver = crashed.Driver();
        ASSERT_NE(driver, nullptr);
        crashed.Run([&] {
            PrepareOneInput(driver, true);
            Sleep(100);
        });
        EXPECT_GT(g_switches, 2);
        crashed.Kill();
    }
    asiohost::SessionOptions options;
    options.Seconds = 0.3;
    options.MaxOutputs = 0;
    const asiohost::SessionReport report = Run(options);
    ASSERT_EQ(report.InitResult, ASIOTrue) << report.ErrorMessage;
    ASSERT_EQ(report.StartResult, ASE_OK);
    ExpectDriverInvariants(report, 512);
}

}  // namespace
