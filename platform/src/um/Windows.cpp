// Window classes, windows and the per-thread message queues (see winuser.h). Queues wake their
// thread through an event of the thread's own process, waited for as every Win32 wait is, so a
// thread blocked in GetMessageW leaves like any other when its process ends.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <bitset>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "UmHandles.h"
#include "UmWindows.h"
#include "sim/kernel/Dispatcher.h"

namespace {

// Keeps every class, window and queue in one WindowState behind one lock and moves messages from
// senders to the thread that owns the target window. A sender looks up the window, appends to the
// owner's `posted` or `sent` deque and wakes that thread; PeekMessageW and GetMessageW then drain
// the deques. Retrieval has a fixed order: sent messages run first, then posted ones are handed
// out, then WM_QUIT, due timers and finally painting. Window procedures are reached through
// CallProc, with the lock released. A thread needs a queue before others can reach it, which
// CreateWindowExW and the retrieval calls see to.
struct ClassRecord {
    WNDCLASSEXW info;
    std::wstring name;
    ATOM atom;
};

// A message handed to the window procedure inside the owner's message retrieval. `done` is set
// once the procedure returned (NULL: the sender does not wait); `cleanup` runs afterwards.
struct SentMessage {
    MSG msg{};
    // Written by the receiver before `done` is signalled, so the sender may read it only after
    // that wait succeeds.
    LRESULT result = 0;
    um::ObjectRef done;
    std::function<void()> cleanup;
};

// Shared between the owner and the threads that send to it. `thread`, `eventHandle` and `event`
// are set before the queue is published in WindowState and stay fixed, so Wake reads them
// unlocked; the other members need W().lock.
struct ThreadQueue {
    DWORD thread = 0;
    HANDLE eventHandle = NULL;        // in the owner's process: the owner waits on it
    um::ObjectRef event;              // the same event, set by any thread
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // WM_QUIT is kept as a flag instead of an entry in `posted`, so it can be held back until no
    // posted message matches.
    bool quit = false;
    int quitCode = 0;
    bool waiting = false;             // blocked in GetMessageW with nothing to hand out
    std::bitset<256> keysDown;        // as of the key messages the thread has taken
};

// Holds its own copy of the class's procedure, so subclassing one window or unregistering the
// class leaves other windows as they are.
struct WindowRecord {
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    DWORD process = 0;
    std::wstring className;
};

struct WindowState {
    // Not recursive, so it must be free whenever a window procedure or a Win32 routine that locks
    // it is called. TakePosted takes the timer table's lock while holding this one; code holding
    // the timer lock must therefore never call in here.
    std::mutex lock;
    std::map<std::pair<DWORD, std::wstring>, ClassRecord> classes;   // (process, folded name)
    std::map<uintptr_t, WindowRecord> windows;
    std::map<DWORD, std::shared_ptr<ThreadQueue>> queues;
    // Handle values only go up, in steps of 2: 0x10010, then 0x10012. A handle kept after its
    // window was destroyed does not soon name another window.
    uintptr_t nextWindow = 0x10010;
    ATOM nextAtom = 0xC100;
};

WindowState& W()
{
    static WindowState* state = new WindowState;   // lives as long as the machine
    return *state;
}

// Makes class names compare without regard to case: "ListBox" and "LISTBOX" both become the key
// "LISTBOX". A null name folds to an empty string.
std::wstring Fold(LPCWSTR name)
{
    std::wstring folded(name != nullptr ? name : L"");
    for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(c));
    return folded;
}

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> OwnQueue()
{
    const DWORD thread = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> guard(W().lock);
        auto it = W().queues.find(thread);
        if (it != W().queues.end()) return it->second;
    }
    // Built with the lock released. No other thread can insert a queue under this thread's id in
    // between, because only the thread itself gets here with that id.
    auto queue = std::make_shared<ThreadQueue>();
    queue->thread = thread;
    // Auto-reset and initially unsignalled: one wait consumes the signal, and a signal set before
    // the wait begins is not lost.
    queue->eventHandle = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (queue->eventHandle == NULL) return nullptr;
    queue->event = um::ReferenceHandle(queue->eventHandle);
    std::lock_guard<std::mutex> guard(W().lock);
    W().queues[thread] = queue;
    return queue;
}

