/*
 * Runs scripted programs in simulated processes and compares the bytes a device received with the
 * signal those programs wrote. Each host, playback or capture run starts a thread in its
 * constructor; the thread enters a process of its own, streams, updates atomics the test can poll
 * meanwhile, and leaves a result that Wait hands out after joining. The checks pick the device's
 * last received run and rebuild each expected frame from asiohost::HostSignal. SetUp has to come
 * first, since it sets the clock's pace, builds the machine and registers the ASIO server;
 * TearDown unplugs the devices before it looks for leftovers.
 */
#include "ScenarioFixture.h"

#include <NamedObjectNames.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "AsioTestSupport.h"
#include "StdReg.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "sim/process/CrashLeftovers.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/ThreadUnwind.h"
#include "sim/process/UserProcessState.h"

namespace scenario {

namespace {

// At most this many times real time; slower while the host computer cannot keep up, so that no
// USB frame is ever late whatever the load.
constexpr double kPace = 2.0;

// Waits (host time) until every thread of an ended process has left it.
bool WaitForProcessEnd(sim::Process& process, DWORD timeoutMs)
{
    return Eventually([&] { return process.ThreadCount() == 0; }, timeoutMs);
}

// The bytes of the host's signal sample as a device container of `subslot` bytes holds it,
// written by a writer whose samples had `signalBytes` bytes (the most significant kept).
void ExpectedSample(LONG channel, uint64_t frame, uint32_t signalBytes, uint32_t subslot, uint8_t* out)
{
    const auto u = static_cast<uint32_t>(asiohost::HostSignal(channel, frame));
    // Little-endian containers keep the sample's top bytes. With a 2-byte writer and a 3-byte
    // container, `kept` is 2 and the indices run 1, 2, 3: index 1 is below 4 - 2 and becomes zero,
    // 2 and 3 carry the signal. With a 4-byte writer and a 2-byte container, indices 2 and 3 are
    // both kept.
    const uint32_t kept = std::min(signalBytes, subslot);
    for (uint32_t b = 0; b < subslot; ++b) {
        // Byte b of the container is byte (4 - subslot + b) of the 32-bit sample; the bytes the
        // writer did not have are zero.
        const uint32_t index = 4 - subslot + b;
        out[b] = index >= 4 - kept ? static_cast<uint8_t>(u >> (8 * index)) : 0;
    }
    // Flipping the top bit moves the signed zero 0x00 to 0x80, the value SilentFrame takes for
    // silence in this container.
    if (subslot == 1) out[0] ^= 0x80;   // 8-bit samples are unsigned
}

bool SilentFrame(const uint8_t* frame, const DeviceFormat& f)
{
    const uint8_t silence = f.SubslotBytes == 1 ? 0x80 : 0x00;
    return std::all_of(frame, frame + f.FrameBytes(), [&](uint8_t b) { return b == silence; });
}

// Appends a half of per-channel samples to `frames`, interleaved, when it holds `channels`
// channels of one length (a half the host's end cut short is left out).
void AppendHalf(const std::vector<std::vector<uint32_t>>& half, uint32_t channels, std::vector<uint32_t>* frames)
{
    // An incomplete half is dropped whole, never in part, so `frames` stays a multiple of
    // `channels` and later samples keep their channel position.
    if (half.empty() || half.size() != channels) return;
    const size_t length = half[0].size();
    for (const std::vector<uint32_t>& c : half)
        if (c.size() != length) return;
    // Frame by frame, then channel by channel: the halves {1, 2} and {3, 4} of two channels are
    // appended as 1, 3, 2, 4.
    for (size_t f = 0; f < length; ++f)
        for (const std::vector<uint32_t>& c : half) frames->push_back(c[f]);
}

// The bytes of the sample type in which the host writes its output halves.
uint32_t SampleTypeBytes(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    default: return 4;
    }
}

}  // namespace

