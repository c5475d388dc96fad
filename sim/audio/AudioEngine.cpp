/*
 * Plays or records audio through a kernel-streaming filter from user mode, as a small client with
 * one pump thread. Open picks a pin, agrees on a format with it and creates it; StartRender or
 * StartCapture then moves the pin to RUN and starts the pump, which runs one pass per period until
 * Stop. A render pass pulls bytes from the source callback and pushes them through pending_ to the
 * pin, while a capture pass reads from the pin and hands the bytes to the sink. Both passes work
 * from the play and write positions the pin reports. Pump passes, Pause, Resume and ChangeFormat
 * take turns under lock_, which also guards the counters callers read.
 */
#include "AudioEngine.h"

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"

namespace sim::audio {

namespace {

// Handles are kept as uintptr_t so that the header needs no platform types; this turns them back
// for the Win32 calls.
HANDLE H(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Adds the raw bytes of v at the end, so T must be trivially copyable. Requests are built by
// appending one structure after another with no gap between them.
template <class T>
void Append(std::vector<uint8_t>* out, const T& v)
{
    size_t at = out->size();
    out->resize(at + sizeof(T));
    std::memcpy(out->data() + at, &v, sizeof(T));
}

// One IOCTL_KS_PROPERTY; 0 or the Win32 error. *returned gets the bytes the driver reported.
uint32_t KsProperty(uintptr_t handle, const std::vector<uint8_t>& request, void* value, uint32_t valueBytes,
                    uint32_t* returned = nullptr)
{
    std::vector<uint8_t> in = request;
    DWORD got = 0;
    // The value travels in the output buffer for both directions: a GET fills it, a SET has the
    // driver read it from there. The input buffer holds only the request.
    BOOL ok = DeviceIoControl(H(handle), IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), value, valueBytes, &got, NULL);
    if (returned != nullptr) *returned = got;
    return ok ? 0 : GetLastError();
}

std::vector<uint8_t> PropertyHeader(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY p = {set, id, flags};
    std::vector<uint8_t> out;
    Append(&out, p);
    return out;
}

// The request for one property of one pin. Intersect appends its data ranges behind this same
// structure.
std::vector<uint8_t> PinPropertyRequest(ULONG id, ULONG pin)
{
    KSP_PIN p = {};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = id;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = pin;
    std::vector<uint8_t> out;
    Append(&out, p);
    return out;
}

const GUID& SubFormatOf(const EngineFormat& f)
{
    return f.floatingPoint ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
}

// KSDATAFORMAT followed by WAVEFORMATEXTENSIBLE, as the engine asks for a shared-mode format.
std::vector<uint8_t> BuildFormat(const EngineFormat& f)
{
    // FormatSize covers both structures, since the receiver uses it to find the end of the block.
    // For 48000 Hz, 16-bit stereo, BlockAlign is 2 * 2 = 4 bytes and the average rate below is
    // 192000 bytes per second.
    KSDATAFORMAT header = {};
    header.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    header.SampleSize = f.BlockAlign();
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = SubFormatOf(f);
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave = {};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = f.channels;
    wave.Format.nSamplesPerSec = f.sampleRate;
    wave.Format.wBitsPerSample = f.bitsPerSample;
    wave.Format.nBlockAlign = (WORD)f.BlockAlign();
    wave.Format.nAvgBytesPerSec = f.sampleRate * f.BlockAlign();
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // validBits 0 means that the whole container is used, but the wire format needs the real
    // number: 16-bit samples with validBits 0 send 16, and 24 valid bits in a 32-bit container
    // send 24.
    wave.Samples.wValidBitsPerSample = f.validBits != 0 ? f.validBits : f.bitsPerSample;
    wave.dwChannelMask = f.channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
    wave.SubFormat = SubFormatOf(f);
    std::vector<uint8_t> out;
    Append(&out, header);
    Append(&out, wave);
    return out;
}

// The format inside an intersection result, when it is a WAVEFORMATEX one.
bool ParseFormat(const std::vector<uint8_t>& bytes, EngineFormat* f)
{
    // The size is checked against the shorter WAVEFORMATEX first; the extensible tail is read
    // further down only if the bytes for it are there too.
    if (bytes.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return false;
    KSDATAFORMAT header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (!IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return false;
    WAVEFORMATEX wave;
    std::memcpy(&wave, bytes.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    // Zero channels or a container that is not whole bytes would make BlockAlign useless, and the
    // passes divide by it. *f is untouched on every false return.
    if (wave.nChannels == 0 || wave.wBitsPerSample % 8 != 0 || wave.wBitsPerSample == 0) return false;
    f->channels = wave.nChannels;
    f->bitsPerSample = wave.wBitsPerSample;
    f->sampleRate = wave.nSamplesPerSec;
    f->floatingPoint = wave.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    f->validBits = wave.wBitsPerSample;
    // An extensible format carries its real sample type in SubFormat, not in the tag, so the
    // values set from the plain header are replaced here.
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && bytes.size() >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE)) {
        WAVEFORMATEXTENSIBLE ext;
        std::memcpy(&ext, bytes.data() + sizeof(KSDATAFORMAT), sizeof(ext));
        f->validBits = ext.Samples.wValidBitsPerSample;
        f->floatingPoint = IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    }
    // Brings the result to the same form as a caller's format: 16 valid bits of 16 become 0, while
    // 24 of 32 stay 24.
    if (f->validBits == f->bitsPerSample) f->validBits = 0;   // 0: all of the container
    return true;
}

std::wstring Win32Path(const std::wstring& path)
{
    if (path.rfind(L"\\??\\", 0) == 0) return L"\\\\?\\" + path.substr(4);
    return path;
}

}  // namespace

// CreateThread needs a plain function, so this static entry takes the engine pointer given by
// StartPump and, as a friend, calls its private Pump.
struct AudioEnginePump {
    static DWORD WINAPI Entry(LPVOID self)
    {
        static_cast<AudioEngine*>(self)->Pump();
        return 0;
    }
};

AudioEngine::AudioEngine() : AudioEngine(Options()) {}
AudioEngine::AudioEngine(Options options) : options_(options) {}
AudioEngine::~AudioEngine() { Close(); }

uint32_t AudioEngine::Open(const std::wstring& filterPath, bool capture, const EngineFormat& wanted,
                           EngineFormat* chosen)
{
    // One engine holds one filter at a time; Close, or a failed Open, sets filter_ back to 0 and
    // allows another call.
    if (filter_ != 0) return ERROR_INVALID_STATE;
    if (wanted.channels == 0 || wanted.bitsPerSample == 0 || wanted.bitsPerSample % 8 != 0 || wanted.sampleRate == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    HANDLE filter = CreateFileW(Win32Path(filterPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, NULL);
    if (filter == INVALID_HANDLE_VALUE) return GetLastError();
    filter_ = reinterpret_cast<uintptr_t>(filter);
    capture_ = capture;

    // The streaming pin of the direction: a sink that takes data in (render) or gives it out.
    ULONG pinCount = 0;
    uint32_t error = KsProperty(filter_, PropertyHeader(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
                                &pinCount, sizeof(pinCount));
    // The value ~0u marks that no pin has been found. The first matching pin wins, and a pin whose
    // properties can't be read is passed over without failing Open.
    ULONG pinId = ~0u;
    for (ULONG p = 0; error == 0 && p < pinCount; ++p) {
        ULONG flow = 0, communication = 0;
        if (KsProperty(filter_, PinPropertyRequest(KSPROPERTY_PIN_DATAFLOW, p), &flow, sizeof(flow)) != 0) continue;
        if (KsProperty(filter_, PinPropertyRequest(KSPROPERTY_PIN_COMMUNICATION, p), &communication,
                       sizeof(communication)) != 0) {
            continue;
        }
        // Communication tells who receives the requests, not which way the audio goes. A capture
        // pin is therefore also a sink here, and only its data flow differs from that of a render
        // pin.
        bool sink = communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH;
        if (sink && flow == (ULONG)(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
            pinId = p;
            break;
        }
    }
    if (error == 0 && pinId == ~0u) error = ERROR_NOT_FOUND;

    // Intersect: first the wanted format exactly; when the pin has no such format, the way the
    // shared-mode engine falls back to the device's format: any container size, then any
    // channel count, at the wanted rate (the engine does not resample).
    EngineFormat format = wanted;
    if (error == 0) {
        struct Limits {
            ULONG channels, minBits, maxBits;
        };
        // For a wanted 16-bit stereo format, the tries are 2 channels at exactly 16 bits, then up
        // to 2 channels at 8 to 32 bits, then up to 32 channels at 8 to 32 bits. The narrowest
        // comes first so that an exact match is never passed over for a wider one.
        const Limits tries[] = {{wanted.channels, wanted.bitsPerSample, wanted.bitsPerSample},
                                {wanted.channels, 8, 32},
                                {32, 8, 32}};
        error = ERROR_NO_MATCH;
        for (const Limits& limits : tries) {
            error = Intersect(pinId, wanted, limits.channels, limits.minBits, limits.maxBits, &format);
            // Only ERROR_NO_MATCH leads to the next, wider try; success and every other error end
            // the search.
            if (error != ERROR_NO_MATCH) break;
        }
    }

    if (error == 0) {
        // The pin is created from one block: KSPIN_CONNECT with the data format directly behind
        // it. The zeroed structure leaves PinToHandle NULL, as this pin is not connected to
        // another one.
        std::vector<uint8_t> connect(sizeof(KSPIN_CONNECT), 0);
        KSPIN_CONNECT c = {};
        c.Interface.Set = KSINTERFACESETID_Standard;
        c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        c.Medium.Set = KSMEDIUMSETID_Standard;
        c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
        c.PinId = pinId;
        c.Priority.PriorityClass = KSPRIORITY_NORMAL;
        c.Priority.PrioritySubClass = 1;
        std::memcpy(connect.data(), &c, sizeof(c));
        std::vector<uint8_t> dataFormat = BuildFormat(format);
        connect.resize(sizeof(KSPIN_CONNECT) + dataFormat.size());
        std::memcpy(connect.data() + sizeof(KSPIN_CONNECT), dataFormat.data(), dataFormat.size());
        HANDLE pin = NULL;
        error = KsCreatePin(filter, reinterpret_cast<PKSPIN_CONNECT>(connect.data()), GENERIC_READ | GENERIC_WRITE, &pin);
        if (error == 0) pin_ = reinterpret_cast<uintptr_t>(pin);
    }
    // Any failure after the filter was opened ends up here, so the filter handle is closed in one
    // place and the engine is left as not open.
    if (error != 0) {
        CloseHandle(filter);
        filter_ = 0;
        return error;
    }
    format_ = format;
    if (chosen != nullptr) *chosen = format;
    return 0;
}

uint32_t AudioEngine::Intersect(uint32_t pinId, const EngineFormat& wanted, uint32_t maxChannels, uint32_t minBits,
                                uint32_t maxBits, EngineFormat* result)
{
    std::vector<uint8_t> request = PinPropertyRequest(KSPROPERTY_PIN_DATAINTERSECTION, pinId);
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = SubFormatOf(wanted);
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = wanted.sampleRate;
    // The size counts the list header itself plus the single range that follows it.
    KSMULTIPLE_ITEM list = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + sizeof(range)), 1};
    Append(&request, list);
    Append(&request, range);
    std::vector<uint8_t> bytes(256, 0);
    uint32_t returned = 0;
    uint32_t error = KsProperty(filter_, request, bytes.data(), (uint32_t)bytes.size(), &returned);
    if (error != 0) return error;
    // Cut down to what the driver reported, so that ParseFormat judges the size of the real answer
    // and not that of the zero-filled buffer.
    bytes.resize(returned);
    EngineFormat proposed;
    // An answer that can't be used is reported as ERROR_NO_MATCH, which makes Open go on to its
    // next try. The rate must be exact because nothing here converts it.
    if (!ParseFormat(bytes, &proposed) || proposed.sampleRate != wanted.sampleRate) return ERROR_NO_MATCH;
    *result = proposed;
    return 0;
}

uint32_t AudioEngine::SetState(uint32_t state)
{
    ULONG value = state;
    return KsProperty(pin_, PropertyHeader(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET),
                      &value, sizeof(value));
}

// *state is written even when the request fails, and 0 is also KSSTATE_STOP, so look at the return
// value first.
uint32_t AudioEngine::QueryState(uint32_t* state) const
{
    ULONG value = 0;
    uint32_t error = KsProperty(
        pin_, PropertyHeader(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET), &value,
        sizeof(value));
    *state = value;
    return error;
}

uint32_t AudioEngine::QueryPosition(uint64_t* play, uint64_t* write) const
{
    KSAUDIO_POSITION position = {};
    uint32_t error = KsProperty(pin_, PropertyHeader(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET),
                                &position, sizeof(position));
    *play = position.PlayOffset;
    *write = position.WriteOffset;
    return error;
}

uint32_t AudioEngine::StartRender(RenderSource source)
{
    // A non-zero thread_ means the pump is running; Stop has to come before another start.
    if (pin_ == 0 || capture_ || thread_ != 0) return ERROR_INVALID_STATE;
    source_ = std::move(source);
    sourceDone_ = false;
    counters_ = EngineCounters();   // the pin's offsets start again from STOP too
    // Bytes left over from an earlier run would otherwise be played ahead of the new source.
    pending_.clear();
    pendingOffset_ = 0;
    uint32_t error = SetState(KSSTATE_PAUSE);   // the port steps through ACQUIRE
    if (error != 0) return error;
    // This pass runs on the caller's thread, so the source is first called from here and later
    // from the pump thread. The pump does not exist yet, hence no lock_. A failed request in it is
    // only noted in the counters.
    RenderPass();                               // the lead goes in before the device starts
    error = SetState(KSSTATE_RUN);
    if (error != 0) return error;
    return StartPump();
}

uint32_t AudioEngine::StartCapture(CaptureSink sink)
{
    if (pin_ == 0 || !capture_ || thread_ != 0) return ERROR_INVALID_STATE;
    sink_ = std::move(sink);
    counters_ = EngineCounters();
    uint32_t error = SetState(KSSTATE_RUN);
    if (error != 0) return error;
    return StartPump();
}

uint32_t AudioEngine::StartPump()
{
    // A Stop after Pause leaves held_ set; without this reset the new pump would idle.
    held_ = false;
    // A manual-reset event, not signalled at first: once set, it stays set.
    stopEvent_ = reinterpret_cast<uintptr_t>(CreateEventW(NULL, TRUE, FALSE, NULL));
    if (stopEvent_ == 0) return GetLastError();
    HANDLE thread = CreateThread(NULL, 0, &AudioEnginePump::Entry, this, 0, NULL);
    if (thread == NULL) {
        uint32_t error = GetLastError();
        CloseHandle(H(stopEvent_));
        stopEvent_ = 0;
        return error;
    }
    thread_ = reinterpret_cast<uintptr_t>(thread);
    return 0;
}

// The order matters: signal, wait for the thread to end, then close the handles it was using.
// lock_ must not be held here, because the pump may need it to finish its current pass and the
// wait would never end.
void AudioEngine::StopPump()
{
    if (thread_ == 0) return;
    ::SetEvent(H(stopEvent_));
    WaitForSingleObject(H(thread_), INFINITE);
    CloseHandle(H(thread_));
    CloseHandle(H(stopEvent_));
    thread_ = stopEvent_ = 0;
}

void AudioEngine::Pump()
{
    // One wait serves as both the period and the stop signal: a timeout means another pass,
    // anything else ends the thread.
    while (WaitForSingleObject(H(stopEvent_), options_.periodMs) == WAIT_TIMEOUT) {
        // While paused, the thread keeps waiting on the event, so Stop still works, and the idle
        // periods are not counted.
        if (held_) continue;
        // The source and sink callbacks run under this lock. They must not call Counters, Drained,
        // Pause, Resume or ChangeFormat, which take it as well, nor Stop, which waits for this
        // thread.
        std::lock_guard<std::mutex> guard(lock_);
        ++counters_.periods;
        if (capture_) {
            CapturePass();
        } else {
            RenderPass();
        }
    }
}

// Takes no lock because the pump already holds lock_ around its passes. The pass that reports an
// error returns, and the pump tries again in the next period.
void AudioEngine::NoteError(uint32_t error)
{
    ++counters_.errors;
    counters_.lastError = error;
}

// Offers what the source produced and the port has not taken yet; 0 or the error.
uint32_t AudioEngine::WritePending()
{
    // Each round offers everything that is left. With 5760 bytes pending and 3840 taken, the next
    // round offers the last 1920; if the port takes none of them, they stay for the next pass.
    while (pendingOffset_ < pending_.size()) {
        KSSTREAM_HEADER header = {};
        header.Size = sizeof(header);
        header.FrameExtent = header.DataUsed = (ULONG)(pending_.size() - pendingOffset_);
        header.Data = pending_.data() + pendingOffset_;
        DWORD taken = 0;
        if (!DeviceIoControl(H(pin_), IOCTL_KS_WRITE_STREAM, NULL, 0, &header, sizeof(header), &taken, NULL)) {
            return GetLastError();
        }
        pendingOffset_ += taken;
        counters_.bytesWritten += taken;
        if (taken == 0) break;   // the port is full up to the play position
    }
    // Cleared only once everything was taken, so an empty pending_ means that nothing is waiting.
    // RenderPass and Drained rely on this.
    if (pendingOffset_ >= pending_.size()) {
        pending_.clear();
        pendingOffset_ = 0;
    }
    return 0;
}

void AudioEngine::RenderPass()
{
    uint64_t play = 0, write = 0;
    uint32_t error = QueryPosition(&play, &write);
    if (error != 0) {
        NoteError(error);
        return;
    }
    counters_.playPosition = play;
    counters_.writePosition = write;
    bool more = !(sourceDone_ && pending_.empty());
    // Nothing is queued when the write position has not passed the play position. The first pass,
    // before anything was written, and the end of the source don't count as starvation.
    if (write <= play && counters_.bytesWritten != 0 && more) {
        ++counters_.starvations;
    }
    const uint32_t block = format_.BlockAlign();
    // The division comes before the multiplication by block, so the lead is always whole frames:
    // 48000 * 30 / 1000 = 1440 frames, times 4 bytes = 5760.
    const uint64_t lead = (uint64_t)format_.sampleRate * options_.leadMs / 1000 * block;
    uint64_t before = counters_.bytesWritten;
    // Kept bytes go out before the source is asked for more; otherwise the audio would be out of
    // order.
    if ((error = WritePending()) != 0) {
        NoteError(error);
        return;
    }
    // write was read before WritePending ran, so the bytes just taken are added. With play 9600
    // and write 13440, 3840 bytes are queued, and a lead of 5760 leaves 1920 to fetch. The
    // comparison below keeps the unsigned difference from wrapping when play is ahead.
    uint64_t queued = write + (counters_.bytesWritten - before);
    queued = queued > play ? queued - play : 0;
    // If the port takes only a part, pending_ stays non-empty and the loop ends. If the source
    // gave less than asked, the loop asks it again.
    while (!sourceDone_ && pending_.empty() && queued < lead) {
        size_t want = (size_t)(lead - queued);
        want -= want % block;
        if (want == 0) break;
        scratch_.resize(want);
        size_t produced = source_ ? source_(scratch_.data(), want) : 0;
        // Only whole frames are kept. A return of less than one frame, or a missing source, counts
        // as the end of the audio.
        produced -= produced % block;
        if (produced == 0) {
            sourceDone_ = true;
            break;
        }
        pending_.assign(scratch_.begin(), scratch_.begin() + (ptrdiff_t)produced);
        pendingOffset_ = 0;
        before = counters_.bytesWritten;
        if ((error = WritePending()) != 0) {
            NoteError(error);
            return;
        }
        queued += counters_.bytesWritten - before;
    }
}

void AudioEngine::CapturePass()
{
    // Read behind the device's write position by one period: the bytes nearest to it may still
    // be on their way from the device.
    uint64_t captured = 0, read = 0;
    uint32_t error = QueryPosition(&captured, &read);
    if (error != 0) {
        NoteError(error);
        return;
    }
    const uint32_t block = format_.BlockAlign();
    // At 48000 Hz, 4 bytes per frame and 10 ms, the lag is 1920 bytes. With 9600 captured and 3840
    // read, 9600 - 3840 - 1920 = 3840 bytes are ready. The test against read + lag keeps the
    // unsigned subtraction from wrapping.
    const uint64_t lag = (uint64_t)format_.sampleRate * options_.periodMs / 1000 * block;
    uint64_t ready = captured > read + lag ? captured - read - lag : 0;
    ready -= ready % block;
    while (ready != 0) {
        scratch_.resize((size_t)ready);
        KSSTREAM_HEADER header = {};
        header.Size = sizeof(header);
        header.FrameExtent = (ULONG)ready;
        header.Data = scratch_.data();
        DWORD got = 0;
        if (!DeviceIoControl(H(pin_), IOCTL_KS_READ_STREAM, NULL, 0, &header, sizeof(header), &got, NULL)) {
            NoteError(GetLastError());
            return;
        }
        // The pin has nothing more to give now; the rest is worked out again from fresh positions
        // in the next period.
        if (got == 0) break;
        counters_.bytesRead += got;
        if (sink_) sink_(scratch_.data(), got);
        // Limited to ready, since going below zero would wrap to a huge count and keep the loop
        // running.
        ready -= got < ready ? got : ready;
    }
    // Read again so that the counters show the positions after this pass's reads, not before them.
    if (QueryPosition(&captured, &read) == 0) {
        counters_.playPosition = captured;
        counters_.writePosition = read;
    }
}

uint32_t AudioEngine::Pause()
{
    if (thread_ == 0) return ERROR_INVALID_STATE;
    // Waits for a pass in progress to finish before the state changes.
    std::lock_guard<std::mutex> guard(lock_);
    held_ = true;
    return SetState(KSSTATE_PAUSE);
}

uint32_t AudioEngine::Resume()
{
    if (thread_ == 0) return ERROR_INVALID_STATE;
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t error = SetState(KSSTATE_RUN);
    // Cleared only once the pin runs; after a failed request the pump stays held and Resume can be
    // called again.
    if (error == 0) held_ = false;
    return error;
}

uint32_t AudioEngine::ChangeFormat(const EngineFormat& format)
{
    if (pin_ == 0) return ERROR_INVALID_STATE;
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t state = 0;
    uint32_t error = QueryState(&state);
    if (error != 0) return error;
    // The format may change only while the pin isn't running, so call Pause or Stop first.
    if (state == KSSTATE_RUN) return ERROR_INVALID_STATE;
    std::vector<uint8_t> bytes = BuildFormat(format);
    error = KsProperty(pin_, PropertyHeader(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                            KSPROPERTY_TYPE_SET),
                       bytes.data(), (uint32_t)bytes.size());
    if (error != 0) return error;
    // Set only after the driver accepted the format, as the passes work out frame size, lead and
    // lag from it.
    format_ = format;
    pending_.clear();          // bytes of the old format mean nothing in the new one
    pendingOffset_ = 0;
    return 0;
}

uint32_t AudioEngine::Stop()
{
    if (pin_ == 0) return ERROR_INVALID_STATE;
    // The pump goes first, so that no pass sends requests to a pin already in STOP. With no pump
    // running this does nothing.
    StopPump();
    return SetState(KSSTATE_STOP);
}

// Can be called repeatedly and in any state, also by the destructor. The pin is closed before the
// filter it was created on.
void AudioEngine::Close()
{
    if (pin_ != 0) {
        Stop();
        CloseHandle(H(pin_));
        pin_ = 0;
    }
    if (filter_ != 0) {
        CloseHandle(H(filter_));
        filter_ = 0;
    }
}

bool AudioEngine::Drained() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // playPosition dates from the last pump pass, so this turns true only at a pass after the
    // device has played the last byte, not at that very moment.
    return sourceDone_ && pending_.empty() && counters_.playPosition >= counters_.bytesWritten;
}

bool AudioEngine::WaitFor(const std::function<bool()>& done, uint32_t timeoutMs) const
{
    // Machine time counts in units of 100 ns, so 5 ms is 50000.
    uint64_t end = sim::MachineClock::Instance().Now() + (uint64_t)timeoutMs * 10000;
    // A caller polling in host time holds no deadline of a paced clock.
    sim::NoteThreadIdle();
    // done() is checked before the time, so it runs at least once even with a timeout of 0. It is
    // called without lock_ and may therefore use Drained or Counters.
    while (!done()) {
        if (sim::MachineClock::Instance().Now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));   // host time: works in every clock mode
    }
    return true;
}

EngineCounters AudioEngine::Counters() const
{
    // The copy is made under the lock, so its values don't mix two pump passes.
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

}  // namespace sim::audio
