// Win32 base of the user-mode stand-in: types, handles, kernel objects (events, mutexes,
// semaphores), waits, threads and processes, memory, modules, time, debug output.
// Handles are small integers (4, 8, 12, ...) cast to HANDLE; the objects behind them are the
// simulated computer's, so an event handle a program passes to a driver is the driver's KEVENT.
#pragma once

#include "../shared/_tessivo_base.h"
#include "winerror.h"
#include "../shared/_tessivo_interlocked.h"

// ---- Basic types -------------------------------------------------------------------------------
typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef uint16_t WORD;
typedef WORD* PWORD;
typedef WORD* LPWORD;
// A fixed 32-bit type, because `unsigned long` is 64 bits wide on LP64 targets and would change
// the layout of the structures below.
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef float FLOAT;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
// Pointer-width, unlike DWORD: the macros below cast through it so that they accept pointers,
// handles and message parameters as well as plain integers.
typedef ULONG_PTR DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef HANDLE* LPHANDLE;
typedef WORD ATOM;
typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;

// A pointer to a struct that is only declared, so the compiler rejects mixing it with other handle
// types such as HKEY. HMODULE is the same type, so those two convert freely.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;   // the registry header defines the rest
typedef HKEY* PHKEY;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef INT_PTR (WINAPI* FARPROC)(void);

// The -1 is widened through LONG_PTR first, so every bit of the pointer is set. CreateFileW
// reports failure with this value, whereas CreateEventW and the other object creators return NULL;
// testing for the wrong one misses the error.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// Each half is masked to its own width before the shift, so stray high bits or a negative argument
// cannot spill into the other half: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The high half becomes a DWORD before the shift; shifting a promoted signed int by 16 could run
// into its sign bit. MAKELONG(0x5678, 0x1234) is 0x12345678.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Yields an unsigned 16-bit value. A signed quantity packed in a message parameter, such as a
// coordinate, needs a cast to short: 0xFFFF reads as 65535 here and as -1 after the cast.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The request keeps using this structure until it completes, so it must stay allocated and must
// not be reused for another request while one is pending.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;       // the request's status while pending and when done
    ULONG_PTR InternalHigh;   // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// ---- Access rights -----------------------------------------------------------------------------
#define DELETE                     0x00010000u
#define READ_CONTROL               0x00020000u
#define WRITE_DAC                  0x00040000u
#define WRITE_OWNER                0x00080000u
#define SYNCHRONIZE                0x00100000u
// The union of the four rights DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER (0x10000 + 0x20000
// + 0x40000 + 0x80000). SYNCHRONIZE is not in it, which is why the *_ALL_ACCESS masks below add it
// separately.
#define STANDARD_RIGHTS_REQUIRED   0x000F0000u
#define STANDARD_RIGHTS_READ       READ_CONTROL
#define STANDARD_RIGHTS_WRITE      READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE    READ_CONTROL
#define STANDARD_RIGHTS_ALL        0x001F0000u
#define SPECIFIC_RIGHTS_ALL        0x0000FFFFu
#define ACCESS_SYSTEM_SECURITY     0x01000000u
#define MAXIMUM_ALLOWED            0x02000000u
// The generic rights take the top four bits and stand for a set of specific rights that depends on
// the kind of object opened.
#define GENERIC_READ               0x80000000u
#define GENERIC_WRITE              0x40000000u
#define GENERIC_EXECUTE            0x20000000u
#define GENERIC_ALL                0x10000000u

// The low 16 bits mean something different for each object type: 0x0001 is a state query on an
// event but termination on a process or thread. A mask made for one type must not be passed when
// opening another.
#define EVENT_QUERY_STATE          0x0001u
#define EVENT_MODIFY_STATE         0x0002u
// Works out to 0x1F0003: the standard rights 0xF0000, SYNCHRONIZE 0x100000 and the two event bits.
#define EVENT_ALL_ACCESS           (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#define MUTANT_QUERY_STATE         0x0001u
#define MUTANT_ALL_ACCESS          (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE)
#define MUTEX_MODIFY_STATE         MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS           MUTANT_ALL_ACCESS
#define SEMAPHORE_QUERY_STATE      0x0001u
#define SEMAPHORE_MODIFY_STATE     0x0002u
#define SEMAPHORE_ALL_ACCESS       (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#define PROCESS_TERMINATE          0x0001u
#define PROCESS_CREATE_THREAD      0x0002u
#define PROCESS_DUP_HANDLE         0x0040u
#define PROCESS_QUERY_INFORMATION  0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS         (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)
#define THREAD_TERMINATE           0x0001u
#define THREAD_SUSPEND_RESUME      0x0002u
#define THREAD_SET_INFORMATION     0x0020u
#define THREAD_QUERY_INFORMATION   0x0040u
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800u
#define THREAD_ALL_ACCESS          (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

