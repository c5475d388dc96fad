// CQmtAsioDriver: the driver object an ASIO host gets from the COM server. One per process, and
// one initialized object in the whole system (the instance thread holds the shared mutexes for
// the object's life). Host threads call IASIO; the object runs an instance-holder thread, a
// settings-watch thread and a window thread for power broadcasts, and while streaming one
// buffer-switch thread, the only caller of the host's switch callbacks.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include "AsioInterface.h"
#include "ComBase.h"
#include "DevInfo.h"
#include "NamedObjects.h"
#include "ObjectLock.h"
#include "RateTables.h"
#include "UsbAudioPrivate.h"

// {9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}: the class id, also the id of its IASIO interface.
DEFINE_GUID(CLSID_QmtAsioDriver, 0x9BFACD71, 0x5BE3, 0x4E04, 0x9A, 0x4A, 0x72, 0x30, 0xF3, 0x25, 0xD7, 0xAC);

inline constexpr WCHAR kAsioDriverName[] = L"Aurvik Tessivo Driver";
inline constexpr WCHAR kAsioModuleFileName[] = L"Aurvik Tessivo Driver.dll";
inline constexpr char kAsioDriverNameA[] = "Aurvik Tessivo Driver";

enum AsioDriverState : LONG {
    AsioStateLoaded = 0,
    AsioStateInitialized = 1,
    AsioStatePrepared = 2,
    AsioStateRunning = 3,
};

// switchState values.
enum : LONG {
    SwitchStarted = 0,
    SwitchStopAsked = 1,
    SwitchDelivered = 2,
};

const char* AsioErrorName(ASIOError code);

class CQmtAsioDriver : public IASIO, public CUnknown {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

    CQmtAsioDriver(IUnknown* outer, HRESULT* result);
    ~CQmtAsioDriver() override;

    // IUnknown of the IASIO part: forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) override;

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

    // Lifecycle.
    DWORD InstanceThread();
    void RecoverStaleRate();
    void LoadDeviceSettings();
    // A pin of the direction on the current device takes the format (in DSD the rate given is
    // the carrier rate).
    BOOL CanInstantiatePin(BOOL capture, ULONG channels, ULONG bits, ULONG rate);

    // Queries.
    ULONG GetBufferSizeFromIndex(ULONG index) const;
    ULONG GetMinBufferSize() const { return GetBufferSizeFromIndex(0); }
    ULONG GetMaxBufferSize() const { return GetBufferSizeFromIndex(BUFFER_SIZE_INDEX_LIMIT - 1); }

    // Buffers.
    void ReleaseBuffers();
    // Opens a pin of the direction; a 24- or 32-bit container the device refuses is tried
    // again with the other one and 24 valid bits.
    CKsAudPin* CreatePin(BOOL capture, ULONG channels, ULONG rate, ULONG bits);
    static void ClosePin(CKsAudPin* pin);
    static BOOL GetBufferMap(CKsAudPin* pin, ULONG count, AsioBufferMapEntry** map);
    void BuildWaveFormat(WAVEFORMATEXTENSIBLE* format, ULONG channels, ULONG rate, ULONG bits, ULONG validBits) const;
    LONG GetAsioSampleType() const;

    // Streaming.
    ASIOError StartInternal(BOOL reset);
    ASIOError StopInternal(BOOL remember);
    LONG SetPinState(BOOL capture, KSSTATE state);
    void NotifyAsioRunning(BOOL running);
    LONG RequestReset();
    // TRUE when the kernel reported a pin of the buffers gone: its device was lost, or its
    // filter was withdrawn for a new rate (the pins then only stop and close).
    BOOL PinsGone() const;
    void StreamThread(LONG generation);
    BOOL GetRunFlag() const { return runFlag; }

    // Sample rate, DSD mode.
    BOOL changeSamplingRate(double rate);
    HRESULT SetDeviceSampleRate(ULONG rate);
    BOOL SetDsdMode();
    BOOL IsSampleRateSupported(double rate) const;
    void ChangeSettings();

