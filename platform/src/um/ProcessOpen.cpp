// Opening another process by id, and its image file name in device form. The limited query
// right came with Windows Vista: an older system refuses it, and reads the image name only
// with the full query right.
#include <psapi.h>
#include <windows.h>

#include <cwctype>
#include <string>

#include "UmHandles.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Process.h"

namespace {

// "C:\dir\file.exe" becomes "\Device\HarddiskVolume3\dir\file.exe"; other forms stay as they are.
std::wstring DevicePath(const std::wstring& image)
{
    if (image.size() >= 3 && std::iswalpha(image[0]) && image[1] == L':' && image[2] == L'\\')
        return L"\\Device\\HarddiskVolume3" + image.substr(2);
    return image;
}

bool BeforeVista()
{
    return sim::OsProfile::Current().version < sim::OsVersion::Vista;
}

}  // namespace

extern "C" {

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    if (BeforeVista() && (dwDesiredAccess & PROCESS_QUERY_LIMITED_INFORMATION) != 0)
        return um::FailHandle(ERROR_ACCESS_DENIED);
    sim::Process* process = sim::Process::FindLive(dwProcessId);
    if (process == nullptr) return um::FailHandle(ERROR_INVALID_PARAMETER);
    HANDLE handle = um::InsertHandle(process, dwDesiredAccess, bInheritHandle != FALSE);
    process->Release();
    return handle;
}

DWORD WINAPI GetProcessImageFileNameW(HANDLE hProcess, LPWSTR lpImageFileName, DWORD nSize)
{
    um::ObjectRef ref = um::ReferenceHandleAs(hProcess, sim::ObjectKind::Process, 0);
    if (!ref) return 0;
    if (!ref.Grants(PROCESS_QUERY_INFORMATION) && (BeforeVista() || !ref.Grants(PROCESS_QUERY_LIMITED_INFORMATION))) {
        um::SetError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const std::wstring path = DevicePath(static_cast<sim::Process*>(ref.Get())->ImageName());
    if (lpImageFileName == nullptr || path.size() + 1 > nSize) {
        um::SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(path.begin(), path.end(), lpImageFileName);
    lpImageFileName[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

}  // extern "C"
