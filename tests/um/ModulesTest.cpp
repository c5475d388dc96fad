// System modules built into the platform, the system directory and the path helpers the
// device library loads them with.
#include <gtest/gtest.h>
#include <shlwapi.h>
#include <windows.h>

#include "UmTestSupport.h"
#include "sim/process/SystemModules.h"

using umtest::TestProcess;

namespace {

// Two tiny functions are registered as the exports of one system module, which gives the loader
// tests known names and results to look for. The first two tests run inside a TestProcess and
// follow the path a client takes: find the directory, join the file name, load, look up an export,
// free. The remaining tests call the directory and path helpers on their own and check what they
// return at the edges of a buffer.
extern "C" int WINAPI TestSysAnswer() { return 42; }
extern "C" int WINAPI TestSysOther() { return 7; }

// Initialising a namespace-scope constant registers the module before main runs any test. The
// result is kept so that the load test can assert it first.
const bool g_registered = sim::RegisterSystemModule(
    L"TestSys.dll", {{"TestSysAnswer", reinterpret_cast<void*>(&TestSysAnswer)},
                     {"TestSysOther", reinterpret_cast<void*>(&TestSysOther)}});

// As the device library loads ksuser.dll: the system directory, joined, then loaded.
HMODULE LoadFromSystemDirectory(const wchar_t* file) {
    wchar_t path[MAX_PATH];
    // PathAppendW edits path in place and returns FALSE if the result would not fit, so a null
    // return can also mean that no load was tried.
    if (GetSystemDirectoryW(path, MAX_PATH) == 0 || !PathAppendW(path, file)) return nullptr;
    return LoadLibraryW(path);
}

TEST(UmModules, SystemModulesLoadByPathOrNameAndCountTheirLoads) {
    ASSERT_TRUE(g_registered);
    TestProcess p(L"p.exe");
    p.Run([] {
        HMODULE byPath = LoadFromSystemDirectory(L"testsys.dll");
        ASSERT_NE(byPath, nullptr);
        EXPECT_EQ(LoadLibraryW(L"TESTSYS"), byPath);  // no extension means ".dll"
        // GetModuleHandleW adds no load. The count stays at two, one for each LoadLibraryW call,
        // and two FreeLibrary calls are needed below.
        EXPECT_EQ(GetModuleHandleW(L"testsys.dll"), byPath);
        auto answer = reinterpret_cast<int(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(byPath, "TestSysAnswer")));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(GetProcAddress(byPath, "KsCreatePin"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        // GetProcAddress takes a pointer value that fits in 16 bits as an ordinal. The module's
        // exports were registered by name, so ordinal 1 finds nothing.
        EXPECT_EQ(GetProcAddress(byPath, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);  // by ordinal
        wchar_t name[MAX_PATH];
        EXPECT_GT(GetModuleFileNameW(byPath, name, MAX_PATH), 0u);
        // The file part has the spelling of the first load, not the registered "TestSys.dll".
        EXPECT_STREQ(name, L"C:\\Windows\\system32\\testsys.dll");

        EXPECT_TRUE(FreeLibrary(byPath));
        EXPECT_EQ(GetModuleHandleW(L"testsys.dll"), byPath);  // one load left
        EXPECT_TRUE(FreeLibrary(byPath));
        EXPECT_EQ(GetModuleHandleW(L"testsys.dll"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_FALSE(FreeLibrary(byPath));
        EXPECT_EQ(GetProcAddress(byPath, "TestSysAnswer"), nullptr);  // not loaded here any more
    });
}

TEST(UmModules, LoadFailures) {
    TestProcess p(L"p.exe");
    p.Run([] {
        EXPECT_EQ(LoadFromSystemDirectory(L"nosuch.dll"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        // A system module's name elsewhere than the system directory is a file like any other.
        EXPECT_EQ(LoadLibraryW(L"C:\\Program Files\\Other\\testsys.dll"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(LoadLibraryW(L""), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
}

TEST(UmModules, SystemDirectoryReportsTheSizeItNeeds) {
    wchar_t small[5];
    EXPECT_EQ(GetSystemDirectoryW(small, 5), 20u);  // 19 characters and the terminator
    wchar_t exact[20];
    // On success the terminator is not counted. A result below the buffer size therefore means the
    // path was written, here 19 < 20, while 20 for a buffer of 5 is the size to allocate.
    EXPECT_EQ(GetSystemDirectoryW(exact, 20), 19u);
    EXPECT_STREQ(exact, L"C:\\Windows\\system32");
    EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), 20u);
}

TEST(UmModules, PathAppendJoinsWithOneSeparatorWithinMaxPath) {
    struct Case {
        const wchar_t* path;
        const wchar_t* more;
        BOOL ok;
        const wchar_t* result;
    };
    const Case cases[] = {
        {L"C:\\Windows\\system32", L"ksuser.dll", TRUE, L"C:\\Windows\\system32\\ksuser.dll"},
        {L"C:\\Windows\\system32\\", L"ksuser.dll", TRUE, L"C:\\Windows\\system32\\ksuser.dll"},
        {L"C:\\Windows", L"\\avrt.dll", TRUE, L"C:\\Windows\\avrt.dll"},
        {L"", L"avrt.dll", TRUE, L"avrt.dll"},
        {L"C:\\dir", L"", TRUE, L"C:\\dir"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[MAX_PATH];
        wcscpy(buffer, c.path);
        EXPECT_EQ(PathAppendW(buffer, c.more), c.ok);
        EXPECT_STREQ(buffer, c.result);
    }
    wchar_t full[MAX_PATH];
    // MAX_PATH is 260, so this is 257 characters. The separator and "b" make 259, and the
    // terminator fills the last place.
    std::wstring longest(MAX_PATH - 3, L'a');
    wcscpy(full, longest.c_str());
    EXPECT_TRUE(PathAppendW(full, L"b"));  // MAX_PATH - 1 characters
    EXPECT_FALSE(PathAppendW(full, L"c"));
    // The refused append must leave the earlier path at its full length of 259.
    EXPECT_EQ(wcslen(full), static_cast<size_t>(MAX_PATH - 1));
}

}  // namespace
