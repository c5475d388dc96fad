// Device-change notifications: a window registered for KSCATEGORY_AUDIO hears its devices arrive
// and go with their interface paths, and nothing after it unregistered.
#include <windows.h>
#include <dbt.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DeviceListSupport.h"

namespace {

using namespace devtest;

// Records the device messages a window receives on its own thread while the test thread plugs and
// unplugs devices. The window procedure takes no context of its own, so it finds the Listener
// through g_listener, which is set before the thread starts and cleared after it has ended. The
// test waits for ready before it uses the window or the registration, and for heardOne after each
// change before it makes the next.
struct Heard {
    WPARAM event;
    std::wstring path;
};

struct Listener {
    HWND window = NULL;
    HDEVNOTIFY notify = NULL;
    // Manual reset, so it stays set. The window and notify handles are written before it is
    // signalled and read after, and so need no lock.
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Auto reset: one wait takes one signal. Two messages before a wait would merge into one
    // signal, which is why the test waits after every change.
    HANDLE heardOne = CreateEventW(NULL, FALSE, FALSE, NULL);
    std::mutex lock;
    std::vector<Heard> heard;
};

Listener* g_listener = nullptr;

LRESULT CALLBACK OnDeviceChange(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Some WM_DEVICECHANGE events carry no data and have a zero lParam; they go on to the default
    // handling.
    if (msg == WM_DEVICECHANGE && lParam != 0) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        EXPECT_EQ(header->dbcc_devicetype, (DWORD)DBT_DEVTYP_DEVICEINTERFACE);
        {
            std::lock_guard<std::mutex> guard(g_listener->lock);
            // The name is copied into a string because the broadcast structure is only good while
            // the message is handled.
            g_listener->heard.push_back({wParam, header->dbcc_name});
        }
        // Signalled after the record is stored and the lock released, so the woken test finds the
        // entry.
        SetEvent(g_listener->heardOne);
        return TRUE;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

DWORD WINAPI WindowThread(LPVOID parameter)
{
    auto* l = static_cast<Listener*>(parameter);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = OnDeviceChange;
    wc.lpszClassName = L"DeviceWatch";
    RegisterClassExW(&wc);
    // A message-only window gets no broadcasts, so what it hears comes through the registration.
    l->window = CreateWindowExW(0, L"DeviceWatch", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_AUDIO;
    l->notify = RegisterDeviceNotificationW(l->window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    // Set even when the window or the registration failed, so the test's endless wait ends and its
    // check of notify reports the failure.
    SetEvent(l->ready);
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
    UnregisterClassW(L"DeviceWatch", NULL);
    return 0;
}

class DeviceNotificationTest : public DeviceListFixture {};

TEST_F(DeviceNotificationTest, ArrivalAndRemovalReachTheWindow)
{
    Listener listener;
    g_listener = &listener;
    HANDLE thread = CreateThread(NULL, 0, WindowThread, &listener, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(listener.ready, INFINITE), WAIT_OBJECT_0);
    ASSERT_NE(listener.notify, (HDEVNOTIFY)NULL);

    const std::wstring id = Plug(L"OWN1");
    ASSERT_EQ(WaitForSingleObject(listener.heardOne, INFINITE), WAIT_OBJECT_0);
    machine_.Unplug(id);
    ASSERT_EQ(WaitForSingleObject(listener.heardOne, INFINITE), WAIT_OBJECT_0);
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        ASSERT_EQ(listener.heard.size(), 2u) << "only the audio interface, not the render one";
        // The instance id with its backslashes turned into #, then the audio category's GUID and
        // the default reference.
        const std::wstring path = L"\\\\?\\USB#VID_1209&PID_0001#OWN1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave";
        EXPECT_EQ(listener.heard[0].event, (WPARAM)DBT_DEVICEARRIVAL);
        EXPECT_EQ(listener.heard[0].path, path);
        EXPECT_EQ(listener.heard[1].event, (WPARAM)DBT_DEVICEREMOVECOMPLETE);
        EXPECT_EQ(listener.heard[1].path, path);
    }

    EXPECT_TRUE(UnregisterDeviceNotification(listener.notify));
    // A registration handle is good for one call; the second must fail.
    EXPECT_FALSE(UnregisterDeviceNotification(listener.notify));
    Plug(L"OWN2");
    // A message sent after the plug comes back only once the window thread has run everything
    // queued before it: nothing was.
    EXPECT_EQ(SendMessageW(listener.window, WM_NULL, 0, 0), 0);
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        EXPECT_EQ(listener.heard.size(), 2u);
    }
    // A window can only be destroyed by its own thread, so it is asked to close. The default
    // handling destroys it, and WM_DESTROY then ends the message loop.
    PostMessageW(listener.window, WM_CLOSE, 0, 0);
    // The listener lives on this stack, so the thread must end before its events are closed and
    // the function returns.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(listener.ready);
    CloseHandle(listener.heardOne);
    g_listener = nullptr;
}

TEST_F(DeviceNotificationTest, RegistrationNeedsAWindowAndAnInterfaceFilter)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // The recipient is NULL both times; only the flag changes, and the error code follows the
    // flag.
    EXPECT_EQ(RegisterDeviceNotificationW(NULL, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), (HDEVNOTIFY)NULL);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(RegisterDeviceNotificationW(NULL, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), (HDEVNOTIFY)NULL);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}

}  // namespace
