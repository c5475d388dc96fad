#include "CommandLine.h"
#include "Play.h"

#include <wdm.h>
#include <ksmedia.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "PlayAsio.h"
#include "PlayAsioHost.h"
#include "PacedClock.h"
#include "PlayDevice.h"
#include "client/FilterReport.h"
#include "sim/audio/AudioEngine.h"
#include "sim/io/DeviceNodes.h"
#include "sim/kernel/Clock.h"
#include "sim/pnp/PnpManager.h"
#include "sim/process/ProgramFiles.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/AudioDeviceModel.h"
#include "sim/usb/audio/StreamAttach.h"

namespace tessivo_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Longest play: a test signal this long at 768 kHz, 8 channels, 4 bytes is ~2.4 GB in memory.

// Everything the play saw, for the two output forms.
struct PlayRecord : Reception {
    std::string Device;
    std::string Input;                 // the file, or "test signal"
    PcmAudio Played;                   // what the engine was given
    uint64_t FramesWritten = 0;        // frames the engine wrote into the render pin's buffer
    uint64_t Starvations = 0;
    PcmAudio Recorded;                 // what the capture pin delivered
    Verification Check;
};

// The silent byte of a container (8-bit samples are unsigned).
uint8_t SilenceByte(uint32_t containerBytes) { return containerBytes == 1 ? 0x80 : 0x00; }


std::string EngineFormatText(const sim::audio::EngineFormat& f) {
    return std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.channels) + " channels, " +
           std::to_string(f.bitsPerSample) + "-bit" + (f.floatingPoint ? " float" : "");
}

void PrintProgress(std::FILE* out, double done, double total) {
    constexpr int kWidth = 30;
    const double f = total <= 0 ? 1.0 : std::min(1.0, done / total);
    const int filled = static_cast<int>(f * kWidth);
    std::fprintf(out, "\r[%.*s%*s] %3d%%  %.1f/%.1f s", filled, "##############################", kWidth - filled, "",
                 static_cast<int>(f * 100), done, total);
    std::fflush(out);
}

std::string FormatText(const PlayRecord& r) {
    char line[256];
    std::string s;
    s += "Device " + r.Device + "\n";
    std::snprintf(line, sizeof(line), "Played %s: %llu frames, %u Hz, %u channels, %u-bit%s\n", r.Input.c_str(),
                  static_cast<unsigned long long>(r.Played.Frames()), r.Played.Rate, r.Played.Channels,
                  r.Played.ContainerBytes * 8, r.Played.Float ? " float" : "");
    s += line;
    std::snprintf(line, sizeof(line), "Frames written by the engine: %llu (starved %llu times)\n",
                  static_cast<unsigned long long>(r.FramesWritten), static_cast<unsigned long long>(r.Starvations));
    s += line;
    std::snprintf(line, sizeof(line), "Device OUT format: %u Hz, %u channels, %u-byte samples\n", r.Format.Rate,
                  r.Format.Channels, r.Format.SubslotBytes);
    s += line;
    std::snprintf(line, sizeof(line),
                  "Frames the device received: %llu (played %llu); underruns %llu, overflows %llu\n",
                  static_cast<unsigned long long>(r.Check.ReceivedFrames),
                  static_cast<unsigned long long>(r.Sink.PlayedFrames), static_cast<unsigned long long>(r.Sink.Underruns),
                  static_cast<unsigned long long>(r.Sink.Overflows));
    s += line;
    if (r.Check.Equal) {
        std::snprintf(line, sizeof(line),
                      "Verification: the device received exactly what was played (%llu frames, after %llu frames "
                      "of silence)\n",
                      static_cast<unsigned long long>(r.Check.ReferenceFrames),
                      static_cast<unsigned long long>(r.Check.LeadingFrames));
    } else {
        std::snprintf(line, sizeof(line),
                      "Verification: MISMATCH: %llu of %llu frames received intact; first difference at frame %s\n",
                      static_cast<unsigned long long>(r.Check.MatchedFrames),
                      static_cast<unsigned long long>(r.Check.ReferenceFrames),
                      r.Check.FirstMismatch ? std::to_string(*r.Check.FirstMismatch).c_str() : "none");
    }
    s += line;
    return s;
}

