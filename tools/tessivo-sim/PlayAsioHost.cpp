/*
 * Runs a simulated ASIO host against the installed driver and judges whether the simulated USB
 * device received what that host wrote. A run parses the options, plugs the device in, registers
 * the driver in one process and streams from a second one, while a recorder attached beforehand
 * keeps the bytes of the OUT stream. The expected audio is not captured on the way: it is computed
 * again afterwards from the session report and the same source, converted to the device's format
 * and compared. AsioHostRecord gathers the results for the text or JSON report. The filling
 * callback and the recomputation must therefore agree on narrowing, padding and channel order.
 */
#include "CommandLine.h"
#include "PlayAsioHost.h"
#include "PlayAsioHostSession.h"

#include <windows.h>

#include <AsioInterface.h>
#include <BufferSizeRule.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "AsioHost.h"
#include "PacedClock.h"
#include "PlayDevice.h"
#include "StdReg.h"
#include "Wav.h"
#include "sim/kernel/Process.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/UserProcessState.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/AudioDeviceModel.h"
#include "sim/usb/audio/StreamAttach.h"

namespace tessivo_sim {

namespace {

// Where the installer puts the ASIO driver on the simulated computer.
constexpr const wchar_t* kAsioInstallPath = L"C:\\Program Files\\Aurvik\\Tessivo\\Aurvik Tessivo Driver.dll";
// Applies only when neither --seconds nor an --in file gives a length.
constexpr double kDefaultSeconds = 1.0;
// The output half the CorruptHalf fault spoils (1-based, well past the first switch).
constexpr uint64_t kCorruptedHalf = 8;

// Everything one run yields. The Reception base is filled from the recorder when the device is
// gone, the session by the host program, and the rest is derived from those two.
struct AsioHostRecord : Reception {
    std::string Device;
    std::string Input;                   // the file, or "host signal"
    asiohost::SessionReport Session;
    std::vector<ASIOSampleType> OutputTypes;
    PcmAudio Written;                    // what the host wrote, 32-bit left-justified, narrowed to each type
    Verification Check;
    uint64_t TailFrames = 0;             // frames of the host's last half the stop cut off
    uint64_t TrailingFrames = 0;         // sound the device received after what the host wrote
    // The host signal's frame (modulo 65536) the device's first sound carries (containers of 3
    // and 4 bytes, the host's own signal only).
    std::optional<uint32_t> FirstHeardFrame;
    // The verdict that decides the exit status. It can be true while Check.Equal is false, because
    // a last half cut off by the stop is forgiven, and false while Check.Equal is true, when sound
    // follows the expected audio.
    bool Equal = false;
    uint64_t JitterP50Us = 0, JitterP99Us = 0, JitterMaxUs = 0;
};

// The keys every Windows installation has; the simulated computer's registry starts without
// them, and a server's registration writes below them.
void CreateSystemKeys() {
    // RegCreateKeyW opens a key that already exists, so running this again does no harm.
    for (const auto& key : {std::pair{HKEY_CLASSES_ROOT, L"CLSID"}, std::pair{HKEY_LOCAL_MACHINE, L"SOFTWARE"}}) {
        HKEY created = nullptr;
        if (RegCreateKeyW(key.first, key.second, &created) == ERROR_SUCCESS) RegCloseKey(created);
    }
}

// Clears the bits that a type of the given width cannot hold, leaving the sample left-justified:
// 0x12345678 at 16 bits becomes 0x12340000. A width of 0 would shift by 32, which is undefined, so
// callers sort out unknown types first.
int32_t Narrow(int32_t sample, uint32_t bits) {
    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    return static_cast<int32_t>(static_cast<uint32_t>(sample) & mask);
}

// Reads an interleaved sample and assumes 4-byte containers whatever the audio says of itself.
// There is no bounds check; callers compare frame and channel with the source beforehand. The copy
// avoids an unaligned read from the byte vector.
int32_t SampleAt(const PcmAudio& a, uint64_t frame, uint32_t channel) {
    int32_t v = 0;
    std::memcpy(&v, a.Bytes.data() + (frame * a.Channels + channel) * 4, 4);
    return v;
}

// One 32-bit left-justified sample in the layout of an integer or float32 ASIO type.
void EncodeSample(uint8_t* out, ASIOSampleType type, int32_t sample) {
    const uint32_t u = static_cast<uint32_t>(sample);
    // An unknown type gives 0 bytes here, so the loop below writes nothing.
    const uint32_t bytes = AsioTypeBits(type) / 8;
    const bool big = type == ASIOSTInt16MSB || type == ASIOSTInt24MSB || type == ASIOSTInt32MSB;
    if (type == ASIOSTFloat32LSB) {
        // Full scale maps to -1.0 up to about 1.0: 0x40000000 becomes 0.5. The division is done in
        // double, so the only rounding is the one to float.
        const float f = static_cast<float>(sample / 2147483648.0);
        std::memcpy(out, &f, 4);
        return;
    }
    for (uint32_t i = 0; i < bytes; ++i) {
        // Picks the most significant bytes of the sample. For 0x12345678 in 24 bits the
        // little-endian shifts are 8, 16, 24, giving 56 34 12, and the big-endian ones 24, 16, 8,
        // giving 12 34 56.
        const uint32_t shift = 8 * (big ? 3 - i : 4 - bytes + i);
        out[i] = static_cast<uint8_t>(u >> shift);
    }
}

// Jitter: how far each switch interval is from the nominal period.
void Jitter(AsioHostRecord* r) {
    // A session that never got a rate reports 0; the fallback keeps the division below defined.
    const double rate = r->Session.SampleRate > 0 ? r->Session.SampleRate : 48000.0;
    // 512 frames at 48000 Hz make a period of about 10666.67 us, so an interval of 10700 us counts
    // as a deviation of 33 us.
    const double periodUs = r->Session.BufferSize * 1e6 / rate;
    // A second report serves merely as a carrier for the deviations, so that IntervalPercentile
    // can be used on them. Early and late switches both count as positive distances.
    asiohost::SessionReport deviations;
    for (uint64_t interval : r->Session.IntervalsUs)
        deviations.IntervalsUs.push_back(static_cast<uint64_t>(std::llround(std::fabs(interval - periodUs))));
    r->JitterP50Us = asiohost::IntervalPercentile(deviations, 50);
    r->JitterP99Us = asiohost::IntervalPercentile(deviations, 99);
    r->JitterMaxUs = asiohost::IntervalPercentile(deviations, 100);
}

void Check(const PcmAudio& reference, bool writtenToStop, LONG period, AsioHostRecord* r) {
    const HostStreamCheck c = CheckHostStream(reference, writtenToStop, period, r->Received);
    r->Check = c.Check;
    r->TailFrames = c.TailFrames;
    r->TrailingFrames = c.TrailingFrames;
    r->Equal = c.Equal;
}

// Output 0's sample of the host signal, (1 << 24) | (frame << 8), read back from a device frame.
std::optional<uint32_t> FirstHeardFrame(const AsioHostRecord& r) {
    // The stream is read in the device's own container, not in the host's sample type.
    const uint32_t d = r.Format.SubslotBytes;
    const uint32_t fb = r.Format.Channels * d;
    // The frame number sits in bits 8 to 23 of the sample. A 2-byte container keeps bits 16 to 31
    // only and would lose the low half of it.
    if (d < 3 || fb == 0) return std::nullopt;
    // A partial frame at the end of the stream is left out.
    for (uint64_t at = 0; at + fb <= r.Received.size(); at += fb) {
        const uint8_t* frame = r.Received.data() + at;
        if (IsSilentFrame(frame, r.Format.Channels, d)) continue;
        uint32_t v = 0;
        // Puts the little-endian container back at the top of 32 bits. Frame 300 is sent as
        // 0x01012C00; a 3-byte container holds 2C 01 01, which is shifted by 8, 16 and 24 to the
        // same value, and the return below extracts 0x012C, that is 300.
        for (uint32_t b = 0; b < d; ++b) v |= static_cast<uint32_t>(frame[b]) << (8 * (4 - d + b));
        return (v >> 8) & 0xFFFF;
    }
    return std::nullopt;
}

// Gives the numeric type codes separated by commas, without spaces; an empty list gives empty
// text.
std::string TypeList(const std::vector<ASIOSampleType>& types) {
    std::string s;
    for (size_t i = 0; i < types.size(); ++i) s += (i ? "," : "") + std::to_string(types[i]);
    return s;
}

// The same line buffer is used for each formatted line and appended before the next one overwrites
// it. The device label is joined directly and so is not bound by the buffer's size.
std::string FormatText(const AsioHostRecord& r) {
    const asiohost::SessionReport& s = r.Session;
    char line[400];
    std::string t = "Device " + r.Device + "\n";
    std::snprintf(line, sizeof(line),
                  "ASIO driver: %s (version %ld), %ld inputs, %ld outputs, sample types %s\n", s.DriverName.c_str(),
                  static_cast<long>(s.DriverVersion), static_cast<long>(s.Inputs), static_cast<long>(s.Outputs),
                  TypeList(r.OutputTypes).c_str());
    t += line;
    std::snprintf(line, sizeof(line), "Host: %s, %.0f Hz, %ld frames per buffer, latencies in %ld / out %ld frames\n",
                  r.Input.c_str(), s.SampleRate, static_cast<long>(s.BufferSize), static_cast<long>(s.InputLatency),
                  static_cast<long>(s.OutputLatency));
    t += line;
    std::snprintf(line, sizeof(line),
                  "Switches: %llu delivered (%llu with time info), %llu missed, %llu repeated halves, %llu after "
                  "stop, %llu reset requests\n",
                  static_cast<unsigned long long>(s.Switches), static_cast<unsigned long long>(s.TimeInfoSwitches),
                  static_cast<unsigned long long>(s.MissedSwitches), static_cast<unsigned long long>(s.IndexRepeats),
                  static_cast<unsigned long long>(s.CallbacksAfterStop),
                  static_cast<unsigned long long>(s.ResetRequests));
    t += line;
    std::snprintf(line, sizeof(line),
                  "Switch interval: p50 %llu us, p99 %llu us, max %llu us; jitter p50 %llu us, p99 %llu us, max %llu "
                  "us\n",
                  static_cast<unsigned long long>(asiohost::IntervalPercentile(s, 50)),
                  static_cast<unsigned long long>(asiohost::IntervalPercentile(s, 99)),
                  static_cast<unsigned long long>(asiohost::IntervalPercentile(s, 100)),
                  static_cast<unsigned long long>(r.JitterP50Us), static_cast<unsigned long long>(r.JitterP99Us),
                  static_cast<unsigned long long>(r.JitterMaxUs));
    t += line;
    std::snprintf(line, sizeof(line), "Frames written per output: %llu; input halves %llu (%llu silent)\n",
                  static_cast<unsigned long long>(s.OutputFramesWritten),
                  static_cast<unsigned long long>(s.InputHalvesChecked),
                  static_cast<unsigned long long>(s.InputHalvesSilent));
    t += line;
    std::snprintf(line, sizeof(line), "Device OUT format: %u Hz, %u channels, %u-byte samples\n", r.Format.Rate,
                  r.Format.Channels, r.Format.SubslotBytes);
    t += line;
    std::snprintf(line, sizeof(line), "Frames the device received: %llu; underruns %llu, overflows %llu\n",
                  static_cast<unsigned long long>(r.Check.ReceivedFrames),
                  static_cast<unsigned long long>(r.Sink.Underruns), static_cast<unsigned long long>(r.Sink.Overflows));
    t += line;
    // The verdict has three outcomes, tested in this order: equal, right audio followed by extra
    // sound, and a real difference. The second must come before the third, since there the
    // interesting fact is the extra sound and a first mismatch may not exist.
    if (r.Equal) {
        std::snprintf(line, sizeof(line),
                      "Verification: the device received exactly what the host wrote (%llu frames after %llu frames "
                      "of silence; %llu frames of the last half cut off by the stop)\n",
                      static_cast<unsigned long long>(r.Check.ReferenceFrames - r.TailFrames),
                      static_cast<unsigned long long>(r.Check.LeadingFrames),
                      static_cast<unsigned long long>(r.TailFrames));
    } else if (r.TrailingFrames != 0) {
        std::snprintf(line, sizeof(line), "Verification: MISMATCH: %llu frames of sound after what the host wrote\n",
                      static_cast<unsigned long long>(r.TrailingFrames));
    } else {
        // The temporary strings behind the c_str() calls live until the end of this whole call, so
        // the pointers stay valid while snprintf reads them.
        std::snprintf(line, sizeof(line),
                      "Verification: MISMATCH: %llu of %llu frames received intact; first difference at frame %s; "
                      "the first sound is host frame %s\n",
                      static_cast<unsigned long long>(r.Check.MatchedFrames),
                      static_cast<unsigned long long>(r.Check.ReferenceFrames),
                      r.Check.FirstMismatch ? std::to_string(*r.Check.FirstMismatch).c_str() : "none",
                      r.FirstHeardFrame ? std::to_string(*r.FirstHeardFrame).c_str() : "unknown");
    }
    t += line;
    return t;
}

std::string FormatJson(const AsioHostRecord& r) {
    const asiohost::SessionReport& s = r.Session;
    // The ordered variant keeps the keys in the order they are assigned here, so moving an
    // assignment changes the output.
    nlohmann::ordered_json j;
    j["device"] = r.Device;
    j["road"] = "asio";
    j["input"] = r.Input;
    nlohmann::ordered_json driver;
    driver["name"] = s.DriverName;
    driver["version"] = s.DriverVersion;
    driver["inputs"] = s.Inputs;
    driver["outputs"] = s.Outputs;
    driver["output_sample_types"] = r.OutputTypes;
    driver["sample_rate"] = s.SampleRate;
    driver["buffer_frames"] = s.BufferSize;
    driver["input_latency"] = s.InputLatency;
    driver["output_latency"] = s.OutputLatency;
    j["driver"] = driver;
    nlohmann::ordered_json host;
    host["switches"] = s.Switches;
    host["time_info_switches"] = s.TimeInfoSwitches;
    host["missed_switches"] = s.MissedSwitches;
    host["repeated_halves"] = s.IndexRepeats;
    host["callbacks_after_stop"] = s.CallbacksAfterStop;
    host["reset_requests"] = s.ResetRequests;
    host["interval_p50_us"] = asiohost::IntervalPercentile(s, 50);
    host["interval_p99_us"] = asiohost::IntervalPercentile(s, 99);
    host["interval_max_us"] = asiohost::IntervalPercentile(s, 100);
    host["jitter_p50_us"] = r.JitterP50Us;
    host["jitter_p99_us"] = r.JitterP99Us;
    host["jitter_max_us"] = r.JitterMaxUs;
    host["frames_written"] = s.OutputFramesWritten;
    host["input_halves_checked"] = s.InputHalvesChecked;
    host["input_halves_silent"] = s.InputHalvesSilent;
    j["host"] = host;
    nlohmann::ordered_json format;
    format["rate"] = r.Format.Rate;
    format["channels"] = r.Format.Channels;
    format["subslot_bytes"] = r.Format.SubslotBytes;
    j["device_format"] = format;
    j["frames_received"] = r.Check.ReceivedFrames;
    j["underruns"] = r.Sink.Underruns;
    j["overflows"] = r.Sink.Overflows;
    nlohmann::ordered_json check;
    check["equal"] = r.Equal;
    check["reference_frames"] = r.Check.ReferenceFrames;
    check["leading_frames"] = r.Check.LeadingFrames;
    check["matched_frames"] = r.Check.MatchedFrames;
    // A missing value is written as null rather than left out, so readers find the key in both
    // cases.
    check["first_mismatch"] = r.Check.FirstMismatch ? nlohmann::ordered_json(*r.Check.FirstMismatch) : nullptr;
    check["tail_frames_cut"] = r.TailFrames;
    check["trailing_frames"] = r.TrailingFrames;
    check["first_heard_host_frame"] = r.FirstHeardFrame ? nlohmann::ordered_json(*r.FirstHeardFrame) : nullptr;
    j["verification"] = check;
    return j.dump(2) + "\n";
}

}  // namespace

// Returns the reason of the earliest step that failed, or empty text when the session went
// through. The tests follow the order of the host's calls, because a failed step makes the results
// of later ones meaningless. Having no output is tested last: the calls may all succeed and still
// leave nothing to check.
std::string SessionFailure(const asiohost::SessionReport& s) {
    if (FAILED(s.CreateResult)) return "the ASIO driver was not created (HRESULT " + std::to_string(s.CreateResult) + ")";
    if (s.InitResult != ASIOTrue) return "the ASIO driver's init failed: " + s.ErrorMessage;
    if (s.ChannelsResult != ASE_OK) return "getChannels failed: " + std::to_string(s.ChannelsResult);
    if (s.SetRateResult != ASE_OK) return "the driver refused the rate: " + std::to_string(s.SetRateResult);
    if (s.CreateBuffersResult != ASE_OK) return "createBuffers failed: " + std::to_string(s.CreateBuffersResult);
    if (s.StartResult != ASE_OK) return "start failed: " + std::to_string(s.StartResult);
    if (s.StopResult != ASE_OK) return "stop failed: " + std::to_string(s.StopResult);
    if (s.DisposeResult != ASE_OK) return "disposeBuffers failed: " + std::to_string(s.DisposeResult);
    if (s.Outputs == 0) return "the ASIO driver offers no output";
    return {};
}


// Must run before the host program, which needs the registration to create the driver. The module
// is mapped to its install path first, since registration goes through that path. Returns empty
// text on success.
std::string InstallAsioDriver() {
    sim::MapProgramFile(kAsioInstallPath, TESSIVO_ASIO_MODULE);
    // Starts as a failure, so a process body that ends before the assignment is not taken for a
    // successful registration.
    HRESULT registered = E_FAIL;
    InProcess(L"regsvr32.exe", [&] {
        CreateSystemKeys();
        registered = asiohost::RegisterServer(kAsioInstallPath);
    });
    if (FAILED(registered))
        return "the ASIO driver's DllRegisterServer failed (HRESULT " + std::to_string(registered) + ")";
    return {};
}

// Returns false only when the buffer-size index could not be stored; a session that failed still
// returns true and tells its story in the report, which SessionFailure reads. Whether the process
// body ran to its end is passed out separately through ranToEnd, which may be null.
bool RunHostProgram(const asiohost::SessionOptions& session, std::optional<uint32_t> bufferIndex,
                    asiohost::SessionReport* report, bool* ranToEnd, std::string* error) {
    bool stored = true;
    const bool ran = InProcess(L"daw.exe", [&] {
        if (bufferIndex) {
            // The settings key with its defaults first, as the driver makes it on a computer
            // where it never ran; an existing key is kept.
            CreateStdRegKey();
            const ULONG index = *bufferIndex;
            // Written before the session starts, in the same process, so that the value is in
            // place when the driver is created. On failure the session is not run and the report
            // stays as it was.
            if (WriteStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)) != 0) {
                stored = false;
                return;
            }
        }
        *report = asiohost::RunSession(session);
    });
    if (ranToEnd != nullptr) *ranToEnd = ran;
    if (!stored) *error = "the buffer-size index could not be stored";
    return stored;
}

