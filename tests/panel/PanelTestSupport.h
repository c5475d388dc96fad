// What the panel tests share: the panel program started from a user's shell process and closed
// again, the settings read in that process, and an ASIO host that holds the driver the way a
// streaming host does, in a process of its own so that killing it abandons the driver's mutex.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "UiTestSupport.h"
#include "NamedObjectNames.h"
#include "NamedObjects.h"
#include "StdReg.h"
#include "sim/process/ProgramFiles.h"

namespace paneltest {

inline constexpr wchar_t kPanelPath[] = L"C:\\Program Files\\Aurvik\\TessivoPanel.exe";
inline constexpr wchar_t kTitle[] = L"Aurvik Tessivo Driver";

inline ULONG ReadDword(umtest::TestProcess& p, LONG id)
{
    return p.Run([&] {
        ULONG value = 0;
        ReadStdRegValue(id, &value, sizeof(value));
        return value;
    });
}

// The panel program mapped to its module file, started and closed from the user's shell.
class PanelSession {
protected:
    PanelSession() { sim::MapProgramFile(kPanelPath, TESSIVO_PANEL_MODULE); }
    ~PanelSession() { sim::UnmapProgramFile(kPanelPath); }

    // Starts the panel; its dialog once it has settled, or NULL.
    HWND StartPanel()
    {
        pi_ = user_.Run([&] {
            PROCESS_INFORMATION pi{};
            std::wstring line = std::wstring(L"\"") + kPanelPath + L"\"";
            STARTUPINFOW si{};
            si.cb = sizeof(si);
            CreateProcessW(kPanelPath, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
            return pi;
        });
        if (pi_.hProcess == NULL) return NULL;
        HWND panel = tessivo::ui::FindTopLevelWindow(pi_.dwProcessId, kTitle);
        if (panel != NULL) tessivo::ui::WaitForIdle(panel);
        return panel;
    }
    void ClosePanel(HWND panel)
    {
        tessivo::ui::SysCommand(panel, SC_CLOSE);
        user_.Run([&] {
            EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 5000), WAIT_OBJECT_0);
            umtest::CloseProcessInfo(pi_);
        });
    }
    std::wstring Selected()
    {
        return user_.Run([] {
            WCHAR text[201] = {};
            ReadStdRegValue(StdRegIdSelected, text, 200 * sizeof(WCHAR));
            return std::wstring(text);
        });
    }
    // Stores the active device (and, when not 0, the rate and the buffer-size index) as the
    // settings of the user.
    void StoreSettings(const std::wstring& selected, ULONG rate = 0, ULONG bufferIndex = 0)
    {
        user_.Run([&] {
            CreateStdRegKey();
            WriteStdRegValue(StdRegIdSelected, selected.c_str(), static_cast<ULONG>(selected.size() * sizeof(WCHAR)));
            if (rate != 0) WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
            if (bufferIndex != 0) WriteStdRegValue(StdRegIdBufferSizeIndex, &bufferIndex, sizeof(bufferIndex));
        });
    }
    // Waits (up to 20 s, for a loaded machine) until the stored value `id` reads `value`;
    // whether it did.
    bool WaitForDword(LONG id, ULONG value)
    {
        const ULONGLONG end = GetTickCount64() + 20000;
        do {
            if (ReadDword(user_, id) == value) return true;
            Sleep(1);
        } while (GetTickCount64() < end);
        return false;
    }
    bool BusyEventSet()
    {
        return user_.Run([] {
            HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, DriverBusyEventName);
            const bool set = event != NULL && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
            if (event != NULL) CloseHandle(event);
            return set;
        });
    }

    umtest::TestProcess user_{L"explorer.exe"};
    PROCESS_INFORMATION pi_{};
};

// An ASIO host that holds the driver (DriverRunMutex, `active` = 1, the busy event set) in a
// process of its own, as a host streaming DSD does. `prepare` runs in the host's process first
// (what the host did to the device before it streamed).
struct StreamingHost {
    umtest::TestProcess process{L"host.exe"};
    HANDLE mutex = NULL;
    HANDLE busy = NULL;
    HANDLE holding = NULL;   // set once the host's thread owns the mutex
    HANDLE release = NULL;   // set to let the host end normally
    HANDLE thread = NULL;

    // The host's own thread owns the mutex, so that the host's end abandons it.
    static DWORD WINAPI Hold(LPVOID p)
    {
        auto* self = static_cast<StreamingHost*>(p);
        if (!WaitSharedMutex(self->mutex)) return 1;
        SetEvent(self->holding);
        WaitForSingleObject(self->release, INFINITE);
        const ULONG inactive = 0;
        WriteStdRegValue(StdRegIdActive, &inactive, sizeof(inactive));
        ReleaseMutex(self->mutex);
        return 0;
    }
    void Start(ULONG rate, const std::function<void()>& prepare = {})
    {
        process.Run([&] {
            if (prepare) prepare();
            CreateStdRegKey();
            mutex = CreateSharedMutex(DriverRunMutexName);
            holding = CreateEventW(NULL, TRUE, FALSE, NULL);
            release = CreateEventW(NULL, TRUE, FALSE, NULL);
            thread = CreateThread(NULL, 0, Hold, this, 0, NULL);
            ASSERT_EQ(WaitForSingleObject(holding, 5000), WAIT_OBJECT_0);
            const ULONG active = 1;
            WriteStdRegValue(StdRegIdActive, &active, sizeof(active));
            WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
            busy = CreateEventW(NULL, TRUE, FALSE, DriverBusyEventName);
            SetEvent(busy);
        });
    }
};

}  // namespace paneltest
