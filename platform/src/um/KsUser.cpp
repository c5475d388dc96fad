// ksuser.dll: KsCreatePin. The pin is opened relative to the filter's file object; the file
// name carries the pin object class and the connect request, as kernel streaming expects.
#include <windows.h>
#include <ks.h>
#include <ntstatus.h>

#include <cstring>
#include <vector>

#include "DeviceIoFile.h"
#include "DeviceIoStatus.h"
#include "UmHandles.h"
#include "sim/io/IoManager.h"

namespace {

// A KSDATAFORMAT: FormatSize, Flags, SampleSize, Reserved, then three GUIDs. The format's own
// bytes follow it within FormatSize.
const ULONG kDataFormatHeaderSize = 64;

}  // namespace

extern "C" DWORD WINAPI KsCreatePin(HANDLE FilterHandle, struct _KSPIN_CONNECT* Connect, ACCESS_MASK DesiredAccess,
                                    PHANDLE ConnectionHandle)
{
    if (Connect == nullptr || ConnectionHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    ULONG formatSize = 0;
    std::memcpy(&formatSize, reinterpret_cast<const UCHAR*>(Connect) + sizeof(KSPIN_CONNECT), sizeof(formatSize));
    if (formatSize < kDataFormatHeaderSize) {
        return ERROR_INVALID_PARAMETER;
    }

    static const WCHAR kPinClass[] = KSSTRING_Pin;
    const size_t prefixChars = sizeof(kPinClass) / sizeof(WCHAR);  // the class and one separator
    const size_t prefixBytes = prefixChars * sizeof(WCHAR);
    const size_t requestBytes = sizeof(KSPIN_CONNECT) + static_cast<size_t>(formatSize);
    if (prefixBytes + requestBytes > 0xFFFF - sizeof(WCHAR)) {
        return ERROR_INVALID_PARAMETER;  // a file name's length is 16 bits
    }
    std::vector<WCHAR> name((prefixBytes + requestBytes + sizeof(WCHAR) - 1) / sizeof(WCHAR), 0);
    std::memcpy(name.data(), kPinClass, prefixBytes - sizeof(WCHAR));
    name[prefixChars - 1] = L'\\';
    std::memcpy(reinterpret_cast<UCHAR*>(name.data()) + prefixBytes, Connect, requestBytes);

    um::DeviceFile* filter = um::ReferenceDeviceFile(FilterHandle, 0);
    if (filter == nullptr) {
        return GetLastError();
    }
    _FILE_OBJECT* pin = nullptr;
    int32_t status = STATUS_FILE_CLOSED;
    filter->WithOpenFile([&](_FILE_OBJECT* filterFile) {
        status = sim::io::CreateRelatedFile(filterFile, name.data(), static_cast<uint16_t>(prefixBytes + requestBytes),
                                            DesiredAccess, &pin);
    });
    filter->Release();
    if (status < 0 || pin == nullptr) {
        return status < 0 ? um::IoStatusToWin32Error(status) : ERROR_GEN_FAILURE;
    }
    // Kernel-streaming handles are always opened for overlapped I/O.
    HANDLE handle = um::InsertDeviceFile(pin, true, DesiredAccess, false);
    if (handle == nullptr) {
        return GetLastError();
    }
    *ConnectionHandle = handle;
    return ERROR_SUCCESS;
}
