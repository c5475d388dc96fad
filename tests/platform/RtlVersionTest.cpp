/*
 * Selects simulated Windows versions and checks that the version queries and the lookup of
 * routines by name agree with the chosen one. Other tests cover the kernel time functions, which
 * follow a machine clock moved by hand, and debug output and assertions, which end in a trace sink
 * or a simulated bug check. The profile, clock and sink are shared by the whole process, so tests
 * reset or clear what they use.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>

#include "sim/kernel/Clock.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Thread.h"
#include "sim/kernel/Trace.h"

namespace {

class RtlVersionTest : public ::testing::Test {
protected:
    void TearDown() override { sim::OsProfile::ResetForTest(); }

    // Gives null when the name is not exported. The caller casts the result to the routine's own
    // type.
    static PVOID Lookup(const wchar_t* name) {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        return MmGetSystemRoutineAddress(&n);
    }
};

TEST_F(RtlVersionTest, EachProfileAnswersVersionQueries) {
    // The flags build up from row to row: a version answers yes for itself and for older ones.
    // Win8, for example, accepts NTDDI_WIN8 but not NTDDI_WINBLUE.
    struct Case {
        sim::OsVersion os;
        ULONG major, minor;
        bool hasNtDdiQuery;
        bool vista, win7, win8, win81, win10;
    };
    const Case cases[] = {
        {sim::OsVersion::WinXP, 5, 1, false, false, false, false, false, false},
        {sim::OsVersion::Vista, 6, 0, true, true, false, false, false, false},
        {sim::OsVersion::Win7, 6, 1, true, true, true, false, false, false},
        {sim::OsVersion::Win8, 6, 2, true, true, true, true, false, false},
        {sim::OsVersion::Win81, 6, 3, true, true, true, true, true, false},
        {sim::OsVersion::Win10, 10, 0, true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::OsProfile::Info(c.os).name);
        sim::OsProfile::Select(c.os);
        ULONG major = 0, minor = 0, build = 0;
        UNICODE_STRING csd;
        // The return value tells whether this is a checked build, not whether the call succeeded,
        // so FALSE is the normal answer.
        EXPECT_FALSE(PsGetVersion(&major, &minor, &build, &csd));
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_NE(build, 0u);
        // The output pointers are optional.
        EXPECT_TRUE(PsGetVersion(NULL, NULL, NULL, NULL) == FALSE);

        auto query = (PFN_RTL_IS_NTDDI_VERSION_AVAILABLE)Lookup(L"RtlIsNtDdiVersionAvailable");
        EXPECT_EQ(query != nullptr, c.hasNtDdiQuery);
        // The XP row has no such routine, which is why drivers look it up by name. The remaining
        // checks, including RtlGetVersion, are skipped for that row.
        if (query == nullptr) continue;
        EXPECT_EQ(query, &RtlIsNtDdiVersionAvailable);
        EXPECT_TRUE(query(NTDDI_WINXP));
        EXPECT_EQ(query(NTDDI_VISTA) != FALSE, c.vista);
        EXPECT_EQ(query(NTDDI_WIN7) != FALSE, c.win7);
        EXPECT_EQ(query(NTDDI_WIN8) != FALSE, c.win8);
        EXPECT_EQ(query(NTDDI_WINBLUE) != FALSE, c.win81);
        EXPECT_EQ(query(NTDDI_WIN10) != FALSE, c.win10);

        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        EXPECT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
        EXPECT_EQ(info.dwMajorVersion, c.major);
        EXPECT_EQ(info.dwPlatformId, (ULONG)VER_PLATFORM_WIN32_NT);
        // A size of 4 covers only the size field itself, so the structure is refused.
        info.dwOSVersionInfoSize = 4;
        EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(RtlVersionTest, RoutineLookupIsByExactName) {
    EXPECT_EQ(Lookup(L"PsGetVersion"), (PVOID)&PsGetVersion);
    EXPECT_EQ(Lookup(L"ExAllocatePoolWithTag"), (PVOID)&ExAllocatePoolWithTag);
    EXPECT_EQ(Lookup(L"psgetversion"), nullptr);
    EXPECT_EQ(Lookup(L"PsGetVersionX"), nullptr);
    EXPECT_EQ(Lookup(L"NoSuchRoutine"), nullptr);
    UNICODE_STRING partial;
    RtlInitUnicodeString(&partial, L"PsGetVersion");
    // The buffer still reads PsGetVersion, but the counted text is now PsGetVersio. Finding
    // nothing shows that the lookup obeys Length and not the terminator.
    partial.Length -= sizeof(WCHAR);
    EXPECT_EQ(MmGetSystemRoutineAddress(&partial), nullptr);
    EXPECT_EQ(MmGetSystemRoutineAddress(NULL), nullptr);
}

TEST(KmTimeTest, PerformanceCounterFollowsTheMachineClockAt10MHz) {
    auto& clock = sim::MachineClock::Instance();
    clock.ResetForTest();
    // The exact differences below hold only while time moves through Advance alone.
    clock.SetStepped();
    LARGE_INTEGER frequency;
    LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    // At 10 MHz one count lasts 100 ns, the same unit as system time. Advancing by 12345 therefore
    // moves both clocks by 12345.
    EXPECT_EQ(frequency.QuadPart, 10000000);
    LARGE_INTEGER systemStart;
    KeQuerySystemTime(&systemStart);
    clock.Advance(12345);
    EXPECT_EQ(KeQueryPerformanceCounter(NULL).QuadPart - start.QuadPart, 12345);
    LARGE_INTEGER systemNow;
    KeQuerySystemTime(&systemNow);
    EXPECT_EQ(systemNow.QuadPart - systemStart.QuadPart, 12345);
    EXPECT_GT(systemNow.QuadPart, 133000000000000000LL);   // a date in this century
    clock.Advance(KeQueryTimeIncrement() * 3);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The tick count is the clock divided by the tick length, with the remainder dropped.
    EXPECT_EQ(ticks.QuadPart, (LONGLONG)(clock.Now() / KeQueryTimeIncrement()));
    clock.ResetForTest();
}

TEST(DbgPrintTest, OutputReachesTheTraceSinkOneLineEach) {
    auto& sink = sim::TraceSink::Instance();
    sink.Clear();
    DbgPrint("UsbAudio!DriverEntry\n");
    // A newline inside one call splits the output, and both parts get the prefix. The second part
    // has no newline of its own, yet the next call still starts a new line.
    DbgPrint("value %d and %s\nsecond line", 42, "text");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "ex %u\n", 7u);
    // The double parentheses pass the whole argument list to the macro as one argument.
    KdPrint(("kd %x\n", 0xABu));
    const std::vector<std::string> expected = {
        "DbgPrint: UsbAudio!DriverEntry", "DbgPrint: value 42 and text", "DbgPrint: second line",
        "DbgPrint: ex 7", "DbgPrint: kd ab",
    };
    EXPECT_EQ(sink.Lines(), expected);
}

TEST(DbgPrintTest, FailedAssertionAndBreakpointStopTheMachine) {
    // While this object is in scope a bug check becomes a C++ exception, which lets the test go on
    // after one.
    sim::ScopedBugCheckThrow throwing;
    int calls = 0;
    ASSERT(++calls == 1);   // the expression runs once, as in a checked build
    NT_ASSERT(calls == 1);
    EXPECT_EQ(calls, 1);
    try {
        // False, because calls is 1. The exception must jump over the ADD_FAILURE and carry both
        // the text of the expression and the file name.
        ASSERT(calls == 2);
        ADD_FAILURE() << "no bug check";
    } catch (const sim::BugCheckError& e) {
        EXPECT_NE(std::string(e.what()).find("calls == 2"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("RtlVersionTest.cpp"), std::string::npos);
    }
    EXPECT_THROW(DbgBreakPoint(), sim::BugCheckError);
}

}  // namespace
