// The ASIO host: what a professional audio application does with an ASIO driver, scripted.
// It finds the driver under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<name> ("CLSID" value), creates it
// with CoCreateInstance (class id as interface id), and runs one session: init, the queries,
// createBuffers, start, stream for a while, stop, disposeBuffers, Release. Every output half it
// is handed gets a known signal per channel (HostSignal), every input half is checked, and the
// machine time between buffer switches is recorded. Knobs reproduce what breaks drivers.
//
// The same code runs as a program module in a simulated process (asio_host, entry wmain, see
// Main.cpp) and as a library a test calls inside a simulated process of its own.
#pragma once

#include <windows.h>

#include <AsioInterface.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace asiohost {

// What the host does from inside a callback, once, at switch number `atSwitch` (counting from 1).
enum class CallbackAction {
    None,
    Stop,             // stop() on the buffer-switch thread
    StopStart,        // stop() then start()
    SetSampleRate,    // setSampleRate(actionRate)
    StopSetRateStart, // stop(), setSampleRate(actionRate), start()
};

// What the host does when the driver asks for a reset (kAsioResetRequest).
enum class ResetAction {
    Count,            // only count it (the request is answered 1)
    Restart,          // from inside the request: stop, disposeBuffers, createBuffers, start
    StopFromRequest,  // stop() from inside the request
    RateRestart,      // from inside the request: stop, setSampleRate(ActionRate), disposeBuffers,
                      // createBuffers, start
    Reload,           // later, on the session's own thread (as most hosts do): stop,
                      // disposeBuffers, Release, then a new driver object through init,
                      // createBuffers and start; it takes the settings as they are then
};

struct SessionOptions {
    std::wstring DriverName = L"Aurvik Tessivo Driver";  // the key below SOFTWARE\ASIO
    double Seconds = 1.0;                  // machine time to stream between start and stop
    LONG BufferSize = 0;                   // 0: the driver's preferred size
    double SampleRate = 0.0;               // 0: keep the driver's rate; else setSampleRate before createBuffers
    bool DsdFormat = false;                // kAsioSetIoFormat with the DSD format first (SampleRate a DSD rate)
    LONG MaxInputs = -1;                   // channels to create buffers for, -1 all
    LONG MaxOutputs = -1;
    bool UseComApartment = true;           // CoInitializeEx(COINIT_APARTMENTTHREADED) around the session
    bool AnswerTimeInfo = true;            // kAsioSupportsTimeInfo answered 1 (else 0)
    unsigned SlowCallbackMs = 0;           // extra time spent (Sleep) in every buffer switch
    bool SkipOutputReady = false;          // never call outputReady
    CallbackAction InCallback = CallbackAction::None;
    uint64_t ActionAtSwitch = 0;           // 1-based switch number for InCallback
    double ActionRate = 0.0;
    ResetAction OnReset = ResetAction::Count;
    double SetRateAtSeconds = 0.0;         // > 0: setSampleRate(ActionRate) on the session's own thread
                                           // this long into streaming (a host's settings dialog)
    uint64_t KillAtSwitch = 0;             // TerminateProcess(own process) at this switch (0 never)
    bool SkipRelease = false;              // leave the object alive (the process end cleans up)
    // Called on the buffer-switch thread after the host filled its output half (tests).
    std::function<void(LONG index, uint64_t switchNumber)> OnSwitch;
    // Writes an output half in place of the known signal (a tool playing other audio, a test
    // spoiling a half): the channel, its sample type, the half, its first frame and its frames.
    std::function<void(LONG channel, ASIOSampleType type, void* half, uint64_t firstFrame, LONG frames)> FillOutput;
    // Called with every input half as the switch hands it over, before the outputs are filled
    // (a test reading what the device sent): the channel, its sample type, the half and its
    // frames (DSD: bytes).
    std::function<void(LONG channel, ASIOSampleType type, const void* half, LONG frames)> ReadInput;
};

struct ChannelReport {
    LONG Channel = 0;
    bool IsInput = false;
    ASIOSampleType Type = -1;
    std::string Name;
};