// Recomputes what the host put into its outputs, as interleaved 32-bit samples in the order of the
// output channels. With a null source it takes the host's known signal. An output type of unknown
// layout makes the whole result nullopt, as no reference could be built for it.
std::optional<PcmAudio> HostWritten(const asiohost::SessionReport& s, const PcmAudio* source, std::string* error) {
    std::vector<ASIOSampleType> types;
    for (const asiohost::ChannelReport& c : s.Channels)
        if (!c.IsInput) types.push_back(c.Type);
    for (ASIOSampleType t : types)
        if (AsioTypeBits(t) == 0) {
            *error = "the check does not know ASIO sample type " + std::to_string(t);
            return std::nullopt;
        }
    uint64_t frames = s.OutputFramesWritten;
    // The host writes whole halves and so may run past the end of the file with silence. With a
    // 48000-frame file and 94 halves of 512, 48128 frames are written but the reference stops at
    // 48000.
    if (source != nullptr) frames = std::min<uint64_t>(frames, source->Frames());
    PcmAudio written;
    written.Rate = static_cast<uint32_t>(s.SampleRate);
    written.Channels = static_cast<uint32_t>(types.size());
    written.ContainerBytes = 4;
    written.Bytes.resize(frames * written.FrameBytes());
    for (uint64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < written.Channels; ++c) {
            // Outputs beyond the file's channels are expected silent, just as the filling callback
            // writes them. Changing one place without the other makes good runs fail.
            const int32_t v = source != nullptr ? (c < source->Channels ? SampleAt(*source, f, c) : 0)
                                                : asiohost::HostSignal(static_cast<LONG>(c), f);
            // The same narrowing as on the way out: bits the ASIO type could not carry must not be
            // expected at the device.
            const int32_t narrowed = Narrow(v, AsioTypeBits(types[c]));
            std::memcpy(written.Bytes.data() + (f * written.Channels + c) * 4, &narrowed, 4);
        }
    return written;
}

