// The Windows version the simulated computer pretends to be. Kernel routines that depend on
// the version (RtlIsNtDdiVersionAvailable, MmGetSystemRoutineAddress, PsGetVersion,
// RtlGetVersion) answer from the selected profile. The default is Windows 10.
//
// Windows XP lacks RtlIsNtDdiVersionAvailable: MmGetSystemRoutineAddress returns NULL for it,
// so code that must run there falls back to PsGetVersion.
//
// The machine's hardware half: its processor layout (packages, cores, threads per core, NUMA
// nodes), which GetLogicalProcessorInformation reports. The default is one package of four
// cores without hyper-threading.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// In release order: code compares versions with < and >=.
enum class OsVersion { WinXPSp2, WinXP, Vista, Win7, Win8, Win81, Win10 };

struct OsProfileInfo {
    OsVersion version;
    const char* name;           // "Windows 7"
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t ntddi;             // NTDDI value of the running system, service pack included
    uint16_t servicePackMajor;
    const wchar_t* csdVersion;  // L"Service Pack 1" or L""
};

class OsProfile {
public:
    static void Select(OsVersion version);
    static const OsProfileInfo& Current();
    static const OsProfileInfo& Info(OsVersion version);
    // Whether a kernel routine first exported by the system of NTDDI value `sinceNtddi` exists.
    static bool HasRoutineSince(uint32_t sinceNtddi);
    // Back to Windows 10.
    static void ResetForTest();
};

// The processors of the simulated machine. Packages are numbered from 0 and their logical
// processors follow one another (package 0 holds the first CoresPerPackage x ThreadsPerCore);
// NUMA nodes split the packages evenly (a count that does not divide them is taken as 1).
struct ProcessorLayout {
    uint32_t Packages = 1;
    uint32_t CoresPerPackage = 4;
    uint32_t ThreadsPerCore = 1;
    uint32_t NumaNodes = 1;
};

class HardwareProfile {
public:
    // Refuses (false, nothing changed) a layout with a zero count or more than 1024 logical
    // processors.
    static bool SetProcessors(const ProcessorLayout& layout);
    static ProcessorLayout Processors();
    // Back to the default layout.
    static void ResetForTest();
};

// Test helper: selects a profile for its lifetime.
class ScopedOsProfile {
public:
    explicit ScopedOsProfile(OsVersion version) : previous_(OsProfile::Current().version) {
        OsProfile::Select(version);
    }
    ~ScopedOsProfile() { OsProfile::Select(previous_); }
    ScopedOsProfile(const ScopedOsProfile&) = delete;
    ScopedOsProfile& operator=(const ScopedOsProfile&) = delete;

private:
    OsVersion previous_;
};

}  // namespace sim