// Goes through the object reference, since `eventHandle` means something only in the owner's
// process and the caller may belong to another one or be the clock's service thread.
void Wake(ThreadQueue& queue)
{
    if (queue.event) sim::SetEvent(queue.event->Waitable());
}

// The caller holds W().lock. The record is copied out, so it stays usable after the lock is
// released, though the window may be gone by then.
bool FindWindowLocked(HWND hwnd, WindowRecord* out)
{
    auto it = W().windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == W().windows.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
}

// The caller holds W().lock. The returned shared_ptr keeps the queue alive for a Wake after
// unlocking.
std::shared_ptr<ThreadQueue> QueueOfLocked(DWORD thread)
{
    auto it = W().queues.find(thread);
    return it != W().queues.end() ? it->second : nullptr;
}

// Copies the record under the lock and calls the procedure without it, because procedures
// routinely create windows or post messages, which lock again. A window that no longer exists
// gives 0, so a message still queued for a destroyed window does nothing.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    WindowRecord window;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        if (!FindWindowLocked(hwnd, &window)) return 0;
    }
    return window.proc != nullptr ? window.proc(hwnd, msg, wParam, lParam) : 0;
}

// Runs every message sent to the calling thread's windows.
void DeliverSent(ThreadQueue& queue)
{
    for (;;) {
        // One message is taken per pass and the lock dropped before it runs, so the procedure may
        // itself send, or retrieve messages and re-enter this loop, without a message running
        // twice.
        std::shared_ptr<SentMessage> next;
        {
            std::lock_guard<std::mutex> guard(W().lock);
            if (queue.sent.empty()) return;
            next = queue.sent.front();
            queue.sent.pop_front();
        }
        next->result = CallProc(next->msg.hwnd, next->msg.message, next->msg.wParam, next->msg.lParam);
        if (next->cleanup) next->cleanup();
        // Signalled last, after `result` is stored and the cleanup has run. This also happens when
        // the window has vanished, so a waiting sender is still released.
        if (next->done) sim::SetEvent(next->done->Waitable());
    }
}

bool Matches(const MSG& msg, HWND filter, UINT low, UINT high)
{
    if (filter != NULL && msg.hwnd != filter) return false;
    // Two zeros mean no range filter. Otherwise both ends are included: 0x100 to 0x108 accepts
    // 0x100 and 0x108 but not 0x109.
    if (low == 0 && high == 0) return true;
    return msg.message >= low && msg.message <= high;
}

// Takes (or, without remove, copies) the first matching posted message; WM_QUIT once asked for.
bool TakePosted(ThreadQueue& queue, LPMSG out, HWND filter, UINT low, UINT high, bool remove)
{
    std::lock_guard<std::mutex> guard(W().lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(*it, filter, low, high)) continue;
        *out = *it;
        if (remove) {
            // GetKeyState follows the key messages as the thread reads them.
            if ((it->message == WM_KEYDOWN || it->message == WM_KEYUP) && it->wParam < 256)
                queue.keysDown[it->wParam] = it->message == WM_KEYDOWN;
            // Erasing invalidates `it`, so the copy to *out and the key update come first and the
            // function returns straight after.
            queue.posted.erase(it);
        }
        return true;
    }
    // Reached only when no posted message matches, and not subject to the filter. After
    // PostQuitMessage(3) with one matching message still posted, the first call returns that
    // message and the next WM_QUIT with wParam 3.
    if (queue.quit) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(queue.quitCode);
        if (remove) queue.quit = false;
        return true;
    }
    // W().lock is still held here, and so is the timer lock while the lambda runs; the lambda must
    // not lock anything, and Matches does not.
    return um::TakeDueTimer(queue.thread, [&](const MSG& m) { return Matches(m, filter, low, high); }, remove, out);
}

