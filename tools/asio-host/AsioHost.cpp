// The scripted ASIO host session (see AsioHost.h).
#include "AsioHost.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace asiohost {

namespace {

constexpr size_t kKeptIndices = 64;
constexpr DWORD kDriverNameChars = 32;
constexpr DWORD kErrorMessageChars = 124;
// After stop the host waits this many periods for a late callback before disposing.
constexpr int kQuietPeriodsAfterStop = 3;

// The one session of this process: ASIO callbacks carry no context.
struct Session {
    const SessionOptions* options = nullptr;
    SessionReport* report = nullptr;
    IASIO* driver = nullptr;
    std::vector<ASIOBufferInfo> buffers;
    std::vector<ASIOSampleType> types;   // per entry of `buffers`
    LONG frames = 0;
    ASIOCallbacks callbacks{};
    std::atomic<bool> stopReturned{true};
    std::atomic<bool> actionDone{false};
    uint64_t framesWritten = 0;
    uint64_t lastSwitch = 0;             // machine time, 100 ns
    std::mutex reportLock;               // held by a switch in progress; taken once before disposeBuffers
    CLSID classId{};                     // the driver's class, for a reload
    HANDLE reloadEvent = NULL;           // set by a reset request the session's thread answers (Reload)
    std::atomic<bool> reloading{false};  // requests that come while a reload runs are the same one
    // A restart answering a reset request is under way: a request that comes meanwhile, from the
    // driver's other thread, is the same one (waiting for it could wait for the very stream
    // thread the restart joins).
    std::atomic<bool> restarting{false};
};

Session* g_session = nullptr;

uint64_t MachineNow()
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

ASIOError CallStop()
{
    ASIOError result = g_session->driver->stop();
    g_session->stopReturned = true;
    return result;
}

ASIOError CallStart()
{
    g_session->stopReturned = false;
    ASIOError result = g_session->driver->start();
    if (result != ASE_OK) g_session->stopReturned = true;
    return result;
}

ASIOError CreateBuffers()
{
    Session& s = *g_session;
    for (auto& b : s.buffers) b.buffers[0] = b.buffers[1] = nullptr;
    s.framesWritten = 0;   // new buffers: the signal starts over
    return s.driver->createBuffers(s.buffers.data(), static_cast<LONG>(s.buffers.size()), s.frames, &s.callbacks);
}

void RunAction(CallbackAction action)
{
    Session& s = *g_session;
    ASIOError result = ASE_OK;
    switch (action) {
    case CallbackAction::None: return;
    case CallbackAction::Stop: result = CallStop(); break;
    case CallbackAction::StopStart:
        result = CallStop();
        if (result == ASE_OK) result = CallStart();
        break;
    case CallbackAction::SetSampleRate: result = s.driver->setSampleRate(s.options->ActionRate); break;
    case CallbackAction::StopSetRateStart:
        result = CallStop();
        if (result == ASE_OK) result = s.driver->setSampleRate(s.options->ActionRate);
        if (result == ASE_OK) result = CallStart();
        break;
    }
    s.report->ActionResult = result;
}

// What FillHalf and HalfBytes count in a half of `frames` samples: DSD types that pack eight
// one-bit samples into a byte count bytes.
LONG HalfUnits(ASIOSampleType type, LONG frames)
{
    return type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8MSB1 ? frames / 8 : frames;
}

bool AllZero(const void* p, size_t bytes)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + bytes, [](uint8_t v) { return v == 0; });
}

