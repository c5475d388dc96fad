// The scenario tests' computer: the simulated machine on the paced clock with the kernel driver
// installed (the PnP manager loads it for every built-in device plugged in), the ASIO driver
// registered by its own DllRegisterServer and the control panel program installed. Helpers act
// as the programs a user runs: ASIO host sessions in processes of their own (killed mid-stream
// when a test wants), the panel started and driven by the scripted user, playback through the
// Windows audio engine; checks compare what a device's OUT endpoint received with what was
// written, and every test ends with every device unplugged and nothing of the driver's pool
// left.
//
//   TEST_F(ScenarioFixture, Example) {
//       const std::wstring device = PlugDefault();
//       HostRun host(HostOptions(1.0));
//       const asiohost::SessionReport& report = host.Wait();
//       ExpectIntact(CheckHostStream(device, report));
//   }
#pragma once

#include <windows.h>

#include <AsioInterface.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AsioHost.h"
#include "ScenarioMachine.h"
#include "client/PanelClient.h"
#include "sim/audio/AudioEngine.h"

namespace sim {
class Process;
}

namespace scenario {

// Where the installer puts the deliverables on the simulated computer.
inline constexpr const wchar_t* kAsioInstallPath = L"C:\\Program Files\\Aurvik\\Tessivo\\Aurvik Tessivo Driver.dll";
inline constexpr const wchar_t* kPanelInstallPath = L"C:\\Program Files\\Aurvik\\TessivoPanel.exe";

// Runs `fn` as a thread of a new user process named `image` (session 1) and ends the process.
// The process lives on the heap and is released, not destroyed: threads the deliverables
// started may still hold it. A process ended while `fn` runs unwinds `fn` (false then).
bool InProcess(const wchar_t* image, const std::function<void()>& fn);

// Polls (host time) until `done()`; false when `timeoutMs` passed first. For what other
// programs' threads do in their own time (the panel's watcher and recovery threads).
bool Eventually(const std::function<bool()>& done, DWORD timeoutMs = 10000);

// The settings store of the interactive user, read and written from a user process.
ULONG ReadSetting(LONG id);
void WriteSetting(LONG id, ULONG value);
std::wstring SelectedDevice();
void SelectDevice(const std::wstring& instanceId);
// The ASIO driver's busy event exists and is set.
bool DriverBusy();

// One ASIO host session (asiohost::RunSession) in a user process of its own, on a thread of the
// test, from construction until Wait. The host's known signal goes into every output half; the
// run counts what it handed the driver as the switches come. A host killed mid-stream (by
// SessionOptions::KillAtSwitch from inside its switch, or by Kill from outside) leaves no report
// but what the run counted. One run at a time: the host library keeps its session in one
// global of the test program (a second host at once is the asio_host program, CreateProcessW).
class HostRun {
public:
    explicit HostRun(const asiohost::SessionOptions& options, const wchar_t* image = L"daw.exe");
    ~HostRun();   // Wait()
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    // Switches the host was handed so far.
    uint64_t Switches() const { return switches_.load(); }
    // Times the host's signal started from its first frame (a start after new buffers).
    uint64_t SignalStarts() const { return starts_.load(); }
    // Frames of signal per output since the last start, and the buffer size that start used.
    uint64_t FramesSinceStart() const { return framesSinceStart_.load(); }
    LONG BufferSize() const { return bufferSize_.load(); }
    // Waits (host time, the machine's pace) until `done()`; false when `timeoutMs` passed first
    // or the session ended without it.
    bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 30000) const;
    bool WaitForSwitches(uint64_t count, DWORD timeoutMs = 30000) const;

    // Ends the host's process as a crash would: nothing of the host or of the driver in it runs
    // its cleanup. Waits until its threads have left.
    void Kill();
    // Waits for the session's end; its report (empty but Killed for a killed host).
    const asiohost::SessionReport& Wait();
    bool Killed() const { return killed_.load(); }
    bool Ended() const { return ended_.load(); }