void SetWaiting(ThreadQueue& queue, bool waiting)
{
    std::lock_guard<std::mutex> guard(W().lock);
    queue.waiting = waiting;
}

// Never creates the target's queue: a thread that has not made one yet is refused with
// ERROR_INVALID_THREAD_ID.
BOOL Post(DWORD thread, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        queue = QueueOfLocked(thread);
        if (queue == nullptr) return um::FailBool(ERROR_INVALID_THREAD_ID);
        MSG m{};
        m.hwnd = hwnd;
        m.message = msg;
        m.wParam = wParam;
        m.lParam = lParam;
        m.time = GetTickCount();
        queue->posted.push_back(m);
    }
    Wake(*queue);
    return TRUE;
}

}  // namespace

namespace um {

void WakeThreadQueue(DWORD thread)
{
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        queue = QueueOfLocked(thread);
    }
    if (queue != nullptr) Wake(*queue);
}

// On FALSE the message was not queued and `cleanup` has not run, so the caller still has to
// release whatever it was meant to free. `done` stays empty, which tells DeliverSent that nobody
// waits.
BOOL QueueSentMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::function<void()> cleanup)
{
    std::shared_ptr<ThreadQueue> queue;
    auto sent = std::make_shared<SentMessage>();
    sent->msg.hwnd = hwnd;
    sent->msg.message = msg;
    sent->msg.wParam = wParam;
    sent->msg.lParam = lParam;
    sent->cleanup = std::move(cleanup);
    {
        std::lock_guard<std::mutex> guard(W().lock);
        WindowRecord window;
        if (!FindWindowLocked(hwnd, &window)) return FailBool(ERROR_INVALID_WINDOW_HANDLE);
        queue = QueueOfLocked(window.thread);
        if (queue == nullptr) return FailBool(ERROR_INVALID_WINDOW_HANDLE);
        queue->sent.push_back(sent);
    }
    Wake(*queue);
    return TRUE;
}

bool ThreadWaitsWithEmptyQueue(DWORD thread)
{
    std::lock_guard<std::mutex> guard(W().lock);
    auto queue = QueueOfLocked(thread);
    // `waiting` stays true from a Wake until the owner actually runs again, so the flag alone is
    // not enough; the deques and the quit flag show whether work has already arrived.
    return queue != nullptr && queue->waiting && queue->posted.empty() && queue->sent.empty() && !queue->quit;
}

WNDPROC ReplaceWindowProc(HWND hwnd, WNDPROC proc)
{
    std::lock_guard<std::mutex> guard(W().lock);
    auto it = W().windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == W().windows.end()) return nullptr;
    WNDPROC old = it->second.proc;
    // Takes effect from the next CallProc; a call already under way goes on with the procedure it
    // copied.
    if (proc != nullptr) it->second.proc = proc;
    return old;
}

