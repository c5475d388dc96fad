// Win32 threads: host threads of the simulated computer that belong to the calling process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "UmHandles.h"
#include "sim/process/ThreadUnwind.h"
#include "sim/process/UserFaultInjection.h"
#include "sim/process/UserThread.h"

using um::FailBool;
using um::FailHandle;

namespace {

constexpr int kBasePriority = 8;  // the kernel priority of THREAD_PRIORITY_NORMAL in a normal process

// The cast is unchecked, so it is valid only for a reference that ReferenceHandleAs returned for
// ObjectKind::Thread. The pointer is borrowed and lasts as long as `ref` holds its count.
sim::Thread* ThreadOf(const um::ObjectRef& ref) { return static_cast<sim::Thread*>(ref.Get()); }

}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    if ((dwCreationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0)
        return FailHandle(ERROR_INVALID_PARAMETER);
    sim::Process& process = sim::Process::Current();
    if (process.Ended()) return FailHandle(ERROR_ACCESS_DENIED);
    if (sim::TakeUserObjectCreationFault()) return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
    bool suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
    // Held until the handle exists, so the routine cannot end before the caller has it; a
    // thread whose handle could not be made ends without running the routine.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The thread is started held back, whatever the caller's flags say, and CREATE_SUSPENDED only
    // decides whether Resume is called at the end. The lambda owns a share of `cancelled` because
    // it may run after this function has returned.
    auto thread = sim::UserThread::Start(
        process, "user thread",
        [lpStartAddress, lpParameter, cancelled]() -> uint32_t {
            return cancelled->load() ? 0 : lpStartAddress(lpParameter);
        },
        true);
    // The process can end between the check above and Start, so it is asked again to choose the
    // error.
    if (!thread) return FailHandle(process.Ended() ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
    bool inherit = lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle != FALSE;
    HANDLE h = um::InsertHandle(&thread->Thread(), THREAD_ALL_ACCESS, inherit);
    if (h == nullptr) {
        // The flag must be set before Resume, or the thread could read false and run the caller's
        // routine. InsertHandle has already set the last error.
        cancelled->store(true);
        thread->Resume();
        return nullptr;
    }
    // The id is stored before Resume, so a routine that reads the same variable finds it filled
    // in.
    if (lpThreadId != nullptr) *lpThreadId = thread->Thread().Id;
    if (!suspended) thread->Resume();
    return h;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    um::ObjectRef ref = um::ReferenceHandleAs(hThread, sim::ObjectKind::Thread, THREAD_SUSPEND_RESUME);
    if (!ref) return static_cast<DWORD>(-1);
    auto thread = sim::UserThread::Find(ThreadOf(ref)->Id);
    // A thread that Find no longer knows by its id gives 0, which is distinct from the failure
    // value 0xFFFFFFFF.
    return thread ? thread->Resume() : 0;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (lpExitCode == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    // Asks for no rights here because either of two query rights will do, while ReferenceHandleAs
    // can only demand all the bits it is given.
    um::ObjectRef ref = um::ReferenceHandleAs(hThread, sim::ObjectKind::Thread, 0);
    if (!ref) return FALSE;
    if (!ref.Grants(THREAD_QUERY_INFORMATION) && !ref.Grants(THREAD_QUERY_LIMITED_INFORMATION))
        return FailBool(ERROR_ACCESS_DENIED);
    *lpExitCode = ThreadOf(ref)->ExitCode();  // STILL_ACTIVE while it runs
    return TRUE;
}

void WINAPI ExitThread(DWORD dwExitCode) {
    if (!sim::UserThread::Find(sim::Thread::Current().Id))
        sim::BugCheck("ExitThread on a thread that CreateThread or CreateProcessW did not start");
    // Leaves by exception, so the destructors of the frames between here and the thread's start
    // run on the way out. Nothing after a call to ExitThread executes.
    throw sim::ThreadUnwind{dwExitCode};
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    um::ObjectRef ref = um::ReferenceHandleAs(hThread, sim::ObjectKind::Thread, THREAD_SET_INFORMATION);
    if (!ref) return FALSE;
    int kernel = 0;
    // The two extreme values map to fixed priorities, and the range between shifts around the
    // base: THREAD_PRIORITY_HIGHEST (2) gives 10 and THREAD_PRIORITY_LOWEST (-2) gives 6. Other
    // values are refused with the priority unchanged.
    if (nPriority == THREAD_PRIORITY_TIME_CRITICAL) kernel = 15;
    else if (nPriority == THREAD_PRIORITY_IDLE) kernel = 1;
    else if (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) kernel = kBasePriority + nPriority;
    else return FailBool(ERROR_INVALID_PARAMETER);
    ThreadOf(ref)->Priority = kernel;
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    um::ObjectRef ref = um::ReferenceHandleAs(hThread, sim::ObjectKind::Thread, 0);
    if (!ref) return THREAD_PRIORITY_ERROR_RETURN;
    int kernel = ThreadOf(ref)->Priority;
    // Reverses SetThreadPriority, and also copes with kernel priorities that it never stores: 12
    // is 4 above the base and is reported as THREAD_PRIORITY_HIGHEST (2).
    if (kernel >= 15) return THREAD_PRIORITY_TIME_CRITICAL;
    if (kernel <= 1) return THREAD_PRIORITY_IDLE;
    return std::clamp(kernel - kBasePriority, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST);
}

HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(um::kCurrentThreadPseudo); }

DWORD WINAPI GetCurrentThreadId(void) { return sim::Thread::Current().Id; }

DWORD WINAPI GetThreadId(HANDLE Thread) {
    um::ObjectRef ref = um::ReferenceHandleAs(Thread, sim::ObjectKind::Thread, 0);
    if (!ref) return 0;
    return ThreadOf(ref)->Id;
}

}  // extern "C"