bool Eventually(const std::function<bool()>& done, DWORD timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is asked before the deadline, so it is tried at least once even with a timeout
    // of 0, and one that came true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool InProcess(const wchar_t* image, const std::function<void()>& fn)
{
    auto* process = new sim::Process(image);
    sim::UserStateOf(*process).SetSessionId(1);
    bool finished = false;
    try {
        sim::RunInProcess(*process, [&] { fn(); });
        finished = true;
    } catch (const sim::ThreadUnwind&) {
    }
    // Reached after a normal return as well as after an unwind, so the process ends in both cases;
    // Release then gives up this function's hold on it.
    process->Terminate(0);
    process->Release();
    return finished;
}

ULONG ReadSetting(LONG id)
{
    // This 0 is what the caller gets when the read stores nothing, so an absent setting and a
    // stored 0 look the same.
    ULONG value = 0;
    InProcess(L"settings.exe", [&] { ReadStdRegValue(id, &value, sizeof(value)); });
    return value;
}

void WriteSetting(LONG id, ULONG value)
{
    InProcess(L"settings.exe", [&] {
        CreateStdRegKey();
        WriteStdRegValue(id, &value, sizeof(value));
    });
}

std::wstring SelectedDevice()
{
    // One element more than the read may fill: at most 200 characters are stored and the last
    // stays zero, so the text is terminated even if the stored value is not. With nothing read the
    // result is an empty string.
    WCHAR text[201] = {};
    InProcess(L"settings.exe", [&] { ReadStdRegValue(StdRegIdSelected, text, 200 * sizeof(WCHAR)); });
    return text;
}

void SelectDevice(const std::wstring& instanceId)
{
    InProcess(L"settings.exe", [&] {
        CreateStdRegKey();
        // The length is in bytes and leaves out the terminating zero: an id of 20 characters is
        // written as 40 bytes. SelectedDevice supplies the terminator when it reads the value
        // back.
        WriteStdRegValue(StdRegIdSelected, instanceId.c_str(), static_cast<ULONG>(instanceId.size() * sizeof(WCHAR)));
    });
}

bool DriverBusy()
{
    bool set = false;
    InProcess(L"settings.exe", [&] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, DriverBusyEventName);
        // A timeout of 0 only looks at the event's state. An event that cannot be opened leaves
        // `set` false, the same answer as one that is not set.
        set = event != NULL && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        if (event != NULL) CloseHandle(event);
    });
    return set;
}

// ---- HostRun ---------------------------------------------------------------------------------

HostRun::HostRun(const asiohost::SessionOptions& options, const wchar_t* image)
{
    // Options and name are captured by value because the thread outlives the constructor call, and
    // callers pass temporaries such as HostOptions(1.0).
    thread_ = std::thread([this, options, name = std::wstring(image)] { Main(options, name); });
}

HostRun::~HostRun() { Wait(); }

