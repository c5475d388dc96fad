/*
 * Answers version and processor questions from two process-wide selections: an atomic index into a
 * constant table of systems, and a processor layout guarded by a mutex. Select and SetProcessors
 * replace them, and later queries see the new choice. ResetForTest in either class goes through
 * the same setter with the default value.
 */
#include "OsProfile.h"

#include <atomic>
#include <mutex>

namespace sim {

namespace {

// The last release of each system (its final service pack), as a driver would meet it.
// Indexed by OsVersion. XP appears twice: SP2 lacks a few routines that SP3 added.
const OsProfileInfo kProfiles[] = {
    {OsVersion::WinXPSp2, "Windows XP SP2", 5, 1, 2600, 0x05010200, 2, L"Service Pack 2"},
    {OsVersion::WinXP, "Windows XP", 5, 1, 2600, 0x05010300, 3, L"Service Pack 3"},
    {OsVersion::Vista, "Windows Vista", 6, 0, 6002, 0x06000200, 2, L"Service Pack 2"},
    {OsVersion::Win7, "Windows 7", 6, 1, 7601, 0x06010100, 1, L"Service Pack 1"},
    {OsVersion::Win8, "Windows 8", 6, 2, 9200, 0x06020000, 0, L""},
    {OsVersion::Win81, "Windows 8.1", 6, 3, 9600, 0x06030000, 0, L""},
    {OsVersion::Win10, "Windows 10", 10, 0, 19041, 0x0A000008, 0, L""},
};

std::atomic<int> g_selected{static_cast<int>(OsVersion::Win10)};

std::mutex g_layoutLock;
ProcessorLayout g_layout;


}  // namespace

void OsProfile::Select(OsVersion version) { g_selected.store(static_cast<int>(version)); }

// The enum value is the row number, so a new OsVersion needs its row at the same position in
// kProfiles.
const OsProfileInfo& OsProfile::Info(OsVersion version) { return kProfiles[static_cast<int>(version)]; }

const OsProfileInfo& OsProfile::Current() { return kProfiles[g_selected.load()]; }

// XP SP2 (0x05010200) lacks a routine introduced at 0x05010300, while XP SP3 has it.
bool OsProfile::HasRoutineSince(uint32_t sinceNtddi) { return Current().ntddi >= sinceNtddi; }

void OsProfile::ResetForTest() { Select(OsVersion::Win10); }

bool HardwareProfile::SetProcessors(const ProcessorLayout& layout) {
    if (layout.Packages == 0 || layout.CoresPerPackage == 0 || layout.ThreadsPerCore == 0 || layout.NumaNodes == 0)
        return false;
    if (static_cast<uint64_t>(layout.Packages) * layout.CoresPerPackage * layout.ThreadsPerCore > 1024) return false;
    std::lock_guard<std::mutex> guard(g_layoutLock);
    g_layout = layout;
    // 4 packages over 3 nodes leave a remainder, so the count becomes 1.
    if (g_layout.Packages % g_layout.NumaNodes != 0) g_layout.NumaNodes = 1;
    return true;
}

ProcessorLayout HardwareProfile::Processors() {
    std::lock_guard<std::mutex> guard(g_layoutLock);
    return g_layout;
}

void HardwareProfile::ResetForTest() { SetProcessors(ProcessorLayout{}); }

}  // namespace sim
