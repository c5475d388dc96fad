#include "DeviceIoFile.h"

#include <windows.h>

#include <mutex>

#include "UmHandles.h"
#include "sim/kernel/Dispatcher.h"

namespace um {

DeviceFile::DeviceFile(_FILE_OBJECT* file, bool overlapped)
    : sim::Object(sim::ObjectKind::File), file_(file), overlapped_(overlapped)
{
    sim::InitializeEvent(&Header, true, true);
}

DeviceFile::~DeviceFile()
{
    // A file that never got a handle (its handle could not be inserted) is closed here.
    if (!closed_ && file_ != nullptr) {
        sim::io::CloseFile(file_);
    }
    sim::AssertNoWaiters(&Header);
}

void DeviceFile::OnLastHandleClosed()
{
    _FILE_OBJECT* file = nullptr;
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        if (closed_) return;
        closed_ = true;
        file = file_;
    }
    // Outside the lock: the driver's cleanup completes pending requests, whose completion may
    // look at this object.
    sim::io::CloseFile(file);
}

bool DeviceFile::WithOpenFile(const std::function<void(_FILE_OBJECT*)>& use)
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (closed_) return false;
    use(file_);
    return true;
}

DeviceFile* ReferenceDeviceFile(void* handle, uint32_t rights)
{
    ObjectRef ref = ReferenceHandleAs(static_cast<HANDLE>(handle), sim::ObjectKind::File, rights);
    if (!ref) return nullptr;
    auto* file = dynamic_cast<DeviceFile*>(ref.Get());
    if (file == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    file->AddRef();
    return file;
}

uint32_t DeviceFileAccess(uint32_t desired)
{
    uint32_t access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) access |= FILE_READ_DATA | READ_CONTROL | SYNCHRONIZE;
    if (desired & GENERIC_WRITE) access |= FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE;
    if (desired & GENERIC_EXECUTE) access |= READ_CONTROL | SYNCHRONIZE;
    if (desired & GENERIC_ALL) access |= FILE_ALL_ACCESS;
    return access;
}

void* InsertDeviceFile(_FILE_OBJECT* file, bool overlapped, uint32_t desiredAccess, bool inheritable)
{
    auto* object = new DeviceFile(file, overlapped);
    HANDLE handle = InsertHandle(object, DeviceFileAccess(desiredAccess), inheritable);
    object->Release();  // the handle table holds it now; without a handle this closes the file
    return handle;
}

}  // namespace um
