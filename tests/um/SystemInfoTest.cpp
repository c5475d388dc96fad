// Time from the machine clock, debug output to the trace sink, the string helpers.
#include <gtest/gtest.h>
#include <shlwapi.h>
#include <windows.h>

#include "UmTestSupport.h"
#include "sim/kernel/Trace.h"

namespace {

// Each test calls the Win32 functions directly and compares the answers with fixed values. The
// clock test holds a SteppedClock for its whole body, so the time it measures comes from AdvanceMs
// and the differences can be exact.
TEST(UmSystemInfo, CountersFollowTheMachineClock) {
    umtest::SteppedClock clock;
    LARGE_INTEGER frequency{}, before{}, after{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    DWORD ticks = GetTickCount();
    ULONGLONG ticks64 = GetTickCount64();
    clock.AdvanceMs(1234);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    // AdvanceMs hands ms * 10000 to the clock, and at 10,000,000 counts a second a millisecond is
    // 10,000 counts: 1234 * 10000 = 12,340,000.
    EXPECT_EQ(after.QuadPart - before.QuadPart, 12340000);
    EXPECT_EQ(GetTickCount() - ticks, 1234u);
    EXPECT_EQ(GetTickCount64() - ticks64, 1234u);
}

TEST(UmSystemInfo, DebugOutputReachesTheTraceSink) {
    OutputDebugStringW(L"DLL_PROCESS_ATTACH\n\n");
    OutputDebugStringA("narrow text\n");
    OutputDebugStringW(nullptr);
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("OutputDebugString: DLL_PROCESS_ATTACH"));
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("OutputDebugString: narrow text"));
}

TEST(UmSystemInfo, StringHelpers) {
    EXPECT_EQ(lstrlenW(L"Tessivo"), 7);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrcmpiW(L"KsUser.DLL", L"ksuser.dll"), 0);
    EXPECT_LT(lstrcmpW(L"a", L"b"), 0);
    wchar_t buffer[6];
    // The 6 counts the terminator, so five characters are copied and the null fills the last
    // element.
    lstrcpynW(buffer, L"truncated", 6);
    EXPECT_STREQ(buffer, L"trunc");
    EXPECT_STREQ(PathFindFileNameW(L"C:\\Windows\\system32\\avrt.dll"), L"avrt.dll");
    wchar_t path[MAX_PATH] = L"C:\\Program Files\\Aurvik\\panel.exe";
    EXPECT_TRUE(PathRemoveFileSpecW(path));
    EXPECT_STREQ(path, L"C:\\Program Files\\Aurvik");
}

}  // namespace
