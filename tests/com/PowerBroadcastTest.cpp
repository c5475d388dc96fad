// WM_POWERBROADCAST on the PnP manager's suspend and resume, and GetDevicePowerState of an open
// device, as a hidden power window of a program sees them.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "PowerMachine.h"
#include "UmTestSupport.h"

namespace comtest {
namespace {

struct PowerWitness {
    std::mutex lock;
    std::vector<WPARAM> events;
    std::vector<BOOL> deviceOn;   // GetDevicePowerState inside each broadcast
    HANDLE device = INVALID_HANDLE_VALUE;
    HWND hwnd = NULL;
    HANDLE ready = NULL;
    bool messageOnly = false;
};

PowerWitness* g_witness = nullptr;

LRESULT CALLBACK PowerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_POWERBROADCAST && g_witness != nullptr) {
        BOOL on = -1;
        if (!GetDevicePowerState(g_witness->device, &on)) on = -1;
        std::lock_guard<std::mutex> guard(g_witness->lock);
        g_witness->events.push_back(wParam);
        g_witness->deviceOn.push_back(on);
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

DWORD WINAPI PowerWindowThread(LPVOID parameter) {
    auto* w = static_cast<PowerWitness*>(parameter);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = PowerProc;
    wc.lpszClassName = w->messageOnly ? L"PowerMessageOnly" : L"PowerWindow";
    RegisterClassExW(&wc);
    w->hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                              w->messageOnly ? HWND_MESSAGE : NULL, NULL, NULL, nullptr);
    SetEvent(w->ready);
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(w->hwnd);
    return 0;
}

TEST(PowerBroadcast, TopLevelWindowsHearSuspendWhileTheDeviceWorksAndResumeOnceItIsBack) {
    PowerMachine machine;
    ASSERT_FALSE(machine.DevicePath().empty());
    umtest::TestProcess process(L"host.exe");
    PowerWitness top;
    PowerWitness hidden;
    hidden.messageOnly = true;
    HANDLE threads[2] = {};
    process.Run([&] {
        top.device = CreateFileW(machine.DevicePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(top.device, INVALID_HANDLE_VALUE);
        BOOL on = FALSE;
        EXPECT_TRUE(GetDevicePowerState(top.device, &on));
        EXPECT_TRUE(on);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(GetDevicePowerState(event, &on)) << "not a device";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        CloseHandle(event);
        g_witness = &top;
        PowerWitness* both[2] = {&top, &hidden};
        for (int i = 0; i < 2; ++i) {
            both[i]->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            threads[i] = CreateThread(nullptr, 0, PowerWindowThread, both[i], 0, nullptr);
            ASSERT_EQ(WaitForSingleObject(both[i]->ready, INFINITE), WAIT_OBJECT_0);
        }
    });

    EXPECT_EQ(machine.Suspend(), 0);
    process.Run([&] {
        BOOL on = TRUE;
        EXPECT_TRUE(GetDevicePowerState(top.device, &on));
        EXPECT_FALSE(on) << "asleep";
    });
    EXPECT_EQ(machine.Resume(), 0);
    {
        std::lock_guard<std::mutex> guard(top.lock);
        EXPECT_EQ(top.events, (std::vector<WPARAM>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));
        EXPECT_EQ(top.deviceOn, (std::vector<BOOL>{TRUE, TRUE})) << "suspend comes first, resume after D0";
    }
    EXPECT_TRUE(hidden.events.empty()) << "message-only windows are not broadcast to";

    process.Run([&] {
        PostMessageW(top.hwnd, WM_QUIT, 0, 0);
        PostMessageW(hidden.hwnd, WM_QUIT, 0, 0);
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        CloseHandle(threads[0]);
        CloseHandle(threads[1]);
        CloseHandle(top.device);
    });
    g_witness = nullptr;
    // The window is gone: nothing is sent any more.
    EXPECT_EQ(machine.Suspend(), 0);
    EXPECT_EQ(machine.Resume(), 0);
    EXPECT_EQ(top.events.size(), 2u);
}

TEST(PowerBroadcast, WindowsOfAnEndedProcessDoNotHoldTheMachine) {
    PowerMachine machine;
    PowerWitness w;
    {
        umtest::TestProcess process(L"dead.exe");
        process.Run([&] {
            w.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            HANDLE thread = CreateThread(nullptr, 0, PowerWindowThread, &w, 0, nullptr);
            ASSERT_EQ(WaitForSingleObject(w.ready, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread);
        });
    }   // the process ends with its window never destroyed
    ULONGLONG before = GetTickCount64();
    EXPECT_EQ(machine.Suspend(), 0);
    EXPECT_EQ(machine.Resume(), 0);
    EXPECT_LT(GetTickCount64() - before, 2000u);
    EXPECT_TRUE(w.events.empty());
}

}  // namespace
}  // namespace comtest