// Body of the run's thread: wraps the caller's three callbacks with the run's own counting, runs
// the session inside the process, then publishes the report. The counters live in this object
// rather than in the session's report, so they survive a host that is killed.
void HostRun::Main(asiohost::SessionOptions options, std::wstring image)
{
    const sim::CrashLeftoversIgnored crash;   // for the whole life of the host's process
    auto* process = new sim::Process(image);
    sim::UserStateOf(*process).SetSessionId(1);
    {
        // From here on Kill can reach the process; before that it finds null and just waits for
        // the session's own end.
        std::lock_guard<std::mutex> guard(lock_);
        process_ = process;
    }
    // The caller's callback is copied out before the option is overwritten; the wrapper would
    // otherwise have nothing but itself to call. The same goes for the two callbacks below.
    auto fill = options.FillOutput;
    options.FillOutput = [this, fill](LONG channel, ASIOSampleType type, void* half, uint64_t first, LONG frames) {
        // A caller's own fill replaces the known signal entirely, so the stream checks hold for
        // such a run only if it writes the same samples.
        if (fill) fill(channel, type, half, first, frames);
        else asiohost::FillHalf(half, type, channel, first, frames);
        // Channel 0 stands for the whole half, so frames are counted once however many outputs
        // there are. A half with `first` 512 and 256 frames sets the count to 768; after a
        // restart, `first` is 0 and the count falls back to 256.
        if (channel != 0) return;
        if (first == 0) {
            ++starts_;
            bufferSize_ = frames;
        }
        framesSinceStart_ = first + static_cast<uint64_t>(frames);
    };
    auto read = options.ReadInput;
    options.ReadInput = [this, read](LONG channel, ASIOSampleType type, const void* half, LONG frames) {
        if (read) read(channel, type, half, frames);
        if (type != ASIOSTInt32LSB || channel < 0 || frames <= 0) return;
        const auto* samples = static_cast<const uint32_t*>(half);
        std::lock_guard<std::mutex> guard(inputLock_);
        // Nothing announces the end of a half, so the arrival of channel 0 closes the one before
        // it. By then inputChannels_ has grown to the full channel count, and AppendHalf drops a
        // half that has fewer.
        if (channel == 0) {
            AppendHalf(inputHalf_, inputChannels_.load(), &input_);
            inputHalf_.clear();
        }
        // Channels are accepted only in ascending order without gaps: the index must equal the
        // number already collected. This keeps a channel's position in inputHalf_ equal to its
        // number.
        if (static_cast<size_t>(channel) != inputHalf_.size()) return;
        inputHalf_.emplace_back(samples, samples + frames);
        if (static_cast<uint32_t>(channel) + 1 > inputChannels_.load()) inputChannels_ = static_cast<uint32_t>(channel) + 1;
    };
    auto onSwitch = options.OnSwitch;
    options.OnSwitch = [this, onSwitch](LONG index, uint64_t number) {
        // Counted before the caller's callback runs, so a callback that reads Switches() finds its
        // own switch included.
        ++switches_;
        if (onSwitch) onSwitch(index, number);
    };
    asiohost::SessionReport report;
    bool finished = false;
    try {
        sim::RunInProcess(*process, [&] { report = asiohost::RunSession(options); });
        finished = true;
    } catch (const sim::ThreadUnwind&) {
    }
    process->Terminate(0);
    // Wait and Kill return only after this step, so the host's threads have left by then, unless
    // the 30 seconds run out first.
    WaitForProcessEnd(*process, 30000);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Cleared under the lock and before Release below, so Kill cannot call Terminate through a
        // pointer whose reference is gone.
        process_ = nullptr;
        if (!finished) {
            // An unwound session may have left nothing usable in `report`, so a fresh one with
            // just Killed set takes its place.
            report = asiohost::SessionReport();
            report.Killed = true;
            killed_ = true;
        }
        report_ = std::move(report);
        // Set last, so whoever sees the run ended can rely on killed_ being final.
        ended_ = true;
    }
    process->Release();
}

bool HostRun::WaitFor(const std::function<bool()>& done, DWORD timeoutMs) const
{
    // The polling also stops when the session ends, so `done` is asked once more to tell the two
    // apart: a session that ended after 3 of 5 awaited switches gives false at once instead of
    // using up the timeout. `done` must therefore bear being called repeatedly.
    return Eventually([&] { return done() || ended_.load(); }, timeoutMs) && done();
}

bool HostRun::WaitForSwitches(uint64_t count, DWORD timeoutMs) const
{
    return WaitFor([&] { return switches_.load() >= count; }, timeoutMs);
}

std::vector<uint32_t> HostRun::InputFrames() const
{
    std::lock_guard<std::mutex> guard(inputLock_);
    std::vector<uint32_t> frames = input_;
    // The newest half is still in inputHalf_, as no further channel 0 has closed it. It is added
    // to the copy alone, so a later call does not see it twice.
    AppendHalf(inputHalf_, inputChannels_.load(), &frames);
    return frames;
}

void HostRun::Kill()
{
    {
        // The lock is held across Terminate so that Main cannot release the process meanwhile. It
        // must be dropped before Wait, because Main takes the same lock to publish its report and
        // the join would never return.
        std::lock_guard<std::mutex> guard(lock_);
        if (process_ != nullptr) process_.load()->Terminate(1);
    }
    Wait();
}

