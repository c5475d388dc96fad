/*
 * Plays a generated signal from a user-mode client through the driver's shared ASIO halves, then
 * compares what the device's OUT endpoint took in with what the client wrote. PlayAsioCommand
 * attaches the streaming parts and the recorder before the device is plugged in, runs RunClient
 * inside a simulated process, and afterwards merges the recording into the same AsioRecord. On a
 * half switch AsioSignalWriter fills the half the switch names and keeps an interleaved copy of
 * the signal. CheckAsioReceived converts that copy to the device's format and uses it as the
 * reference. The record then goes to FormatText or FormatJson, and the exit status follows the
 * check.
 */
#include "CommandLine.h"
#include "PlayAsio.h"

#include <wdm.h>
#include <ksmedia.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "PacedClock.h"
#include "Play.h"
#include "PlayDevice.h"
#include "client/AsioKernelClient.h"
#include "client/FilterReport.h"
#include "sim/io/DeviceNodes.h"
#include "sim/kernel/Process.h"
#include "sim/pnp/PnpManager.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/AudioDeviceModel.h"
#include "sim/usb/audio/StreamAttach.h"

namespace tessivo_sim {

namespace {

// Both bounds are inclusive and count samples per channel in one half. Twice the upper bound,
// 131072, still fits the 32-bit buffer size RunClient passes on.
constexpr uint32_t kMinBufferSamples = 16;
constexpr uint32_t kMaxBufferSamples = 65536;
// Wake-ups without a switch before the client gives up.
constexpr uint32_t kMaxTimeouts = 3;
// The longest single wait for a switch, so kMaxTimeouts waits come to 3 x 1000 = 3000 ms in the
// error text.
constexpr uint32_t kSwitchWaitMs = 1000;
// Halves of silence the device must hear after the signal before the client stops.
constexpr uint32_t kSettleHalves = 4;

// One run's results, filled in stages: PlayAsioCommand sets the device, the rate and the duplex
// flag, RunClient the pin layout, the written signal and the counters, and the recorder the
// Reception base. Check comes last because it needs both the written and the received bytes.
struct AsioRecord : Reception {
    std::string Device;
    uint32_t Rate = 0;
    uint32_t PinChannels = 0;
    uint32_t PinContainerBytes = 0;
    // Taken from the opened client, not from the option, so the report shows the size the run
    // really used.
    uint32_t HalfSamples = 0;
    bool Duplex = false;
    PcmAudio Written;                  // the signal the client wrote, Int32LSB interleaved
    tessivo_client::AsioKernelCounters Counters;
    uint64_t CapturedFrames = 0;       // capture halves the client read, in frames
    AsioCheck Check;
};

// The device label is appended as a string because its length is open, while the other lines go
// through the fixed buffer, where snprintf would cut an overlong line instead of overrunning it.
std::string FormatText(const AsioRecord& r) {
    char line[320];
    std::string s = "Device " + r.Device + "\n";
    std::snprintf(line, sizeof(line),
                  "ASIO kernel client: %s, %u Hz, %u channels in %u-byte containers, %u samples per half, "
                  "Int32LSB\n",
                  r.Duplex ? "render and capture" : "render", r.Rate, r.PinChannels, r.PinContainerBytes,
                  r.HalfSamples);
    s += line;
    std::snprintf(line, sizeof(line),
                  "Switches: %llu (missed %llu, repeated halves %llu, timeouts %llu); start reports %llu (%llu "
                  "failed)\n",
                  static_cast<unsigned long long>(r.Counters.Switches),
                  static_cast<unsigned long long>(r.Counters.MissedSwitches),
                  static_cast<unsigned long long>(r.Counters.RepeatedHalves),
                  static_cast<unsigned long long>(r.Counters.Timeouts),
                  static_cast<unsigned long long>(r.Counters.StartsSent),
                  static_cast<unsigned long long>(r.Counters.StartErrors));
    s += line;
    std::snprintf(line, sizeof(line), "Frames written into the halves: %llu\n",
                  static_cast<unsigned long long>(r.Written.Frames()));
    s += line;
    if (r.Duplex) {
        std::snprintf(line, sizeof(line), "Frames read from the capture halves: %llu\n",
                      static_cast<unsigned long long>(r.CapturedFrames));
        s += line;
    }
    std::snprintf(line, sizeof(line), "Device OUT format: %u Hz, %u channels, %u-byte samples\n", r.Format.Rate,
                  r.Format.Channels, r.Format.SubslotBytes);
    s += line;
    std::snprintf(line, sizeof(line), "Frames the device received: %llu; underruns %llu, overflows %llu\n",
                  static_cast<unsigned long long>(r.Check.Check.ReceivedFrames),
                  static_cast<unsigned long long>(r.Sink.Underruns), static_cast<unsigned long long>(r.Sink.Overflows));
    s += line;
    // Three outcomes: the signal arrived intact and nothing followed it, the signal arrived intact
    // but sound came after it, or the signal itself is damaged. The order matters, since the
    // second branch relies on the first having taken the runs without trailing sound.
    if (r.Check.Equal()) {
        std::snprintf(line, sizeof(line),
                      "Verification: the device received exactly what the client wrote (%llu frames, after %llu "
                      "frames of silence)\n",
                      static_cast<unsigned long long>(r.Check.Check.ReferenceFrames),
                      static_cast<unsigned long long>(r.Check.Check.LeadingFrames));
    } else if (r.Check.Check.Equal) {
        std::snprintf(line, sizeof(line),
                      "Verification: MISMATCH: %llu frames of sound after the signal's end\n",
                      static_cast<unsigned long long>(r.Check.TrailingFrames));
    } else {
        // The strings made by to_string live until the end of the whole snprintf call, so their
        // c_str pointers are still valid while the line is formatted.
        std::snprintf(line, sizeof(line),
                      "Verification: MISMATCH: %llu of %llu frames received intact; first difference at frame %s; "
                      "the first sound is signal frame %s (modulo 4096)\n",
                      static_cast<unsigned long long>(r.Check.Check.MatchedFrames),
                      static_cast<unsigned long long>(r.Check.Check.ReferenceFrames),
                      r.Check.Check.FirstMismatch ? std::to_string(*r.Check.Check.FirstMismatch).c_str() : "none",
                      r.Check.FirstHeardSignalFrame ? std::to_string(*r.Check.FirstHeardSignalFrame).c_str() : "none");
    }
    s += line;
    return s;
}

// The ordered json type keeps the keys in the order they are set here. Unlike the text report, it
// writes the same check keys whatever the outcome.
std::string FormatJson(const AsioRecord& r) {
    nlohmann::ordered_json j;
    j["device"] = r.Device;
    j["road"] = "asio-kernel";
    nlohmann::ordered_json client;
    client["duplex"] = r.Duplex;
    client["rate"] = r.Rate;
    client["channels"] = r.PinChannels;
    client["container_bytes"] = r.PinContainerBytes;
    client["half_samples"] = r.HalfSamples;
    client["sample_type"] = tessivo_client::kAsioInt32LSB;
    client["frames_written"] = r.Written.Frames();
    client["frames_captured"] = r.CapturedFrames;
    client["switches"] = r.Counters.Switches;
    client["missed_switches"] = r.Counters.MissedSwitches;
    client["repeated_halves"] = r.Counters.RepeatedHalves;
    client["timeouts"] = r.Counters.Timeouts;
    client["start_reports"] = r.Counters.StartsSent;
    client["start_report_errors"] = r.Counters.StartErrors;
    j["client"] = client;
    nlohmann::ordered_json format;
    format["rate"] = r.Format.Rate;
    format["channels"] = r.Format.Channels;
    format["subslot_bytes"] = r.Format.SubslotBytes;
    j["device_format"] = format;
    j["frames_received"] = r.Check.Check.ReceivedFrames;
    j["underruns"] = r.Sink.Underruns;
    j["overflows"] = r.Sink.Overflows;
    nlohmann::ordered_json check;
    check["equal"] = r.Check.Equal();
    check["reference_frames"] = r.Check.Check.ReferenceFrames;
    check["leading_frames"] = r.Check.Check.LeadingFrames;
    check["matched_frames"] = r.Check.Check.MatchedFrames;
    // The value is wrapped in a json object so that both arms of the conditional convert to one
    // type; a plain integer and nullptr have none in common. An absent value is written as null,
    // which keeps it apart from a mismatch at frame 0.
    check["first_mismatch"] = r.Check.Check.FirstMismatch ? nlohmann::ordered_json(*r.Check.Check.FirstMismatch) : nullptr;
    check["trailing_frames"] = r.Check.TrailingFrames;
    check["first_heard_signal_frame"] =
        r.Check.FirstHeardSignalFrame ? nlohmann::ordered_json(*r.Check.FirstHeardSignalFrame) : nullptr;
    check["mismatch_signal_frame"] =
        r.Check.MismatchSignalFrame ? nlohmann::ordered_json(*r.Check.MismatchSignalFrame) : nullptr;
    j["verification"] = check;
    return j.dump(2) + "\n";
}

// The client's whole run in its own process: open, run, a signal of `signalFrames` frames and
// then silence until the device has everything, stop, close.
bool RunClient(const std::wstring& waveLink, const PlayAsioOptions& options, uint64_t signalFrames, AsioRecord* r,
               const std::function<bool(uint64_t)>& delivered, std::string* error) {
    using tessivo_client::AsioKernelClient;
    AsioKernelClient client(waveLink);
    tessivo_client::AsioKernelSetup setup;
    setup.Render = true;
    setup.Capture = options.Duplex;
    setup.Rate = r->Rate;
    // The option counts one half, while the client's buffer holds both: 512 samples per half are
    // requested as 1024.
    setup.BufferSamples = 2 * options.BufferSamples;
    setup.SampleType = tessivo_client::kAsioInt32LSB;
    if (client.Open(setup) != 0) {
        *error = "the ASIO kernel client failed: " + client.FailedStep();
        return false;
    }
    r->PinChannels = client.Render().Channels;
    r->PinContainerBytes = client.Render().ContainerBytes;
    r->HalfSamples = client.HalfSamples();
    const uint32_t half = r->HalfSamples;
    const uint32_t channels = r->PinChannels;
    // half divides the switch limit below and is the writer's step, so zero would mean a division
    // by zero and a signal that never advances.
    if (half == 0) {
        *error = "the ASIO kernel client got a map without samples";
        return false;
    }
    if (client.Run() != 0) {
        *error = "the ASIO kernel client failed: " + client.FailedStep();
        return false;
    }
    // Machine time: the signal, and three seconds for the start and the render lead.
    const uint64_t maxSwitches = (signalFrames + 3ull * r->Rate) / half + 4;
    // Built from the opened pin's channels and half size, not from the options, because Fill
    // copies exactly that many samples into a channel's half.
    AsioSignalWriter writer(r->Rate, channels, half, signalFrames);
    bool ok = true;
    while (ok) {
        // The callback does the work of a switch: it refills the half named by the switch and
        // counts the capture half. A timeout below the limit falls through to the later
        // conditions, so the run can still end normally after one.
        const AsioKernelClient::Wake wake = client.WaitSwitch(kSwitchWaitMs, [&](const tessivo_client::AsioSwitch& s) {
            writer.Fill(client, s.Half);
            // Only the frame count is kept; the captured samples are not compared with anything. A
            // missing channel 0 half adds nothing.
            if (options.Duplex && client.CaptureHalf(0, s.Half) != nullptr) r->CapturedFrames += half;
        });
        if (wake == AsioKernelClient::Wake::DeviceGone) {
            *error = "the device went away while streaming (status " +
                     StatusText(static_cast<int32_t>(client.Counters().DeviceStatus)) + ")";
            ok = false;
        } else if (wake == AsioKernelClient::Wake::Timeout && client.Counters().Timeouts >= kMaxTimeouts) {
            *error = "no half switch for " + std::to_string(kMaxTimeouts * kSwitchWaitMs) + " ms";
            ok = false;
        } else if (writer.SignalDone() && delivered(signalFrames + kSettleHalves * half)) {
            // The device has heard as many frames as the signal and the silence after it: a
            // half lost on the way would otherwise end the run before the last ones arrived.
            break;
        } else if (client.Counters().Switches > maxSwitches) {
            break;   // the check says what is missing
        }
    }
    // Copied on the failure paths out of the loop too. Reaching the switch limit leaves ok true,
    // so a short delivery is reported by the check as a mismatch and not as a client failure.
    r->Written = writer.Written();
    r->Counters = client.Counters();
    client.Stop();
    client.Close();
    return ok;
}

}  // namespace

// The written copy is described as 4-byte containers because the client opens with Int32LSB; the
// later conversion to the device's format reads its layout from these fields. The scratch buffer
// holds one channel's half and is reused for all channels.
AsioSignalWriter::AsioSignalWriter(uint32_t rate, uint32_t channels, uint32_t halfSamples, uint64_t signalFrames)
    : half_(halfSamples), signalFrames_(signalFrames), samples_(halfSamples) {
    written_.Rate = rate;
    written_.Channels = channels;
    written_.ContainerBytes = 4;
}

// Writes one half of sound to the client and appends only its signal part to the written copy. The
// halves are separate per channel, while the copy is interleaved, so frame i of channel c lands at
// sample i * channels + c.
void AsioSignalWriter::Fill(tessivo_client::AsioKernelClient& client, uint32_t half) {
    const uint32_t channels = written_.Channels;
    // Signal frames in this half. The test before the subtraction keeps the unsigned difference
    // from wrapping once the signal is over. For 48000 frames in halves of 512, 93 halves are
    // full, the 94th carries 48000 - 47616 = 384 frames, and later ones carry none.
    const uint64_t signal = frame_ < signalFrames_ ? std::min<uint64_t>(half_, signalFrames_ - frame_) : 0;
    const size_t at = written_.Bytes.size();
    written_.Bytes.resize(at + signal * channels * 4);
    for (uint32_t c = 0; c < channels; ++c) {
        // The rest of the half is zeroed explicitly, because the halves are reused and the samples
        // of an earlier turn would otherwise sound again.
        for (uint32_t i = 0; i < half_; ++i) samples_[i] = i < signal ? tessivo_client::AsioSignalSample(frame_ + i, c) : 0;
        uint8_t* dst = client.RenderHalf(c, half);
        // A channel without a half is skipped here, yet its samples still enter the written copy
        // below, so the reference stays complete for all channels.
        if (dst != nullptr) std::memcpy(dst, samples_.data(), half_ * sizeof(uint32_t));
        for (uint64_t i = 0; i < signal; ++i)
            std::memcpy(written_.Bytes.data() + at + (i * channels + c) * 4, &samples_[i], 4);
    }
    // Advances by the whole half, silence included, so after the last signal half the position
    // lies past the signal's length, for example 48128 for 48000 frames.
    frame_ += half_;
}

std::optional<AsioCheck> CheckAsioReceived(const PcmAudio& written, const DeviceFormat& device,
                                           const std::vector<uint8_t>& received) {
    // The client writes 32-bit samples, but the device may carry narrower ones, so both sides are
    // compared in the device's container. Without a conversion there is no result at all, which
    // the caller reports separately from a mismatch.
    const std::optional<PcmAudio> reference = ConvertToDeviceFormat(written, device);
    if (!reference) return std::nullopt;
    AsioCheck out;
    out.Check = VerifyReceived(*reference, received);
    // Where the device's sound starts inside the signal: the top 12 bits of channel 0 count
    // frames from 1.
    const uint32_t fb = reference->FrameBytes();
    const uint32_t d = reference->ContainerBytes;
    // Reads the signal's frame number back from a received frame, where f counts from the start of
    // the recording. Gives nothing for a silent frame, for an index past the end, or for one-byte
    // samples, which cannot hold the 12-bit counter.
    auto signalFrame = [&](uint64_t f) -> std::optional<uint32_t> {
        const uint8_t* frame = received.data() + f * fb;
        if (d < 2 || f >= out.Check.ReceivedFrames || IsSilentFrame(frame, reference->Channels, d)) return std::nullopt;
        uint32_t v = 0;
        // Places the little-endian sample at the top of 32 bits whatever its width: three bytes go
        // to shifts 8, 16 and 24, two bytes to 16 and 24.
        for (uint32_t b = 0; b < d; ++b) v |= static_cast<uint32_t>(frame[b]) << (8 * (4 - d + b));
        // Undoes the count from 1: three bytes 00 10 00 give 0x00100000, whose top 12 bits are 1,
        // so this is frame 0. The number wraps at 4096, and signal frame 5000 reads as 904.
        return ((v >> 20) - 1) & 0xFFF;
    };
    // Silent frames give no value, so the loop runs on to the first audible one.
    for (uint64_t f = 0; f < out.Check.ReceivedFrames && !out.FirstHeardSignalFrame; ++f) out.FirstHeardSignalFrame = signalFrame(f);
    // The mismatch index is relative to the reference, so the leading frames are added to find it
    // in the recording. The result stays empty when the recording ends before that point or is
    // silent there.
    if (out.Check.FirstMismatch) out.MismatchSignalFrame = signalFrame(out.Check.LeadingFrames + *out.Check.FirstMismatch);
    if (out.Check.Equal) {
        // After the signal the client wrote silence: any sound after it was played twice or
        // came from elsewhere.
        for (uint64_t f = out.Check.LeadingFrames + out.Check.ReferenceFrames; f < out.Check.ReceivedFrames; ++f)
            if (!IsSilentFrame(received.data() + f * fb, reference->Channels, reference->ContainerBytes))
                ++out.TrailingFrames;
    }
    return out;
}

// Looks through the raw arguments before they are parsed, so the flag counts at any position.
bool WantsAsioKernel(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--asio-kernel") return true;
    return false;
}

std::string PlayAsioUsage() {
    return "usage: tessivo-sim play --asio-kernel " + std::string(kDeviceUsage) + " [--rate HZ]\n"
           "                        [--seconds S] [--buffer-samples N] [--duplex] [--json]\n"
           "  plays a test signal through the driver's shared ASIO halves from a client in a user\n"
           "  process (as the ASIO driver streams) and checks that the device received exactly what\n"
           "  the client wrote, converted from 32-bit samples to the device's container\n" +
           OptionUsage("DEVICE, --descriptors, --rates, --json", "as for describe (describe --help)") +
           OptionUsage("--rate HZ", "the pins' rate (default: the driver's default rate)") +
           OptionUsage("--seconds S", "the signal's length (default 1)") +
           OptionUsage("--buffer-samples N", "samples per channel in one half, the ASIO buffer size (default 512)") +
           OptionUsage("--duplex", "open the capture pin too; the switch event goes to it");
}

bool ParsePlayAsioArguments(const std::vector<std::string>& args, PlayAsioOptions* options, std::string* error) {
    *options = PlayAsioOptions();
    OptionSet set;
    // The road flag itself must be listed here, or the parser would not know the argument that
    // selected it. It stores nothing: take lets it fall through to the final return.
    set.Flags = {"--asio-kernel", "--duplex"};
    set.Valued = {"--rate", "--seconds", "--buffer-samples"};
    set.Refused = {"--in", "--out", "--record", "--ppm"};
    set.Road = "--asio-kernel";
    auto take = [&](const std::string& arg, const std::string& value, std::string* why) {
        if (arg == "--duplex") {
            options->Duplex = true;
        } else if (arg == "--rate") {
            return ParseRateOption(value, &options->Rate, why);
        } else if (arg == "--seconds") {
            return ParseSecondsOption(value, &options->Seconds, why);
        } else if (arg == "--buffer-samples") {
            double number = 0;
            // The range test comes before the cast, so the conversion to 32 bits cannot overflow.
            // The comparison with floor rejects fractions such as 512.5 and also NaN, which passes
            // both range tests. Sizes need not be powers of two.
            if (!ParseNumber(value, &number) || number < kMinBufferSamples || number > kMaxBufferSamples ||
                number != std::floor(number)) {
                *why = "--buffer-samples: '" + value + "' is not a count from " + std::to_string(kMinBufferSamples) +
                       " to " + std::to_string(kMaxBufferSamples);
                return false;
            }
            options->BufferSamples = static_cast<uint32_t>(number);
        }
        return true;
    };
    return ReadOptions(args, set, take, &options->Device, error);
}

// Sets up the device, runs the client against it and judges the result. Failures before the check
// print only an error, while a mismatch still prints the full report.
int PlayAsioCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    PlayAsioOptions options;
    int exitCode = kExitOk;
    if (!StartCommand("play", args, &options, ParsePlayAsioArguments, PlayAsioUsage(),
                      [](const PlayAsioOptions& o) { return o.Device.Help; }, out, err, &exitCode))
        return exitCode;
    std::string error;
    const CommandFailure fail{"play", err};

