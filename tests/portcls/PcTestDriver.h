// A small adapter driver on top of the PortCls stand-in: its DriverEntry, AddDevice, start
// routine, an adapter object with IAdapterPowerManagement and a WaveCyclic miniport whose
// filter has a render pin, a bridge pin, a volume node and a DAC, and automation tables that
// record what reaches them. What the tests steer and read lives in TestState.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pctest {

// The test's private property set on the filter and on the volume node.
// {3E5A3B2F-9C0D-4C8E-8F1A-6B2D7C9E0A11}
DEFINE_GUID(KSPROPSETID_PcTest, 0x3E5A3B2FL, 0x9C0D, 0x4C8E, 0x8F, 0x1A, 0x6B, 0x2D, 0x7C, 0x9E, 0x0A, 0x11);
enum : ULONG {
    kPropEcho = 0,          // filter, GET SET BASICSUPPORT: records the request, answers 8 bytes
    kPropGetOnly = 1,       // filter, GET only
    kPropUnregister = 2,    // filter, SET: withdraws the subdevice from inside the request
    kPropNodeLevel = 3,     // volume node, GET SET
    kPropReinstall = 4,     // filter, SET: withdraws the subdevice and installs a new "Wave"
    kPropPinEcho = 5,       // render pin, GET: records the request, answers 8 bytes
};

// What the test's WaveCyclic stream saw and is steered with.
struct StreamState {
    bool live = false;
    ULONG newStreams = 0;
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    bool capture = false;                 // the NewStream argument
    bool outerGiven = false;
    ULONG allocated = 0;                  // AllocatedBufferSize
    ULONG bufferSize = 0;                 // what SetBufferSize took
    std::vector<ULONG> setBufferSizes;
    ULONG position = 0;                   // what GetPosition answers
    std::vector<KSSTATE> states;          // every SetState call
    ULONG failState = ~0u;                // SetState to this (a KSSTATE) fails
    std::vector<ULONG> formatRates;       // every SetFormat's nSamplesPerSec
    NTSTATUS setFormatStatus = STATUS_SUCCESS;
    ULONG notificationInterval = 0;
    ULONG silenced = 0;                   // bytes Silence filled
    std::vector<UCHAR> buffer;            // the cyclic buffer's bytes (a copy kept by the stream)
    PVOID closeProcess = NULL;            // PsGetCurrentProcess() when the stream went
    bool minorWasStream = false;          // a pin request's MinorTarget was the stream
};

// What one handler call saw.
struct SeenRequest {
    ULONG id = 0;
    ULONG node = 0;
    ULONG verb = 0;
    ULONG instanceSize = 0;
    std::vector<UCHAR> instance;
    ULONG valueSize = 0;
    std::vector<UCHAR> value;        // the value bytes on entry (SET)
    bool majorIsMiniport = false;
    PVOID process = NULL;            // PsGetCurrentProcess() in the handler
    bool irpGiven = false;
};

struct TestState {
    std::mutex lock;
    // Steering.
    bool answerPinCount = false;       // the miniport answers IPinCount
    bool ownCategories = false;        // the descriptor names its categories (KSCATEGORY_AUDIO only)
    ULONG pinCountPossible = 7;        // what its PinCount puts into FilterPossible
    NTSTATUS queryPowerAnswer = STATUS_SUCCESS;
    NTSTATUS miniportInitStatus = STATUS_SUCCESS;
    std::function<void()> duringEcho;  // runs inside the echo handler

    // Records.
    std::vector<SeenRequest> requests;
    std::vector<std::string> calls;    // "Init", "PinCount", "PowerChangeState 4", "PowerChangeNotify 4", ...
    ULONG intersectionCalls = 0;
    ULONG startCalls = 0;
    ULONG unloadCalls = 0;
    NTSTATUS startStatus = STATUS_SUCCESS;          // what the start routine returned
    NTSTATUS unregisterStatus = STATUS_PENDING;     // what the in-request unregister returned
    PDEVICE_OBJECT fdo = NULL;
    std::atomic<LONG> liveMiniports{0};
    std::atomic<LONG> liveAdapters{0};
    StreamState stream;

    void Reset();
    // The cyclic buffer's bytes now (the stream's own memory).
    std::vector<UCHAR> StreamBuffer();
    void Note(const std::string& call);
    std::vector<std::string> Calls();
};
TestState& State();

// The live stream's service group runs its members, as the miniport's Notify to the port does.
void NotifyStream();

// The driver's entry point (PcInitializeAdapterDriver, PortCls's unload chained behind its own).
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The miniport object for tests that drive IPort::Init directly.
NTSTATUS CreateTestMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_TYPE poolType);
// A port bound to a new test miniport, registered as subdevice `name` on `device`.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, const wchar_t* name);

// The filter's layout.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kBridgePin = 1;
constexpr ULONG kVolumeNode = 0;
constexpr ULONG kDacNode = 1;

}  // namespace pctest
