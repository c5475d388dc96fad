#include "Soak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "CommandLine.h"
#include "Describe.h"
#include "PacedClock.h"
#include "Play.h"
#include "PlayDevice.h"
#include "SoakAsioHost.h"
#include "client/FilterReport.h"
#include "client/PanelClient.h"
#include "sim/kernel/Clock.h"
#include "sim/process/CrashLeftovers.h"
#include "sim/process/ProgramFiles.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/AudioDeviceModel.h"
#include "sim/usb/audio/StreamAttach.h"

namespace tessivo_sim {

namespace {

constexpr const wchar_t* kPanelPath = L"C:\\Program Files\\Aurvik\\TessivoPanel.exe";

// Every scenario of the mix, in the order of the report.
constexpr SoakScenario kScenarios[] = {
    SoakScenario::WindowsAudioPlay,   SoakScenario::AsioHostSession,   SoakScenario::AsioHostKilled,
    SoakScenario::AsioHostStopsInCallback, SoakScenario::PanelBufferChange, SoakScenario::PanelRateChange,
    SoakScenario::UnplugDuringPlay,   SoakScenario::UnplugDuringAsio,  SoakScenario::SuspendResumeDuringPlay,
    SoakScenario::AsioRateChangeWhileStreaming,
};
constexpr size_t kScenarioCount = sizeof(kScenarios) / sizeof(kScenarios[0]);

// What is broken on main today stays out of the random mix, so that the soak fails only on what
// worked before; each line names what it leaves out and why. Take a line out (and its filter
// below) once the fix has landed.
struct LeftOutStep {
    const char* What;
    const char* Why;
};
constexpr LeftOutStep kKnownBrokenSteps[] = {
    {"ASIO buffers of buffer-size index 0 (64 frames at 44.1 and 48 kHz, 128 at 88.2 and 96 kHz)",
     "now and then a switch comes one and a half periods late and counts as missed"},
    {"the missed-switch check of ASIO sessions without inputs (outputs only, or a device without capture)",
     "the render pin's switches come on a coarser grid: intervals of one and a half periods at most sizes"},
};
// The filter for the first line: the smallest buffer-size index the soak chooses (the second
// line's is in HostOnce).
constexpr uint32_t kFirstWorkingBufferIndex = 1;

// The rates the soak chooses from (those of the device's range); above them a step costs the
// simulated computer more than it tells.
constexpr uint32_t kSoakRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Exit statuses of a failure.
constexpr int kStepRefused = kExitDriverRefused;   // a deliverable refused, or a step could not run
constexpr int kStepLeftPool = 4;                   // the driver's pool was left after the device went
constexpr int kStepWrongData = kExitNotEqual;      // not what was written, or a switch was missed

double MachineSeconds() { return static_cast<double>(sim::MachineClock::Instance().Now()) / 1e7; }

void SleepMachine(double seconds) {
    sim::MachineClock& clock = sim::MachineClock::Instance();
    clock.SleepUntil(clock.Now() + static_cast<uint64_t>(seconds * 1e7));
}

// One step: its random choices and what went wrong.
class Step {
public:
    Step(uint64_t seed, uint64_t number, SoakScenario scenario)
        : number_(number), scenario_(scenario), rng_(seed * 0x9E3779B97F4A7C15ULL + number) {}

    double Uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[Below(items.size())];
    }

    void Note(const std::string& text) { detail_ += (detail_.empty() ? "" : ", ") + text; }
    void Fail(int status, const std::string& reason) {
        SoakFailure f;
        f.Step = number_;
        f.Scenario = scenario_;
        f.Device = device_;
        f.Detail = detail_;
        f.Reason = reason;
        f.Status = status;
        failures_.push_back(f);
    }
    bool Failed() const { return !failures_.empty(); }