std::string FormatJson(const PlayRecord& r) {
    nlohmann::ordered_json j;
    j["device"] = r.Device;
    j["input"] = r.Input;
    nlohmann::ordered_json played;
    played["frames"] = r.Played.Frames();
    played["rate"] = r.Played.Rate;
    played["channels"] = r.Played.Channels;
    played["bits"] = r.Played.ContainerBytes * 8;
    played["float"] = r.Played.Float;
    j["played"] = played;
    j["frames_written"] = r.FramesWritten;
    j["engine_starvations"] = r.Starvations;
    nlohmann::ordered_json format;
    format["rate"] = r.Format.Rate;
    format["channels"] = r.Format.Channels;
    format["subslot_bytes"] = r.Format.SubslotBytes;
    j["device_format"] = format;
    j["frames_received"] = r.Check.ReceivedFrames;
    j["frames_played_by_device"] = r.Sink.PlayedFrames;
    j["underruns"] = r.Sink.Underruns;
    j["overflows"] = r.Sink.Overflows;
    j["recorded_frames"] = r.Recorded.Frames();
    nlohmann::ordered_json check;
    check["equal"] = r.Check.Equal;
    check["reference_frames"] = r.Check.ReferenceFrames;
    check["leading_frames"] = r.Check.LeadingFrames;
    check["matched_frames"] = r.Check.MatchedFrames;
    check["first_mismatch"] = r.Check.FirstMismatch ? nlohmann::ordered_json(*r.Check.FirstMismatch) : nullptr;
    j["verification"] = check;
    return j.dump(2) + "\n";
}

}  // namespace

bool PlayThroughEngine(const std::wstring& waveLink, PcmAudio* played, bool record, EngineRun* run,
                       const std::function<void(uint64_t)>& progress, const std::function<bool(uint64_t)>& delivered,
                       std::string* error) {
    sim::audio::EngineFormat wanted;
    wanted.channels = static_cast<uint16_t>(played->Channels);
    wanted.bitsPerSample = static_cast<uint16_t>(played->ContainerBytes * 8);
    wanted.sampleRate = played->Rate;
    // 60 ms written ahead of the play position: on a loaded host the pump thread can miss a
    // period or two, and the driver must never reach a region the engine has not written yet.
    sim::audio::AudioEngine render(sim::audio::AudioEngine::Options{.periodMs = 10, .leadMs = 60});
    // The input's own format first; then, as the Windows engine picks a device format to mix
    // into, the other integer containers and stereo at the input's rate.
    uint32_t e = render.Open(waveLink, false, wanted, &run->Render);
    for (uint16_t bits : {16, 24, 32}) {
        for (uint16_t channels : {wanted.channels, uint16_t(2)}) {
            if (e == 0) break;
            sim::audio::EngineFormat other = wanted;
            other.bitsPerSample = bits;
            other.channels = channels;
            if (other == wanted) continue;
            e = render.Open(waveLink, false, other, &run->Render);
        }
    }
    if (e != 0) {
        *error = "the render pin did not open for " + EngineFormatText(wanted) + ": error " + std::to_string(e);
        return false;
    }
    if (run->Render.sampleRate != played->Rate || run->Render.floatingPoint) {
        *error = "the render pin runs " + EngineFormatText(run->Render) + ", not " + EngineFormatText(wanted);
        return false;
    }
    if (!(run->Render == wanted)) {
        std::optional<PcmAudio> mixed = ConvertToDeviceFormat(
            *played, {played->Rate, run->Render.channels, static_cast<uint32_t>(run->Render.bitsPerSample / 8)});
        if (!mixed) {
            *error = "the input cannot be converted to the pin's " + EngineFormatText(run->Render);
            return false;
        }
        *played = std::move(*mixed);
    }

    sim::audio::AudioEngine capture;
    std::mutex recordedLock;
    if (record) {
        sim::audio::EngineFormat chosen;
        e = capture.Open(waveLink, true, wanted, &chosen);
        if (e != 0) {
            *error = "the capture pin did not open for " + EngineFormatText(wanted) + ": error " + std::to_string(e);
            return false;
        }
        run->Recorded.Rate = chosen.sampleRate;
        run->Recorded.Channels = chosen.channels;
        run->Recorded.ContainerBytes = chosen.bitsPerSample / 8u;
        run->Recorded.Float = chosen.floatingPoint;
        e = capture.StartCapture([&](const uint8_t* data, size_t bytes) {
            std::lock_guard<std::mutex> guard(recordedLock);
            run->Recorded.Bytes.insert(run->Recorded.Bytes.end(), data, data + bytes);
        });
        if (e != 0) {
            *error = "the capture pin did not start: error " + std::to_string(e);
            return false;
        }
    }

    // After the input, silence, as the Windows engine keeps a stream fed once its source ran
    // dry: the driver takes the buffer in whole regions, so the input's last partial region
    // reaches the device only when something follows it.
    const uint32_t frameBytes = played->FrameBytes();
    const size_t padBytes = static_cast<size_t>(played->Rate / 5) * frameBytes;   // 200 ms
    const uint8_t silence = SilenceByte(played->ContainerBytes);
    size_t offset = 0;
    const std::vector<uint8_t>& bytes = played->Bytes;
    e = render.StartRender([&](uint8_t* out, size_t room) {
        size_t n = 0;
        if (offset < bytes.size()) {
            n = std::min(room, bytes.size() - offset);
            std::memcpy(out, bytes.data() + offset, n);
        } else {
            n = std::min(room, bytes.size() + padBytes - offset);
            std::memset(out, silence, n);
        }
        offset += n;
        return n;
    });
    if (e != 0) {
        *error = "the render pin did not start: error " + std::to_string(e);
        return false;
    }
    // Machine time: the length of the input, and a margin for the start and the lead.
    const uint64_t limitMs = played->Frames() * 1000 / played->Rate + 2000;
    bool drained = false;
    for (uint64_t waited = 0; !drained && waited < limitMs; waited += 100) {
        drained = render.WaitFor([&] { return render.Drained(); }, 100);
        if (progress) progress(render.Counters().bytesWritten / frameBytes);
    }
    if (drained) render.WaitFor([&] { return delivered(played->Frames()); }, 1000);
    const sim::audio::EngineCounters counters = render.Counters();
    run->FramesWritten = std::min<uint64_t>(counters.bytesWritten / frameBytes, played->Frames());
    run->Starvations = counters.starvations;
    render.Close();
    if (record) capture.Close();
    if (!drained) {
        *error = "the render stream did not play out within " + std::to_string(limitMs) + " ms (" +
                 std::to_string(run->FramesWritten) + " of " + std::to_string(played->Frames()) +
                 " frames written, " + std::to_string(counters.errors) + " failed requests)";
        return false;
    }
    return true;
}