// Compares the stream with a reference already converted to the device's format, whose frame size
// is also used to walk the received bytes. It passes on a full match followed by silence, or on a
// match that breaks off within the last period when the host wrote until the stop.
HostStreamCheck CheckHostStream(const PcmAudio& reference, bool writtenToStop, LONG period,
                                const std::vector<uint8_t>& received) {
    HostStreamCheck r;
    r.Check = VerifyReceived(reference, received);
    const uint32_t fb = reference.FrameBytes();
    // Despite its name, this counts the frames from the given position on that are not silent.
    auto silentFrom = [&](uint64_t from) {
        uint64_t sound = 0;
        for (uint64_t f = from; f < r.Check.ReceivedFrames; ++f)
            if (!IsSilentFrame(received.data() + f * fb, reference.Channels, reference.ContainerBytes)) ++sound;
        return sound;
    };
    if (r.Check.Equal) {
        // Leading silence shifts the whole stream, so the expected audio ends at the sum of both
        // counts.
        r.TrailingFrames = silentFrom(r.Check.LeadingFrames + r.Check.ReferenceFrames);
        r.Equal = r.TrailingFrames == 0;
        return r;
    }
    // A stop may cut off the half still waiting to be played. The difference is forgiven if the
    // frames before it all matched, there was at least one, and it lies no more than a period
    // before the end. With 48128 reference frames and a period of 512, a break at 47900 passes
    // (48412 >= 48128) with 228 tail frames; one at 47000 does not.
    const uint64_t at = r.Check.FirstMismatch.value_or(0);
    if (writtenToStop && r.Check.FirstMismatch && r.Check.MatchedFrames == at && at > 0 &&
        at + static_cast<uint64_t>(period) >= r.Check.ReferenceFrames) {
        // Beyond the cut only silence is accepted. Wrong sound there means damaged data rather
        // than a shortened stream, and the verdict stays unequal.
        r.TrailingFrames = silentFrom(r.Check.LeadingFrames + at);
        if (r.TrailingFrames == 0) {
            r.TailFrames = r.Check.ReferenceFrames - at;
            r.Equal = true;
        }
    }
    return r;
}

