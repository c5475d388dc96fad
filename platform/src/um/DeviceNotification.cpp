// RegisterDeviceNotificationW: device interface arrivals and removals from the PnP manager's
// records, delivered to registered windows as WM_DEVICECHANGE. The broadcast record lives until
// the window procedure that receives it has returned.
#include <windows.h>
#include <dbt.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UmHandles.h"
#include "UmWindows.h"
#include "sim/io/DeviceNodes.h"

namespace {

struct Registration {
    HWND window;
    bool allClasses;
    GUID classGuid;
};

struct NotificationState {
    std::mutex lock;
    std::map<uintptr_t, Registration> registrations;
    uintptr_t next = 0x4E0010;
    uint64_t listener = 0;
};

NotificationState& N()
{
    static NotificationState* state = new NotificationState;   // lives as long as the machine
    return *state;
}

std::wstring UserPath(const std::wstring& kernelLink)
{
    if (kernelLink.rfind(L"\\??\\", 0) == 0) return L"\\\\?\\" + kernelLink.substr(4);
    return kernelLink;
}

void Broadcast(sim::io::InterfaceChange change, const sim::io::DeviceInterface& iface)
{
    std::vector<HWND> recipients;
    {
        std::lock_guard<std::mutex> guard(N().lock);
        for (const auto& [id, r] : N().registrations) {
            if (r.allClasses || IsEqualGUID(r.classGuid, iface.ClassGuid)) recipients.push_back(r.window);
        }
    }
    const std::wstring path = UserPath(iface.SymbolicLink);
    const size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
    const WPARAM event = change == sim::io::InterfaceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    for (HWND window : recipients) {
        // One record per recipient: each window's thread frees its own after its procedure ran.
        auto* record = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(::operator new(bytes));
        std::memset(record, 0, bytes);
        record->dbcc_size = static_cast<DWORD>(bytes);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid = iface.ClassGuid;
        std::memcpy(record->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        if (!um::QueueSentMessage(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record),
                                  [record] { ::operator delete(record); })) {
            ::operator delete(record);
        }
    }
}

}  // namespace

namespace um {

void ForgetDeviceNotifications(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(N().lock);
    for (auto it = N().registrations.begin(); it != N().registrations.end();) {
        it = it->second.window == hwnd ? N().registrations.erase(it) : std::next(it);
    }
}

}  // namespace um

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    if ((Flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);   // no service control manager here
        return NULL;
    }
    if ((Flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0 || NotificationFilter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    HWND window = static_cast<HWND>(hRecipient);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return NULL;
    }
    const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    if (filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_DATA);
        return NULL;
    }
    Registration registration{window, (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, filter->dbcc_classguid};
    std::lock_guard<std::mutex> guard(N().lock);
    if (N().listener == 0) {
        N().listener = sim::io::AddInterfaceListener(Broadcast);   // one listener for every registration
    }
    const uintptr_t id = N().next;
    N().next += 4;
    N().registrations[id] = registration;
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    std::lock_guard<std::mutex> guard(N().lock);
    if (N().registrations.erase(reinterpret_cast<uintptr_t>(Handle)) == 0) {
        return um::FailBool(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}