    // What the host read of its inputs: every 32-bit input channel's samples (ASIOSTInt32LSB),
    // the halves one after the other in the order the switches handed them over, `InputChannels`
    // samples a frame.
    std::vector<uint32_t> InputFrames() const;
    uint32_t InputChannels() const { return inputChannels_.load(); }

private:
    void Main(asiohost::SessionOptions options, std::wstring image);

    std::atomic<uint64_t> switches_{0};
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> framesSinceStart_{0};
    std::atomic<LONG> bufferSize_{0};
    std::atomic<bool> killed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<sim::Process*> process_{nullptr};
    std::atomic<uint32_t> inputChannels_{0};
    mutable std::mutex inputLock_;   // input_, inputHalf_
    std::vector<uint32_t> input_;
    std::vector<std::vector<uint32_t>> inputHalf_;   // the half being read, per channel
    std::mutex lock_;   // process_ against Kill, report_
    asiohost::SessionReport report_;
    std::thread thread_;
};

// Playback of the host's known signal (asiohost::HostSignal per channel, in the pin's integer
// container) through the Windows audio engine, in the audio service's process, on a thread of
// the test, from construction until Wait.
struct EngineResult {
    uint32_t OpenError = 0;            // Win32 error of the engine's Open (0: opened)
    uint32_t StartError = 0;
    sim::audio::EngineFormat Format;   // what the pin runs with
    uint64_t FramesPlayed = 0;         // frames the source handed the engine
    bool Drained = false;              // the device played everything before the end
    sim::audio::EngineCounters Counters;
};
class EngineRun {
public:
    // `seconds` of signal at `rate` to the filter `waveLink`. The engine stops once `delivered`
    // says the device has the frames played (the driver primes the device with silence and keeps
    // transfers in flight, so the play position passes the end before the device has it all),
    // or a second of machine time after the play position reached the end.
    EngineRun(const std::wstring& waveLink, uint32_t rate, double seconds,
              std::function<bool(uint64_t frames)> delivered = {});
    ~EngineRun();   // Wait()
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;
    // Frames the source handed the engine so far.
    uint64_t FramesPlayed() const { return played_.load(); }
    bool WaitForFrames(uint64_t frames, DWORD timeoutMs = 30000) const;
    // Ends the playback early (the engine stops and closes).
    void Stop() { stop_ = true; }
    const EngineResult& Wait();

private:
    std::atomic<uint64_t> played_{0};
    std::atomic<bool> stop_{false};
    EngineResult result_;
    std::thread thread_;
};

// Capture through the Windows audio engine, in the audio service's process, on a thread of the
// test: the "Wave" filter's capture pin at `rate`, in the widest integer container it takes,
// from construction until Stop (or `seconds` of machine time), everything it delivered kept.
struct CaptureResult {
    uint32_t OpenError = 0;
    uint32_t StartError = 0;
    sim::audio::EngineFormat Format;
    std::vector<uint8_t> Bytes;        // what the pin delivered, in order
    sim::audio::EngineCounters Counters;
};
class CaptureRun {
public:
    CaptureRun(const std::wstring& waveLink, uint32_t rate, double seconds = 30.0);
    ~CaptureRun();   // Stop(), Wait()
    CaptureRun(const CaptureRun&) = delete;
    CaptureRun& operator=(const CaptureRun&) = delete;
    // Frames delivered so far.
    uint64_t Frames() const;
    bool WaitForFrames(uint64_t frames, DWORD timeoutMs = 30000) const;
    void Stop() { stop_ = true; }
    const CaptureResult& Wait();

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint32_t> frameBytes_{0};
    mutable std::mutex lock_;   // result_.Bytes while the pin runs
    CaptureResult result_;
    std::thread thread_;
};