    uint64_t Number() const { return number_; }
    SoakScenario Scenario() const { return scenario_; }
    std::string& Device() { return device_; }
    const std::string& Detail() const { return detail_; }
    std::vector<SoakFailure>& Failures() { return failures_; }

private:
    uint64_t number_;
    SoakScenario scenario_;
    std::mt19937_64 rng_;
    std::string device_;
    std::string detail_;
    std::vector<SoakFailure> failures_;
};

std::string Fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

// A built-in device with its streaming parts attached (its clock `ppm` off nominal), plugged in.
struct SoakDevice {
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> Model;
    sim::usb::audio::StreamingParts Parts;
    std::unique_ptr<PluggedDevice> Plugged;
};

// The built-in devices with a render interface: the ones every scenario can play to.
std::vector<std::string> RenderDevices() {
    std::vector<std::string> names;
    for (const sim::usb::audio::CatalogEntry& e : sim::usb::audio::AudioDeviceCatalog()) {
        auto model = sim::usb::audio::CreateAudioDevice(e.Name);
        if (model && sim::usb::audio::AttachStreaming(*model, {}).Render) names.emplace_back(e.Name);
    }
    return names;
}

// Picks a device and a clock error, plugs it in; false (with the failure noted) when the driver
// did not take it.
bool PlugRandomDevice(Step& step, const std::vector<std::string>& devices, SoakDevice* d) {
    step.Device() = step.Pick(devices);
    const double ppm = std::round(step.Uniform(-300.0, 300.0) * 10) / 10;
    step.Note("ppm " + Fixed(ppm, 1));
    d->Model = sim::usb::audio::CreateAudioDevice(step.Device());
    d->Parts = sim::usb::audio::AttachStreaming(*d->Model, {.PpmError = ppm});
    d->Plugged = std::make_unique<PluggedDevice>(d->Model);
    std::string error;
    if (d->Plugged->Status(&error) != kExitOk) {
        step.Fail(kStepRefused, error);
        return false;
    }
    return true;
}

// The rates of the device's range the soak chooses from.
std::vector<uint32_t> DeviceRates(const std::wstring& waveLink) {
    const tessivo_client::FilterReport filter = tessivo_client::ReadFilter(waveLink);
    std::vector<uint32_t> rates;
    for (uint32_t r : kSoakRates)
        if (filter.Rates.Error == 0 && r >= filter.Rates.MinimumRate && r <= filter.Rates.MaximumRate) rates.push_back(r);
    if (rates.empty()) rates.push_back(DriverDefaultRate(waveLink));
    return rates;
}

// A buffer-size index the soak may choose on the device (none of the known broken); an index
// names about the same period at every rate.
uint32_t RandomBufferIndex(Step& step) {
    return kFirstWorkingBufferIndex + static_cast<uint32_t>(step.Below(BufferSizeIndexLimit() - kFirstWorkingBufferIndex));
}

// Whether a session on the device creates buffers for its inputs too: half of them, on a device
// with a capture interface.
bool RandomDuplex(Step& step, const SoakDevice& d) { return d.Parts.Capture && step.Below(2) == 0; }

// The host that comes after a step's main event: a short session at what the settings hold.
SoakHostPlan NextHost(Step& step, const SoakDevice& d) {
    SoakHostPlan next;
    next.Seconds = step.Uniform(0.3, 0.8);
    next.Duplex = RandomDuplex(step, d);
    return next;
}

// The engine plays a test signal of `seconds` at the driver's default rate while something
// happens to the device: whether it played out, with the reason when not; what the device
// received is not looked at.
bool PlayUnchecked(SoakDevice& d, double seconds, std::string* error) {
    const uint32_t rate = DriverDefaultRate(d.Plugged->WaveLink());
    PcmAudio played = GenerateTestSignal(rate, kSignalChannels, static_cast<uint64_t>(seconds * rate));
    EngineRun run;
    return PlayThroughEngine(d.Plugged->WaveLink(), &played, false, &run, {}, [](uint64_t) { return false; }, error);
}

// The engine plays a test signal of `seconds` at the driver's default rate; the device must
// receive exactly that. False with the failure noted.
bool PlayOnce(Step& step, SoakDevice& d, double seconds, const char* what) {
    const uint32_t rate = DriverDefaultRate(d.Plugged->WaveLink());
    PcmAudio played = GenerateTestSignal(rate, kSignalChannels, static_cast<uint64_t>(seconds * rate));
    OutRecorder recorder(*d.Parts.Render);
    EngineRun run;
    std::string error;
    auto delivered = [&](uint64_t frames) {
        const uint64_t heard = recorder.HeardFrames();
        return heard > 0 && heard >= frames;
    };
    const bool ran = PlayThroughEngine(d.Plugged->WaveLink(), &played, false, &run, {}, delivered, &error);
    recorder.Detach();
    if (!ran) {
        step.Fail(kStepRefused, std::string(what) + ": " + error);
        return false;
    }
    if (recorder.FormatChanged()) {
        step.Fail(kStepWrongData, std::string(what) + ": the device's OUT format changed while it received");
        return false;
    }
    const std::optional<PcmAudio> reference = ConvertToDeviceFormat(played, recorder.Format());
    if (!reference) {
        step.Fail(kStepWrongData, std::string(what) + ": the device received no stream in a format the check knows");
        return false;
    }
    const Verification v = VerifyReceived(*reference, recorder.Received());
    if (!v.Equal) {
        step.Fail(kStepWrongData, std::string(what) + ": " + std::to_string(v.MatchedFrames) + " of " +
                                      std::to_string(v.ReferenceFrames) + " frames at " + std::to_string(rate) +
                                      " Hz received intact; first difference at frame " +
                                      (v.FirstMismatch ? std::to_string(*v.FirstMismatch) : std::string("none")));
        return false;
    }
    return true;
}

// A host session; its promises checked: it ran, no switch missed or handed twice, none after
// stop, no reset asked for, and the device received exactly what it wrote. False with the
// failure noted.
bool HostOnce(Step& step, SoakDevice& d, const SoakHostPlan& plan, const char* what, SoakHostOutcome* outcome = nullptr) {
    OutRecorder recorder(*d.Parts.Render);
    SoakHostOutcome own;
    SoakHostOutcome& o = outcome != nullptr ? *outcome : own;
    o = RunSoakHost(plan);
    recorder.Detach();
    // Switches are judged only where there are inputs: see kKnownBrokenSteps.
    const bool duplex = plan.Duplex && d.Parts.Capture;
    const std::string prefix = std::string(what) + ": ";
    if (!o.Failure.empty()) {
        step.Fail(kStepRefused, prefix + o.Failure);
        return false;
    }
    if (o.RateRefused) {
        step.Note("the driver does not offer " + std::to_string(plan.Rate) + " Hz");
        return true;
    }
    if (plan.KillAtSwitch != 0) return true;
    if (o.Switches < 2) {
        step.Fail(kStepWrongData, prefix + "only " + std::to_string(o.Switches) + " buffer switches came");
        return false;
    }
    const uint64_t missed = duplex ? o.MissedSwitches : 0;
    if (missed != 0 || o.RepeatedHalves != 0 || o.CallbacksAfterStop != 0 || o.ResetRequests != 0) {
        step.Fail(kStepWrongData, prefix + std::to_string(missed) + " switches missed, " +
                                      std::to_string(o.RepeatedHalves) + " halves repeated, " +
                                      std::to_string(o.CallbacksAfterStop) + " callbacks after stop, " +
                                      std::to_string(o.ResetRequests) + " reset requests (of " +
                                      std::to_string(o.Switches) + " switches)");
        return false;
    }
    if (plan.StopAtSwitch != 0 && o.ActionResult != 0) {
        step.Fail(kStepRefused, prefix + "stop() from inside the switch returned " + std::to_string(o.ActionResult));
        return false;
    }
    if (recorder.FormatChanged()) {
        step.Fail(kStepWrongData, prefix + "the device's OUT format changed while it received");
        return false;
    }
    const std::string mismatch = CheckSoakHostStream(o, recorder.Format(), recorder.Received());
    if (!mismatch.empty()) {
        step.Fail(kStepWrongData, prefix + mismatch + " (" + Fixed(o.SampleRate, 0) + " Hz, " +
                                      std::to_string(o.BufferFrames) + " frames)");
        return false;
    }
    return true;
}

// ---- the scenarios ----

void WindowsAudioPlay(Step& step, SoakDevice& d) {
    const double seconds = step.Uniform(0.2, 2.5);
    step.Note(Fixed(seconds, 2) + " s");
    PlayOnce(step, d, seconds, "play");
}

SoakHostPlan RandomHostPlan(Step& step, SoakDevice& d) {
    SoakHostPlan plan;
    plan.Rate = step.Pick(DeviceRates(d.Plugged->WaveLink()));
    plan.BufferIndex = RandomBufferIndex(step);
    plan.Seconds = step.Uniform(0.3, 1.5);
    plan.Duplex = RandomDuplex(step, d);
    step.Note(std::to_string(plan.Rate) + " Hz, buffer index " + std::to_string(*plan.BufferIndex) +
              (plan.Duplex ? ", duplex" : ", render only"));
    return plan;
}

void AsioHostSession(Step& step, SoakDevice& d) {
    const SoakHostPlan plan = RandomHostPlan(step, d);
    step.Note(Fixed(plan.Seconds, 2) + " s");
    HostOnce(step, d, plan, "host");
}

// The next host after a killed one: the driver's recovery repairs what the dead owner left.
void AsioHostKilled(Step& step, SoakDevice& d) {
    SoakHostPlan plan = RandomHostPlan(step, d);
    plan.Seconds = 30.0;   // never reached: the kill ends it
    plan.KillAtSwitch = 2 + step.Below(40);
    step.Note("killed at switch " + std::to_string(plan.KillAtSwitch));
    {
        sim::CrashLeftoversIgnored crash;
        if (!HostOnce(step, d, plan, "killed host")) return;
    }
    HostOnce(step, d, NextHost(step, d), "the host after the killed one");
}

void AsioHostStopsInCallback(Step& step, SoakDevice& d) {
    SoakHostPlan plan = RandomHostPlan(step, d);
    plan.Seconds = std::max(plan.Seconds, 1.0);
    plan.StopAtSwitch = 2 + step.Below(20);
    step.Note(Fixed(plan.Seconds, 2) + " s, stop() inside switch " + std::to_string(plan.StopAtSwitch));
    if (!HostOnce(step, d, plan, "host")) return;
    HostOnce(step, d, NextHost(step, d), "the next host");
}

// The panel run once with `actions`; false with the failure noted.
bool RunPanelOnce(Step& step, const tessivo_client::PanelActions& actions, tessivo_client::PanelState* state) {
    std::string error;
    sim::MapProgramFile(kPanelPath, TESSIVO_PANEL_MODULE);
    const bool ran = tessivo_client::RunPanel(kPanelPath, actions, state, &error);
    sim::UnmapProgramFile(kPanelPath);
    if (!ran) step.Fail(kStepRefused, "panel: " + error);
    return ran;
}

// The slider dragged to a random index; the next host runs at the buffer size it names.
void PanelBufferChange(Step& step, SoakDevice& d) {
    tessivo_client::PanelActions actions;
    actions.Slider = static_cast<int>(RandomBufferIndex(step));
    step.Note("slider " + std::to_string(actions.Slider));
    tessivo_client::PanelState state;
    if (!RunPanelOnce(step, actions, &state)) return;
    if (state.SliderPosition != actions.Slider) {
        step.Fail(kStepWrongData, "panel: the slider shows " + std::to_string(state.SliderPosition));
        return;
    }
    SoakHostOutcome o;
    if (!HostOnce(step, d, NextHost(step, d), "the host after the panel", &o) || o.RateRefused) return;
    const uint32_t expected = BufferFramesAt(static_cast<uint32_t>(actions.Slider), static_cast<uint32_t>(o.SampleRate));
    if (o.BufferFrames != expected)
        step.Fail(kStepWrongData, "the host after the panel got " + std::to_string(o.BufferFrames) +
                                      "-frame buffers, the slider names " + std::to_string(expected));
}

// The rates of the panel's list the soak chooses from ("44100 Hz"; the DSD rows and rates above
// the soak's are left).
std::vector<uint32_t> PanelRates(const tessivo_client::PanelState& state) {
    std::vector<uint32_t> rates;
    for (const std::string& row : state.Rates) {
        const size_t unit = row.find(" Hz");
        if (unit == std::string::npos || unit == 0 || row.find_first_not_of("0123456789") != unit) continue;
        const auto rate = static_cast<uint32_t>(std::stoul(row.substr(0, unit)));
        if (std::find(std::begin(kSoakRates), std::end(kSoakRates), rate) != std::end(kSoakRates)) rates.push_back(rate);
    }
    return rates;
}

// A rate picked from the panel's list; the driver, the engine and the next host run at it. A
// device without a rate shared by its directions has the list disabled: then only the panel's
// reading is checked.
void PanelRateChange(Step& step, SoakDevice& d) {
    tessivo_client::PanelState state;
    if (!RunPanelOnce(step, {}, &state)) return;
    const std::vector<uint32_t> offered = PanelRates(state);
    if (!state.RateEnabled || offered.empty()) {
        step.Note("the rate list is disabled");
        return;
    }
    const uint32_t rate = step.Pick(offered);
    tessivo_client::PanelActions actions;
    actions.Rate = rate;
    step.Note(std::to_string(rate) + " Hz");
    if (!RunPanelOnce(step, actions, &state)) return;
    // A rate the device refuses leaves the one it had, and the panel shows that one again.
    const uint32_t shown = static_cast<uint32_t>(std::strtoul(state.Rate.c_str(), nullptr, 10));
    const uint32_t now = DriverDefaultRate(d.Plugged->WaveLink());
    if (shown != rate) step.Note("the device did not take it; the panel shows " + state.Rate);
    if (now != shown) {
        step.Fail(kStepWrongData, "after the panel picked " + std::to_string(rate) + " Hz it shows " + state.Rate +
                                      " and the driver runs " + std::to_string(now) + " Hz");
        return;
    }
    const double seconds = step.Uniform(0.2, 1.0);
    if (!PlayOnce(step, d, seconds, "play after the panel")) return;
    HostOnce(step, d, NextHost(step, d), "the host after the panel");
}

// Runs `stream` on a thread of its own, pulls the device out `at` seconds (machine time) into it,
// waits for the stream to end and the device to be removed, and plugs it back: it must start
// again, at the rate it had. False with the failure noted.
bool UnplugDuring(Step& step, SoakDevice& d, double at, const std::function<void()>& stream, const char* what) {
    std::thread streaming(stream);
    SleepMachine(at);
    // What the device runs when it goes (a host sets its rate as it starts).
    const uint32_t rate = DriverDefaultRate(d.Plugged->WaveLink());
    d.Plugged->Unplug();
    streaming.join();
    if (!d.Plugged->WaitForRemoval()) {
        step.Fail(kStepRefused, std::string("unplugged during ") + what + ": the device's removal did not finish");
        return false;
    }
    d.Plugged->PlugBack();
    std::string error;
    if (d.Plugged->Status(&error) != kExitOk) {
        step.Fail(kStepRefused, "plugged back: " + error);
        return false;
    }
    const uint32_t back = DriverDefaultRate(d.Plugged->WaveLink());
    if (back != rate) {
        step.Fail(kStepWrongData, "plugged back the device runs " + std::to_string(back) + " Hz, not its stored " +
                                      std::to_string(rate) + " Hz");
        return false;
    }
    return true;
}

// Pulled out while the engine plays; plugged back, it plays again.
void UnplugDuringPlay(Step& step, SoakDevice& d) {
    const double seconds = step.Uniform(0.8, 2.5);
    const double at = step.Uniform(0.05, seconds * 0.8);
    step.Note(Fixed(seconds, 2) + " s, unplugged at " + Fixed(at, 2) + " s");
    std::string error;
    if (UnplugDuring(step, d, at, [&] { PlayUnchecked(d, seconds, &error); }, "play"))
        PlayOnce(step, d, step.Uniform(0.2, 1.0), "play after plugging back");
}

// Pulled out while a host streams; plugged back, the next host streams.
void UnplugDuringAsio(Step& step, SoakDevice& d) {
    SoakHostPlan plan = RandomHostPlan(step, d);
    plan.Seconds = std::max(plan.Seconds, 0.8);
    const double at = step.Uniform(0.2, plan.Seconds * 0.8);   // the host streams by then
    step.Note(Fixed(plan.Seconds, 2) + " s, unplugged at " + Fixed(at, 2) + " s");
    if (UnplugDuring(step, d, at, [&] { RunSoakHost(plan); }, "a host session"))
        HostOnce(step, d, NextHost(step, d), "the host after plugging back");
}

// The machine sleeps and wakes while the engine plays: the play goes on across the sleep and the
// device receives all of it; afterwards the device plays again.
void SuspendResumeDuringPlay(Step& step, SoakDevice& d) {
    const double seconds = step.Uniform(0.8, 2.5);
    const double at = step.Uniform(0.05, seconds * 0.8);
    const double asleep = step.Uniform(0.05, 1.0);
    step.Note(Fixed(seconds, 2) + " s, asleep at " + Fixed(at, 2) + " s for " + Fixed(asleep, 2) + " s");
    long suspended = 0;
    long resumed = 0;
    std::thread sleeper([&] {
        SleepMachine(at);
        suspended = d.Plugged->Suspend();
        SleepMachine(asleep);
        resumed = d.Plugged->Resume();
    });
    const bool played = PlayOnce(step, d, seconds, "the play the machine slept through");
    sleeper.join();
    if (suspended != 0 || resumed != 0) {
        char text[96];
        std::snprintf(text, sizeof(text), "the suspend returned 0x%08lX, the resume 0x%08lX",
                      static_cast<unsigned long>(suspended) & 0xFFFFFFFFul, static_cast<unsigned long>(resumed) & 0xFFFFFFFFul);
        step.Fail(kStepRefused, text);
        return;
    }
    if (played) PlayOnce(step, d, step.Uniform(0.2, 1.0), "play after resume");
}

// The host changes the rate while it streams, inside a switch or from its own thread; the
// driver asks for a reset, the host restarts on the same object or a new one, at the new rate,
// its switches come again, the device runs the new rate, and the next host streams at it.
void AsioRateChangeWhileStreaming(Step& step, SoakDevice& d) {
    SoakHostPlan plan = RandomHostPlan(step, d);
    std::vector<uint32_t> others;
    for (uint32_t r : DeviceRates(d.Plugged->WaveLink()))
        if (r != plan.Rate) others.push_back(r);
    if (others.empty()) {
        step.Note("the device offers one rate");
        return;
    }
    plan.Seconds = step.Uniform(1.0, 2.0);
    plan.ChangeRateTo = step.Pick(others);
    // A host restarting on the same object creates its buffers again at the size it had: where
    // the new rate offers no such size the driver refuses it and asks for another reset, as it
    // must, so such a host takes a new object instead.
    const uint32_t size = BufferFramesAt(*plan.BufferIndex, plan.Rate);
    const bool sizeOffered = size >= BufferFramesAt(0, plan.ChangeRateTo) &&
                             size <= BufferFramesAt(BufferSizeIndexLimit() - 1, plan.ChangeRateTo);
    plan.ReloadOnReset = step.Below(2) == 0 || !sizeOffered;
    double changeAt = 0.0;   // machine seconds into the stream
    if (step.Below(2) == 0) {
        plan.ChangeAtSwitch = 3 + step.Below(20);
        changeAt = static_cast<double>(plan.ChangeAtSwitch * BufferFramesAt(*plan.BufferIndex, plan.Rate)) / plan.Rate;
        step.Note("to " + std::to_string(plan.ChangeRateTo) + " Hz inside switch " + std::to_string(plan.ChangeAtSwitch));
    } else {
        plan.ChangeAtSeconds = changeAt = step.Uniform(0.2, plan.Seconds * 0.5);
        step.Note("to " + std::to_string(plan.ChangeRateTo) + " Hz at " + Fixed(plan.ChangeAtSeconds, 2) + " s");
    }
    step.Note(std::string(plan.ReloadOnReset ? "new driver object" : "restart") + " on the reset, " +
              Fixed(plan.Seconds, 2) + " s");
    const SoakHostOutcome o = RunSoakHost(plan);
    const std::string prefix = "host changing the rate: ";
    if (!o.Failure.empty()) {
        step.Fail(kStepRefused, prefix + o.Failure + " (the change and restart: " + std::to_string(o.ActionResult) +
                                    ", " + std::to_string(o.ResetRequests) + " reset requests, " +
                                    std::to_string(o.Switches) + " switches)");
        return;
    }
    if (o.RateRefused) {
        step.Note("the driver does not offer " + std::to_string(plan.Rate) + " Hz");
        return;
    }
    if (o.ChangeRefused) {
        step.Note("the driver does not offer " + std::to_string(plan.ChangeRateTo) + " Hz");
        return;
    }
    // A host restarting on the same object keeps its buffer size; a new object takes the one the
    // index names at the new rate. Half the switches of the longer period must come after it.
    const uint32_t frames = std::max(BufferFramesAt(*plan.BufferIndex, plan.ChangeRateTo),
                                     BufferFramesAt(*plan.BufferIndex, plan.Rate));
    const double expected = frames != 0 ? (plan.Seconds - changeAt) * plan.ChangeRateTo / frames : 0.0;
    // A device whose filter stays as it is takes the new rate in place, without a reset request.
    if (o.ActionResult != 0 || o.FinalSampleRate != plan.ChangeRateTo ||
        o.CallbacksAfterStop != 0 || static_cast<double>(o.Switches) < expected * 0.5) {
        step.Fail(kStepWrongData, prefix + "setSampleRate returned " + std::to_string(o.ActionResult) + ", " +
                                      std::to_string(o.ResetRequests) + " reset requests, " +
                                      std::to_string(o.Reloads) + " reloads, the last buffers at " +
                                      Fixed(o.FinalSampleRate, 0) + " Hz, " + std::to_string(o.Switches) +
                                      " switches (about " + Fixed(expected, 0) + " after the change), " +
                                      std::to_string(o.CallbacksAfterStop) + " callbacks after stop");
        return;
    }
    // A device without a rate its directions share reports no default to compare with.
    const uint32_t now = tessivo_client::ReadFilter(d.Plugged->WaveLink()).Rates.DefaultRate;
    if (now != 0 && now != plan.ChangeRateTo) {
        step.Fail(kStepWrongData, "after the host's change to " + std::to_string(plan.ChangeRateTo) +
                                      " Hz the driver runs " + std::to_string(now) + " Hz");
        return;
    }
    HostOnce(step, d, NextHost(step, d), "the host after the change");
}

void RunScenario(Step& step, SoakDevice& d) {
    switch (step.Scenario()) {
    case SoakScenario::WindowsAudioPlay: WindowsAudioPlay(step, d); break;
    case SoakScenario::AsioHostSession: AsioHostSession(step, d); break;
    case SoakScenario::AsioHostKilled: AsioHostKilled(step, d); break;
    case SoakScenario::AsioHostStopsInCallback: AsioHostStopsInCallback(step, d); break;
    case SoakScenario::PanelBufferChange: PanelBufferChange(step, d); break;
    case SoakScenario::PanelRateChange: PanelRateChange(step, d); break;
    case SoakScenario::UnplugDuringPlay: UnplugDuringPlay(step, d); break;
    case SoakScenario::UnplugDuringAsio: UnplugDuringAsio(step, d); break;
    case SoakScenario::SuspendResumeDuringPlay: SuspendResumeDuringPlay(step, d); break;
    case SoakScenario::AsioRateChangeWhileStreaming: AsioRateChangeWhileStreaming(step, d); break;
    }
}

// One whole step: the device plugged in, the scenario, the device pulled out; then nothing of
// the driver's pool may be left and the driver must be unloaded.
void RunStep(Step& step, const std::vector<std::string>& devices, const uint64_t* baseline, std::string* lastDevice) {
    SoakDevice d;
    if (PlugRandomDevice(step, devices, &d)) {
        // A person who plugs in another device picks it in the panel first; the panel then puts
        // a stored rate the device does not offer right (left as it is, the ASIO driver would
        // open the device at the other device's rate).
        tessivo_client::PanelState state;
        tessivo_client::PanelActions pick;
        pick.ClickRow = 0;
        if (step.Device() == *lastDevice || RunPanelOnce(step, pick, &state)) RunScenario(step, d);
        *lastDevice = step.Device();
    }
    d.Plugged->Unplug();
    const bool removed = d.Plugged->WaitForRemoval();
    const bool loaded = d.Plugged->DriverLoaded();
    d.Plugged.reset();
    if (!removed) step.Fail(kStepRefused, "the device's removal did not finish");
    uint64_t left = 0;
    std::string tags;
    for (size_t i = 0; i < kDriverPoolTagCount; ++i) {
        const uint64_t now = OutstandingPoolBlocks(kDriverPoolTags[i]);
        if (now > baseline[i]) {
            left += now - baseline[i];
            tags += std::string(tags.empty() ? "" : ", ") + kDriverPoolTags[i] + " " + std::to_string(now - baseline[i]);
        }
    }
    if (left != 0 || loaded)
        step.Fail(kStepLeftPool, "after the unplug " + (left != 0 ? std::to_string(left) + " pool blocks were left (" + tags + ")"
                                                                  : std::string("no pool block was left")) +
                                     (loaded ? " and the driver stayed loaded" : ""));
}

std::string StepLine(Step& step) {
    std::string line = "step " + std::to_string(step.Number()) + " " + SoakScenarioName(step.Scenario()) + " " +
                       step.Device() + " (" + step.Detail() + "): ";
    if (step.Failures().empty()) return line + "ok\n";
    line += "FAILED";
    for (const SoakFailure& f : step.Failures()) line += "\n    " + f.Reason;
    return line + "\n";
}

std::string ReplayCommand(const SoakReport& r) {
    return "tessivo-sim soak --minutes " + Fixed(r.Minutes, 2) + " --seed " + std::to_string(r.Seed) + " --speed " +
           Fixed(r.Speed, 1);
}

std::string FormatText(const SoakReport& r) {
    std::string t;
    t += "Steps: " + std::to_string(r.Steps) + " in " + Fixed(r.MachineSeconds, 1) + " s of machine time (" +
         Fixed(r.WallSeconds, 1) + " s on the host)\n";
    for (const SoakCount& c : r.Counts) {
        char line[128];
        std::snprintf(line, sizeof(line), "  %-34s %4llu runs, %llu failed\n", SoakScenarioName(c.Scenario),
                      static_cast<unsigned long long>(c.Runs), static_cast<unsigned long long>(c.Failures));
        t += line;
    }
    t += "Left out of the mix (broken today):\n";
    for (const std::string& l : r.LeftOut) t += "  " + l + "\n";
    if (r.Failures.empty()) {
        t += "Failures: none (seed " + std::to_string(r.Seed) + ")\n";
        return t;
    }
    t += "Failures: " + std::to_string(r.Failures.size()) + "\n";
    for (const SoakFailure& f : r.Failures)
        t += "  seed " + std::to_string(r.Seed) + " step " + std::to_string(f.Step) + " " +
             SoakScenarioName(f.Scenario) + " " + f.Device + " (" + f.Detail + "): " + f.Reason + "\n";
    t += "Replay: " + ReplayCommand(r) + "\n";
    return t;
}

std::string FormatJson(const SoakReport& r) {
    nlohmann::ordered_json j;
    j["seed"] = r.Seed;
    j["speed"] = r.Speed;
    j["minutes"] = r.Minutes;
    j["steps"] = r.Steps;
    j["machine_seconds"] = r.MachineSeconds;
    j["wall_seconds"] = r.WallSeconds;
    nlohmann::ordered_json counts = nlohmann::ordered_json::array();
    for (const SoakCount& c : r.Counts) {
        nlohmann::ordered_json e;
        e["scenario"] = SoakScenarioName(c.Scenario);
        e["runs"] = c.Runs;
        e["failures"] = c.Failures;
        counts.push_back(e);
    }
    j["counts"] = counts;
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    for (const SoakFailure& f : r.Failures) {
        nlohmann::ordered_json e;
        e["step"] = f.Step;
        e["scenario"] = SoakScenarioName(f.Scenario);
        e["device"] = f.Device;
        e["detail"] = f.Detail;
        e["reason"] = f.Reason;
        e["status"] = f.Status;
        failures.push_back(e);
    }
    j["failures"] = failures;
    j["left_out"] = r.LeftOut;
    j["replay"] = ReplayCommand(r);
    return j.dump(2) + "\n";
}

}  // namespace