void OnSwitch(LONG index, const ASIOTime* time)
{
    Session& s = *g_session;
    SessionReport& r = *s.report;
    const SessionOptions& o = *s.options;
    uint64_t now = MachineNow();
    // Held for the whole switch: the main thread disposes the buffers only under it.
    std::unique_lock<std::mutex> guard(s.reportLock);
    uint64_t number = 0;
    {
        if (s.stopReturned) {
            // The halves may be gone already: a driver must not call after stop returned.
            ++r.CallbacksAfterStop;
            return;
        }
        number = ++r.Switches;
        if (time != nullptr) ++r.TimeInfoSwitches;
        if (!r.FirstIndices.empty() && r.FirstIndices.size() < kKeptIndices && r.FirstIndices.back() == index) ++r.IndexRepeats;
        if (r.FirstIndices.size() < kKeptIndices) r.FirstIndices.push_back(index);
        if (s.lastSwitch != 0) r.IntervalsUs.push_back((now - s.lastSwitch) / 10);
        s.lastSwitch = now;
        if (time != nullptr && r.Positions.size() < kKeptIndices) {
            const ASIOSamples& p = time->timeInfo.samplePosition;
            r.Positions.push_back((static_cast<uint64_t>(p.hi) << 32) | p.lo);
        }
    }
    if (index != 0 && index != 1) return;
    for (size_t i = 0; i < s.buffers.size(); ++i) {
        const ASIOBufferInfo& b = s.buffers[i];
        void* half = b.buffers[index];
        if (half == nullptr) continue;
        const LONG units = HalfUnits(s.types[i], s.frames);
        if (b.isInput) {
            ++r.InputHalvesChecked;
            if (AllZero(half, HalfBytes(s.types[i], units))) ++r.InputHalvesSilent;
            if (o.ReadInput) o.ReadInput(b.channelNum, s.types[i], half, units);
        } else {
            if (o.FillOutput) o.FillOutput(b.channelNum, s.types[i], half, s.framesWritten, units);
            else FillHalf(half, s.types[i], b.channelNum, s.framesWritten, units);
        }
    }
    s.framesWritten += static_cast<uint64_t>(s.frames);
    r.OutputFramesWritten = s.framesWritten;
    if (!o.SkipOutputReady) s.driver->outputReady();
    if (o.SlowCallbackMs != 0) Sleep(o.SlowCallbackMs);
    if (o.OnSwitch) o.OnSwitch(index, number);
    if (o.ActionAtSwitch != 0 && number == o.ActionAtSwitch && !s.actionDone.exchange(true)) RunAction(o.InCallback);
    if (o.KillAtSwitch != 0 && number == o.KillAtSwitch) {
        r.Killed = true;
        // The end unwinds the main thread as well, which ends the session and its lock while
        // this thread unwinds: it lets go of the lock first.
        guard.unlock();
        TerminateProcess(GetCurrentProcess(), 3);   // ends the process from the driver's thread
    }
}

void BufferSwitch(LONG index, ASIOBool)
{
    OnSwitch(index, nullptr);
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, LONG index, ASIOBool)
{
    OnSwitch(index, params);
    return params;
}

void SampleRateDidChange(ASIOSampleRate rate)
{
    g_session->report->OtherMessages++;
}

LONG AsioMessage(LONG selector, LONG value, void* message, double* opt)
{
    Session& s = *g_session;
    SessionReport& r = *s.report;
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged || value == kAsioBufferSizeChange ||
                       (value == kAsioSupportsTimeInfo && s.options->AnswerTimeInfo)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return s.options->AnswerTimeInfo ? 1 : 0;
    case kAsioResetRequest:
        ++r.ResetRequests;
        if (s.options->OnReset == ResetAction::StopFromRequest) {
            r.ActionResult = CallStop();
        } else if ((s.options->OnReset == ResetAction::Restart || s.options->OnReset == ResetAction::RateRestart) &&
                   !s.restarting.exchange(true)) {
            ASIOError result = CallStop();
            if (result == ASE_OK && s.options->OnReset == ResetAction::RateRestart)
                result = s.driver->setSampleRate(s.options->ActionRate);
            if (result == ASE_OK) result = s.driver->disposeBuffers();
            if (result == ASE_OK) result = CreateBuffers();
            if (result == ASE_OK) result = CallStart();
            r.ActionResult = result;
            s.restarting = false;
        } else if (s.options->OnReset == ResetAction::Reload && !s.reloading && s.reloadEvent != NULL) {
            SetEvent(s.reloadEvent);
        }
        return 1;
    default:
        ++r.OtherMessages;
        return selector == kAsioResyncRequest || selector == kAsioLatenciesChanged || selector == kAsioBufferSizeChange
                   ? 1
                   : 0;
    }
}