// Gives the significant bits of a type, which divided by 8 is also its size in memory. That holds
// only for the types listed, so formats with padding bits, such as 24 bits in a 32-bit word, fall
// to 0, the answer callers must treat as unknown.
uint32_t AsioTypeBits(int32_t type) {
    switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt16MSB:
        return 16;
    case ASIOSTInt24LSB:
    case ASIOSTInt24MSB:
        return 24;
    case ASIOSTInt32LSB:
    case ASIOSTInt32MSB:
    case ASIOSTFloat32LSB:   // the host's samples keep 24 significant bits, which float32 holds
        return 32;
    default:
        return 0;
    }
}

// Compares whole arguments, so --asio-kernel does not match.
bool WantsAsioHost(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--asio") != args.end();
}

// The index range and the fault names are repeated from the parser below; a change there needs one
// here too.
std::string PlayAsioHostUsage() {
    return "usage: tessivo-sim play --asio " + std::string(kDeviceUsage) + " [--buffer-index N]\n"
           "                        [--rate HZ] [--in FILE.wav] [--out FILE.wav] [--seconds S] [--real-time]\n"
           "                        [--fault F] [--json]\n"
           "  installs the ASIO driver (its DllRegisterServer), runs the ASIO host program against it in a\n"
           "  process of its own and checks that the device received exactly what the host wrote\n" +
           OptionUsage("DEVICE, --descriptors, --rates, --json", "as for describe (describe --help)") +
           OptionUsage("--buffer-index N", "the stored buffer-size index, 0..62: (N + 2) x 32 frames at 44.1/48 kHz") +
           OptionUsage("--rate HZ", "the rate the host sets before it creates its buffers") +
           OptionUsage("--in FILE.wav", "the host plays this (integer PCM) instead of its known signal") +
           OptionUsage("--out FILE.wav", "write exactly what the device's OUT endpoint received, in its format") +
           OptionUsage("--seconds S", "how long the host streams (default 1, or the --in file's length)") +
           OptionUsage("--real-time", "the machine clock in real time (default: paced, so that a loaded host\n"
                                      "slows the machine down instead of making its USB frames late)") +
           OptionUsage("--fault F", "skip-output-ready: a host that never calls outputReady (still played as it\n"
                                    "wrote); corrupt-half: one that spoils a half, to see the check catch it");
}

