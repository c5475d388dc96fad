// A small kernel-streaming test driver: one device "\Device\TessivoTestKs" with the link
// "\??\TessivoTestKs" (user mode opens "\\.\TessivoTestKs"). It answers property requests from
// a table, records every request it receives, and can pend requests or answer them with
// scripted statuses. Pin creates (opens relative to a filter handle) are accepted and recorded.
//
// The control functions are plain C++ so that user-mode tests can drive the driver without
// seeing kernel headers; the driver itself is kernel-mode code.
#pragma once

#include <cstdint>
#include <vector>

#include <guiddef.h>

namespace testks {

inline constexpr wchar_t kUserPath[] = L"\\\\.\\TessivoTestKs";

struct Request {
    uint8_t major = 0;                // IRP_MJ_*
    uint32_t code = 0;                // control code of a device-control request
    std::vector<uint8_t> input;       // the input buffer's bytes as the driver saw them
    uint32_t outputLength = 0;
    bool hasOutput = false;           // the output buffer pointer was not NULL
    bool onPin = false;               // sent on a pin instance, not on the filter
    bool fromUserMode = false;
};

struct Reply {
    int32_t status = 0;
    uint32_t information = 0;
    std::vector<uint8_t> output;      // copied to the output buffer, at most its length
};

// Loads the driver (creates the device and its link); Unload removes them. Both reset the
// driver's state.
void Load();
void Unload();

// The next `count` device-control requests pend until completed or cancelled.
void PendNext(uint32_t count);
size_t PendingCount();
// Completes the oldest pending request; false when none is pending.
bool CompleteOldestPending(const Reply& reply);

// The next device-control requests are answered with these replies, in order, instead of from
// the property table.
void QueueReply(const Reply& reply);

// Properties: GET answers the value (size queries and short buffers answered as kernel
// streaming does), SET stores the value buffer's bytes, basic support answers GET | SET.
// Unknown sets give STATUS_PROPSET_NOT_FOUND, unknown ids STATUS_NOT_FOUND.
void SetProperty(const GUID& set, uint32_t id, const std::vector<uint8_t>& value);
std::vector<uint8_t> PropertyValue(const GUID& set, uint32_t id);

// Pin properties (KSPROPSETID_Pin with a KSP_PIN header) answered per pin id; a pin property
// without a per-pin value falls back to the table above.
void SetPinProperty(uint32_t pinId, uint32_t id, const std::vector<uint8_t>& value);

// Stream requests on pin instances: IOCTL_KS_RESET_STATE is answered with success and its
// argument recorded; IOCTL_KS_WRITE_STREAM keeps the DataUsed bytes of each header's data and
// IOCTL_KS_READ_STREAM fills each header's FrameExtent bytes with 0, 1, 2, ... and sets DataUsed.
std::vector<uint32_t> Resets();
std::vector<uint8_t> WrittenBytes();

// Whether IRP_MJ_CLEANUP completes the requests its file left pending (it does by default). A
// driver slow to let go of them is simulated with false: they stay until completed by the test.
void SetCleanupCancels(bool cancels);

// The status IRP_MJ_CREATE answers (for filter opens and pin creates alike); success by default.
void SetCreateStatus(int32_t status);

std::vector<Request> TakeRequests();
uint32_t FilterOpens();
uint32_t PinCreates();
uint32_t Cleanups();
uint32_t Closes();
// The create parameters of the last pin create (the bytes after the object class and separator).
std::vector<uint8_t> LastPinCreateParameters();

// The shared buffer-size rule and PCM table as kernel-mode code computes them.
uint32_t KernelBufferSizeFromIndex(uint32_t index, uint32_t rate, bool dsd);
uint32_t KernelPcmRate(uint32_t row);

}  // namespace testks