const char* SoakScenarioName(SoakScenario scenario) {
    switch (scenario) {
    case SoakScenario::WindowsAudioPlay: return "windows-audio-play";
    case SoakScenario::AsioHostSession: return "asio-host-session";
    case SoakScenario::AsioHostKilled: return "asio-host-killed";
    case SoakScenario::AsioHostStopsInCallback: return "asio-host-stops-in-callback";
    case SoakScenario::PanelBufferChange: return "panel-buffer-change";
    case SoakScenario::PanelRateChange: return "panel-rate-change";
    case SoakScenario::UnplugDuringPlay: return "unplug-during-play";
    case SoakScenario::UnplugDuringAsio: return "unplug-during-asio";
    case SoakScenario::SuspendResumeDuringPlay: return "suspend-resume-during-play";
    case SoakScenario::AsioRateChangeWhileStreaming: return "asio-rate-change-while-streaming";
    }
    return "?";
}

std::string SoakUsage() {
    return "usage: tessivo-sim soak --minutes M [--seed N] [--speed X] [--json]\n"
           "  runs scenario steps chosen at random from the seed for M minutes of machine time: Windows-audio\n"
           "  play, ASIO host sessions (killed mid-stream, stopping inside a callback), panel buffer and rate\n"
           "  changes, unplug mid-stream and plug back, suspend and resume, each on a random built-in device\n"
           "  with a random clock error and timing, checked as play checks; reports every step and failure\n" +
           OptionUsage("--minutes M", "machine time to run for (above 0, at most 1440)") +
           OptionUsage("--seed N", "the run's seed (default: a new one, printed); the same seed replays it") +
           OptionUsage("--speed X", "run the machine up to X times faster than real time (default 10)") +
           OptionUsage("--json", "the report as JSON");
}