void DropWindow(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(W().lock);
    W().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
}

}  // namespace um

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx)
{
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpszClassName == nullptr ||
        lpwcx->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(W().lock);
    // The process id is part of the key, so two processes can register the same class name
    // independently.
    auto key = std::make_pair(GetCurrentProcessId(), Fold(lpwcx->lpszClassName));
    if (W().classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ClassRecord record{*lpwcx, lpwcx->lpszClassName, W().nextAtom++};
    record.info.lpszClassName = nullptr;   // the caller's text need not outlive the call
    record.info.lpszMenuName = nullptr;
    W().classes[key] = record;
    return record.atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance)
{
    std::lock_guard<std::mutex> guard(W().lock);
    auto key = std::make_pair(GetCurrentProcessId(), Fold(lpClassName));
    if (W().classes.erase(key) == 0) return um::FailBool(ERROR_CLASS_DOES_NOT_EXIST);
    return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
    // Ensures that a window's thread has a queue before the window exists; QueueSentMessage and
    // Post refuse a thread without one.
    if (OwnQueue() == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    // Called before the lock is taken, because RegisterClassExW locks it too.
    um::EnsureSystemClass(lpClassName);
    HWND hwnd = NULL;
    HBRUSH background = NULL;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        auto found = W().classes.find(std::make_pair(GetCurrentProcessId(), Fold(lpClassName)));
        if (found == W().classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return NULL;
        }
        WindowRecord window;
        window.proc = found->second.info.lpfnWndProc;
        window.thread = GetCurrentThreadId();
        window.process = GetCurrentProcessId();
        window.className = found->second.name;
        background = found->second.info.hbrBackground;
        uintptr_t value = W().nextWindow;
        W().nextWindow += 2;
        // The record must be stored before the first message, since CallProc finds the procedure
        // through it.
        W().windows[value] = window;
        hwnd = reinterpret_cast<HWND>(value);
    }
    CREATESTRUCTW create{};
    create.lpCreateParams = lpParam;
    create.hInstance = hInstance;
    create.hMenu = hMenu;
    create.hwndParent = hWndParent;
    create.cx = nWidth;
    create.cy = nHeight;
    create.x = X;
    create.y = Y;
    create.style = static_cast<LONG>(dwStyle);
    create.lpszName = lpWindowName;
    create.lpszClass = lpClassName;
    create.dwExStyle = dwExStyle;
    um::WindowCreating(hwnd, create, background);
    // A 0 from WM_NCCREATE stops creation before WM_CREATE is sent; a -1 from WM_CREATE stops it
    // afterwards. In both cases the window goes through the full DestroyWindow, and the error is
    // set after that so that nothing in the teardown overwrites it.
    if (CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == FALSE ||
        CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    um::NoteWindowCreated(hwnd, hWndParent == NULL);
    um::WindowCreated(hwnd);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    {
        std::lock_guard<std::mutex> guard(W().lock);
        WindowRecord window;
        if (!FindWindowLocked(hWnd, &window)) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
        if (window.thread != GetCurrentThreadId()) return um::FailBool(ERROR_WINDOW_OF_OTHER_THREAD);
    }
    // The order matters: children go between WM_DESTROY and WM_NCDESTROY, and the record is
    // dropped last because CallProc needs it for both messages. A window whose creation failed
    // passes here too, without ever having reached NoteWindowCreated.
    CallProc(hWnd, WM_DESTROY, 0, 0);
    um::DestroyChildWindows(hWnd);
    CallProc(hWnd, WM_NCDESTROY, 0, 0);
    um::ForgetDeviceNotifications(hWnd);
    um::ForgetWindowTimers(hWnd);
    um::ForgetPowerRecipient(hWnd);
    um::WindowDestroyed(hWnd);
    um::DropWindow(hWnd);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(W().lock);
    return FindWindowLocked(hWnd, nullptr) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    std::lock_guard<std::mutex> guard(W().lock);
    WindowRecord window;
    if (!FindWindowLocked(hWnd, &window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId != nullptr) *lpdwProcessId = window.process;
    return window.thread;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg) {
    case WM_NCCREATE:
        // Lets creation continue: CreateWindowExW reads 0 from WM_NCCREATE as a refusal.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    default:
        return um::DefVisibleWindowProc(hWnd, Msg, wParam, lParam);
    }
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    WindowRecord window;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        if (!FindWindowLocked(hWnd, &window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    // The thread's own windows are called directly. Queued, the message would wait for a retrieval
    // that this thread, blocked below, could not perform.
    if (window.thread == GetCurrentThreadId()) {
        return CallProc(hWnd, Msg, wParam, lParam);
    }
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (done == NULL) return 0;
    auto sent = std::make_shared<SentMessage>();
    sent->msg.hwnd = hWnd;
    sent->msg.message = Msg;
    sent->msg.wParam = wParam;
    sent->msg.lParam = lParam;
    // The message holds its own reference to the event, so the receiver can still signal it after
    // the sender has stopped waiting and closed the handle.
    sent->done = um::ReferenceHandle(done);
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        queue = QueueOfLocked(window.thread);
        if (queue != nullptr) queue->sent.push_back(sent);
    }
    LRESULT result = 0;
    if (queue != nullptr) {
        Wake(*queue);
        // `result` is read only after a successful wait; a failed wait, or an owner without a
        // queue, gives 0.
        if (WaitForSingleObject(done, INFINITE) == WAIT_OBJECT_0) result = sent->result;
    }
    CloseHandle(done);
    return result;
}

BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    WindowRecord window;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        if (!FindWindowLocked(hWnd, &window)) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
    }
    if (window.thread == GetCurrentThreadId()) {
        CallProc(hWnd, Msg, wParam, lParam);
        return TRUE;
    }
    // Looks the window up again under the lock, as it may have been destroyed since the check
    // above.
    return um::QueueSentMessage(hWnd, Msg, wParam, lParam, {});
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    DWORD thread = 0;
    if (hWnd == NULL) {
        thread = GetCurrentThreadId();
        // Post does not make queues, so the calling thread's own is made here first.
        OwnQueue();
    } else {
        std::lock_guard<std::mutex> guard(W().lock);
        WindowRecord window;
        if (!FindWindowLocked(hWnd, &window)) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
        thread = window.thread;
    }
    return Post(thread, hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return Post(idThread, NULL, Msg, wParam, lParam);
}

void WINAPI PostQuitMessage(int nExitCode)
{
    std::shared_ptr<ThreadQueue> queue = OwnQueue();
    if (queue == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(W().lock);
        queue->quit = true;
        // A second call before WM_QUIT is read replaces the exit code; only one WM_QUIT results.
        queue->quitCode = nExitCode;
    }
    Wake(*queue);
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) return um::FailBool(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ThreadQueue> queue = OwnQueue();
    if (queue == nullptr) return FALSE;
    // Runs on each peek, even one that returns FALSE, so a thread that only polls still answers
    // senders in other threads.
    DeliverSent(*queue);
    if (TakePosted(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)) return TRUE;
    return um::TakePaintMessage(hWnd, wMsgFilterMin, wMsgFilterMax, lpMsg) ? TRUE : FALSE;
}

SHORT WINAPI GetKeyState(int nVirtKey)
{
    std::shared_ptr<ThreadQueue> queue = OwnQueue();
    if (queue == nullptr || nVirtKey < 0 || nVirtKey >= 256) return 0;
    std::lock_guard<std::mutex> guard(W().lock);
    // Reflects key messages already removed by this thread: once WM_KEYDOWN for 0x41 is taken, key
    // 0x41 reads 0x8000 until its WM_KEYUP is taken. Only the high bit is ever reported.
    return queue->keysDown[static_cast<size_t>(nVirtKey)] ? static_cast<SHORT>(0x8000) : 0;
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != NULL && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::shared_ptr<ThreadQueue> queue = OwnQueue();
    if (queue == nullptr) return -1;
    // A wake says only that something may have arrived. Several wakes can merge into one signal
    // and a message may not match the filter, so each pass checks every source again before
    // waiting.
    for (;;) {
        DeliverSent(*queue);
        if (TakePosted(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (um::TakePaintMessage(hWnd, wMsgFilterMin, wMsgFilterMax, lpMsg)) return TRUE;
        SetWaiting(*queue, true);
        const DWORD waited = WaitForSingleObject(queue->eventHandle, INFINITE);
        SetWaiting(*queue, false);
        // The wait has no timeout, so any other result is a failure. It is reported as -1,
        // distinct from the 0 that stands for WM_QUIT.
        if (waited != WAIT_OBJECT_0) return -1;
    }
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg)
{
    return FALSE;   // no keyboard: nothing to translate
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg)
{
    if (lpMsg == nullptr) return 0;
    // A WM_TIMER with a procedure in lParam bypasses the window, so it also works for thread
    // timers, whose hwnd is NULL; with lParam 0 it goes to the window procedure like other
    // messages.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) return um::DispatchTimer(*lpMsg);
    if (lpMsg->hwnd == NULL) return 0;
    return CallProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}