std::string PlayUsage() {
    return "usage: tessivo-sim play " + std::string(kDeviceUsage) + " [--in FILE.wav] [--rate HZ]\n"
           "                        [--seconds S] [--out FILE.wav] [--record FILE.wav] [--ppm N] [--speed X]\n"
           "                        [--json]\n"
           "  plugs the device in (default " +
           std::string(sim::usb::audio::kDefaultAudioDevice) +
           "), lets the PnP manager load the driver, plays the input through\n"
           "  the simulated audio engine and checks that the device received exactly what was played\n" +
           OptionUsage("DEVICE, --descriptors, --rates, --json", "as for describe (describe --help)") +
           OptionUsage("--in FILE.wav", "the audio to play (8/16/24/32-bit PCM); default a test signal") +
           OptionUsage("--rate HZ", "the test signal's rate (default: the driver's default rate)") +
           OptionUsage("--seconds S", "the test signal's length (default 1), or how much of --in to play") +
           OptionUsage("--out FILE.wav", "write exactly what the device's OUT endpoint received, in its format") +
           OptionUsage("--record FILE.wav", "write what the capture pin delivered") +
           OptionUsage("--ppm N", "the device clock's error from nominal, in parts per million") +
           OptionUsage("--speed X", "run the machine up to X times faster than real time (default 1);\n"
                                    "it slows down instead whenever the host cannot keep up") +
           OptionUsage("--asio-kernel", "play through the driver's shared ASIO halves instead (play --asio-kernel --help)") +
           OptionUsage("--asio", "play through the ASIO driver from the ASIO host program (play --asio --help)");
}

bool ParsePlayArguments(const std::vector<std::string>& args, PlayOptions* options, std::string* error) {
    *options = PlayOptions();
    OptionSet set;
    set.Valued = {"--in", "--rate", "--seconds", "--out", "--record", "--ppm", "--speed"};
    auto take = [&](const std::string& arg, const std::string& value, std::string* why) {
        double number = 0;
        if (arg == "--in" || arg == "--out" || arg == "--record") {
            std::string& file = arg == "--in" ? options->InFile : arg == "--out" ? options->OutFile : options->RecordFile;
            return ParseFileOption(arg, value, &file, why);
        }
        if (arg == "--rate") {
            return ParseRateOption(value, &options->Rate, why);
        } else if (arg == "--seconds") {
            return ParseSecondsOption(value, &options->Seconds, why);
        } else if (arg == "--speed") {
            return ParseSpeedOption(value, &options->Speed, why);
        } else {
            if (!ParseNumber(value, &number) || std::fabs(number) > 1000) {
                *why = "--ppm: '" + value + "' is not a clock error between -1000 and 1000 ppm";
                return false;
            }
            options->Ppm = number;
        }
        return true;
    };
    if (!ReadOptions(args, set, take, &options->Device, error)) return false;
    if (options->Rate && !options->InFile.empty()) {
        *error = "--rate sets the test signal's rate; an --in file plays at its own rate";
        return false;
    }
    return true;
}