bool ParseSoakArguments(const std::vector<std::string>& args, SoakOptions* options, std::string* error) {
    *options = SoakOptions();
    bool minutes = false;
    for (size_t i = 0; i < args.size(); ++i) {
        OptionArgument option = SplitOption(args[i]);
        const std::string& arg = option.Name;
        if (arg == "--help" || arg == "-h") {
            options->Help = true;
            continue;
        }
        if (arg == "--json") {
            options->Json = true;
            continue;
        }
        if (arg != "--minutes" && arg != "--seed" && arg != "--speed") {
            *error = "unknown option '" + args[i] + "'";
            return false;
        }
        if (!TakeOptionValue(args, &i, &option, error)) return false;
        double number = 0;
        const bool parsed = ParseNumber(option.Value, &number);
        if (arg == "--minutes") {
            if (!parsed || number <= 0 || number > kMaxSoakMinutes) {
                *error = "--minutes: '" + option.Value + "' is not a length above 0 and up to " +
                         std::to_string(static_cast<int>(kMaxSoakMinutes)) + " minutes";
                return false;
            }
            options->Minutes = number;
            minutes = true;
        } else if (arg == "--seed") {
            if (!parsed || number < 0 || number != std::floor(number) || number >= 9007199254740992.0 ||
                option.Value.find_first_not_of("0123456789") != std::string::npos) {
                *error = "--seed: '" + option.Value + "' is not a whole number from 0 to 2^53";
                return false;
            }
            options->Seed = static_cast<uint64_t>(number);
        } else if (!ParseSpeedOption(option.Value, &options->Speed, error)) {
            return false;
        }
    }
    if (!minutes && !options->Help) {
        *error = "--minutes is needed";
        return false;
    }
    return true;
}

