// WM_POWERBROADCAST for the system's suspend and resume: every top-level window of a live
// process gets the event through its thread's message retrieval, as a sent message; the
// machine waits until every procedure returned or a limit passed (a program that does not
// pump its messages cannot hold the machine awake).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "UmWindows.h"
#include "sim/kernel/PowerBroadcast.h"
#include "sim/kernel/Process.h"

namespace {

// Host time a broadcast waits for the window procedures.
constexpr auto kAnswerLimit = std::chrono::seconds(5);

struct Recipients {
    std::mutex lock;
    std::map<uintptr_t, sim::Process*> windows;   // top-level window -> its process (referenced)
    bool listening = false;
};

Recipients& R()
{
    static Recipients* recipients = new Recipients;   // lives as long as the machine
    return *recipients;
}

struct Pending {
    std::mutex lock;
    std::condition_variable cv;
    size_t outstanding = 0;
};

// Live recipients; windows of ended processes are dropped.
std::vector<HWND> LiveWindows()
{
    std::vector<HWND> live;
    std::vector<sim::Process*> ended;
    {
        std::lock_guard<std::mutex> guard(R().lock);
        for (auto it = R().windows.begin(); it != R().windows.end();) {
            if (it->second->Ended()) {
                ended.push_back(it->second);
                it = R().windows.erase(it);
            } else {
                live.push_back(reinterpret_cast<HWND>(it->first));
                ++it;
            }
        }
    }
    for (sim::Process* p : ended) p->Release();
    return live;
}

void Broadcast(sim::SystemPowerEvent event)
{
    WPARAM code = event == sim::SystemPowerEvent::Suspending ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC;
    auto pending = std::make_shared<Pending>();
    for (HWND hwnd : LiveWindows()) {
        if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
            SendMessageW(hwnd, WM_POWERBROADCAST, code, 0);   // the caller's own window: at once
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(pending->lock);
            ++pending->outstanding;
        }
        BOOL queued = um::QueueSentMessage(hwnd, WM_POWERBROADCAST, code, 0, [pending] {
            std::lock_guard<std::mutex> guard(pending->lock);
            --pending->outstanding;
            pending->cv.notify_all();
        });
        if (!queued) {
            std::lock_guard<std::mutex> guard(pending->lock);
            --pending->outstanding;
        }
    }
    std::unique_lock<std::mutex> guard(pending->lock);
    pending->cv.wait_for(guard, kAnswerLimit, [&] { return pending->outstanding == 0; });
}

}  // namespace

namespace um {

void NoteWindowCreated(HWND hwnd, bool topLevel)
{
    if (!topLevel) return;
    sim::Process* process = &sim::Process::Current();
    process->AddRef();
    bool listen = false;
    {
        std::lock_guard<std::mutex> guard(R().lock);
        R().windows[reinterpret_cast<uintptr_t>(hwnd)] = process;
        listen = !R().listening;
        R().listening = true;
    }
    // Installed with the first top-level window: only windows hear of power changes.
    if (listen) sim::SetSystemPowerListener(Broadcast);
}

void ForgetPowerRecipient(HWND hwnd)
{
    sim::Process* process = nullptr;
    {
        std::lock_guard<std::mutex> guard(R().lock);
        auto it = R().windows.find(reinterpret_cast<uintptr_t>(hwnd));
        if (it == R().windows.end()) return;
        process = it->second;
        R().windows.erase(it);
    }
    process->Release();
}

}  // namespace um