const asiohost::SessionReport& HostRun::Wait()
{
    // The joinable test lets Wait be called again, as the destructor does after a test's own call.
    // After the join no other thread writes report_, so it is read without the lock.
    if (thread_.joinable()) thread_.join();
    return report_;
}

// ---- EngineRun -------------------------------------------------------------------------------

EngineRun::EngineRun(const std::wstring& waveLink, uint32_t rate, double seconds,
                     std::function<bool(uint64_t frames)> delivered)
{
    thread_ = std::thread([this, waveLink, rate, seconds, delivered] {
        InProcess(L"audiodg.exe", [&] {
            sim::audio::AudioEngine engine(sim::audio::AudioEngine::Options{.periodMs = 10, .leadMs = 60});
            // The widest integer container the pin takes: the most of the signal survives.
            for (const uint16_t bits : {uint16_t(32), uint16_t(24), uint16_t(16)}) {
                sim::audio::EngineFormat wanted;
                wanted.channels = 2;
                wanted.bitsPerSample = bits;
                wanted.sampleRate = rate;
                // Each try overwrites the error, so after the loop it is 0 for the first width
                // that opened, or the error of the 16-bit try if none did.
                result_.OpenError = engine.Open(waveLink, false, wanted, &result_.Format);
                if (result_.OpenError == 0) break;
            }
            if (result_.OpenError != 0) return;
            const uint32_t bytes = result_.Format.bitsPerSample / 8u;
            const uint32_t channels = result_.Format.channels;
            // Fractions of a frame are cut off: 0.5 s at 44100 Hz gives 22050 frames.
            const uint64_t total = static_cast<uint64_t>(seconds * result_.Format.sampleRate);
            uint64_t next = 0;
            // The source hands over whole frames only: a room of 100 bytes with 8-byte frames
            // takes 12 frames and returns 96. It returns 0 once `total` is reached or a stop was
            // asked for.
            result_.StartError = engine.StartRender([&](uint8_t* out, size_t room) -> size_t {
                const size_t frameBytes = static_cast<size_t>(channels) * bytes;
                uint64_t frames = std::min<uint64_t>(room / frameBytes, total - next);
                if (stop_.load()) frames = 0;
                for (uint64_t f = 0; f < frames; ++f)
                    for (uint32_t c = 0; c < channels; ++c) {
                        const auto u = static_cast<uint32_t>(asiohost::HostSignal(static_cast<LONG>(c), next + f));
                        // Takes the top bytes of the 32-bit sample, lowest first: for a 3-byte
                        // container the shifts are 8, 16 and 24. ExpectedSample relies on the same
                        // layout.
                        for (uint32_t b = 0; b < bytes; ++b)
                            out[f * frameBytes + c * bytes + b] = static_cast<uint8_t>(u >> (8 * (4 - bytes + b)));
                    }
                next += frames;
                played_ = next;
                return static_cast<size_t>(frames * frameBytes);
            });
            if (result_.StartError == 0) {
                // The signal's own length plus five seconds of slack: 0.3 s of signal may take
                // 5300 ms.
                const double limitMs = seconds * 1000.0 + 5000.0;
                // Stop ends this wait too, so Drained is asked again afterwards; a playback
                // stopped early is not reported as drained unless it was.
                result_.Drained = engine.WaitFor([&] { return engine.Drained() || stop_.load(); },
                                                 static_cast<uint32_t>(limitMs)) &&
                                  engine.Drained();
                // The outcome of this wait is not recorded. If the frames do not arrive within the
                // second, the stream check shows them as missing.
                if (result_.Drained && delivered)
                    engine.WaitFor([&] { return delivered(next) || stop_.load(); }, 1000);
            }
            result_.FramesPlayed = next;
            result_.Counters = engine.Counters();
            engine.Close();
        });
    });
}

EngineRun::~EngineRun() { Wait(); }