// ---- Waits -------------------------------------------------------------------------------------
#define WAIT_OBJECT_0              0x00000000u
#define WAIT_ABANDONED             0x00000080u
// Added to an index just like WAIT_OBJECT_0. It means the wait succeeded and the caller now owns
// the mutex, but the earlier owner ended without releasing it, so the protected data may be half
// updated.
#define WAIT_ABANDONED_0           0x00000080u
#define WAIT_IO_COMPLETION         0x000000C0u
#define WAIT_FAILED                ((DWORD)0xFFFFFFFF)
// The limit keeps the result ranges of a multiple wait apart: indices 0 to 63 give 0x00 to 0x3F
// when signalled and 0x80 to 0xBF when abandoned, which ends just below WAIT_IO_COMPLETION at
// 0xC0.
#define MAXIMUM_WAIT_OBJECTS       64
// What the exit code functions report for a thread or process that is still running. One that
// really exits with 259 looks the same, so wait on the handle to learn whether it has ended.
#define STILL_ACTIVE               259u

// ---- Object creation flags ---------------------------------------------------------------------
#define CREATE_EVENT_MANUAL_RESET  0x00000001u
#define CREATE_EVENT_INITIAL_SET   0x00000002u
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u
#define DUPLICATE_CLOSE_SOURCE     0x00000001u
// With this flag the dwDesiredAccess argument of DuplicateHandle is ignored and the copy gets the
// rights of the source handle.
#define DUPLICATE_SAME_ACCESS      0x00000002u
#define HANDLE_FLAG_INHERIT        0x00000001u
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002u

// ---- Threads and processes ---------------------------------------------------------------------
typedef DWORD (WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The new thread runs nothing until ResumeThread is called, which leaves time to store its handle
// or set its priority first.
#define CREATE_SUSPENDED                    0x00000004u
#define DETACHED_PROCESS                    0x00000008u
#define CREATE_NEW_CONSOLE                  0x00000010u
#define NORMAL_PRIORITY_CLASS               0x00000020u
#define IDLE_PRIORITY_CLASS                 0x00000040u
#define HIGH_PRIORITY_CLASS                 0x00000080u
#define REALTIME_PRIORITY_CLASS             0x00000100u
#define CREATE_UNICODE_ENVIRONMENT          0x00000400u
#define CREATE_NO_WINDOW                    0x08000000u
#define STACK_SIZE_PARAM_IS_A_RESERVATION   0x00010000u

#define THREAD_PRIORITY_IDLE            (-15)
#define THREAD_PRIORITY_LOWEST          (-2)
#define THREAD_PRIORITY_BELOW_NORMAL    (-1)
#define THREAD_PRIORITY_NORMAL          0
#define THREAD_PRIORITY_ABOVE_NORMAL    1
#define THREAD_PRIORITY_HIGHEST         2
#define THREAD_PRIORITY_TIME_CRITICAL   15
// Lies far outside the range of real priorities, -15 to 15, so GetThreadPriority can report
// failure without clashing with a valid value such as -1.
#define THREAD_PRIORITY_ERROR_RETURN    0x7FFFFFFF

#define STARTF_USESHOWWINDOW 0x00000001u

// Set cb to the structure's size and zero the rest before use. wShowWindow counts only when
// dwFlags contains STARTF_USESHOWWINDOW.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

// On success the caller owns both handles and has to close each of them, even when only the
// process is of interest. The two ids are plain numbers and are not closed.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// ---- Memory ------------------------------------------------------------------------------------
#define LMEM_FIXED        0x0000u
// A moveable block is named by a handle that LocalLock turns into a pointer; a fixed block's
// handle is the pointer itself. LMEM_FIXED is 0, so test for the absence of this bit rather than
// for LMEM_FIXED.
#define LMEM_MOVEABLE     0x0002u
#define LMEM_ZEROINIT     0x0040u
#define LPTR              (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND              (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define GMEM_FIXED        0x0000u
#define GMEM_MOVEABLE     0x0002u
#define GMEM_ZEROINIT     0x0040u
#define GPTR              (GMEM_FIXED | GMEM_ZEROINIT)
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY  0x00000008u

// ---- Modules -----------------------------------------------------------------------------------
#define DLL_PROCESS_DETACH 0
// The reason codes handed to a DLL's entry point. Detach is 0, so the codes do not run in the
// order in which they occur.
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3

// ---- Time --------------------------------------------------------------------------------------
typedef struct _FILETIME {
    // Together the halves form one 64-bit count, (high << 32) | low, in units of 100 nanoseconds.
    // The structure is only aligned to 4 bytes, so combine the halves by arithmetic instead of
    // casting its address to a 64-bit pointer.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

#include "_win_security.h"

#ifdef __cplusplus
extern "C" {
#endif

// Errors
DWORD WINAPI GetLastError(void);
// Some calls return a value that is valid both as a result and as a failure. For those, store 0
// here first and read GetLastError afterwards.
void WINAPI SetLastError(DWORD dwErrCode);

// Handles
BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// Events
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName);
// The name comes before the flags here, and the two BOOLs of CreateEventW are folded into dwFlags:
// 0x3 is a manual-reset event that starts signalled. For an existing name the call still succeeds,
// with ERROR_ALREADY_EXISTS as the last error.
HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName,
                             DWORD dwFlags, DWORD dwDesiredAccess);
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
BOOL WINAPI PulseEvent(HANDLE hEvent);

// Mutexes
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCWSTR lpName);
HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName,
                             DWORD dwFlags, DWORD dwDesiredAccess);
HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Must be called by the owning thread, once for each successful wait: a thread that acquired the
// mutex twice still owns it after one release.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Semaphores
HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                               LONG lMaximumCount, LPCWSTR lpName);
HANDLE WINAPI CreateSemaphoreExW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                 LONG lMaximumCount, LPCWSTR lpName, DWORD dwFlags,
                                 DWORD dwDesiredAccess);
HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Fails and leaves the count unchanged if the release would push it above the maximum given at
// creation: with a count of 3 and a maximum of 4, releasing 2 fails.
BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Waits
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// An alertable wait can end early with WAIT_IO_COMPLETION although the object was not signalled,
// so callers that pass TRUE usually wait again in a loop.
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// With bWaitAll FALSE the result gives the lowest signalled index, so an object early in the array
// that is often signalled can starve later ones.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable);
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// Threads
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the previous suspend count, so 1 means the thread runs now. Failure is (DWORD)-1, not 0.
DWORD WINAPI ResumeThread(HANDLE hThread);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
[[noreturn]] void WINAPI ExitThread(DWORD dwExitCode);
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
// A pseudo-handle that means whichever thread uses it. Handing it to another thread would name
// that other thread; DuplicateHandle makes a real handle that can be passed on.
HANDLE WINAPI GetCurrentThread(void);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetThreadId(HANDLE Thread);

// Processes
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
HANDLE WINAPI GetCurrentProcess(void);
DWORD WINAPI GetCurrentProcessId(void);
// A handle to a live process by id, with the access asked for; NULL with ERROR_INVALID_PARAMETER
// when there is no such process.
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
DWORD WINAPI GetProcessId(HANDLE Process);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
[[noreturn]] void WINAPI ExitProcess(UINT uExitCode);
LPWSTR WINAPI GetCommandLineW(void);

// Memory
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI LocalFree(HLOCAL hMem);
SIZE_T WINAPI LocalSize(HLOCAL hMem);
LPVOID WINAPI LocalLock(HLOCAL hMem);
BOOL WINAPI LocalUnlock(HLOCAL hMem);
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// On failure the result is NULL and the old block stays allocated, so keep the old pointer until
// the result has been checked; assigning straight over it would leak the block.
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);

// Modules
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// The name is narrow text even though the module functions take wide text. The returned pointer
// must be cast to the function's exact type and calling convention before the call.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Adds no reference to the module, so its result must not be given to FreeLibrary; a handle from
// LoadLibraryW must be, once per load.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);

// Time
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// Debug output
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

// Strings
int WINAPI lstrlenW(LPCWSTR lpString);
LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
// iMaxLength counts the terminator: with 4, the text "abcdef" is copied as "abc". The other copy
// and append functions here take no size, so their caller must know that the target is large
// enough.
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

#ifdef __cplusplus
}
#endif