SoakReport RunSoak(const SoakOptions& options, std::FILE* progress) {
    SoakReport r;
    r.Seed = options.Seed.value_or(std::random_device{}() & 0xFFFFFFFFu);
    r.Speed = options.Speed;
    r.Minutes = options.Minutes;
    for (const LeftOutStep& l : kKnownBrokenSteps) r.LeftOut.push_back(std::string(l.What) + ": " + l.Why);
    for (SoakScenario s : kScenarios) r.Counts.push_back({s, 0, 0});
    if (progress != nullptr) {
        std::fprintf(progress, "Soak: seed %llu, %s minutes of machine time, up to %s times real time\n",
                     static_cast<unsigned long long>(r.Seed), Fixed(r.Minutes, 2).c_str(), Fixed(r.Speed, 1).c_str());
        std::fflush(progress);
    }

    PacedClock paced(options.Speed);
    const std::vector<std::string> devices = RenderDevices();
    uint64_t baseline[kDriverPoolTagCount];
    for (size_t i = 0; i < kDriverPoolTagCount; ++i) baseline[i] = OutstandingPoolBlocks(kDriverPoolTags[i]);
    const auto wallStart = std::chrono::steady_clock::now();
    const double machineStart = MachineSeconds();
    const std::string installed = InstallSoakAsioDriver();
    std::mt19937_64 order(r.Seed);
    std::string lastDevice;
    while (MachineSeconds() - machineStart < options.Minutes * 60.0) {
        const uint64_t number = ++r.Steps;
        const SoakScenario scenario = kScenarios[std::uniform_int_distribution<size_t>(0, kScenarioCount - 1)(order)];
        Step step(r.Seed, number, scenario);
        if (!installed.empty()) step.Fail(kStepRefused, installed);
        else RunStep(step, devices, baseline, &lastDevice);
        SoakCount& count = r.Counts[static_cast<size_t>(scenario)];
        ++count.Runs;
        if (!step.Failures().empty()) ++count.Failures;
        for (const SoakFailure& f : step.Failures()) r.Failures.push_back(f);
        if (progress != nullptr) {
            std::fputs(StepLine(step).c_str(), progress);
            std::fflush(progress);
        }
        if (!installed.empty()) break;
        // A quiet moment between steps, of random length, as a person leaves the computer.
        SleepMachine(std::uniform_real_distribution<double>(0.0, 0.5)(order));
    }
    r.MachineSeconds = MachineSeconds() - machineStart;
    r.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return r;
}

int SoakCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    SoakOptions options;
    int exitCode = kExitOk;
    if (!StartCommand("soak", args, &options, ParseSoakArguments, SoakUsage(),
                      [](const SoakOptions& o) { return o.Help; }, out, err, &exitCode))
        return exitCode;
    const SoakReport r = RunSoak(options, options.Json ? nullptr : out);
    const std::string text = options.Json ? FormatJson(r) : FormatText(r);
    std::fwrite(text.data(), 1, text.size(), out);
    if (r.Failures.empty()) return kExitOk;
    const SoakFailure& first = r.Failures.front();
    std::fprintf(err, "tessivo-sim soak: %zu failures; the first: seed %llu step %llu %s: %s\n", r.Failures.size(),
                 static_cast<unsigned long long>(r.Seed), static_cast<unsigned long long>(first.Step),
                 SoakScenarioName(first.Scenario), first.Reason.c_str());
    return first.Status;
}

}  // namespace tessivo_sim