PcmAudio GenerateTestSignal(uint32_t rate, uint32_t channels, uint64_t frames) {
    PcmAudio a;
    a.Rate = rate;
    a.Channels = channels;
    a.ContainerBytes = 2;
    a.Bytes.resize(frames * a.FrameBytes());
    for (uint64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) {
            const double t = static_cast<double>(f) / rate;
            const auto v = static_cast<int16_t>(std::lround(16383.0 * std::sin(2 * kPi * 440.0 * (c + 1) * t)));
            uint8_t* p = a.Bytes.data() + (f * channels + c) * 2;
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        }
    return a;
}

std::optional<PcmAudio> ConvertToDeviceFormat(const PcmAudio& in, const DeviceFormat& device) {
    if (in.Float || in.ContainerBytes < 1 || in.ContainerBytes > 4 || device.SubslotBytes < 1 ||
        device.SubslotBytes > 4 || device.Channels == 0)
        return std::nullopt;
    PcmAudio out;
    out.Rate = device.Rate;
    out.Channels = device.Channels;
    out.ContainerBytes = device.SubslotBytes;
    const uint64_t frames = in.Frames();
    out.Bytes.assign(frames * out.FrameBytes(), SilenceByte(out.ContainerBytes));
    const uint32_t s = in.ContainerBytes;
    const uint32_t d = out.ContainerBytes;
    for (uint64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < std::min(in.Channels, out.Channels); ++c) {
            const uint8_t* src = in.Bytes.data() + (f * in.Channels + c) * s;
            uint8_t* dst = out.Bytes.data() + (f * out.Channels + c) * d;
            // Place the source's bytes at the top of a 4-byte signed value, then take the top of it.
            uint8_t wide[4] = {0, 0, 0, 0};
            for (uint32_t b = 0; b < s; ++b) wide[4 - s + b] = src[b];
            if (s == 1) wide[3] ^= 0x80;
            for (uint32_t b = 0; b < d; ++b) dst[b] = wide[4 - d + b];
            if (d == 1) dst[0] ^= 0x80;
        }
    }
    return out;
}

Verification VerifyReceived(const PcmAudio& reference, const std::vector<uint8_t>& received) {
    Verification v;
    const uint32_t fb = reference.FrameBytes();
    if (fb == 0) return v;
    v.ReferenceFrames = reference.Frames();
    v.ReceivedFrames = received.size() / fb;
    // The reference's first non-silent frame, and the first non-silent frame the device got.
    uint64_t firstSound = 0;
    while (firstSound < v.ReferenceFrames &&
           IsSilentFrame(reference.Bytes.data() + firstSound * fb, reference.Channels, reference.ContainerBytes))
        ++firstSound;
    uint64_t heard = 0;
    while (heard < v.ReceivedFrames &&
           IsSilentFrame(received.data() + heard * fb, reference.Channels, reference.ContainerBytes))
        ++heard;
    if (firstSound == v.ReferenceFrames) {
        // A silent reference: all the device must have had is silence.
        v.MatchedFrames = std::min(v.ReferenceFrames, v.ReceivedFrames);
        v.Equal = heard == v.ReceivedFrames && v.ReceivedFrames >= v.ReferenceFrames;
        if (!v.Equal) v.FirstMismatch = v.MatchedFrames;
        return v;
    }
    if (heard == v.ReceivedFrames || heard < firstSound) {
        v.FirstMismatch = firstSound;
        return v;
    }
    v.LeadingFrames = heard - firstSound;
    for (uint64_t f = 0; f < v.ReferenceFrames; ++f) {
        const uint64_t at = v.LeadingFrames + f;
        if (at >= v.ReceivedFrames ||
            std::memcmp(received.data() + at * fb, reference.Bytes.data() + f * fb, fb) != 0) {
            v.FirstMismatch = f;
            return v;
        }
        ++v.MatchedFrames;
    }
    v.Equal = true;
    return v;
}

int PlayCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (WantsAsioKernel(args)) return PlayAsioCommand(args, out, err);
    if (WantsAsioHost(args)) return PlayAsioHostCommand(args, out, err);
    PlayOptions options;
    int exitCode = kExitOk;
    if (!StartCommand("play", args, &options, ParsePlayArguments, PlayUsage(),
                      [](const PlayOptions& o) { return o.Device.Help; }, out, err, &exitCode))
        return exitCode;
    std::string error;
    const CommandFailure fail{"play", err};

    PlayRecord r;
    if (!options.InFile.empty()) {
        if (!ReadWav(options.InFile, &r.Played, &error)) return fail(kExitBadInput, error);
        if (r.Played.Float) return fail(kExitBadInput, options.InFile + ": float files cannot be played yet");
        if (options.Seconds) {
            const uint64_t keep = static_cast<uint64_t>(*options.Seconds * r.Played.Rate);
            if (keep < r.Played.Frames()) r.Played.Bytes.resize(keep * r.Played.FrameBytes());
        }
        r.Input = options.InFile;
    } else {
        r.Input = "test signal";   // made once the driver tells its default rate
    }

    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model;
    int code = CreateDeviceModel(options.Device, &model, &error);
    if (code != kExitOk) return fail(code, error);
    r.Device = DeviceLabel(options.Device);
    sim::usb::audio::StreamingParts parts = sim::usb::audio::AttachStreaming(*model, {.PpmError = options.Ppm});
    if (!parts.Render) return fail(kExitBadInput, r.Device + " has no render interface to play to");
    if (!options.RecordFile.empty() && !parts.Capture)
        return fail(kExitBadInput, r.Device + " has no capture interface to --record from");
    // The machine runs on the paced clock for the play: a loaded host slows it down instead of
    // making its USB frames late, so what the device receives depends on the driver alone. The
    // caller's clock comes back afterwards.
    PacedClock paced(options.Speed);
    OutRecorder recorder(*parts.Render);
    const int plugged = WithPluggedDevice(
        model,
        [&](const std::wstring& waveLink) {
            if (options.InFile.empty()) {
                // The test signal at the rate asked for, else at the rate the driver runs the
                // device at by default (the one a format intersection matches without a rate).
                const uint32_t rate = options.Rate.value_or(0) != 0 ? *options.Rate : DriverDefaultRate(waveLink);
                const double seconds = options.Seconds.value_or(kDefaultSignalSeconds);
                r.Played = GenerateTestSignal(rate, kSignalChannels, static_cast<uint64_t>(seconds * rate));
            }
            const bool progress = !options.Device.Json && isatty(fileno(out)) &&
                                  static_cast<double>(r.Played.Frames()) > r.Played.Rate;
            const double total = static_cast<double>(r.Played.Frames()) / r.Played.Rate;
            const uint32_t rate = r.Played.Rate;
            if (progress) PrintProgress(out, 0, total);
            std::function<void(uint64_t)> onProgress;
            if (progress)
                onProgress = [&, total, rate](uint64_t frames) {
                    PrintProgress(out, static_cast<double>(frames) / rate, total);
                };
            EngineRun run;
            // The device's frames from its first sound on (the stream starts with silence only
            // where the input does: the check places it by its first sound as well).
            auto delivered = [&](uint64_t frames) {
                const uint64_t heard = recorder.HeardFrames();
                return heard > 0 && heard >= frames;
            };
            if (!PlayThroughEngine(waveLink, &r.Played, !options.RecordFile.empty(), &run, onProgress, delivered,
                                   &error))
                code = kExitDriverRefused;
            r.FramesWritten = run.FramesWritten;
            r.Starvations = run.Starvations;
            r.Recorded = std::move(run.Recorded);
            if (progress) {
                PrintProgress(out, static_cast<double>(r.FramesWritten) / rate, total);
                std::fprintf(out, "\n");
            }
        },
        &error);
    if (plugged != kExitOk) code = plugged;
    static_cast<Reception&>(r) = recorder.Finish();
    if (code != kExitOk) return fail(code, error);

    if (r.FormatChanged) return fail(kExitNotEqual, "the device's OUT format changed while it received the stream");
    std::optional<PcmAudio> reference = ConvertToDeviceFormat(r.Played, r.Format);
    if (!reference) return fail(kExitNotEqual, "the device received no stream in a format the check knows");
    r.Check = VerifyReceived(*reference, r.Received);

    if (!options.OutFile.empty() && !WriteReceivedWav(options.OutFile, r, &error)) return fail(kExitBadInput, error);
    if (!options.RecordFile.empty() && !WriteWav(options.RecordFile, r.Recorded, &error))
        return fail(kExitBadInput, error);

    const std::string text = options.Device.Json ? FormatJson(r) : FormatText(r);
    std::fwrite(text.data(), 1, text.size(), out);
    return r.Check.Equal ? kExitOk : kExitNotEqual;
}

}  // namespace tessivo_sim