// The driver's class id text under HKLM\SOFTWARE\ASIO\<name>.
bool ReadClassId(const std::wstring& name, std::wstring* text)
{
    std::wstring path = L"SOFTWARE\\ASIO\\" + name;
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    wchar_t buffer[64] = {};
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);   // room for a terminator the value may lack
    DWORD type = 0;
    LSTATUS err = RegQueryValueExW(key, L"CLSID", NULL, &type, reinterpret_cast<LPBYTE>(buffer), &bytes);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS || type != REG_SZ) return false;
    *text = buffer;
    return true;
}

std::string Bounded(const char* text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n] != '\0') ++n;
    return std::string(text, n);
}

// An interval of about n periods (n >= 2, rounded) stands for n - 1 switches that never came.
uint64_t CountMissed(const std::vector<uint64_t>& intervalsUs, double periodUs)
{
    if (periodUs <= 0.0) return 0;
    uint64_t missed = 0;
    for (uint64_t interval : intervalsUs) {
        double periods = static_cast<double>(interval) / periodUs;
        if (periods >= 1.5) missed += static_cast<uint64_t>(std::llround(periods)) - 1;
    }
    return missed;
}

// After stop: a late switch would find the halves gone, so the host waits a few periods and
// then once for a switch in progress before it disposes the buffers.
void QuietAfterStop(Session& s, double rate)
{
    Sleep(static_cast<DWORD>(std::ceil(kQuietPeriodsAfterStop * s.frames * 1000.0 / rate)));
    // A switch still in progress ends before the halves go, and every later one sees that
    // stop returned and leaves them alone. The driver is not called under this lock: its
    // callbacks take it, and a driver may hold its own lock while it calls them.
    std::lock_guard<std::mutex> guard(s.reportLock);
}

// The reset a host answers on its own thread: the driver object goes and a new one is made,
// which reads the settings anew (a rate or a buffer size the panel chose meanwhile).
ASIOError Reload(Session& s, const SessionOptions& o, SessionReport& r)
{
    s.reloading = true;
    CallStop();
    QuietAfterStop(s, r.SampleRate > 0.0 ? r.SampleRate : 48000.0);
    s.driver->disposeBuffers();
    s.driver->Release();
    s.driver = nullptr;
    ASIOError result = ASE_NotPresent;
    if (SUCCEEDED(CoCreateInstance(s.classId, nullptr, CLSCTX_INPROC_SERVER, s.classId,
                                   reinterpret_cast<void**>(&s.driver))) &&
        s.driver != nullptr && s.driver->init(nullptr) == ASIOTrue) {
        LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        s.driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        if (o.BufferSize <= 0) s.frames = preferred;
        s.driver->getSampleRate(&r.SampleRate);
        result = CreateBuffers();
        if (result == ASE_OK) result = CallStart();
    }
    ++r.Reloads;
    r.ActionResult = result;
    ResetEvent(s.reloadEvent);
    s.reloading = false;
    return result;
}

// Streams for the session's time, answering the resets that ask for a reload.
void Stream(Session& s, const SessionOptions& o, SessionReport& r)
{
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    const double ticks = static_cast<double>(frequency.QuadPart);
    const uint64_t begin = MachineNow();
    const uint64_t end = begin + static_cast<uint64_t>(o.Seconds * ticks);
    uint64_t rateAt = o.SetRateAtSeconds > 0.0 ? begin + static_cast<uint64_t>(o.SetRateAtSeconds * ticks) : 0;
    for (;;) {
        const uint64_t now = MachineNow();
        if (now >= end) break;
        if (rateAt != 0 && now >= rateAt) {
            rateAt = 0;
            r.ActionResult = s.driver->setSampleRate(o.ActionRate);
            continue;
        }
        const uint64_t until = rateAt != 0 && rateAt < end ? rateAt : end;
        const DWORD ms = static_cast<DWORD>((until - now) * 1000 / static_cast<uint64_t>(frequency.QuadPart)) + 1;
        if (WaitForSingleObject(s.reloadEvent, ms) != WAIT_OBJECT_0) continue;
        if (Reload(s, o, r) != ASE_OK) break;
    }
}

