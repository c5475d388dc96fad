// The ASIO driver interface as hosts and drivers share it: IASIO (a COM interface whose id is
// the driver's class id), its records, status codes, message and future selectors and sample
// types, with the published numbering. Every 'long' of the published interface is 32 bits on
// Windows, so the records here use LONG/ULONG; sample rates are doubles and 64-bit sample
// counts and nanosecond time stamps travel as {hi, lo} pairs of 32-bit halves.
#pragma once

#include <unknwn.h>

typedef LONG ASIOBool;
typedef LONG ASIOError;
typedef LONG ASIOSampleType;
typedef double ASIOSampleRate;

enum {
    ASIOFalse = 0,
    ASIOTrue = 1,
};

struct ASIOSamples {
    ULONG hi;
    ULONG lo;
};

struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
};

// ---- Status codes --------------------------------------------------------------------------------
enum {
    ASE_OK = 0,                      // the call did what it was asked to
    ASE_SUCCESS = 0x3f4847a0,        // a future() selector that the driver handles
    ASE_NotPresent = -1000,          // hardware input or output is not present or available
    ASE_HWMalfunction,               // hardware is malfunctioning
    ASE_InvalidParameter,            // input parameter invalid
    ASE_InvalidMode,                 // hardware is in a bad mode or used in a bad mode
    ASE_SPNotAdvancing,              // hardware is not running when sample position is inquired
    ASE_NoClock,                     // sample clock or rate cannot be determined or is not present
    ASE_NoMemory,                    // not enough memory to complete the request
};

// ---- Sample types ----------------------------------------------------------------------------------
enum {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,          // DSD, one bit per sample, 8 samples per byte, LSB first
    ASIOSTDSDInt8MSB1 = 33,          // the same, MSB first
    ASIOSTDSDInt8NER8 = 40,          // DSD, 8 bits per byte, one sample per byte
    ASIOSTLastEntry,
};

// ---- Time ----------------------------------------------------------------------------------------
enum AsioTimeInfoFlags {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

enum ASIOTimeCodeFlags {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8,
};

struct ASIOTimeCode {
    double speed;                    // speed relation (fraction of nominal speed)
    ASIOSamples timeCodeSamples;     // time in samples
    ULONG flags;                     // ASIOTimeCodeFlags
    char future[64];
};

struct AsioTimeInfo {
    double speed;                    // absolute speed (1. = nominal)
    ASIOTimeStamp systemTime;        // system time of the related sample position, in ns
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;       // current rate
    ULONG flags;                     // AsioTimeInfoFlags
    char reserved[12];
};

struct ASIOTime {
    LONG reserved[4];                // must be 0
    struct AsioTimeInfo timeInfo;
    struct ASIOTimeCode timeCode;
};

// ---- Host callbacks and messages ---------------------------------------------------------------------
struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
};

// asioMessage selectors (the host answers 1 for "yes"/"done", 0 for "not supported").
enum {
    kAsioSelectorSupported = 1,      // value: the selector asked about
    kAsioEngineVersion,              // the host's ASIO version (2 or above)
    kAsioResetRequest,               // the driver asks for stop, disposeBuffers, createBuffers, start
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,           // the host accepts bufferSwitchTimeInfo
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
    kAsioNumMessageSelectors,
};

// ---- Channels, buffers, clocks -------------------------------------------------------------------------
struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    LONG channel;                    // in: channel index
    ASIOBool isInput;                // in
    ASIOBool isActive;               // out
    LONG channelGroup;               // out
    ASIOSampleType type;             // out
    char name[32];                   // out
};

struct ASIOBufferInfo {
    ASIOBool isInput;                // in
    LONG channelNum;                 // in: channel index
    void* buffers[2];                // out: the two halves
};

// ---- future() selectors ----------------------------------------------------------------------------
enum {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,            // opt: ASIOInputMonitor*
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,
    kAsioSetIoFormat = 0x23111961,   // opt: ASIOIoFormat*
    kAsioGetIoFormat = 0x23111983,   // opt: ASIOIoFormat*
    kAsioCanDoIoFormat = 0x23112004, // opt: ASIOIoFormat*
    kAsioCanReportOverload = 0x24042012,
    kAsioGetInternalBufferSamples = 0x25042012,
};

struct ASIOInputMonitor {
    LONG input;                      // the input channel, -1 for all
    LONG output;                     // suggested output for monitoring
    LONG gain;                       // 0 .. 0x7fffffff (0 dB at 0x20000000)
    ASIOBool state;                  // on or off
    LONG pan;                        // 0 left .. 0x7fffffff right
};

typedef LONG ASIOIoFormatType;
enum {
    kASIOFormatInvalid = -1,
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
};

// The layouts hosts and drivers built elsewhere agree on.
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "hi/lo pairs of 32 bits");
static_assert(sizeof(ASIOTimeCode) == 88, "ASIOTimeCode layout");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo layout");
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, flags) == 32,
              "AsioTimeInfo offsets");
static_assert(sizeof(ASIOTime) == 152 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64,
              "ASIOTime layout");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource layout");
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, name) == 20, "ASIOChannelInfo layout");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8, "ASIOBufferInfo layout");
static_assert(sizeof(ASIOInputMonitor) == 20, "ASIOInputMonitor layout");
static_assert(sizeof(ASIOIoFormat) == 512, "ASIOIoFormat layout");

// ---- The driver interface -----------------------------------------------------------------------------
// Slot order after IUnknown is fixed: hosts call by position.
interface IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;              // at most 32 characters with terminator
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;          // at most 124 characters with terminator
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};
