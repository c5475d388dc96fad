// Win32 waits over the simulated computer's dispatcher. A wait of a thread whose process has
// ended throws sim::ThreadUnwind, so the thread leaves its routine and ends.
#include <windows.h>

#include <thread>
#include <vector>

#include "UmHandles.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/process/ThreadUnwind.h"
#include "sim/process/UserFaultInjection.h"

namespace {

// The process has ended: unwind, unless the thread may not (already unwinding, or destroying
// module globals after the end), where the wait fails instead.
DWORD Terminated() {
    if (sim::NoUnwindScope::Active()) {
        um::SetError(ERROR_OPERATION_ABORTED);
        return WAIT_FAILED;
    }
    throw sim::ThreadUnwind{sim::Process::Current().ExitCode()};
}

// Milliseconds to the dispatcher's timeout: nullptr forever, 0 a poll, negative relative.
const int64_t* TimeoutFrom(DWORD ms, int64_t* storage) {
    if (ms == INFINITE) return nullptr;
    *storage = -static_cast<int64_t>(ms) * 10000;
    return storage;
}

DWORD WaitHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms) {
    // A thread of an ended process leaves at its next wait, before its handles (closed with the
    // process) are looked at.
    if (sim::Thread::Current().TerminateRequested.load()) return Terminated();
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<um::ObjectRef> refs;
    refs.reserve(count);
    std::vector<DISPATCHER_HEADER*> headers;
    headers.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        um::ObjectRef ref = um::ReferenceHandle(handles[i]);
        if (!ref) {
            // The process may have ended since the check above and closed its handles: the
            // thread leaves as it would have there, instead of running on with WAIT_FAILED.
            if (sim::Thread::Current().TerminateRequested.load()) return Terminated();
            return WAIT_FAILED;
        }
        DISPATCHER_HEADER* h = ref->Waitable();
        if (h == nullptr) {
            um::SetError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (!ref.Grants(SYNCHRONIZE)) {
            um::SetError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        headers.push_back(h);
        refs.push_back(std::move(ref));
    }
    for (const um::ObjectRef& ref : refs) {
        if (sim::TakeUserWaitFault(ref->Name)) {   // a test's injected failure
            um::SetError(ERROR_NO_SYSTEM_RESOURCES);
            return WAIT_FAILED;
        }
    }
    if (waitAll) {
        // Two handles of one object cannot be waited on together.
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (headers[i] == headers[j]) {
                    um::SetError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    int64_t storage = 0;
    sim::WaitResult r = sim::Wait(headers.data(), count, waitAll, TimeoutFrom(ms, &storage));
    switch (r.status) {
    case sim::WaitStatus::Object: return WAIT_OBJECT_0 + r.index;
    case sim::WaitStatus::Abandoned: return WAIT_ABANDONED_0 + r.index;
    case sim::WaitStatus::Timeout: return WAIT_TIMEOUT;
    case sim::WaitStatus::Terminated: break;
    }
    refs.clear();
    return Terminated();
}

}  // namespace

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitHandles(1, &hHandle, false, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitHandles(1, &hHandle, false, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
    return WaitHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (dwMilliseconds == 0) {
        // Gives up the rest of the time slice; an ended process's thread still leaves here.
        int64_t poll = 0;
        if (sim::Wait(nullptr, 0, false, &poll).status == sim::WaitStatus::Terminated) Terminated();
        std::this_thread::yield();
        return 0;
    }
    int64_t storage = 0;
    if (sim::Wait(nullptr, 0, false, TimeoutFrom(dwMilliseconds, &storage)).status == sim::WaitStatus::Terminated)
        Terminated();
    return 0;
}

void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

}  // extern "C"