void RunWithDriver(Session& s, const SessionOptions& o, SessionReport& r)
{
    IASIO* d = s.driver;
    r.InitResult = d->init(nullptr);
    char text[256] = {};
    d->getErrorMessage(text);
    r.ErrorMessage = Bounded(text, kErrorMessageChars);
    if (r.InitResult == ASIOFalse) return;
    std::memset(text, 0, sizeof(text));
    d->getDriverName(text);
    r.DriverName = Bounded(text, kDriverNameChars);
    r.DriverVersion = d->getDriverVersion();
    r.ChannelsResult = d->getChannels(&r.Inputs, &r.Outputs);
    if (r.ChannelsResult != ASE_OK) return;
    d->getSampleRate(&r.SampleRate);
    if (o.DsdFormat) {
        ASIOIoFormat format{};
        format.FormatType = kASIODSDFormat;
        r.IoFormatResult = d->future(kAsioSetIoFormat, &format);
        if (r.IoFormatResult != ASE_SUCCESS) return;
    }
    if (o.SampleRate > 0.0) {
        r.SetRateResult = d->canSampleRate(o.SampleRate);
        if (r.SetRateResult == ASE_OK) r.SetRateResult = d->setSampleRate(o.SampleRate);
        d->getSampleRate(&r.SampleRate);
    }
    // The sizes follow the rate (a buffer of the same index is twice as long at 96 kHz) and the
    // format (DSD buffers count one-bit samples), so they are asked for once both are set.
    d->getBufferSize(&r.MinSize, &r.MaxSize, &r.PreferredSize, &r.Granularity);
    LONG inputs = o.MaxInputs < 0 ? r.Inputs : std::min(o.MaxInputs, r.Inputs);
    LONG outputs = o.MaxOutputs < 0 ? r.Outputs : std::min(o.MaxOutputs, r.Outputs);
    for (int pass = 0; pass < 2; ++pass) {
        bool input = pass == 0;
        for (LONG c = 0; c < (input ? inputs : outputs); ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            ASIOSampleType type = ASIOSTInt32LSB;
            if (d->getChannelInfo(&info) == ASE_OK) {
                type = info.type;
                r.Channels.push_back({c, input, info.type, Bounded(info.name, sizeof(info.name))});
            }
            ASIOBufferInfo b{};
            b.isInput = info.isInput;
            b.channelNum = c;
            s.buffers.push_back(b);
            s.types.push_back(type);
        }
    }
    s.frames = o.BufferSize > 0 ? o.BufferSize : r.PreferredSize;
    r.BufferSize = s.frames;
    r.CreateBuffersResult = CreateBuffers();
    if (r.CreateBuffersResult != ASE_OK) return;
    d->getLatencies(&r.InputLatency, &r.OutputLatency);
    r.StartResult = CallStart();
    if (r.StartResult == ASE_OK) Stream(s, o, r);
    if (s.driver == nullptr) return;   // a reload that made no new object
    d = s.driver;
    d->getSampleRate(&r.FinalSampleRate);
    r.StopResult = CallStop();
    double rate = r.SampleRate > 0.0 ? r.SampleRate : 48000.0;
    QuietAfterStop(s, rate);
    r.DisposeResult = d->disposeBuffers();
    r.MissedSwitches = CountMissed(r.IntervalsUs, s.frames * 1e6 / rate);
}

HRESULT CallServerExport(const std::wstring& path, const char* name)
{
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == NULL) return E_FAIL;
    auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    HRESULT hr = entry != nullptr ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

}  // namespace

HRESULT RegisterServer(const std::wstring& path) { return CallServerExport(path, "DllRegisterServer"); }

HRESULT UnregisterServer(const std::wstring& path) { return CallServerExport(path, "DllUnregisterServer"); }