bool EngineRun::WaitForFrames(uint64_t frames, DWORD timeoutMs) const
{
    // Looks at the count alone: if the pin did not open, nothing is counted and this returns false
    // only after the whole timeout.
    return Eventually([&] { return played_.load() >= frames; }, timeoutMs);
}

const EngineResult& EngineRun::Wait()
{
    if (thread_.joinable()) thread_.join();
    return result_;
}

// ---- CaptureRun ------------------------------------------------------------------------------

CaptureRun::CaptureRun(const std::wstring& waveLink, uint32_t rate, double seconds)
{
    thread_ = std::thread([this, waveLink, rate, seconds] {
        InProcess(L"audiodg.exe", [&] {
            sim::audio::AudioEngine engine(sim::audio::AudioEngine::Options{.periodMs = 10, .leadMs = 60});
            sim::audio::EngineFormat format;
            uint32_t openError = 0;
            for (const uint16_t bits : {uint16_t(32), uint16_t(24), uint16_t(16)}) {
                sim::audio::EngineFormat wanted;
                wanted.channels = 2;
                wanted.bitsPerSample = bits;
                wanted.sampleRate = rate;
                openError = engine.Open(waveLink, true, wanted, &format);
                if (openError == 0) break;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                result_.OpenError = openError;
                result_.Format = format;
            }
            if (openError != 0) return;
            // Set before the capture starts, because Frames() reports 0 as long as the frame size
            // is 0, whatever bytes have come in.
            frameBytes_ = format.BlockAlign();
            const uint32_t startError = engine.StartCapture([this](const uint8_t* data, size_t bytes) {
                std::lock_guard<std::mutex> guard(lock_);
                result_.Bytes.insert(result_.Bytes.end(), data, data + bytes);
            });
            if (startError == 0)
                engine.WaitFor([&] { return stop_.load(); }, static_cast<uint32_t>(seconds * 1000.0));
            engine.Stop();
            const sim::audio::EngineCounters counters = engine.Counters();
            engine.Close();
            // Taken only after Stop and Close: the capture callback needs the same lock, so
            // holding it while the engine shuts down could block both sides.
            std::lock_guard<std::mutex> guard(lock_);
            result_.StartError = startError;
            result_.Counters = counters;
        });
        // Set on every way out of the process's function, a failed open included, so WaitForFrames
        // need not sit out its timeout for a capture that is over.
        ended_ = true;
    });
}

CaptureRun::~CaptureRun()
{
    // Stop comes first; Wait alone would last until the run's `seconds` have passed.
    Stop();
    Wait();
}

uint64_t CaptureRun::Frames() const
{
    const uint32_t frameBytes = frameBytes_.load();
    if (frameBytes == 0) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    return result_.Bytes.size() / frameBytes;
}

bool CaptureRun::WaitForFrames(uint64_t frames, DWORD timeoutMs) const
{
    return Eventually([&] { return Frames() >= frames || ended_.load(); }, timeoutMs) && Frames() >= frames;
}

const CaptureResult& CaptureRun::Wait()
{
    if (thread_.joinable()) thread_.join();
    return result_;
}

// ---- checks ----------------------------------------------------------------------------------