    AsioRecord r;
    r.Duplex = options.Duplex;
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model;
    int code = CreateDeviceModel(options.Device, &model, &error);
    if (code != kExitOk) return fail(code, error);
    r.Device = DeviceLabel(options.Device);
    sim::usb::audio::StreamingParts parts = sim::usb::audio::AttachStreaming(*model, {});
    // The recorder below dereferences parts.Render, so a device without a render interface has to
    // be turned away first.
    if (!parts.Render) return fail(kExitBadInput, r.Device + " has no render interface to play to");
    if (options.Duplex && !parts.Capture) return fail(kExitBadInput, r.Device + " has no capture interface for --duplex");
    // The paced clock as for the Windows-audio road: a loaded host slows the machine down
    // instead of making the client's switches or the USB frames late, so the check judges the
    // driver alone.
    PacedClock paced(1.0);
    // Created before the device is plugged in and kept outside the callback, so it covers the
    // whole stream and can still be read afterwards.
    OutRecorder recorder(*parts.Render);
    const int plugged = WithPluggedDevice(
        model,
        [&](const std::wstring& waveLink) {
            // A rate of 0 is treated like no rate. The driver's default can be asked for only
            // here, since it needs the link of the loaded filter.
            r.Rate = options.Rate.value_or(0) != 0 ? *options.Rate : DriverDefaultRate(waveLink);
            // Rounded up, so a very short positive length still gives sound: 0.0001 s at 48000 Hz
            // is 4.8 frames and becomes 5.
            const uint64_t signalFrames = static_cast<uint64_t>(std::ceil(options.Seconds * r.Rate));
            auto delivered = [&](uint64_t frames) { return recorder.HeardFrames() >= frames; };
            sim::Process host(L"asiohost.exe");
            bool ok = false;
            // The references captured here carry the results out of the simulated process;
            // RunClient reports through r and error, and the flag becomes an exit code after the
            // process has been terminated.
            sim::RunInProcess(host, [&] { ok = RunClient(waveLink, options, signalFrames, &r, delivered, &error); });
            host.Terminate(0);
            if (!ok) code = kExitDriverRefused;
        },
        &error);
    // A failure of the plug-in stage replaces the code the client left.
    if (plugged != kExitOk) code = plugged;
    // Assigns only the base part of the record, so the fields RunClient filled in stay as they
    // are.
    static_cast<Reception&>(r) = recorder.Finish();
    if (code != kExitOk) return fail(code, error);

    // The whole recording is read with a single frame layout, so bytes received in two formats
    // could not be compared.
    if (r.FormatChanged) return fail(kExitNotEqual, "the device's OUT format changed while it received the stream");
    const std::optional<AsioCheck> check = CheckAsioReceived(r.Written, r.Format, r.Received);
    if (!check) return fail(kExitNotEqual, "the device received no stream in a format the check knows");
    r.Check = *check;
    const std::string text = options.Device.Json ? FormatJson(r) : FormatText(r);
    std::fwrite(text.data(), 1, text.size(), out);
    // The report has already been written at this point, so a mismatch is visible both in the
    // output and in the exit status.
    return r.Check.Equal() ? kExitOk : kExitNotEqual;
}

}  // namespace tessivo_sim