SessionReport RunSession(const SessionOptions& options)
{
    SessionReport report;
    Session session;
    session.options = &options;
    session.report = &report;
    session.callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};
    g_session = &session;

    session.reloadEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    bool comInitialized = options.UseComApartment && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    CLSID& clsid = session.classId;
    if (!ReadClassId(options.DriverName, &report.ClassId) || FAILED(CLSIDFromString(report.ClassId.c_str(), &clsid))) {
        report.CreateResult = REGDB_E_CLASSNOTREG;
    } else {
        // The class id is also the interface id of IASIO.
        report.CreateResult = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid,
                                               reinterpret_cast<void**>(&session.driver));
    }
    if (SUCCEEDED(report.CreateResult) && session.driver != nullptr) {
        RunWithDriver(session, options, report);
        if (!options.SkipRelease && session.driver != nullptr) report.FinalRefCount = session.driver->Release();
    }
    if (comInitialized && !options.SkipRelease) CoUninitialize();
    g_session = nullptr;
    if (session.reloadEvent != NULL) CloseHandle(session.reloadEvent);
    return report;
}

uint64_t IntervalPercentile(const SessionReport& report, double percent)
{
    if (report.IntervalsUs.empty()) return 0;
    std::vector<uint64_t> sorted = report.IntervalsUs;
    std::sort(sorted.begin(), sorted.end());
    double rank = std::clamp(percent, 0.0, 100.0) / 100.0 * static_cast<double>(sorted.size() - 1);
    return sorted[static_cast<size_t>(std::llround(rank))];
}

namespace {

std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

template <typename T>
std::string List(const std::vector<T>& values)
{
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
    return out + "]";
}

}  // namespace

std::string ReportJson(const SessionReport& r)
{
    std::string j = "{";
    auto field = [&](const char* name, const std::string& value) {
        if (j.size() > 1) j += ",";
        j += "\"" + std::string(name) + "\":" + value;
    };
    auto text = [&](const char* name, const std::string& value) { field(name, "\"" + Escape(value) + "\""); };
    auto number = [&](const char* name, long long value) { field(name, std::to_string(value)); };
    auto unsignedNumber = [&](const char* name, uint64_t value) { field(name, std::to_string(value)); };
    number("createResult", r.CreateResult);
    text("classId", Narrow(r.ClassId));
    number("initResult", r.InitResult);
    text("driverName", r.DriverName);
    number("driverVersion", r.DriverVersion);
    text("errorMessage", r.ErrorMessage);
    number("inputs", r.Inputs);
    number("outputs", r.Outputs);
    number("inputLatency", r.InputLatency);
    number("outputLatency", r.OutputLatency);
    number("preferredSize", r.PreferredSize);
    number("bufferSize", r.BufferSize);
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%.1f", r.SampleRate);
    field("sampleRate", rate);
    number("setRateResult", r.SetRateResult);
    number("ioFormatResult", r.IoFormatResult);
    number("createBuffersResult", r.CreateBuffersResult);
    number("startResult", r.StartResult);
    number("stopResult", r.StopResult);
    number("disposeResult", r.DisposeResult);
    number("actionResult", r.ActionResult);
    unsignedNumber("finalRefCount", r.FinalRefCount);
    unsignedNumber("switches", r.Switches);
    unsignedNumber("timeInfoSwitches", r.TimeInfoSwitches);
    field("firstIndices", List(r.FirstIndices));
    unsignedNumber("indexRepeats", r.IndexRepeats);
    field("positions", List(r.Positions));
    unsignedNumber("intervalP50Us", IntervalPercentile(r, 50));
    unsignedNumber("intervalP99Us", IntervalPercentile(r, 99));
    unsignedNumber("intervalMaxUs", IntervalPercentile(r, 100));
    unsignedNumber("missedSwitches", r.MissedSwitches);
    unsignedNumber("callbacksAfterStop", r.CallbacksAfterStop);
    unsignedNumber("resetRequests", r.ResetRequests);
    unsignedNumber("reloads", r.Reloads);
    unsignedNumber("otherMessages", r.OtherMessages);
    unsignedNumber("inputHalvesChecked", r.InputHalvesChecked);
    unsignedNumber("inputHalvesSilent", r.InputHalvesSilent);
    unsignedNumber("outputFramesWritten", r.OutputFramesWritten);
    return j + "}";
}

}  // namespace asiohost
