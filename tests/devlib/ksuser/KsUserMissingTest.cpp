// DynKsCreatePin on a system whose ksuser.dll lacks KsCreatePin: error 2 on every call, the
// module stays loaded and the export is looked up again, so once it is there the pin opens.
#include <windows.h>
#include <ks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KsUserLibrary.h"
#include "TestKsDriver.h"
#include "sim/process/SystemModules.h"

namespace {

// Runs the same call before and after the export appears, with the test driver counting the pin
// creates that actually reach it.
TEST(KsUserMissing, ErrorTwoUntilTheExportExists)
{
    testks::Load();
    HANDLE filter = CreateFileW(testks::kUserPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);

    struct {
        KSPIN_CONNECT connect;
        ULONG format[16];
    } request;
    std::memset(&request, 0, sizeof(request));
    // The format directly follows the connect structure and starts with its own size in bytes: 16
    // ULONGs of 4 bytes make 64.
    request.format[0] = 64;

    // Replace the built-in module's exports with none.
    sim::RegisterSystemModule(L"ksuser.dll", std::vector<sim::SystemExport>{});
    HANDLE pin = INVALID_HANDLE_VALUE;
    EXPECT_EQ(DynKsCreatePin(filter, &request.connect, &pin), DWORD(ERROR_FILE_NOT_FOUND));
    // The second call shows that the first failure leaves later calls with the same error and the
    // pin handle unchanged.
    EXPECT_EQ(DynKsCreatePin(filter, &request.connect, &pin), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(pin, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testks::PinCreates(), 0u);
    EXPECT_NE(GetModuleHandleW(L"ksuser.dll"), nullptr) << "the module stays loaded";

    // Registers the module again, now with the export, while it is still loaded. Success below
    // therefore depends on a fresh lookup.
    sim::RegisterSystemModule(L"ksuser.dll", {{"KsCreatePin", reinterpret_cast<void*>(&KsCreatePin)}});
    EXPECT_EQ(DynKsCreatePin(filter, &request.connect, &pin), DWORD(ERROR_SUCCESS));
    EXPECT_NE(pin, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testks::PinCreates(), 1u);

    CloseHandle(pin);
    CloseHandle(filter);
    testks::Unload();
}

// Splits the module's path at the length of the system directory and compares both halves without
// regard to case, as Windows paths may differ in it.
TEST(KsUserMissing, LoadsOnlyFromTheSystemDirectory)
{
    HMODULE module = LoadKsUserLibrary();
    ASSERT_NE(module, nullptr);
    WCHAR path[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    WCHAR expected[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(expected, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(lstrcmpiW(std::wstring(path, length).c_str(), expected), 0) << "loaded from the system directory";
    EXPECT_EQ(lstrcmpiW(path + length, L"\\ksuser.dll"), 0);
}

}  // namespace
