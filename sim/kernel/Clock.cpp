#include "Clock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Dispatcher.h"
#include "Thread.h"

namespace sim {

namespace {

using HostClock = std::chrono::steady_clock;

// Entries fire in (deadline, id) order, so entries with one deadline fire in the order they were
// scheduled.
using Key = std::pair<uint64_t, MachineClock::TimerId>;

// A thread woken for a deadline's work holds the paced clock this long at most: longer than a
// loaded host keeps a runnable thread waiting for a processor.
constexpr uint64_t kPacedThreadLimitNs = 100'000'000;   // 100 ms
// The paced clock fires a deadline this little ahead of its host time instead of sleeping for it.
constexpr auto kPacedEarly = std::chrono::microseconds(20);

struct ClockState {
    // lock guards everything below; it is never held while an entry fires.
    std::mutex lock;
    std::condition_variable changed;  // service thread: new earliest entry, mode or time change
    MachineClock::Mode mode = MachineClock::Mode::RealTime;
    double factor = 1.0;
    uint64_t originMachine = 0;            // machine time at originHost
    HostClock::time_point originHost = HostClock::now();
    std::map<Key, std::function<void()>> entries;
    std::unordered_map<MachineClock::TimerId, uint64_t> deadlines;
    MachineClock::TimerId nextId = 1;
    bool serviceStarted = false;

    // Held while one entry fires, so entries fire one at a time and in deadline order whether
    // the service thread or Advance fires them. Lock order: fireLock, then lock.
    std::mutex fireLock;

    // Paced: the latest time reported, so a deadline scheduled in the past never moves it back.
    uint64_t pacedFloor = 0;

    // Whether a dispatcher thread runs, and until when (host time) the paced clock waits for it.
    // Kept in every mode; only the paced clock stands still for it, at originMachine, and goes on
    // from originHost once it waited again.
    bool threadsRunning = false;
    HostClock::time_point runningUntil{};

    // Whether paced time stands still at `host`. Once the limit has passed, time goes on from
    // the limit.
    bool StandingLocked(HostClock::time_point host) {
        if (mode != MachineClock::Mode::Paced || !threadsRunning) return false;
        if (host < runningUntil) return true;
        threadsRunning = false;
        if (runningUntil > originHost) originHost = runningUntil;
        return false;
    }

    // Machine time at `host`, reporting nothing (the paced floor stays).
    uint64_t TimeAtLocked(HostClock::time_point host) {
        if (mode == MachineClock::Mode::Stepped) return originMachine;
        if (StandingLocked(host) || host < originHost) host = originHost;
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(host - originHost);
        double ticks = static_cast<double>(elapsed.count()) / 100.0 * factor;
        uint64_t now = originMachine + static_cast<uint64_t>(ticks);
        if (mode == MachineClock::Mode::Paced) {
            if (!entries.empty() && entries.begin()->first.first < now) now = entries.begin()->first.first;
            if (now < pacedFloor) now = pacedFloor;
        }
        return now;
    }

    uint64_t NowLocked() {
        uint64_t now = TimeAtLocked(HostClock::now());
        if (mode == MachineClock::Mode::Paced) pacedFloor = now;
        return now;
    }

    void RebaseLocked() {
        originMachine = NowLocked();
        originHost = HostClock::now();
    }

    HostClock::time_point HostTimeOf(uint64_t deadline) const {
        uint64_t ahead = deadline > originMachine ? deadline - originMachine : 0;
        double ns = static_cast<double>(ahead) * 100.0 / factor;
        if (ns > 1e15) ns = 1e15;  // about eleven days: far enough, and no overflow
        return originHost + std::chrono::nanoseconds(static_cast<int64_t>(ns));
    }
};

ClockState& State() {
    static ClockState* state = new ClockState;  // never destroyed: threads use it at exit
    return *state;
}

// Pops and runs the earliest entry that is due at `limit` (machine time). In stepped mode the
// time is moved to the entry's deadline first, so a periodic timer re-armed from its routine
// lands where it should. Returns false when nothing was due. Caller holds fireLock.
bool FireOneDue(ClockState& s, uint64_t limit, bool moveTime) {
    std::function<void()> fire;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.entries.empty()) return false;
        auto it = s.entries.begin();
        uint64_t now = s.NowLocked();
        uint64_t due = moveTime ? limit : now;
        if (it->first.first > due) return false;
        if (moveTime && s.mode == MachineClock::Mode::Stepped && it->first.first > s.originMachine)
            s.originMachine = it->first.first;
        if (s.mode == MachineClock::Mode::Paced) {
            // Time goes on from the deadline at the paced rate, whatever the host's delay was.
            s.originMachine = std::max(s.pacedFloor, it->first.first);
            s.originHost = HostClock::now();
            s.pacedFloor = s.originMachine;
        }
        fire = std::move(it->second);
        s.deadlines.erase(it->first.second);
        s.entries.erase(it);
    }
    fire();
    return true;
}