bool ParsePlayAsioHostArguments(const std::vector<std::string>& args, PlayAsioHostOptions* options,
                                std::string* error) {
    *options = PlayAsioHostOptions();
    // --asio itself is listed as a flag so that it is accepted; the callback below has no branch
    // for it and simply returns true.
    OptionSet set;
    set.Flags = {"--asio", "--real-time"};
    set.Valued = {"--buffer-index", "--rate", "--in", "--out", "--seconds", "--fault"};
    set.Refused = {"--record", "--ppm", "--asio-kernel"};
    set.Road = "--asio";
    // Stores one option. A false return carries the reason in why; options that need a conversion
    // pass on the result of their own parser.
    auto take = [&](const std::string& arg, const std::string& value, std::string* why) {
        if (arg == "--real-time") {
            options->RealTime = true;
        } else if (arg == "--in" || arg == "--out") {
            return ParseFileOption(arg, value, arg == "--in" ? &options->InFile : &options->OutFile, why);
        } else if (arg == "--fault") {
            if (value == "skip-output-ready") {
                options->Fault = AsioHostFault::SkipOutputReady;
            } else if (value == "corrupt-half") {
                options->Fault = AsioHostFault::CorruptHalf;
            } else {
                *why = "--fault: '" + value + "' is not skip-output-ready or corrupt-half";
                return false;
            }
        } else if (arg == "--buffer-index") {
            // The number is read as a double, so fractions such as 3.5 are turned away by the
            // comparison with floor before the cast could cut them to 3. The limit itself is
            // excluded.
            double number = 0;
            if (!ParseNumber(value, &number) || number < 0 || number >= BUFFER_SIZE_INDEX_LIMIT ||
                number != std::floor(number)) {
                *why = "--buffer-index: '" + value + "' is not an index from 0 to 62";
                return false;
            }
            options->BufferIndex = static_cast<uint32_t>(number);
        } else if (arg == "--rate") {
            return ParseRateOption(value, &options->Rate, why);
        } else if (arg == "--seconds") {
            return ParseSecondsOption(value, &options->Seconds, why);
        }
        return true;
    };
    if (!ReadOptions(args, set, take, &options->Device, error)) return false;
    // Tested after all options are read, so the order in which the two were given does not matter.
    if (options->Rate && !options->InFile.empty()) {
        *error = "--rate sets the host's rate; an --in file plays at its own rate";
        return false;
    }
    return true;
}

