// Registry change notification. Each call arms one request; the first matching change, the
// deletion of the key or closing the key handle sets its event (or ends the synchronous wait).
#include <windows.h>

#include "RegHandle.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "sim/process/ThreadUnwind.h"

using regapi::OpenedKey;
using regapi::ToWin32;

namespace {

// Waits for a request armed on an event of our own.
LSTATUS WaitForChange(sim::RegistryKey& key, BOOL bWatchSubtree, DWORD filter) {
    auto* event = new sim::DispatcherObject(sim::ObjectKind::Event);
    sim::InitializeEvent(&event->Header, true, false);
    sim::RegStatus st = sim::Registry::Instance().Notify(key, bWatchSubtree != FALSE, filter, event);
    if (!st.Ok()) {
        event->Release();
        return ToWin32(st);
    }
    DISPATCHER_HEADER* header = &event->Header;
    sim::WaitResult r = sim::Wait(&header, 1, false, nullptr);
    if (r.status == sim::WaitStatus::Terminated) sim::Registry::Instance().CancelNotify(key, event);
    event->Release();
    if (r.status != sim::WaitStatus::Terminated) return ERROR_SUCCESS;
    // The process has ended: the thread unwinds, as from any other wait of the platform.
    if (sim::NoUnwindScope::Active()) return ERROR_OPERATION_ABORTED;
    throw sim::ThreadUnwind{sim::Process::Current().ExitCode()};
}

}  // namespace

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous) {
    if ((dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER) != 0 || (dwNotifyFilter & sim::kRegNotifyAll) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Requests are not tied to the calling thread here, so REG_NOTIFY_THREAD_AGNOSTIC changes nothing.
    DWORD filter = dwNotifyFilter & sim::kRegNotifyAll;
    OpenedKey key;
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    if (!regapi::HasAccess(key, KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    if (!fAsynchronous) return WaitForChange(*key.key, bWatchSubtree, filter);

    if (hEvent == nullptr) return ERROR_INVALID_PARAMETER;
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(hEvent);
    if (value > 0xFFFFFFFFu) return ERROR_INVALID_HANDLE;
    sim::Object* event = sim::Process::Current().Handles().Reference(static_cast<uint32_t>(value));
    if (event == nullptr) return ERROR_INVALID_HANDLE;
    if (event->Kind() != sim::ObjectKind::Event || event->Waitable() == nullptr) {
        event->Release();
        return ERROR_INVALID_HANDLE;
    }
    sim::RegStatus st = sim::Registry::Instance().Notify(*key.key, bWatchSubtree != FALSE, filter, event);
    event->Release();
    return ToWin32(st);
}
