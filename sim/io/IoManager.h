// The simulated computer's I/O manager, as the rest of the machine sees it: driver objects for
// the loader, opening and closing files on devices and sending them control requests (for the
// user-mode half and for tests), and counts of live I/O records for leak checks.
//
// This header uses no platform header, so user-mode platform code may include it; kernel
// records appear as incomplete types. Device names follow the object namespace: devices are
// named like L"\\Device\\Foo"; symbolic links like L"\\??\\Foo" or L"\\DosDevices\\Foo" (the
// same place), and a user-mode path L"\\\\.\\Foo" means L"\\??\\Foo". Names compare without
// regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;

namespace sim::io {

// ---- driver objects --------------------------------------------------------------------
// A driver object with its extension; every MajorFunction entry completes the request with
// STATUS_INVALID_DEVICE_REQUEST until the driver sets its own. Name like L"\\Driver\\UsbAudio".
_DRIVER_OBJECT* CreateDriverObject(const std::wstring& name);
// The driver's devices must all be deleted first (a bug check otherwise).
void DeleteDriverObject(_DRIVER_OBJECT* driver);

// ---- names -----------------------------------------------------------------------------
// Resolves symbolic links and finds the named device that `path` starts with. On success the
// device carries one more reference (release with DereferenceDevice) and *remainder receives
// what follows the device name (L"" or L"\\rest"). nullptr when nothing matches.
_DEVICE_OBJECT* ReferenceDeviceByName(const std::wstring& path, std::wstring* remainder = nullptr);
void DereferenceDevice(_DEVICE_OBJECT* device);

// ---- files -----------------------------------------------------------------------------
// Opens `path` (see above): sends IRP_MJ_CREATE to the top of the device's stack with the
// file object's FileName set to the remainder. Returns the create's NTSTATUS; *file is set on
// success only. Waits for a create that is pending.
int32_t CreateFile(const std::wstring& path, uint32_t desiredAccess, _FILE_OBJECT** file);
// Opens a file relative to `related` (kernel-streaming pin creation): FileName holds exactly
// nameBytes bytes from name, RelatedFileObject is `related`.
int32_t CreateRelatedFile(_FILE_OBJECT* related, const void* name, uint16_t nameBytes, uint32_t desiredAccess,
                          _FILE_OBJECT** file);
// IRP_MJ_CLEANUP then IRP_MJ_CLOSE, then the file object is gone.
void CloseFile(_FILE_OBJECT* file);

// Called once when a request completes, with the final status and information: in the
// completing driver's context (another thread, possibly DISPATCH_LEVEL, possibly before
// DeviceControl returns), so it must not block.
using Completion = std::function<void(int32_t status, uint64_t information)>;

// Sends IRP_MJ_DEVICE_CONTROL for `file` with the buffers handled by the code's transfer method
// (buffered: copied in and, up to outLength bytes, back out on completion). userMode marks the
// request as coming from a user-mode caller. Returns what the driver returned (STATUS_PENDING
// included); `done` runs at completion. When the request cannot be built (no memory) it returns
// STATUS_INSUFFICIENT_RESOURCES and `done` never runs.
int32_t DeviceControl(_FILE_OBJECT* file, uint32_t ioControlCode, void* input, uint32_t inputLength,
                      void* output, uint32_t outputLength, bool userMode, Completion done);
// The same, waiting for completion. *information (may be null) receives the information.
int32_t DeviceControlSync(_FILE_OBJECT* file, uint32_t ioControlCode, void* input, uint32_t inputLength,
                          void* output, uint32_t outputLength, bool userMode, uint64_t* information);

// ---- accounting for tests --------------------------------------------------------------
size_t OutstandingIrps();     // allocated by IoAllocateIrp (or built) and not yet freed
size_t LiveDevices();         // created and not yet freed (a deleted device still referenced counts)
size_t OpenFiles();
size_t LiveDriverObjects();

}  // namespace sim::io
