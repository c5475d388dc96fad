/*
 * Version questions are answered from a constant table of profiles and one process-wide atomic
 * index that marks the current row.
 */
#include "OsProfile.h"

#include <atomic>

namespace sim {

namespace {

// The last release of each system (its final service pack), as a driver would meet it.
const OsProfileInfo kProfiles[] = {
    {OsVersion::WinXP, "Windows XP", 5, 1, 2600, 0x05010300, 3, L"Service Pack 3"},
    {OsVersion::Vista, "Windows Vista", 6, 0, 6002, 0x06000200, 2, L"Service Pack 2"},
    {OsVersion::Win7, "Windows 7", 6, 1, 7601, 0x06010100, 1, L"Service Pack 1"},
    {OsVersion::Win8, "Windows 8", 6, 2, 9200, 0x06020000, 0, L""},
    {OsVersion::Win81, "Windows 8.1", 6, 3, 9600, 0x06030000, 0, L""},
    {OsVersion::Win10, "Windows 10", 10, 0, 19041, 0x0A000008, 0, L""},
};

std::atomic<int> g_selected{static_cast<int>(OsVersion::Win10)};

}  // namespace

void OsProfile::Select(OsVersion version) { g_selected.store(static_cast<int>(version)); }

// The enum value is the row index, so kProfiles must keep the order of OsVersion.
const OsProfileInfo& OsProfile::Info(OsVersion version) { return kProfiles[static_cast<int>(version)]; }

const OsProfileInfo& OsProfile::Current() { return kProfiles[g_selected.load()]; }

// The service pack takes part in the comparison: with Vista selected (0x06000200), 0x06000100
// gives true and 0x06010000 gives false.
bool OsProfile::HasRoutineSince(uint32_t sinceNtddi) { return Current().ntddi >= sinceNtddi; }

void OsProfile::ResetForTest() { Select(OsVersion::Win10); }

}  // namespace sim
