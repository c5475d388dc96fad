// The streaming engine's tuning values and the REG_DWORD values the driver keeps in the
// device's hardware key ("DSDNativeModeSupported", "gDumpCapture", "initialized").
#pragma once

#include <wdm.h>

// Tuning values, shared by every device the driver serves. Each device start reads the tuning
// key again and raises its own floors on the same globals, so the values of the most recent
// start are in force. Read without locks by the engine (ULONG reads and writes are atomic).
extern ULONG CaptureStartLead;           // frames between now and the first capture transfer
extern ULONG OutputDelayMs;              // render start lead, 1..768 ms
extern BOOLEAN TraceRenderLag;           // enables the client-lag warning
extern ULONG RenderMsPerTransfer;        // "param1", 1..8
extern ULONG RenderTransfersInFlight;    // "param2", 1..5
extern ULONG CaptureMsPerTransfer;       // "param3", 1..1
extern ULONG CaptureTransfersInFlight;   // "param4", 1..8
extern ULONG PositionPrimeMs;            // render bytes reported to the position at run

// Tuning key (absolute path) and the limits of its values.
#define PERFORMANCE_PARAMS_KEY L"\\Registry\\Machine\\SOFTWARE\\QMT\\Sample Device Performance"
constexpr ULONG RenderMsPerTransferMax = 8;
constexpr ULONG RenderTransfersInFlightMax = 5;
constexpr ULONG CaptureMsPerTransferMax = 1;
constexpr ULONG CaptureTransfersInFlightMax = 8;

// What ReadPerformanceParams reports in its result besides 0 (both taken as stored).
#define PERFORMANCE_PARAMS_DEFAULTS     1      // the key could not be read: both defaults
#define PERFORMANCE_PARAM_A_DEFAULTED   0x02   // first value 0: its default
#define PERFORMANCE_PARAM_A_CLAMPED     0x04   // first value above its maximum
#define PERFORMANCE_PARAM_B_DEFAULTED   0x08
#define PERFORMANCE_PARAM_B_CLAMPED     0x10

// Reads "param1"/"param2" (render) or "param3"/"param4" (capture). -1: a NULL pointer; -2: a
// default outside the value's limits; nothing is written then. Otherwise the result bits.
LONG ReadPerformanceParams(BOOLEAN capture, PULONG msPerTransfer, PULONG transfersInFlight, ULONG defaultMs,
                           ULONG defaultTransfers);

// A REG_DWORD of the device's hardware key. A missing value: STATUS_OBJECT_NAME_NOT_FOUND; a
// value of another type or size: STATUS_OBJECT_TYPE_MISMATCH; *value untouched on failure.
NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT pdo, PCWSTR valueName, PULONG value);
NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT pdo, PCWSTR valueName, ULONG value);