void ServiceLoop() {
    auto& s = State();
    Thread::Current().Name = "machine clock";
    for (;;) {
        bool paced = false;
        {
            std::unique_lock<std::mutex> lock(s.lock);
            for (;;) {
                if (!s.entries.empty()) {
                    uint64_t first = s.entries.begin()->first.first;
                    if (first <= s.NowLocked()) break;
                    if (s.mode == MachineClock::Mode::Stepped) {
                        s.changed.wait(lock);
                    } else if (s.StandingLocked(HostClock::now())) {
                        // Paced time stands still until the running threads waited again.
                        s.changed.wait_until(lock, s.runningUntil);
                    } else if (s.mode == MachineClock::Mode::Paced &&
                               s.HostTimeOf(first) <= HostClock::now() + kPacedEarly) {
                        break;
                    } else {
                        s.changed.wait_until(lock, s.HostTimeOf(first));
                    }
                } else {
                    s.changed.wait(lock);
                }
            }
            paced = s.mode == MachineClock::Mode::Paced;
        }
        if (paced) WaitForRunningThreads(kPacedThreadLimitNs);
        std::lock_guard<std::mutex> fireGuard(s.fireLock);
        if (paced) {
            // One deadline at a time: the threads it wakes run before the next one fires.
            uint64_t first = 0;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                if (s.entries.empty()) continue;
                first = s.entries.begin()->first.first;
            }
            while (FireOneDue(s, first, true)) {
            }
            continue;
        }
        while (FireOneDue(s, 0, false)) {
        }
    }
}

void EnsureServiceLocked(ClockState& s) {
    if (s.serviceStarted) return;
    s.serviceStarted = true;
    std::thread(ServiceLoop).detach();
}

}  // namespace

MachineClock& MachineClock::Instance() {
    static MachineClock clock;
    return clock;
}

namespace {

// Every mode change: no jump in machine time, and the service thread looks again.
void SetMode(MachineClock::Mode mode, double factor) {
    if (!(factor > 0.0)) factor = 1.0;
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.RebaseLocked();
    s.mode = mode;
    s.factor = factor;
    s.pacedFloor = s.originMachine;
    s.changed.notify_all();
}

}  // namespace

void MachineClock::SetRealTime() { SetMode(Mode::RealTime, 1.0); }
void MachineClock::SetScaled(double factor) { SetMode(Mode::Scaled, factor); }
void MachineClock::SetPaced(double factor) { SetMode(Mode::Paced, factor); }
void MachineClock::SetStepped() { SetMode(Mode::Stepped, 1.0); }

MachineClock::Mode MachineClock::GetMode() const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.mode;
}

double MachineClock::Factor() const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.factor;
}

uint64_t MachineClock::Now() const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.NowLocked();
}

void MachineClock::Advance(uint64_t delta100ns) {
    auto& s = State();
    std::lock_guard<std::mutex> fireGuard(s.fireLock);
    uint64_t target;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        target = s.NowLocked() + delta100ns;
    }
    while (FireOneDue(s, target, true)) {
    }
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.mode == Mode::Stepped) {
        if (s.originMachine < target) s.originMachine = target;
    } else {
        // A jump: everything due at the target has fired above; later entries keep their place.
        uint64_t now = s.NowLocked();
        if (now < target) s.originMachine += target - now;
    }
    s.changed.notify_all();
}

bool MachineClock::AdvanceUntil(const std::function<bool()>& done, uint64_t step100ns, uint64_t limit100ns) {
    if (step100ns == 0) step100ns = 1;
    uint64_t elapsed = 0;
    for (;;) {
        if (done()) return true;
        if (elapsed >= limit100ns) return false;
        uint64_t step = step100ns < limit100ns - elapsed ? step100ns : limit100ns - elapsed;
        Advance(step);
        elapsed += step;
        // Let the threads that the step woke run before looking again.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

MachineClock::TimerId MachineClock::Schedule(uint64_t deadline100ns, std::function<void()> fire) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    EnsureServiceLocked(s);
    TimerId id = s.nextId++;
    bool earliest = s.entries.empty() || Key(deadline100ns, id) < s.entries.begin()->first;
    s.entries.emplace(Key(deadline100ns, id), std::move(fire));
    s.deadlines.emplace(id, deadline100ns);
    if (earliest) s.changed.notify_all();
    return id;
}

bool MachineClock::Cancel(TimerId id) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.deadlines.find(id);
    if (it == s.deadlines.end()) return false;
    s.entries.erase(Key(it->second, id));
    s.deadlines.erase(it);
    return true;
}

void MachineClock::SleepUntil(uint64_t deadline100ns) {
    struct Sleeper {
        std::mutex lock;
        std::condition_variable cv;
        bool woken = false;
    };
    auto sleeper = std::make_shared<Sleeper>();
    Schedule(deadline100ns, [sleeper] {
        std::lock_guard<std::mutex> guard(sleeper->lock);
        sleeper->woken = true;
        sleeper->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(sleeper->lock);
    sleeper->cv.wait(lock, [&] { return sleeper->woken; });
}

void MachineClock::NoteThreadsRunning(std::optional<std::chrono::steady_clock::time_point> latestStart) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const HostClock::time_point host = HostClock::now();
    const bool standing = s.StandingLocked(host);
    const auto until = latestStart ? *latestStart + std::chrono::nanoseconds(kPacedThreadLimitNs) : host;
    const bool running = until > host;
    if (s.mode == Mode::Paced && running && !standing) {
        // Stands from here, at the time reached so far.
        s.originMachine = s.TimeAtLocked(host);
        s.originHost = host;
    } else if (s.mode == Mode::Paced && standing && !running) {
        // Goes on from where it stood.
        s.originHost = host;
    }
    s.threadsRunning = running;
    if (running) s.runningUntil = until;
    if (standing && !running) s.changed.notify_all();
}

void MachineClock::ResetForTest() {
    auto& s = State();
    std::lock_guard<std::mutex> fireGuard(s.fireLock);
    std::lock_guard<std::mutex> guard(s.lock);
    s.entries.clear();
    s.deadlines.clear();
    s.mode = Mode::RealTime;
    s.factor = 1.0;
    s.originMachine = 0;
    s.originHost = HostClock::now();
    s.changed.notify_all();
}

}  // namespace sim
