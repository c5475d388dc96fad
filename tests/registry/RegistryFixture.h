// Shared set-up of the registry tests: a fresh registry per test, events, and a check that every
// test closes the handles it opened.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Object.h"
#include "sim/kernel/Process.h"
#include "sim/registry/Registry.h"

// Gives each test a freshly reset registry and fails a test that ends with more or fewer open
// handles in the current process than it began with. The registry is one shared instance, so state
// would otherwise leak from test to test. A derived fixture calls this SetUp before its own work
// and this TearDown after it, so that its own handles are closed by the time they are counted. The
// helpers go through the Win32 routines and record failures themselves.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Registry::Instance().Reset();
        handlesAtStart_ = sim::Process::Current().Handles().Count();
    }
    void TearDown() override {
        EXPECT_EQ(sim::Process::Current().Handles().Count(), handlesAtStart_) << "a handle was left open";
        sim::Registry::Instance().Reset();
    }

    static sim::Registry& Reg() { return sim::Registry::Instance(); }

    // An event of the calling process, made the way a program makes it.
    static HANDLE NewEvent(bool manualReset) {
        HANDLE h = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
        EXPECT_NE(h, nullptr);
        return h;
    }
    static uint32_t HandleValue(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(h)); }
    static uint32_t HandleValue(HKEY h) { return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(h)); }
    // The event's state, read without consuming it.
    static bool IsSet(HANDLE h) {
        // Reference adds a reference to the object, which the Release below gives back; an early
        // return between the two would keep the event alive.
        sim::Object* o = sim::Process::Current().Handles().Reference(HandleValue(h));
        EXPECT_NE(o, nullptr);
        if (o == nullptr) return false;
        bool set = sim::ReadState(o->Waitable()) != 0;
        o->Release();
        return set;
    }
    static void Reset(HANDLE h) { EXPECT_TRUE(ResetEvent(h)); }
    static void CloseObject(HANDLE h) { EXPECT_TRUE(CloseHandle(h)); }

    // Native path of a key below HKEY_CURRENT_USER.
    static std::wstring UserPath(const std::wstring& sub) {
        return Reg().RootPath(sim::RegRoot::CurrentUser) + L"\\" + sub;
    }

    static HKEY Create(HKEY root, const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
        HKEY k = nullptr;
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and the caller gets a null key and carries on. The path is narrowed character
        // by character for the message.
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &k, disposition),
                  ERROR_SUCCESS)
            << "creating " << std::string(path, path + wcslen(path));
        return k;
    }
    static HKEY Open(HKEY root, const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, path, 0, sam, &k), ERROR_SUCCESS);
        return k;
    }
    static void SetDword(HKEY k, const wchar_t* name, DWORD v) {
        EXPECT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
    }
    static std::vector<BYTE> Bytes(const void* p, size_t n) {
        const BYTE* b = static_cast<const BYTE*>(p);
        return std::vector<BYTE>(b, b + n);
    }

private:
    size_t handlesAtStart_ = 0;
};