// The failures along the way return through fail with a reason; a finished comparison prints its
// report whether or not the streams were equal, and only the exit status differs.
int PlayAsioHostCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    PlayAsioHostOptions options;
    int exitCode = kExitOk;
    if (!StartCommand("play", args, &options, ParsePlayAsioHostArguments, PlayAsioHostUsage(),
                      [](const PlayAsioHostOptions& o) { return o.Device.Help; }, out, err, &exitCode))
        return exitCode;
    std::string error;
    const CommandFailure fail{"play", err};

    AsioHostRecord r;
    // The file as 32-bit left-justified samples; the host narrows them to each channel's type.
    PcmAudio source;
    if (!options.InFile.empty()) {
        PcmAudio file;
        if (!ReadWav(options.InFile, &file, &error)) return fail(kExitBadInput, error);
        if (file.Float) return fail(kExitBadInput, options.InFile + ": float files cannot be played yet");
        // Widening to 4-byte containers at the file's own rate and channel count lets the code
        // below read samples in one way only, the one SampleAt requires.
        std::optional<PcmAudio> wide = ConvertToDeviceFormat(file, {file.Rate, file.Channels, 4});
        if (!wide) return fail(kExitBadInput, options.InFile + ": not a PCM file the host plays");
        source = std::move(*wide);
        r.Input = options.InFile;
    } else {
        r.Input = "host signal";
    }
    // An explicit --seconds wins, then the file's length (96000 frames at 48000 Hz give 2.0), then
    // the default. A source rate of 0 marks a run without a file, here and further down.
    const double seconds =
        options.Seconds.value_or(source.Rate != 0 ? static_cast<double>(source.Frames()) / source.Rate : kDefaultSeconds);

    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model;
    int code = CreateDeviceModel(options.Device, &model, &error);
    if (code != kExitOk) return fail(code, error);
    r.Device = DeviceLabel(options.Device);
    sim::usb::audio::StreamingParts parts = sim::usb::audio::AttachStreaming(*model, {});
    if (!parts.Render) return fail(kExitBadInput, r.Device + " has no render interface to play to");
    // Attached before the device is plugged in, so that the start of the stream is not missed.
    OutRecorder recorder(*parts.Render);

    asiohost::SessionOptions session;
    session.Seconds = seconds;
    if (options.Rate) session.SampleRate = *options.Rate;
    if (source.Rate != 0) session.SampleRate = source.Rate;
    session.SkipOutputReady = options.Fault == AsioHostFault::SkipOutputReady;
    uint64_t halvesWritten = 0;
    // Without a file or the corrupting fault the callback stays unset and the session fills its
    // outputs itself. The callback captures locals by reference, which works because the session
    // ends before this function does.
    if (!options.InFile.empty() || options.Fault == AsioHostFault::CorruptHalf) {
        session.FillOutput = [&](LONG channel, ASIOSampleType type, void* half, uint64_t first, LONG frames) {
            // Called once per channel, so only channel 0 advances the count and it counts halves,
            // not calls.
            if (channel == 0) ++halvesWritten;
            const uint32_t bits = AsioTypeBits(type);
            if (options.InFile.empty() || bits == 0) {
                asiohost::FillHalf(half, type, channel, first, frames);
            } else {
                const uint32_t bytes = bits / 8;
                for (LONG i = 0; i < frames; ++i) {
                    const uint64_t f = first + static_cast<uint64_t>(i);
                    // The frame number counts from the start of the stream, so the position in the
                    // file needs no state of its own. Past the file's end, or on a channel it
                    // lacks, silence is written.
                    const int32_t v = f < source.Frames() && static_cast<uint32_t>(channel) < source.Channels
                                          ? SampleAt(source, f, static_cast<uint32_t>(channel))
                                          : 0;
                    EncodeSample(static_cast<uint8_t*>(half) + static_cast<size_t>(i) * bytes, type, Narrow(v, bits));
                }
            }
            // The count was raised above, so it equals the 1-based number of the current half. The
            // spoiled bytes are not noted anywhere: the reference is computed from the source, and
            // the comparison is meant to stumble over them.
            if (options.Fault == AsioHostFault::CorruptHalf && channel == 0 && halvesWritten == kCorruptedHalf) {
                // Every byte of the middle sample, so that a narrower device container sees it too.
                const size_t sampleBytes = asiohost::HalfBytes(type, 1);
                auto* middle = static_cast<uint8_t*>(half) + static_cast<size_t>(frames / 2) * sampleBytes;
                // XOR with a nonzero value changes the byte whatever it held, silence included.
                for (size_t b = 0; b < sampleBytes; ++b) middle[b] ^= 0x5A;
            }
        };
    }

    // The paced clock unless the switches are to be timed against the host's own clock.
    std::optional<PacedClock> paced;
    if (!options.RealTime) paced.emplace(1.0);
    // The body reports through code and error, since its own return carries nothing. Installing,
    // streaming and judging the session happen in that order, and the first failure ends it.
    const int plugged = WithPluggedDevice(
        model,
        [&](const std::wstring&) {
            error = InstallAsioDriver();
            if (!error.empty()) {
                code = kExitDriverRefused;
                return;
            }
            if (!RunHostProgram(session, options.BufferIndex, &r.Session, nullptr, &error)) code = kExitBadInput;
            if (code != kExitOk) return;
            error = SessionFailure(r.Session);
            if (!error.empty()) code = kExitDriverRefused;
        },
        &error);
    paced.reset();
    // A failure to plug the device in takes precedence over a code set by the body.
    if (plugged != kExitOk) code = plugged;
    // Assigns only the base part of the record; the session report filled by the host program is
    // kept.
    static_cast<Reception&>(r) = recorder.Finish();
    if (code != kExitOk) return fail(code, error);

    for (const asiohost::ChannelReport& c : r.Session.Channels)
        if (!c.IsInput) r.OutputTypes.push_back(c.Type);
    std::optional<PcmAudio> written = HostWritten(r.Session, source.Rate != 0 ? &source : nullptr, &error);
    if (!written) return fail(kExitNotEqual, error);
    r.Written = std::move(*written);
    const uint64_t frames = r.Written.Frames();
    Jitter(&r);

    if (r.FormatChanged) return fail(kExitNotEqual, "the device's OUT format changed while it received the stream");
    // A rate of 0 means no stream format was ever recorded. Tested before the conversion, which
    // needs a real target format.
    if (r.Format.Rate == 0) return fail(kExitNotEqual, "the device's OUT endpoint received nothing");
    const std::optional<PcmAudio> reference = ConvertToDeviceFormat(r.Written, r.Format);
    if (!reference) return fail(kExitNotEqual, "the device received no stream in a format the check knows");
    // A cut-off tail may be forgiven only if the reference covers all frames written. When the
    // file ended earlier, silence followed it, and missing frames at its end cannot be blamed on
    // the stop.
    Check(*reference, frames == r.Session.OutputFramesWritten, r.Session.BufferSize, &r);
    // Samples of a file carry no frame number, so the value is read for the host's own signal
    // only.
    if (source.Rate == 0) r.FirstHeardFrame = FirstHeardFrame(r);

    // Saved before the verdict is returned, so a run that ends in a mismatch leaves its recording
    // too.
    if (!options.OutFile.empty() && !WriteReceivedWav(options.OutFile, r, &error)) return fail(kExitBadInput, error);
    const std::string text = options.Device.Json ? FormatJson(r) : FormatText(r);
    std::fwrite(text.data(), 1, text.size(), out);
    return r.Equal ? kExitOk : kExitNotEqual;
}

}  // namespace tessivo_sim
