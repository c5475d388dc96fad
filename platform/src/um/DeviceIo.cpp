// CreateFileW, DeviceIoControl and GetOverlappedResult on devices of the simulated I/O manager.
#include <windows.h>
#include <ntstatus.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DeviceIoFile.h"
#include "DeviceIoStatus.h"
#include "UmHandles.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "sim/process/SystemModules.h"
#include "sim/process/ThreadUnwind.h"

// ksuser.dll is built in. Its registration lives here, with CreateFileW, because every program
// that creates a pin has opened its filter first: linking this file brings KsCreatePin along.
static const bool g_ksUserRegistered =
    sim::RegisterSystemModule(L"ksuser.dll", {{"KsCreatePin", reinterpret_cast<void*>(&KsCreatePin)}});

namespace {

using um::DeviceFile;

// The rights a control code asks of the handle.
uint32_t RightsForCode(DWORD code)
{
    uint32_t rights = 0;
    DWORD access = (code >> 14) & 3;
    if (access & FILE_READ_ACCESS) rights |= FILE_READ_DATA;
    if (access & FILE_WRITE_ACCESS) rights |= FILE_WRITE_DATA;
    return rights;
}

uint32_t LoadStatus(const OVERLAPPED* overlapped)
{
    return static_cast<uint32_t>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
}

// A thread whose process ended leaves its wait; it must not leave while the driver may still
// write into its buffers or its OVERLAPPED, so it first waits for the request to finish (the
// process's end closes its handles, and the drivers' cleanup completes what is pending), as a
// Windows thread's exit waits for its I/O. Then it unwinds, unless it is unwinding already.
template <class Done>
void DrainAfterTermination(Done done)
{
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!sim::NoUnwindScope::Active()) {
        throw sim::ThreadUnwind{sim::Process::Current().ExitCode()};
    }
}

// Shared between DeviceIoControl and the request's completion, which may run first, later or on
// another thread.
struct ControlRequest {
    ControlRequest()
    {
        sim::InitializeEvent(&Finished, true, false);
    }
    ~ControlRequest()
    {
        sim::AssertNoWaiters(&Finished);
        if (Event != nullptr) Event->Release();
        if (File != nullptr) File->Release();
    }

    std::mutex Lock;
    bool Ran = false;       // the completion has run
    bool Detached = false;  // the caller stopped waiting for it: report nowhere
    int32_t Status = 0;
    uint64_t Information = 0;
    DISPATCHER_HEADER Finished{};        // set when the completion has run
    OVERLAPPED* Overlapped = nullptr;    // asynchronous requests
    sim::Object* Event = nullptr;        // asynchronous requests with an event
    DeviceFile* File = nullptr;

    void Complete(int32_t status, uint64_t information)
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Ran = true;
            Status = status;
            Information = information;
            if (!Detached && Overlapped != nullptr) {
                __atomic_store_n(&Overlapped->InternalHigh, static_cast<ULONG_PTR>(information), __ATOMIC_RELAXED);
                __atomic_store_n(&Overlapped->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(status)),
                                 __ATOMIC_RELEASE);
            }
        }
        if (Event != nullptr) sim::SetEvent(Event->Waitable());
        sim::SetEvent(&File->Header);
        sim::SetEvent(&Finished);
    }
};

