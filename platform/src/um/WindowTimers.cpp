// SetTimer and KillTimer. A timer is a machine-clock entry that, each period, marks the timer
// due and wakes its thread; the thread's message retrieval then produces WM_TIMER (one per
// timer however many periods passed). Timers of a thread whose process has ended are dropped
// the next time they come due.
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "UmHandles.h"
#include "UmWindows.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"

namespace {

constexpr uint64_t kTicksPerMs = 10000;        // machine time counts 100 ns
constexpr UINT_PTR kFirstThreadTimerId = 0x7FF0;

struct TimerRecord {
    HWND hwnd = NULL;
    UINT_PTR id = 0;
    DWORD thread = 0;
    sim::Process* process = nullptr;   // referenced while the record lives
    TIMERPROC proc = nullptr;
    uint64_t period = 0;               // machine time
    uint64_t nextDue = 0;
    sim::MachineClock::TimerId clockEntry = 0;
    uint64_t serial = 0;               // tells a replaced timer's late clock entry from its own
    bool due = false;
};

using TimerKey = std::pair<uintptr_t, UINT_PTR>;   // (window or 0, id)

struct TimerTable {
    std::mutex lock;
    std::map<TimerKey, std::shared_ptr<TimerRecord>> timers;
    UINT_PTR nextThreadId = kFirstThreadTimerId;
    uint64_t nextSerial = 1;
};

TimerTable& T()
{
    static TimerTable* table = new TimerTable;   // lives as long as the machine
    return *table;
}

TimerKey KeyOf(HWND hwnd, UINT_PTR id) { return {reinterpret_cast<uintptr_t>(hwnd), id}; }

void Schedule(const TimerKey& key, const std::shared_ptr<TimerRecord>& timer);

// Under T().lock: forgets the timer; its clock entry is cancelled (or finds no record later).
std::shared_ptr<TimerRecord> RemoveLocked(const TimerKey& key)
{
    auto it = T().timers.find(key);
    if (it == T().timers.end()) return nullptr;
    std::shared_ptr<TimerRecord> timer = it->second;
    T().timers.erase(it);
    sim::MachineClock::Instance().Cancel(timer->clockEntry);
    return timer;
}

void Release(const std::shared_ptr<TimerRecord>& timer)
{
    if (timer != nullptr && timer->process != nullptr) {
        timer->process->Release();
        timer->process = nullptr;
    }
}

// On the clock's service thread: must not block beyond the two short locks.
void Fire(TimerKey key, uint64_t serial)
{
    DWORD wake = 0;
    std::shared_ptr<TimerRecord> dropped;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().timers.find(key);
        if (it == T().timers.end() || it->second->serial != serial) return;
        std::shared_ptr<TimerRecord> timer = it->second;
        if (timer->process->Ended()) {
            dropped = timer;
            T().timers.erase(it);
        } else {
            timer->due = true;
            wake = timer->thread;
            timer->nextDue += timer->period;
            Schedule(key, timer);
        }
    }
    Release(dropped);
    if (wake != 0) um::WakeThreadQueue(wake);
}

// Under T().lock.
void Schedule(const TimerKey& key, const std::shared_ptr<TimerRecord>& timer)
{
    uint64_t serial = timer->serial;
    timer->clockEntry = sim::MachineClock::Instance().Schedule(timer->nextDue, [key, serial] { Fire(key, serial); });
}

}  // namespace

namespace um {

bool TakeDueTimer(DWORD thread, const std::function<bool(const MSG&)>& matches, bool remove, MSG* out)
{
    std::lock_guard<std::mutex> guard(T().lock);
    for (auto& [key, timer] : T().timers) {
        if (timer->thread != thread || !timer->due) continue;
        MSG m{};
        m.hwnd = timer->hwnd;
        m.message = WM_TIMER;
        m.wParam = timer->id;
        m.lParam = reinterpret_cast<LPARAM>(timer->proc);
        m.time = GetTickCount();
        if (!matches(m)) continue;
        if (remove) timer->due = false;
        *out = m;
        return true;
    }
    return false;
}

LRESULT DispatchTimer(const MSG& msg)
{
    TIMERPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().timers.find(KeyOf(msg.hwnd, msg.wParam));
        // Only a live timer's own procedure: lParam of a forged WM_TIMER is not called.
        if (it != T().timers.end() && reinterpret_cast<LPARAM>(it->second->proc) == msg.lParam)
            proc = it->second->proc;
    }
    if (proc != nullptr) proc(msg.hwnd, WM_TIMER, msg.wParam, GetTickCount());
    return 0;
}

void ForgetWindowTimers(HWND hwnd)
{
    std::vector<std::shared_ptr<TimerRecord>> gone;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto lower = T().timers.lower_bound(KeyOf(hwnd, 0));
        while (lower != T().timers.end() && lower->first.first == reinterpret_cast<uintptr_t>(hwnd)) {
            gone.push_back(RemoveLocked((lower++)->first));
        }
    }
    for (auto& timer : gone) Release(timer);
}

}  // namespace um

extern "C" {

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    DWORD thread = GetCurrentThreadId();
    if (hWnd != NULL) {
        DWORD process = 0;
        thread = GetWindowThreadProcessId(hWnd, &process);
        if (thread == 0) return 0;   // ERROR_INVALID_WINDOW_HANDLE set
        if (process != GetCurrentProcessId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    UINT elapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    auto timer = std::make_shared<TimerRecord>();
    timer->hwnd = hWnd;
    timer->thread = thread;
    timer->proc = lpTimerFunc;
    timer->period = static_cast<uint64_t>(elapse) * kTicksPerMs;
    timer->process = &sim::Process::Current();
    timer->process->AddRef();
    std::shared_ptr<TimerRecord> replaced;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        if (hWnd == NULL) {
            // A thread timer gets an id of its own, unless it names one of this thread's.
            auto own = T().timers.find(KeyOf(NULL, nIDEvent));
            if (nIDEvent == 0 || own == T().timers.end() || own->second->thread != thread) {
                do {
                    nIDEvent = T().nextThreadId++;
                    if (T().nextThreadId == 0) T().nextThreadId = kFirstThreadTimerId;
                } while (T().timers.count(KeyOf(NULL, nIDEvent)) != 0);
            }
        }
        timer->id = nIDEvent;
        timer->serial = T().nextSerial++;
        TimerKey key = KeyOf(hWnd, nIDEvent);
        replaced = RemoveLocked(key);
        timer->nextDue = sim::MachineClock::Instance().Now() + timer->period;
        T().timers[key] = timer;
        Schedule(key, timer);
    }
    Release(replaced);
    return hWnd != NULL && nIDEvent == 0 ? 1 : nIDEvent;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::shared_ptr<TimerRecord> gone;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().timers.find(KeyOf(hWnd, uIDEvent));
        if (it == T().timers.end() || (hWnd == NULL && it->second->thread != GetCurrentThreadId())) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        gone = RemoveLocked(it->first);
    }
    Release(gone);
    return TRUE;
}

}  // extern "C"