StreamCheck CheckSignal(const ReceivedRun& run, uint32_t channels, uint64_t expectedFrames, uint64_t allowedCut,
                        uint32_t signalBytes)
{
    // The early return below leaves MatchedFrames at 0, which Intact() rejects, so a run without a
    // usable format cannot pass.
    StreamCheck c;
    c.Format = run.Format;
    c.ExpectedFrames = expectedFrames;
    c.AllowedCut = allowedCut;
    const uint32_t fb = run.Format.FrameBytes();
    if (fb == 0) return c;
    const uint64_t frames = run.Bytes.size() / fb;
    c.ReceivedFrames = frames;
    auto frameAt = [&](uint64_t i) { return run.Bytes.data() + i * fb; };
    // The signal has no silent frame: the last stream is the last stretch of sound.
    uint64_t end = frames;
    while (end > 0 && SilentFrame(frameAt(end - 1), run.Format)) --end;
    // Walking back from the end isolates the last stretch of sound. In a run of 2 silent, 2
    // sounding, 2 silent, 3 sounding and 1 silent frames, `end` is 9 and `begin` 6, so
    // LeadingFrames is 6 and EarlierSound 2. In a run of pure silence both are 0 and nothing
    // matches.
    uint64_t begin = end;
    while (begin > 0 && !SilentFrame(frameAt(begin - 1), run.Format)) --begin;
    for (uint64_t i = 0; i < begin; ++i)
        if (!SilentFrame(frameAt(i), run.Format)) ++c.EarlierSound;
    c.LeadingFrames = begin;
    std::vector<uint8_t> expected(fb);
    for (uint64_t i = begin; i < end; ++i) {
        const uint64_t f = i - begin;
        for (uint32_t ch = 0; ch < run.Format.Channels; ++ch) {
            uint8_t* sample = expected.data() + ch * run.Format.SubslotBytes;
            // Device channels beyond the writer's must be silent; sound on one of them counts as a
            // mismatch like a wrong sample.
            if (ch < channels) ExpectedSample(static_cast<LONG>(ch), f, signalBytes, run.Format.SubslotBytes, sample);
            else std::memset(sample, run.Format.SubslotBytes == 1 ? 0x80 : 0, run.Format.SubslotBytes);
        }
        // Tested before the comparison, so surplus sound is reported as such and not as a
        // difference: with 100 frames expected and 103 sounding, TrailingSound becomes 3.
        if (f >= expectedFrames) {
            c.TrailingSound = end - i;
            break;
        }
        // The first difference ends the check, so MatchedFrames then equals FirstMismatch and
        // later frames are not judged.
        if (std::memcmp(expected.data(), frameAt(i), fb) != 0) {
            c.FirstMismatch = f;
            break;
        }
        ++c.MatchedFrames;
    }
    return c;
}

std::string Describe(const StreamCheck& c)
{
    return std::to_string(c.Format.Rate) + " Hz x" + std::to_string(c.Format.Channels) + " in " +
           std::to_string(c.Format.SubslotBytes) + "-byte subslots: " + std::to_string(c.ReceivedFrames) +
           " frames received, the last stream from frame " + std::to_string(c.LeadingFrames) + ", " +
           std::to_string(c.MatchedFrames) + " of " + std::to_string(c.ExpectedFrames) + " signal frames intact" +
           (c.FirstMismatch ? ", first difference at signal frame " + std::to_string(*c.FirstMismatch) : "") +
           ", " + std::to_string(c.TrailingSound) + " frames of other sound after them (a stop may cut " +
           std::to_string(c.AllowedCut) + ")";
}

// ---- the fixture -----------------------------------------------------------------------------

void ScenarioFixture::SetUp()
{
    sim::MachineClock::Instance().SetPaced(kPace);
    Machine = std::make_unique<ScenarioMachine>(TESSIVO_DRIVER_MODULE);
    // Taken before a test plugs in its devices; ExpectNoDriverPool compares with this count, so
    // blocks that were already there are not blamed on the test.
    poolBaseline_ = ScenarioMachine::Pool().Blocks;
    asiotest::CreateSystemKeys();
    sim::MapProgramFile(kAsioInstallPath, TESSIVO_ASIO_MODULE);
    sim::MapProgramFile(kPanelInstallPath, TESSIVO_PANEL_MODULE);
    // Stays E_FAIL if the registering process ends before the call returns, so the assertion below
    // also catches that. The files are mapped first because the registration is given the install
    // path.
    HRESULT registered = E_FAIL;
    InProcess(L"regsvr32.exe", [&] { registered = asiohost::RegisterServer(kAsioInstallPath); });
    ASSERT_EQ(registered, S_OK) << "the ASIO driver's DllRegisterServer";
}

