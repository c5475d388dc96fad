// controlPanel: the program the installer recorded under its key is started, and nothing else:
// only a REG_SZ value naming an absolute path, read with room for its terminator. The program
// started here is the ASIO host program, whose report line in the trace shows that it ran.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AsioTestSupport.h"
#include "sim/kernel/Trace.h"
#include "sim/process/ProgramFiles.h"

namespace {

using asiotest::AsioHostProcess;

const wchar_t kInstallerKey[] = L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver Setup";
const std::wstring kPanelPath = L"C:\\Program Files\\Aurvik\\Tessivo\\Tessivo Panel.exe";

// The installer's value, written in the 64-bit view as the driver reads it; no value at all
// for type REG_NONE.
void WriteInstallerValue(DWORD type, const std::wstring& text, bool terminated)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallerKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegDeleteValueW(key, L"ControlPanel");
    if (type != REG_NONE) {
        const DWORD bytes = (DWORD)((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(key, L"ControlPanel", 0, type, (const BYTE*)text.c_str(), bytes), ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

bool ProgramRan()
{
    for (int i = 0; i < 300; ++i) {
        if (sim::TraceSink::Instance().Contains("asio-host: ")) return true;
        Sleep(10);
    }
    return false;
}

TEST(ControlPanelTest, OnlyAnAbsoluteProgramPathOfTypeTextIsStarted)
{
    asiotest::CreateSystemKeys();
    sim::MapProgramFile(kPanelPath, TESSIVO_ASIO_HOST);
    // Mapped as well, so that a launch of the relative name would start a program.
    sim::MapProgramFile(L"Tessivo Panel.exe", TESSIVO_ASIO_HOST);
    const std::wstring tooLong = L"C:\\" + std::wstring(300, L'a') + L".exe";
    struct Case {
        const char* name;
        DWORD type;
        std::wstring text;
        bool terminated;
        bool starts;
    };
    const Case cases[] = {
        {"no value", REG_NONE, L"", false, false},
        {"the program's path", REG_SZ, kPanelPath, true, true},
        {"the path stored without its terminator", REG_SZ, kPanelPath, false, true},
        {"the path as an expandable text", REG_EXPAND_SZ, kPanelPath, true, false},
        {"a relative name", REG_SZ, L"Tessivo Panel.exe", true, false},
        {"a path no program lives at", REG_SZ, L"C:\\Program Files\\Nothing\\Panel.exe", true, false},
        {"a path longer than any path", REG_SZ, tooLong, false, false},
        {"an empty text", REG_SZ, L"", false, false},
    };
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TraceSink::Instance().Clear();
        host.Run([&] {
            WriteInstallerValue(c.type, c.text, c.terminated);
            // Not initialized: the panel can be opened before any stream.
            EXPECT_EQ(driver->controlPanel(), ASE_OK);
        });
        if (c.starts) {
            EXPECT_TRUE(ProgramRan());
        } else {
            Sleep(100);
            EXPECT_FALSE(sim::TraceSink::Instance().Contains("asio-host: "));
        }
    }
    sim::UnmapProgramFile(kPanelPath);
    sim::UnmapProgramFile(L"Tessivo Panel.exe");
}

}  // namespace
