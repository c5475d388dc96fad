// SetTimer/KillTimer on the machine clock: WM_TIMER through the owner's message retrieval, one
// per timer however many periods passed, TIMERPROC dispatch, replacement and the end of a
// window's timers, and a hidden window's message loop on its own thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "UmTestSupport.h"

namespace comtest {
namespace {

// Removes each WM_TIMER waiting for the window and counts those with the given id, so messages of
// the window's other timers are consumed too. The loop ends because the stepped clock stands
// still, and a retrieved timer is not due again until the clock moves. The message test matters
// because PeekMessageW can return WM_QUIT whatever the filter range.
int CountTimerMessages(HWND hwnd, UINT_PTR id) {
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE)) {
        if (msg.message == WM_TIMER && msg.wParam == id) ++count;
    }
    return count;
}

LRESULT CALLBACK Plain(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return DefWindowProcW(hwnd, msg, wParam, lParam); }

// Creates a top-level window that is never shown, as the style lacks WS_VISIBLE. The value in
// param reaches the window procedure as lpCreateParams during WM_CREATE. The result of
// RegisterClassExW is not looked at, so a name that is already registered keeps its first
// procedure.
HWND MakeWindow(const wchar_t* className, WNDPROC proc, LPVOID param = nullptr, HWND parent = NULL) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = className;
    RegisterClassExW(&wc);
    return CreateWindowExW(0, className, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, parent, NULL,
                           wc.hInstance, param);
}

std::atomic<int> g_procCalls{0};
UINT_PTR g_procId = 0;

// Counts a call only when the id equals g_procId, so the test must store the id that SetTimer
// returned before it dispatches any message.
void CALLBACK CountingProc(HWND, UINT msg, UINT_PTR id, DWORD) {
    if (msg == WM_TIMER && id == g_procId) ++g_procCalls;
}

TEST(WindowTimers, DueTimersGiveOneMessagePerRetrievalAndStopWhenKilled) {
    umtest::SteppedClock clock;
    umtest::TestProcess process(L"timers.exe");
    process.Run([&] {
        HWND hwnd = MakeWindow(L"TimerWindow", Plain);
        ASSERT_NE(hwnd, (HWND)NULL);
        EXPECT_EQ(SetTimer(hwnd, 1, 100, nullptr), 1u);
        clock.AdvanceMs(99);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 0) << "not due yet";
        clock.AdvanceMs(1);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 1);
        // The clock goes from 100 to 450 ms and passes the due times 200, 300 and 400, which
        // collapse into one message.
        clock.AdvanceMs(350);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 1) << "three periods passed unretrieved: one WM_TIMER";
        MSG msg;
        // At 500 ms the timer is due again although the last message was taken at 450, so due
        // times stay on multiples of the period and do not restart at retrieval.
        clock.AdvanceMs(50);
        EXPECT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(msg.message, (UINT)WM_TIMER);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 1) << "a peek without remove leaves it due";

        EXPECT_EQ(SetTimer(hwnd, 1, 1, nullptr), 1u) << "the same id replaces the timer";
        clock.AdvanceMs(9);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 0) << "an elapse below the minimum is raised to 10 ms";
        clock.AdvanceMs(1);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 1);
        EXPECT_TRUE(KillTimer(hwnd, 1));
        clock.AdvanceMs(500);
        EXPECT_EQ(CountTimerMessages(hwnd, 1), 0);
        EXPECT_FALSE(KillTimer(hwnd, 1));

        EXPECT_EQ(SetTimer(hwnd, 7, 20, nullptr), 7u);
        EXPECT_TRUE(DestroyWindow(hwnd));
        EXPECT_FALSE(KillTimer(hwnd, 7)) << "the window's timers ended with it";
        clock.AdvanceMs(100);
        EXPECT_FALSE(PeekMessageW(&msg, NULL, WM_TIMER, WM_TIMER, PM_REMOVE));
        EXPECT_EQ(SetTimer(hwnd, 1, 10, nullptr), 0u);
        // The error code belongs to the SetTimer just above, so no other API call may come between
        // the two.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    });
}