void ScenarioFixture::TearDown()
{
    ClosePanel();
    if (Machine != nullptr) {
        // The order matters: the driver unloads only when its last device is gone, and its pool
        // can be judged only after that. The machine itself is destroyed last, since these checks
        // still ask it.
        EXPECT_TRUE(Machine->UnplugAll()) << "every device's removal completed";
        EXPECT_FALSE(Machine->DriverLoaded()) << "the driver unloads after its last device";
        ExpectNoDriverPool();
        Machine.reset();
    }
    sim::UnmapProgramFile(kPanelInstallPath);
    sim::UnmapProgramFile(kAsioInstallPath);
    sim::MachineClock::Instance().SetRealTime();
}

std::wstring ScenarioFixture::Plug(const std::string& name, const std::wstring& serial)
{
    const std::wstring id = Machine->Plug(name, serial);
    EXPECT_FALSE(id.empty()) << name;
    EXPECT_TRUE(Machine->IsStarted(id)) << name << " started";
    EXPECT_FALSE(Machine->WaveLink(id).empty()) << name << " has its \"Wave\" filter";
    return id;
}

std::unique_ptr<EngineRun> ScenarioFixture::Play(const std::wstring& device, uint32_t rate, double seconds)
{
    // The lambda runs on the playback's thread after this function has returned, so it holds a
    // plain pointer; the returned run must end before the fixture destroys the machine. Received
    // data is cleared before the run starts, or frames from an earlier playback would satisfy the
    // HeardFrames test.
    ScenarioMachine* machine = Machine.get();
    machine->ClearReceived(device);
    return std::make_unique<EngineRun>(Machine->WaveLink(device), rate, seconds, [machine, device](uint64_t frames) {
        return machine->HeardFrames(device) >= frames;
    });
}

asiohost::SessionOptions ScenarioFixture::HostOptions(double seconds)
{
    asiohost::SessionOptions o;
    o.Seconds = seconds;
    o.MaxInputs = 0;
    return o;
}

namespace {

const ReceivedRun* LastRun(const std::vector<ReceivedRun>& runs)
{
    // The pointer refers into the caller's vector, which is why each check keeps `runs` in a local
    // for as long as it uses the run.
    return runs.empty() ? nullptr : &runs.back();
}

uint32_t HostOutputs(const asiohost::SessionReport& report, uint32_t* signalBytes)
{
    uint32_t outputs = 0;
    *signalBytes = 4;
    for (const asiohost::ChannelReport& c : report.Channels) {
        if (c.IsInput) continue;
        // The first output's sample type stands for all outputs; inputs are skipped, and without
        // outputs the width stays 4.
        if (outputs == 0) *signalBytes = SampleTypeBytes(c.Type);
        ++outputs;
    }
    return outputs;
}

}  // namespace

StreamCheck ScenarioFixture::CheckHostStream(const std::wstring& device, const asiohost::SessionReport& report) const
{
    const std::vector<ReceivedRun> runs = Machine->Received(device);
    const ReceivedRun* run = LastRun(runs);
    // A device that received nothing yields a default check, whose MatchedFrames of 0 makes
    // Intact() false.
    if (run == nullptr) return StreamCheck();
    uint32_t bytes = 4;
    const uint32_t outputs = HostOutputs(report, &bytes);
    // The stop drains what the kernel holds; the halves the host filled last may be cut off.
    return CheckSignal(*run, outputs, report.OutputFramesWritten, 4ull * static_cast<uint64_t>(report.BufferSize), bytes);
}

StreamCheck ScenarioFixture::CheckHostPrefix(const std::wstring& device, const HostRun& host) const
{
    const std::vector<ReceivedRun> runs = Machine->Received(device);
    const ReceivedRun* run = LastRun(runs);
    if (run == nullptr) return StreamCheck();
    // Read after the device's data, so within one start the count covers at least what the device
    // had heard and running streams show no false trailing sound. Passing it as the allowed cut as
    // well accepts a prefix of any length above zero. With no report to consult, every device
    // channel is expected to carry signal.
    const uint64_t written = host.FramesSinceStart();
    // Intact as far as it goes: the device may have heard any part of what was written.
    return CheckSignal(*run, run->Format.Channels, written, written, 4);
}