// How a received run compares with the host's signal. The signal has no silent frame, so the
// last stretch of sound in the run is the last stream (a stream stopped earlier in the same
// format, before a restart, ends in silence): it must hold the signal from its first frame,
// every channel narrowed to the device's container, frame after frame, then silence only.
struct StreamCheck {
    DeviceFormat Format;
    uint64_t ReceivedFrames = 0;
    uint64_t LeadingFrames = 0;        // frames before the last stream
    uint64_t EarlierSound = 0;         // non-silent frames among them (earlier streams)
    uint64_t MatchedFrames = 0;        // signal frames received intact from frame 0
    std::optional<uint64_t> FirstMismatch;   // signal frame index where it differs
    uint64_t TrailingSound = 0;        // sound after all that was written
    uint64_t ExpectedFrames = 0;       // what the writer wrote
    uint64_t AllowedCut = 0;           // frames at the end a stop may cut off
    bool Intact() const
    {
        return !FirstMismatch && TrailingSound == 0 && MatchedFrames <= ExpectedFrames &&
               MatchedFrames + AllowedCut >= ExpectedFrames && MatchedFrames > 0;
    }
};
// `run` against `expectedFrames` of signal on `channels` channels written in samples of
// `signalBytes` bytes; `allowedCut` frames of the end may be missing (a stop drains only some
// halves).
StreamCheck CheckSignal(const ReceivedRun& run, uint32_t channels, uint64_t expectedFrames, uint64_t allowedCut,
                        uint32_t signalBytes = 4);
std::string Describe(const StreamCheck& check);

// The fixture. SetUp builds the computer; TearDown closes the panel, unplugs every device and
// checks that the driver unloaded and left no pool (host runs and playbacks are the test's own
// objects and have ended with it).
class ScenarioFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Devices: a built-in device with its streaming parts; the default device by default.
    std::wstring Plug(const std::string& name, const std::wstring& serial = L"");
    std::wstring PlugDefault() { return Plug(ScenarioMachine::BuiltInDevices().front()); }
    bool Unplug(const std::wstring& instanceId, bool wait = true) { return Machine->Unplug(instanceId, wait); }

    // Playback through the Windows audio engine to the device's "Wave" filter, stopped once the
    // device received all of it. What the device received before is forgotten (the check looks
    // at this playback alone).
    std::unique_ptr<EngineRun> Play(const std::wstring& device, uint32_t rate, double seconds);

    // A host session: `seconds` of streaming on every output, no inputs, the driver's buffer.
    static asiohost::SessionOptions HostOptions(double seconds);

    // The stream the device received last (its last run) against a host session that ended
    // normally: its signal since its last start, all but what its stop cut off.
    StreamCheck CheckHostStream(const std::wstring& device, const asiohost::SessionReport& report) const;
    // The same against what a run counted (a killed host, or one still running): the device's
    // last run holds the signal from frame 0, intact as far as it goes.
    StreamCheck CheckHostPrefix(const std::wstring& device, const HostRun& run) const;
    // The last run against an engine playback that drained.
    StreamCheck CheckEngineStream(const std::wstring& device, const EngineResult& result) const;
    static void ExpectIntact(const StreamCheck& check);
    // A new host session streams `seconds` to the device at `rate` (0: whatever the driver
    // runs), without a reset, and the device receives exactly what it wrote.
    void ExpectAHostStreams(const std::wstring& device, double rate, double seconds = 0.3);
    // The Windows audio engine plays `seconds` to the device at `rate` and the device receives
    // exactly what it played.
    void ExpectTheEnginePlays(const std::wstring& device, uint32_t rate, double seconds = 0.3);

    // The panel, opened by the user from the shell and driven by the scripted user.
    tessivo_client::PanelSession& Panel();
    // The dialog's state once `done` holds for it (the dialog hears of a setting another program
    // wrote through its registry watcher, in its own time), else the last one read.
    tessivo_client::PanelState PanelStateWhen(const std::function<bool(const tessivo_client::PanelState&)>& done);
    bool OpenPanel();
    void ClosePanel();

    // Nothing of the driver's pool is outstanding (all its devices unplugged).
    void ExpectNoDriverPool();

    std::unique_ptr<ScenarioMachine> Machine;

private:
    std::unique_ptr<tessivo_client::PanelSession> panel_;
    uint64_t poolBaseline_ = 0;
};

}  // namespace scenario
