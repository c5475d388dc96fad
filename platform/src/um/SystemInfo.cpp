// Time, system directories, version, processor topology and debug output of the user-mode
// stand-in.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "UmHandles.h"
#include "UmModules.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Trace.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/SystemModules.h"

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

// Windows keeps at most 64 logical processors in a group. The calling thread's group (group 0
// here) takes whole packages while they fit; a larger first package is cut at 64.
constexpr uint32_t kGroupProcessors = 64;

ULONG_PTR Mask(uint32_t first, uint32_t count) {
    ULONG_PTR mask = 0;
    for (uint32_t i = first; i < first + count && i < kGroupProcessors; ++i) mask |= ULONG_PTR(1) << i;
    return mask;
}

SYSTEM_LOGICAL_PROCESSOR_INFORMATION Record(LOGICAL_PROCESSOR_RELATIONSHIP relationship, ULONG_PTR mask) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
    r.ProcessorMask = mask;
    r.Relationship = relationship;
    return r;
}

SYSTEM_LOGICAL_PROCESSOR_INFORMATION CacheRecord(BYTE level, PROCESSOR_CACHE_TYPE type, DWORD size, ULONG_PTR mask) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r = Record(RelationCache, mask);
    r.Cache.Level = level;
    r.Cache.Associativity = level == 3 ? 16 : 8;
    r.Cache.LineSize = 64;
    r.Cache.Size = size;
    r.Cache.Type = type;
    return r;
}

// What the machine's layout looks like from group 0: per core its record and private caches,
// per package its record and shared L3, per NUMA node its record.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> ProcessorRecords(const sim::ProcessorLayout& layout) {
    const uint32_t perPackage = layout.CoresPerPackage * layout.ThreadsPerCore;
    uint32_t packages = std::max<uint32_t>(1, std::min(layout.Packages, kGroupProcessors / perPackage));
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> out;
    for (uint32_t p = 0; p < packages; ++p) {
        const uint32_t packageFirst = p * perPackage;
        for (uint32_t c = 0; c < layout.CoresPerPackage; ++c) {
            const uint32_t first = packageFirst + c * layout.ThreadsPerCore;
            if (first >= kGroupProcessors) break;
            const ULONG_PTR core = Mask(first, layout.ThreadsPerCore);
            SYSTEM_LOGICAL_PROCESSOR_INFORMATION r = Record(RelationProcessorCore, core);
            r.ProcessorCore.Flags = layout.ThreadsPerCore > 1 ? 1 : 0;   // LTP_PC_SMT
            out.push_back(r);
            out.push_back(CacheRecord(1, CacheData, 32 * 1024, core));
            out.push_back(CacheRecord(1, CacheInstruction, 32 * 1024, core));
            out.push_back(CacheRecord(2, CacheUnified, 256 * 1024, core));
        }
        const ULONG_PTR package = Mask(packageFirst, perPackage);
        out.push_back(CacheRecord(3, CacheUnified, 8 * 1024 * 1024, package));
        out.push_back(Record(RelationProcessorPackage, package));
    }
    const uint32_t packagesPerNode = layout.Packages / layout.NumaNodes;
    for (uint32_t n = 0; n * packagesPerNode < packages; ++n) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r =
            Record(RelationNumaNode, Mask(n * packagesPerNode * perPackage, packagesPerNode * perPackage));
        r.NumaNode.NodeNumber = n;
        out.push_back(r);
    }
    return out;
}

}  // namespace

extern "C" {

BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer, PDWORD ReturnedLength) {
    if (ReturnedLength == nullptr) return um::FailBool(ERROR_NOACCESS);
    const auto records = ProcessorRecords(sim::HardwareProfile::Processors());
    const DWORD needed = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (Buffer == nullptr || *ReturnedLength < needed) {
        *ReturnedLength = needed;
        return um::FailBool(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(Buffer, records.data(), needed);
    *ReturnedLength = needed;
    return TRUE;
}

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

// kernel32.dll's routines that programs look up at run time, because older systems lack them.
// GetLogicalProcessorInformation arrived with Windows XP SP3.
static const bool g_kernel32Registered = sim::RegisterSystemModule(
    L"kernel32.dll",
    {{"GetLogicalProcessorInformation", reinterpret_cast<void*>(&GetLogicalProcessorInformation), 0x05010300}});
