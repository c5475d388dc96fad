// Windows and message queues: creation, messages posted to and sent from other threads, quit,
// destruction, and a thread blocked in GetMessageW leaving with its process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "UmTestSupport.h"

namespace {

// Drives windows and message queues inside simulated processes. In the cross-thread test,
// PumpMessages creates a window on its own thread and signals ready, and the test thread then
// sends and posts to it. Record notes what the window procedure receives through a thread-local
// pointer to the WindowThread's vector. WM_CLOSE leads to WM_DESTROY and a quit code that ends the
// pump, and only after that thread has ended does the test read the vector, which has no lock. The
// other tests use a thread's queue without a window.
struct Seen {
    UINT message;
    WPARAM wParam;
};

// A window procedure runs on the thread that owns the window, so only a thread that set this
// pointer records; null turns recording off.
thread_local std::vector<Seen>* g_seen = nullptr;

LRESULT CALLBACK Record(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The two non-client messages are left out, so a recorded life runs from WM_CREATE to
    // WM_DESTROY.
    if (g_seen != nullptr && msg != WM_NCCREATE && msg != WM_NCDESTROY) g_seen->push_back({msg, wParam});
    if (msg == WM_USER + 1) return static_cast<LRESULT>(wParam * 2);
    // DefWindowProcW answers WM_CLOSE by destroying the window, which brings WM_DESTROY here; the
    // 7 then ends the pump as its quit code.
    if (msg == WM_DESTROY) PostQuitMessage(7);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

ATOM RegisterRecorder(const wchar_t* name)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Record;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc);
}

struct WindowThread {
    HWND window = NULL;
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::vector<Seen> seen;
    // -1 means the pump never finished, -2 that GetMessageW failed.
    int quitCode = -1;
};

DWORD WINAPI PumpMessages(LPVOID parameter)
{
    auto* t = static_cast<WindowThread*>(parameter);
    // Must be set before the window is created, because WM_CREATE arrives during that call.
    g_seen = &t->seen;
    t->window = CreateWindowExW(0, L"Recorder", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    // Signalled even if creation failed, so the test wakes up and fails on IsWindow instead of
    // waiting forever.
    SetEvent(t->ready);
    MSG msg;
    BOOL got;
    // GetMessageW returns -1 on error, so a plain test for nonzero would loop on a failure.
    while ((got = GetMessageW(&msg, NULL, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    t->quitCode = got == 0 ? static_cast<int>(msg.wParam) : -2;
    g_seen = nullptr;
    return 0;
}

TEST(UmWindows, MessagesAcrossThreads)
{
    umtest::TestProcess process(L"windows.exe");
    process.Run([] {
        ASSERT_NE(RegisterRecorder(L"Recorder"), 0);
        EXPECT_EQ(RegisterRecorder(L"RECORDER"), 0) << "class names compare without case";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
        EXPECT_EQ(CreateWindowExW(0, L"Nothing", L"", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL), (HWND)NULL);

        WindowThread t;
        DWORD id = 0;
        HANDLE thread = CreateThread(NULL, 0, PumpMessages, &t, 0, &id);
        ASSERT_EQ(WaitForSingleObject(t.ready, INFINITE), WAIT_OBJECT_0);
        ASSERT_TRUE(IsWindow(t.window));
        DWORD owner = 0;
        EXPECT_EQ(GetWindowThreadProcessId(t.window, &owner), id);
        EXPECT_EQ(owner, GetCurrentProcessId());

        EXPECT_EQ(SendMessageW(t.window, WM_USER + 1, 21, 0), 42) << "sent: the result comes back";
        EXPECT_TRUE(SendNotifyMessageW(t.window, WM_USER + 2, 3, 0));
        EXPECT_TRUE(PostMessageW(t.window, WM_USER, 1, 0));
        // The refusal leaves the window alive; the WM_CLOSE posted below gets the owner thread to
        // destroy it itself.
        EXPECT_FALSE(DestroyWindow(t.window)) << "only the owner thread destroys";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WINDOW_OF_OTHER_THREAD);
        EXPECT_TRUE(PostMessageW(t.window, WM_CLOSE, 0, 0));
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(t.quitCode, 7);
        EXPECT_FALSE(IsWindow(t.window));
        EXPECT_FALSE(PostMessageW(t.window, WM_USER, 0, 0));
        std::vector<UINT> order;
        for (const Seen& s : t.seen) order.push_back(s.message);
        // A message sent without waiting still runs before one posted after it.
        EXPECT_EQ(order, (std::vector<UINT>{WM_CREATE, WM_USER + 1, WM_USER + 2, WM_USER, WM_CLOSE, WM_DESTROY}));
        CloseHandle(thread);
        CloseHandle(t.ready);
    });
}

TEST(UmWindows, PeekAndThreadMessages)
{
    umtest::TestProcess process(L"peek.exe");
    process.Run([] {
        MSG msg{};
        EXPECT_FALSE(PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE));
        EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 5, 6));
        // PM_NOREMOVE leaves the message queued, so the filtered peek below finds it again and
        // takes it out.
        ASSERT_TRUE(PeekMessageW(&msg, NULL, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(msg.message, (UINT)WM_APP);
        ASSERT_TRUE(PeekMessageW(&msg, NULL, WM_APP, WM_APP, PM_REMOVE));
        EXPECT_EQ(msg.wParam, (WPARAM)5);
        EXPECT_EQ(msg.lParam, (LPARAM)6);
        EXPECT_FALSE(PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE));
        EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_APP, 0, 0));
    });
}

TEST(UmWindows, ThreadInGetMessageLeavesWithItsProcess)
{
    // Declared outside the process's scope because the thread inside that process writes to it.
    std::atomic<bool> waiting{false};
    {
        umtest::TestProcess process(L"ends.exe");
        process.Run([&] {
            HANDLE thread = CreateThread(
                NULL, 0,
                [](LPVOID p) -> DWORD {
                    static_cast<std::atomic<bool>*>(p)->store(true);
                    MSG msg;
                    GetMessageW(&msg, NULL, 0, 0);
                    return 0;
                },
                &waiting, 0, NULL);
            // Closing the handle does not end the thread, which goes on to block in GetMessageW.
            CloseHandle(thread);
        });
        while (!waiting.load()) Sleep(1);
    }
    // No message is ever posted to the thread, so getting here means the process went away without
    // GetMessageW being given one.
    SUCCEED();
}

}  // namespace
