// Time, system directories and debug output of the user-mode stand-in.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "UmHandles.h"
#include "UmModules.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Trace.h"
#include "sim/process/ProgramFiles.h"

namespace {

// Machine time counts 100 ns units: the performance counter runs at 10 MHz, as on current Windows.
constexpr int64_t kPerformanceFrequency = 10000000;
// Wall-clock time at boot of the simulated computer: 2024-01-01 00:00:00 UTC as a FILETIME.
constexpr uint64_t kBootFileTime = 133485408000000000ull;

UINT CopyDirectory(const wchar_t* dir, LPWSTR buffer, UINT size) {
    UINT length = static_cast<UINT>(std::wcslen(dir));
    if (buffer == nullptr || size <= length) return length + 1;  // the size needed, terminator included
    std::memcpy(buffer, dir, (length + 1) * sizeof(WCHAR));
    return length;
}

}  // namespace

extern "C" {

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(sim::MachineClock::Instance().Now() / 10000); }

ULONGLONG WINAPI GetTickCount64(void) { return sim::MachineClock::Instance().Now() / 10000; }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) return um::FailBool(ERROR_NOACCESS);
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(sim::MachineClock::Instance().Now());
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (lpFrequency == nullptr) return um::FailBool(ERROR_NOACCESS);
    lpFrequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    uint64_t t = kBootFileTime + sim::MachineClock::Instance().Now();
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyDirectory(um::kSystemDirectory, lpBuffer, uSize);
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyDirectory(um::kWindowsDirectory, lpBuffer, uSize);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (lpVersionInformation == nullptr) return um::FailBool(ERROR_NOACCESS);
    if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return um::FailBool(ERROR_INSUFFICIENT_BUFFER);
    const sim::OsProfileInfo& os = sim::OsProfile::Current();
    // A program without a compatibility manifest is told 6.2 from Windows 8.1 on.
    bool capped = os.major > 6 || (os.major == 6 && os.minor > 2);
    lpVersionInformation->dwMajorVersion = capped ? 6 : os.major;
    lpVersionInformation->dwMinorVersion = capped ? 2 : os.minor;
    lpVersionInformation->dwBuildNumber = capped ? 9200 : os.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    size_t n = std::min(std::wcslen(os.csdVersion), std::size(lpVersionInformation->szCSDVersion) - 1);
    std::memcpy(lpVersionInformation->szCSDVersion, os.csdVersion, n * sizeof(WCHAR));
    lpVersionInformation->szCSDVersion[n] = L'\0';
    return TRUE;
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    sim::TraceSink::Instance().Write("OutputDebugString", sim::ToHostString(lpOutputString));
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    sim::TraceSink::Instance().Write("OutputDebugString", lpOutputString);
}

}  // extern "C"
