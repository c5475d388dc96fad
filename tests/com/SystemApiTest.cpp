// The multimedia scheduler (avrt.dll, as programs bind it by name), the multimedia timer
// routines and the version a program is told.
#include <windows.h>
#include <avrt.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include "UmTestSupport.h"
#include "sim/kernel/OsProfile.h"

namespace comtest {
namespace {

template <typename Fn>
Fn Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(SystemApi, ProAudioTaskRaisesTheThreadUntilItReverts) {
    umtest::TestProcess process(L"host.exe");
    process.Run([] {
        wchar_t path[MAX_PATH];
        GetSystemDirectoryW(path, MAX_PATH);
        wcscat(path, L"\\avrt.dll");
        HMODULE avrt = LoadLibraryW(path);
        ASSERT_NE(avrt, (HMODULE)NULL);
        auto join = Bind<HANDLE(WINAPI*)(LPCWSTR, LPDWORD)>(avrt, "AvSetMmThreadCharacteristicsW");
        auto raise = Bind<BOOL(WINAPI*)(HANDLE, AVRT_PRIORITY)>(avrt, "AvSetMmThreadPriority");
        auto revert = Bind<BOOL(WINAPI*)(HANDLE)>(avrt, "AvRevertMmThreadCharacteristics");
        ASSERT_TRUE(join != nullptr && raise != nullptr && revert != nullptr);

        int before = GetThreadPriority(GetCurrentThread());
        DWORD index = 0;
        HANDLE task = join(L"pro audio", &index);
        ASSERT_NE(task, (HANDLE)NULL) << "task names compare without case";
        EXPECT_NE(index, 0u);
        EXPECT_TRUE(raise(task, AVRT_PRIORITY_HIGH));
        EXPECT_FALSE(raise(task, static_cast<AVRT_PRIORITY>(5)));
        EXPECT_TRUE(revert(task));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), before);
        EXPECT_FALSE(revert(task)) << "a handle reverts once";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(join(L"Studio Magic", &index), (HANDLE)NULL);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_TASK_NAME);
        EXPECT_EQ(join(L"Pro Audio", nullptr), (HANDLE)NULL);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        FreeLibrary(avrt);
    });
}

TEST(SystemApi, TimeGetTimeFollowsTheMachineClockAndPeriodsPair) {
    umtest::SteppedClock clock;
    umtest::TestProcess process(L"host.exe");
    process.Run([&] {
        DWORD start = timeGetTime();
        clock.AdvanceMs(1234);
        EXPECT_EQ(timeGetTime() - start, 1234u);
        EXPECT_EQ(timeBeginPeriod(0), (MMRESULT)TIMERR_NOCANDO);
        EXPECT_EQ(timeEndPeriod(1), (MMRESULT)TIMERR_NOCANDO) << "never begun";
        EXPECT_EQ(timeBeginPeriod(1), (MMRESULT)TIMERR_NOERROR);
        EXPECT_EQ(timeBeginPeriod(1), (MMRESULT)TIMERR_NOERROR);
        EXPECT_EQ(timeEndPeriod(1), (MMRESULT)TIMERR_NOERROR);
        EXPECT_EQ(timeEndPeriod(1), (MMRESULT)TIMERR_NOERROR);
        EXPECT_EQ(timeEndPeriod(1), (MMRESULT)TIMERR_NOCANDO);
        TIMECAPS caps{};
        EXPECT_EQ(timeGetDevCaps(&caps, sizeof(caps)), (MMRESULT)TIMERR_NOERROR);
        EXPECT_EQ(caps.wPeriodMin, 1u);
    });
}

TEST(SystemApi, VersionIsCappedAtWindows8ForProgramsWithoutManifest) {
    struct Case {
        sim::OsVersion os;
        DWORD major, minor;
    };
    for (Case c : {Case{sim::OsVersion::Win7, 6, 1}, Case{sim::OsVersion::Win8, 6, 2}, Case{sim::OsVersion::Win10, 6, 2}}) {
        sim::ScopedOsProfile profile(c.os);
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        ASSERT_TRUE(GetVersionExW(&info));
        EXPECT_EQ(info.dwMajorVersion, c.major);
        EXPECT_EQ(info.dwMinorVersion, c.minor);
        EXPECT_EQ(info.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
        info.dwOSVersionInfoSize = sizeof(info) - 1;
        EXPECT_FALSE(GetVersionExW(&info));
    }
}

TEST(SystemApi, CharLowerWorksInPlaceAndOnOneCharacter) {
    wchar_t text[] = L"C:\\Program Files\\Aurvik\\X.DLL";
    EXPECT_EQ(CharLowerW(text), text);
    EXPECT_STREQ(text, L"c:\\program files\\aurvik\\x.dll");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(L'Q')))),
              static_cast<uintptr_t>(L'q'));
}

}  // namespace
}  // namespace comtest