StreamCheck ScenarioFixture::CheckEngineStream(const std::wstring& device, const EngineResult& result) const
{
    const std::vector<ReceivedRun> runs = Machine->Received(device);
    const ReceivedRun* run = LastRun(runs);
    if (run == nullptr) return StreamCheck();
    // No cut is allowed here, so each frame the source handed over must have arrived.
    return CheckSignal(*run, result.Format.channels, result.FramesPlayed, 0, result.Format.bitsPerSample / 8u);
}

void ScenarioFixture::ExpectIntact(const StreamCheck& check) { EXPECT_TRUE(check.Intact()) << Describe(check); }

void ScenarioFixture::ExpectAHostStreams(const std::wstring& device, double rate, double seconds)
{
    SCOPED_TRACE("the next host");
    HostRun host(HostOptions(seconds), L"nexthost.exe");
    const asiohost::SessionReport& report = host.Wait();
    ASSERT_EQ(report.InitResult, ASIOTrue) << report.ErrorMessage;
    ASSERT_EQ(report.StartResult, ASE_OK);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(report.ResetRequests, 0u);
    EXPECT_EQ(report.CallbacksAfterStop, 0u);
    // A rate of 0 means the caller accepts whatever rate runs, so neither the report's rate nor
    // the device's is compared.
    if (rate != 0) {
        EXPECT_EQ(report.SampleRate, rate);
    }
    // The switch intervals are left out: they time the host's own threads, which a loaded
    // computer wakes late; what the device received says whether a switch was lost.
    const StreamCheck check = CheckHostStream(device, report);
    if (rate != 0) {
        EXPECT_EQ(check.Format.Rate, static_cast<uint32_t>(rate));
    }
    ExpectIntact(check);
}

void ScenarioFixture::ExpectTheEnginePlays(const std::wstring& device, uint32_t rate, double seconds)
{
    SCOPED_TRACE("the Windows audio engine");
    std::unique_ptr<EngineRun> engine = Play(device, rate, seconds);
    const EngineResult& result = engine->Wait();
    ASSERT_EQ(result.OpenError, 0u) << "the render pin opens at " << rate << " Hz";
    ASSERT_EQ(result.StartError, 0u);
    EXPECT_EQ(result.Format.sampleRate, rate);
    EXPECT_TRUE(result.Drained);
    EXPECT_EQ(result.Counters.errors, 0u);
    const StreamCheck check = CheckEngineStream(device, result);
    EXPECT_EQ(check.Format.Rate, rate);
    ExpectIntact(check);
}

tessivo_client::PanelSession& ScenarioFixture::Panel()
{
    if (panel_ == nullptr) panel_ = std::make_unique<tessivo_client::PanelSession>();
    return *panel_;
}

tessivo_client::PanelState ScenarioFixture::PanelStateWhen(
    const std::function<bool(const tessivo_client::PanelState&)>& done)
{
    tessivo_client::PanelState state;
    // The result of the wait is ignored on purpose of the return value: `state` holds the last
    // dialog state read, and after a timeout the caller's own expectations show what was wrong
    // with it.
    Eventually([&] {
        state = Panel().Read();
        return done(state);
    });
    return state;
}

bool ScenarioFixture::OpenPanel()
{
    std::string error;
    const bool ok = Panel().Start(kPanelInstallPath, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

void ScenarioFixture::ClosePanel()
{
    // Does nothing without a session, so TearDown can call it after a test that closed the panel
    // itself. A panel that has already ended is not asked to close again; its session is just
    // dropped.
    if (panel_ == nullptr) return;
    if (panel_->IsOpen()) {
        EXPECT_TRUE(panel_->Close()) << "the panel ends when the user closes it";
    }
    panel_.reset();
}

void ScenarioFixture::ExpectNoDriverPool()
{
    const DriverPool pool = ScenarioMachine::Pool();
    EXPECT_EQ(pool.Blocks, poolBaseline_) << "driver pool left behind: " << pool.Report;
}

}  // namespace scenario