TEST(WindowTimers, ThreadTimersGetTheirOwnIdsAndDispatchCallsTheirProcedure) {
    umtest::SteppedClock clock;
    umtest::TestProcess process(L"timers.exe");
    process.Run([&] {
        g_procCalls = 0;
        // Without a window the id argument is not used, and the system picks an id and returns it.
        // Both calls pass 0 and still have to get different ids.
        UINT_PTR first = SetTimer(NULL, 0, 30, CountingProc);
        UINT_PTR second = SetTimer(NULL, 0, 30, nullptr);
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        EXPECT_NE(first, second);
        g_procId = first;
        clock.AdvanceMs(30);
        MSG msg;
        int plain = 0;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER && msg.wParam == second) {
                EXPECT_EQ(msg.lParam, 0);
                ++plain;
            }
            // The first timer's message carries CountingProc in lParam, which is what
            // DispatchMessageW calls. The second has lParam 0 and no window, so dispatching it
            // calls nothing.
            DispatchMessageW(&msg);
        }
        EXPECT_EQ(plain, 1);
        EXPECT_EQ(g_procCalls.load(), 1) << "DispatchMessageW called the TIMERPROC";
        // A forged WM_TIMER naming a procedure that is not the timer's is not called.
        MSG forged{};
        forged.message = WM_TIMER;
        forged.wParam = first;
        forged.lParam = reinterpret_cast<LPARAM>(&Plain);
        DispatchMessageW(&forged);
        EXPECT_EQ(g_procCalls.load(), 1);
        EXPECT_TRUE(KillTimer(NULL, first));
        EXPECT_TRUE(KillTimer(NULL, second));
    });
}

// Shared between the test and the window thread. It lives on the test's stack, so the thread has
// to end before the test body returns.
struct HiddenWindow {
    std::atomic<int> ticks{0};
    HWND hwnd = NULL;
    HANDLE ready = NULL;
};

LRESULT CALLBACK TickProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    static HiddenWindow* owner = nullptr;   // the one hidden window of this test
    if (msg == WM_CREATE) owner = static_cast<HiddenWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    // The order of the tests matters: the counter goes up only for timer 1 and only once WM_CREATE
    // has set owner, because a window gets some messages before WM_CREATE. The third tick ends the
    // timer and the message loop.
    if (msg == WM_TIMER && wParam == 1 && owner != nullptr && ++owner->ticks == 3) {
        KillTimer(hwnd, 1);
        PostQuitMessage(0);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

DWORD WINAPI HiddenWindowThread(LPVOID parameter) {
    auto* w = static_cast<HiddenWindow*>(parameter);
    w->hwnd = MakeWindow(L"HiddenTicker", TickProc, w);
    SetTimer(w->hwnd, 1, 100, nullptr);
    // Signalled after SetTimer, so the test does not move the clock before the timer exists. The
    // write to hwnd is also done by then.
    SetEvent(w->ready);
    MSG msg;
    // WM_QUIT makes GetMessageW return 0 and an error makes it return -1, and both end the loop.
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // A window can be destroyed only by the thread that created it, and its class can be
    // unregistered only after the window is gone.
    DestroyWindow(w->hwnd);
    UnregisterClassW(L"HiddenTicker", GetModuleHandleW(nullptr));
    return 0;
}

TEST(WindowTimers, HiddenWindowOnItsOwnThreadTicksUntilItQuits) {
    umtest::SteppedClock clock;
    umtest::TestProcess process(L"timers.exe");
    process.Run([&] {
        HiddenWindow w;
        w.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, HiddenWindowThread, &w, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(w.ready, INFINITE), WAIT_OBJECT_0);
        // Three ticks of 100 ms need 300 ms of machine time, which passes only while the clock is
        // advanced, so a plain wait on the thread would not end.
        EXPECT_TRUE(sim::MachineClock::Instance().AdvanceUntil(
            [&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, 10 * 10000, 2000 * 10000));
        EXPECT_EQ(w.ticks.load(), 3);
        EXPECT_FALSE(IsWindow(w.hwnd));
        CloseHandle(thread);
        CloseHandle(w.ready);
    });
}

}  // namespace
}  // namespace comtest
