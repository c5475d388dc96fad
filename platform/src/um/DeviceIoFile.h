// The object behind a device handle: a file object that the simulated I/O manager opened on a
// device, in the process's handle table. Closing its last handle sends IRP_MJ_CLEANUP and
// IRP_MJ_CLOSE. It is waitable the way a Windows file handle is: its event is cleared when a
// request starts and set when one completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>

#include "sim/io/IoManager.h"
#include "sim/kernel/Object.h"

namespace um {

class DeviceFile : public sim::Object {
public:
    DeviceFile(_FILE_OBJECT* file, bool overlapped);
    ~DeviceFile() override;

    void* Body() override { return file_; }
    DISPATCHER_HEADER* Waitable() override { return &Header; }
    void OnLastHandleClosed() override;

    // Opened with FILE_FLAG_OVERLAPPED: requests with an OVERLAPPED complete asynchronously.
    bool Overlapped() const { return overlapped_; }

    // Runs `use` with the kernel file object unless the file was closed meanwhile; the file
    // stays open until `use` returns. Returns false when it was closed.
    bool WithOpenFile(const std::function<void(_FILE_OBJECT*)>& use);

    DISPATCHER_HEADER Header{};

private:
    std::shared_mutex lock_;  // shared while a request is handed over, exclusive to close
    _FILE_OBJECT* file_;
    bool closed_ = false;
    bool overlapped_;
};

// The device file behind a handle of the calling process, or nullptr with ERROR_INVALID_HANDLE
// (or ERROR_ACCESS_DENIED when the handle lacks `rights`). The caller releases the reference.
DeviceFile* ReferenceDeviceFile(void* handle, uint32_t rights);

// The access a handle to a device file grants for `desired` (generic rights mapped).
uint32_t DeviceFileAccess(uint32_t desired);

// Inserts a handle for a new device file (which the call takes over). NULL on failure, with the
// file closed and the error set.
void* InsertDeviceFile(_FILE_OBJECT* file, bool overlapped, uint32_t desiredAccess, bool inheritable);

}  // namespace um
