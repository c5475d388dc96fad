// The 64-bit view and the redirected 32-bit view of HKLM\SOFTWARE.
#include "RegistryFixture.h"

namespace {

// Checks which of two places a registry call reaches, depending on whether the caller is a 32-bit
// process and on the view flag it passes. Write and Read go through the Win32 routines and so are
// subject to redirection, while Native reads a full native path to see where the data really
// landed. The test's own process plays the 64-bit caller, and In32 runs a body as process32_.
// Markers are never zero, because both readers return 0 for a missing value.
class RegistryWow64 : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        process32_ = new sim::Process(L"host32.exe");
        // Must follow the base SetUp: a registry reset forgets which processes are 32-bit.
        Reg().SetProcessIs32Bit(*process32_, true);
    }
    void TearDown() override {
        process32_->Terminate(0);
        process32_->Release();
        RegistryTest::TearDown();
    }
    void In32(const std::function<void()>& body) { sim::RunInProcess(*process32_, body); }

    // Writes "probe" = marker through `root\path` with the given view flag.
    static void Write(HKEY root, const wchar_t* path, REGSAM view, DWORD marker) {
        // The view flag travels in the access mask, together with the rights asked for.
        HKEY k = Create(root, path, KEY_WRITE | view);
        SetDword(k, L"probe", marker);
        RegCloseKey(k);
    }
    // What "probe" reads through `root\path` with the view flag (0 when missing).
    static DWORD Read(HKEY root, const wchar_t* path, REGSAM view) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ | view, &k) != ERROR_SUCCESS) return 0;
        DWORD v = 0, size = sizeof v;
        // A missing value does not return early, so that the key opened above is still closed and
        // the handle count stays right.
        if (RegQueryValueExW(k, L"probe", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) v = 0;
        RegCloseKey(k);
        return v;
    }
    static DWORD Native(const std::wstring& path) {
        sim::RegValue v;
        // Data that is not exactly four bytes also counts as missing, which keeps the copy below
        // within the vector.
        if (!Reg().ReadValue(path, L"probe", &v).Ok() || v.data.size() != 4) return 0;
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        return d;
    }

    sim::Process* process32_ = nullptr;
};