BOOL FinishCall(int32_t status, uint64_t information, LPDWORD bytesReturned)
{
    if (bytesReturned != nullptr) {
        *bytesReturned = static_cast<DWORD>(information);
    }
    DWORD error = um::IoStatusToWin32Error(status);
    if (error != ERROR_SUCCESS) {
        return um::FailBool(error);
    }
    return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only devices exist here: "\\.\Name" or "\\?\Name", the object manager's "\??\Name".
    std::wstring path(lpFileName);
    if (path.size() <= 4 || path[0] != L'\\' || path[1] != L'\\' || (path[2] != L'.' && path[2] != L'?') ||
        path[3] != L'\\') {
        um::SetError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring ntPath = L"\\??\\" + path.substr(4);

    _FILE_OBJECT* file = nullptr;
    int32_t status = sim::io::CreateFile(ntPath, dwDesiredAccess, &file);
    if (status < 0 || file == nullptr) {
        um::SetError(status < 0 ? um::IoStatusToWin32Error(status) : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    bool inheritable = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
    HANDLE handle = um::InsertDeviceFile(file, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, dwDesiredAccess,
                                         inheritable);
    if (handle == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    um::SetError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    DeviceFile* file = um::ReferenceDeviceFile(hDevice, RightsForCode(dwIoControlCode));
    if (file == nullptr) {
        return FALSE;
    }
    auto request = std::make_shared<ControlRequest>();
    request->File = file;  // the request holds the reference from here on

    bool async = file->Overlapped() && lpOverlapped != nullptr;
    if (!async && lpBytesReturned == nullptr) {
        return um::FailBool(ERROR_INVALID_PARAMETER);
    }
    if (async) {
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR(1));
        if (event != nullptr) {
            um::ObjectRef ref = um::ReferenceHandleAs(event, sim::ObjectKind::Event, EVENT_MODIFY_STATE);
            if (!ref) {
                return FALSE;
            }
            request->Event = ref.Get();
            request->Event->AddRef();
            sim::ResetEvent(request->Event->Waitable());
        }
        request->Overlapped = lpOverlapped;
        lpOverlapped->InternalHigh = 0;
        __atomic_store_n(&lpOverlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    }
    sim::ResetEvent(&file->Header);

    int32_t returned = STATUS_FILE_CLOSED;
    bool open = file->WithOpenFile([&](_FILE_OBJECT* fileObject) {
        returned = sim::io::DeviceControl(fileObject, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                          nOutBufferSize, true,
                                          [request](int32_t status, uint64_t information) {
                                              request->Complete(status, information);
                                          });
    });
    if (!open) {
        returned = STATUS_FILE_CLOSED;
    }

    if (returned == STATUS_PENDING) {
        if (async) {
            return um::FailBool(ERROR_IO_PENDING);
        }
        DISPATCHER_HEADER* finished = &request->Finished;
        sim::WaitResult wait = sim::Wait(&finished, 1, false, nullptr);
        if (wait.status == sim::WaitStatus::Terminated) {
            DrainAfterTermination([&] {
                std::lock_guard<std::mutex> guard(request->Lock);
                return request->Ran;
            });
        }
        std::lock_guard<std::mutex> guard(request->Lock);
        return FinishCall(request->Status, request->Information, lpBytesReturned);
    }

    int32_t status = returned;
    uint64_t information = 0;
    {
        std::lock_guard<std::mutex> guard(request->Lock);
        if (request->Ran) {
            status = request->Status;
            information = request->Information;
        } else {
            // The request never reached completion (it could not be built, or the file was
            // closed): nothing will report into the caller's OVERLAPPED later, so it is final now.
            request->Detached = true;
            if (async) {
                __atomic_store_n(&lpOverlapped->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(status)),
                                 __ATOMIC_RELEASE);
            }
        }
    }
    return FinishCall(status, information, lpBytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait)
{
    if (lpOverlapped == nullptr) {
        return um::FailBool(ERROR_INVALID_PARAMETER);
    }
    if (LoadStatus(lpOverlapped) == static_cast<uint32_t>(STATUS_PENDING)) {
        if (!bWait) {
            return um::FailBool(ERROR_IO_INCOMPLETE);
        }
        // The request's event, or the file's own when the OVERLAPPED has none.
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR(1));
        um::ObjectRef waitable = event != nullptr ? um::ReferenceHandleAs(event, sim::ObjectKind::Event, SYNCHRONIZE)
                                                  : um::ReferenceHandleAs(hFile, sim::ObjectKind::File, 0);
        if (!waitable) {
            // A thread of an ended process finds its handles closed; the request still has to
            // finish before the thread may leave.
            if (sim::Process::Current().Ended()) {
                DrainAfterTermination(
                    [&] { return LoadStatus(lpOverlapped) != static_cast<uint32_t>(STATUS_PENDING); });
            } else {
                return FALSE;
            }
        }
        DISPATCHER_HEADER* header = waitable ? waitable->Waitable() : nullptr;
        while (LoadStatus(lpOverlapped) == static_cast<uint32_t>(STATUS_PENDING)) {
            sim::WaitResult wait = sim::Wait(&header, 1, false, nullptr);
            if (wait.status == sim::WaitStatus::Terminated) {
                DrainAfterTermination(
                    [&] { return LoadStatus(lpOverlapped) != static_cast<uint32_t>(STATUS_PENDING); });
            }
        }
    }
    int32_t status = static_cast<int32_t>(LoadStatus(lpOverlapped));
    uint64_t information = __atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED);
    return FinishCall(status, information, lpNumberOfBytesTransferred);
}

}  // extern "C"