    // Settings watch and power.
    DWORD SettingsWatchThread();
    void PowerWindowThread();
    void OnPowerSuspend();
    void OnPowerResume();
    HWND GetPowerWindow() const { return powerWindow; }

private:
    // Work of init's steps that needs undoing on failure, and the undoing itself.
    BOOL StartInstanceThread();
    BOOL StartBackgroundThreads();
    void StopBackgroundThreads();
    void StopInstanceThread();
    void CloseNamedObjects();
    ASIOError CreateBuffersLocked(ASIOBufferInfo* infos, LONG count, LONG bufferSize, ASIOCallbacks* host);
    ASIOError DisposeBuffersLocked();
    BOOL OpenPinBuffers(CKsAudPin* pin, BOOL input, ASIOBufferInfo* infos, LONG count, ULONG channels,
                        AsioStatusBlock** status);
    ASIOError SetSampleRateLocked(double rate);
    ASIOError SetIoFormat(const ASIOIoFormat* format);
    ULONG StartLead() const;
    BOOL StartStreamThread();
    void JoinRetiredThreads(DWORD timeout);
    BOOL IsStreamThread() const;
    void ProcessBufferSwitch(LONG generation);
    void Deliver(LONG generation);
    void SendOutputStart();
    void SwitchWithTimeInfo();
    void StreamDrainSleep() const;
    void PublishPosition(double position, ULONGLONG stamp);
    void ReadPosition(double* position, ULONGLONG* stamp) const;
    void SetErrorText(const char* text);
    void ApplyWatchedSettings(int indexChanged, ULONG newRate, int selectedChanged);
    // Takes DeviceAccessMutex with the object lock let go while waiting: a thread that holds
    // the mutex may be waiting to take the object lock again (a rate change on a host thread
    // waits for the switch thread with the lock let go). TRUE when the mutex was acquired.
    BOOL WaitDeviceAccess();
    ULONG ReadBufferSizeIndex() const;
    ULONG ReadSamplingRate(BOOL* ok) const;

    BOOL dsdCapable;
    ASIOIoFormat ioFormat;
    CDevInfo* devInfo;
    ULONG rateLock;
    volatile ULONG hostBufferSize;
    volatile ULONG bufferSizeIndex;
    volatile ULONG currentRate;
    volatile ULONG committedRate;
    WCHAR selectedId[KS_INSTANCE_ID_CHARS];
    CDriverEvents driverEvents;
    HANDLE deviceAccessMutex;
    HANDLE driverRunMutex;
    HANDLE driverInstanceMutex;
    USHORT numInputs;
    USHORT numOutputs;
    USHORT bitsPerSample;
    USHORT bytesPerSample;
    LONG sampleType;
    ULONG minRate;
    ULONG maxRate;
    ULONG halfSize;
    ULONG activeInputs;
    ULONG activeOutputs;
    LONG* inputActive;
    LONG* outputActive;
    ULONG halfIndex;
    LONG lastHalfIndex;
    volatile LONG state;
    LONG savedState;
    BOOL buffersStale;
    ASIOCallbacks* callbacks;
    char errorText[128];
    BOOL firstSwitch;
    BOOL useTimeInfo;
    BOOL timeCodeRead;
    // samplePosition and timeStamp are one pair: the switch thread writes them inside an odd
    // sequence number, and readers retry until they saw one even number on both sides. Every
    // access is interlocked, so a reader that races the writer reads whole words and the
    // sequence rejects a mixed pair.
    volatile LONG positionSequence;
    volatile LONGLONG samplePosition;  // the bits of a double
    volatile LONGLONG timeStamp;       // nanoseconds
    ASIOTime asioTime;
    volatile BOOL runFlag;
    // Each start makes a new generation; a stream thread whose generation is no longer current
    // delivers nothing more and ends. A stop on the stream thread itself (from a host callback)
    // retires it this way instead of waiting for it.
    volatile LONG streamGeneration;
    volatile LONG selfStoppedGeneration;  // the generation a stop on its own thread drained
    HANDLE streamThread;
    DWORD streamThreadId;
    HANDLE retiredThreads[4];
    ULONG retiredCount;
    HANDLE switchHandles[2];
    CObjectLock objectLock;  // the start/stop lock and the object lock in one
    HANDLE bufferSwitchEvent;
    HANDLE watchHandles[3];
    HANDLE watchThread;
    volatile LONG switchState;
    // Set by the host's first outputReady of its buffers; until then the switch thread reports
    // each output half filled when the host's callback returns.
    volatile LONG hostReportsOutput;
    volatile double pendingRate;
    CKsAudPin* capturePin;
    CKsAudPin* renderPin;
    volatile AsioStatusBlock* captureStatus;
    volatile AsioStatusBlock* renderStatus;
    LONG instanceResult;
    HANDLE instanceThread;
    HANDLE instanceReadyEvent;
    HANDLE instanceStopEvent;
    BOOL holdsRunMutex;
    BOOL holdsInstanceMutex;
    HANDLE windowThread;
    HANDLE windowReadyEvent;
    HWND powerWindow;
    ULONG resumeTries;
};

// The process's one driver object, or NULL: a process has at most one.
extern CUnknown* volatile g_DriverObject;

// The stream-stop event every driver object of the process shares.
extern HANDLE g_StreamStopEvent;

// Host-order helpers shared by the driver's files.
ULONGLONG GetAsioTimeNs();
void SplitAsioTime(ULONGLONG value, ULONG* hi, ULONG* lo);
HMODULE LoadSystemLibrary(LPCWSTR fileName);

// The control panel launch: the installer key's program path, and the start of that program.
BOOL GetControlPanelPath(LPWSTR buffer, DWORD* bytes);
BOOL LaunchControlPanel(BOOL wait);