TEST_F(RegistryWow64, WritesLandInTheViewOfTheCaller) {
    const std::wstring native64 = L"\\Registry\\Machine\\SOFTWARE\\ASIO\\Aurvik Tessivo Driver";
    const std::wstring native32 = L"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO\\Aurvik Tessivo Driver";
    struct Case {
        const char* what;
        bool from32BitProcess;
        REGSAM view;
        const std::wstring* lands;
    } cases[] = {
        {"64-bit process, no flag", false, 0, &native64},
        {"64-bit process, KEY_WOW64_64KEY", false, KEY_WOW64_64KEY, &native64},
        {"64-bit process, KEY_WOW64_32KEY", false, KEY_WOW64_32KEY, &native32},
        {"32-bit process, no flag", true, 0, &native32},
        {"32-bit process, KEY_WOW64_32KEY", true, KEY_WOW64_32KEY, &native32},
        {"32-bit process, KEY_WOW64_64KEY", true, KEY_WOW64_64KEY, &native64},
    };
    for (const Case& c : cases) {
        Reg().ClearWriteFailures();
        for (const std::wstring& p : {native64, native32}) {
            // Each case writes the same marker, 7, so a key left by the case before would hide a
            // write that went to the wrong place. In the first round neither key exists and the
            // open simply fails.
            sim::KeyRef k;
            if (Reg().Open(nullptr, p, sim::RegView::Native64, &k).Ok()) Reg().DeleteKey(*k);
        }
        auto body = [&] { Write(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Aurvik Tessivo Driver", c.view, 7); };
        if (c.from32BitProcess) In32(body); else body();
        EXPECT_EQ(Native(*c.lands), 7u) << c.what;
        // lands points at one of the two strings above, so comparing addresses is enough to pick
        // the other view.
        EXPECT_EQ(Native(c.lands == &native64 ? native32 : native64), 0u) << c.what << ": also in the other view";
        // Each caller reads back what it wrote, in the same view.
        DWORD back = 0;
        auto read = [&] { back = Read(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Aurvik Tessivo Driver", c.view); };
        if (c.from32BitProcess) In32(read); else read();
        EXPECT_EQ(back, 7u) << c.what;
    }
}

TEST_F(RegistryWow64, OnlyHklmSoftwareIsRedirected) {
    In32([] {
        Write(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", 0, 1);
        Write(HKEY_LOCAL_MACHINE, L"SYSTEM\\Tessivo", 0, 2);
    });
    EXPECT_EQ(Native(UserPath(L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver")), 1u);
    EXPECT_EQ(Native(L"\\Registry\\Machine\\SYSTEM\\Tessivo"), 2u);
}

TEST_F(RegistryWow64, ComClassesOfA32BitCallerLiveUnderClassesWow6432Node) {
    In32([] {
        // CLSID is kept apart for 32-bit callers, so this lands below Classes\WOW6432Node, while
        // the extension key in the next line goes straight below Classes.
        Write(HKEY_CLASSES_ROOT, L"CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}\\InprocServer32", 0, 3);
        Write(HKEY_CLASSES_ROOT, L".tessivo", 0, 4);  // other classes keys are shared
    });
    EXPECT_EQ(Native(L"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\"
                     L"{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}\\InprocServer32"),
              3u);
    EXPECT_EQ(Native(L"\\Registry\\Machine\\SOFTWARE\\Classes\\.tessivo"), 4u);
    // Back in the 64-bit process the same path finds nothing; the 32-bit flag below makes it
    // visible.
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}\\InprocServer32", 0), 0u);
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}\\InprocServer32",
                   KEY_WOW64_32KEY),
              3u);
}

TEST_F(RegistryWow64, A32BitHandleToSoftwareShowsTheRedirectedKey) {
    Write(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only64", 0, 1);
    Write(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only32", KEY_WOW64_32KEY, 2);
    In32([] {
        HKEY software = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_READ);
        std::vector<std::wstring> names;
        WCHAR name[64];
        for (DWORD i = 0; RegEnumKeyW(software, i, name, 64) == ERROR_SUCCESS; ++i) names.push_back(name);
        // The handle stands for WOW6432Node, so neither Only64 nor WOW6432Node itself may show up
        // in the list.
        EXPECT_EQ(names, std::vector<std::wstring>{L"Only32"});
        // Relative opens below it stay in the 32-bit view unless the call asks otherwise.
        EXPECT_EQ(Read(software, L"Only32", 0), 2u);
        EXPECT_EQ(Read(software, L"Only64", 0), 0u);
        // The flag on the call outweighs the view the parent handle was opened in.
        EXPECT_EQ(Read(software, L"Only64", KEY_WOW64_64KEY), 1u);
        RegCloseKey(software);
        // Naming WOW6432Node itself is not redirected a second time.
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Only32", 0), 2u);
    });
}

TEST_F(RegistryWow64, TheSettingRevertsAndEndsWithTheReset) {
    EXPECT_TRUE(Reg().ProcessIs32Bit(*process32_));
    Reg().SetProcessIs32Bit(*process32_, false);
    EXPECT_FALSE(Reg().ProcessIs32Bit(*process32_));
    // The same process now writes to the 64-bit place, so the setting is looked up when the call
    // is made and not fixed when the process starts.
    In32([] { Write(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Back64", 0, 5); });
    EXPECT_EQ(Native(L"\\Registry\\Machine\\SOFTWARE\\Back64"), 5u);
    sim::SetProcessIs32Bit(*process32_, true);
    // The process is still alive here, so it is the reset that ends the setting, not the end of
    // the process.
    Reg().Reset();
    EXPECT_FALSE(Reg().ProcessIs32Bit(*process32_));
    EXPECT_FALSE(Reg().ProcessIs32Bit(sim::Process::System()));
}

}  // namespace