struct SessionReport {
    HRESULT CreateResult = E_FAIL;         // CoCreateInstance
    std::wstring ClassId;                  // the registered "CLSID" text
    ASIOBool InitResult = ASIOFalse;
    std::string DriverName;
    LONG DriverVersion = 0;
    std::string ErrorMessage;              // getErrorMessage after init
    LONG Inputs = 0, Outputs = 0;
    ASIOError ChannelsResult = ASE_NotPresent;
    LONG InputLatency = 0, OutputLatency = 0;
    LONG MinSize = 0, MaxSize = 0, PreferredSize = 0, Granularity = 0;
    ASIOSampleRate SampleRate = 0.0;
    ASIOError SetRateResult = ASE_OK;
    ASIOError IoFormatResult = ASE_OK;     // future(kAsioSetIoFormat) for DsdFormat
    std::vector<ChannelReport> Channels;
    LONG BufferSize = 0;                   // the size passed to createBuffers
    ASIOError CreateBuffersResult = ASE_NotPresent;
    ASIOError StartResult = ASE_NotPresent;
    ASIOError StopResult = ASE_NotPresent;
    ASIOError DisposeResult = ASE_NotPresent;
    ASIOError ActionResult = ASE_OK;       // the in-callback action's last call
    ULONG FinalRefCount = 0;               // what Release returned
    uint64_t Switches = 0;                 // bufferSwitch + bufferSwitchTimeInfo calls
    uint64_t TimeInfoSwitches = 0;
    std::vector<LONG> FirstIndices;        // the first 64 half indices handed over
    uint64_t IndexRepeats = 0;             // a half index equal to the previous one
    std::vector<uint64_t> IntervalsUs;     // machine time between consecutive switches
    uint64_t MissedSwitches = 0;           // periods with no switch (an interval of n periods misses n-1)
    std::vector<uint64_t> Positions;       // sample positions of the first 64 time-info switches
    uint64_t CallbacksAfterStop = 0;       // switches that arrived after stop() returned
    uint64_t ResetRequests = 0;
    uint64_t Reloads = 0;                  // driver objects made again for a reset (ResetAction::Reload)
    ASIOSampleRate FinalSampleRate = 0.0;  // getSampleRate of the last buffers, before their stop
    uint64_t OtherMessages = 0;
    uint64_t InputHalvesChecked = 0;
    uint64_t InputHalvesSilent = 0;        // input halves that were all zero
    uint64_t OutputFramesWritten = 0;      // frames of signal per output channel
    bool Killed = false;
};

// The known output signal: the sample the host writes for frame `frame` of output channel
// `channel`, as a 32-bit left-justified value whose low 8 bits are zero (it survives 24-bit
// containers). Narrower sample types take its top bits. Never 0, so silence is told apart.
int32_t HostSignal(LONG channel, uint64_t frame);
// Writes `frames` frames of the signal from `firstFrame` in the sample type's layout (PCM
// integer types LSB and MSB, float32/64 LSB, DSD types as the signal's bytes).
void FillHalf(void* half, ASIOSampleType type, LONG channel, uint64_t firstFrame, LONG frames);
// Bytes one buffer half of `frames` frames takes in the sample type (DSD: `frames` counts bytes).
size_t HalfBytes(ASIOSampleType type, LONG frames);

// What an installer does with an in-process server (regsvr32): loads the module at `path` in
// the calling process, calls its DllRegisterServer (or DllUnregisterServer) and unloads it.
// The export's HRESULT; E_FAIL when the module does not load or lacks the export.
HRESULT RegisterServer(const std::wstring& path);
HRESULT UnregisterServer(const std::wstring& path);

// Runs the session in the calling simulated process. At most one session per process at a time
// (the ASIO callbacks carry no context).
SessionReport RunSession(const SessionOptions& options);

// The report as one JSON object (the program prints it, tests may parse it).
std::string ReportJson(const SessionReport& report);

// Percentile (0..100) of the recorded switch intervals, 0 when there are none.
uint64_t IntervalPercentile(const SessionReport& report, double percent);

}  // namespace asiohost
