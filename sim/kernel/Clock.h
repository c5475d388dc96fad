// The one clock of the simulated computer. It drives the performance counter, every timed wait,
// kernel and user timers and the USB frame counter.
//
// Machine time is counted in 100 ns units from boot. Four modes:
//  - RealTime: machine time follows the host's steady clock;
//  - Scaled:   machine time runs `factor` times faster than the host's steady clock;
//  - Stepped:  machine time moves only when a test calls Advance(); nothing expires by itself;
//  - Paced:    machine time runs `factor` times faster than the host's steady clock at most, and
//              slower whenever the host cannot keep up: it never passes a deadline that has not
//              fired, an entry fires only once every thread the previous ones set running has
//              waited again (sim::WaitForRunningThreads), and time goes on from each deadline
//              as it fires. Between deadlines it stands still while a thread runs (from its
//              start or the end of a wait until it waits again), so what a thread does in one go
//              takes no machine time, however long the host keeps it from running. A loaded host
//              slows the machine down instead of making its (micro)frames late, so streaming
//              verifies at any factor.
// A deadline expires when machine time reaches it, in every mode. Changing the mode keeps the
// current machine time (no jump).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

// Wall-clock time at boot, in 100 ns units since 1601-01-01 (2024-01-01 00:00 UTC): the system
// time that KeQuerySystemTime reports is this plus machine time.
inline constexpr uint64_t kBootSystemTime = 133485408000000000ULL;

// A kernel timeout or due time (positive = absolute system time, negative = relative, 0 = now)
// as the dispatcher takes it (positive = absolute machine time). Absolute times before boot are
// in the past and become 0.
inline int64_t MachineTimeoutFromSystem(int64_t timeout) {
    if (timeout <= 0) return timeout;
    uint64_t t = static_cast<uint64_t>(timeout);
    return t > kBootSystemTime ? static_cast<int64_t>(t - kBootSystemTime) : 0;
}

class MachineClock {
public:
    enum class Mode { RealTime, Scaled, Stepped, Paced };

    static MachineClock& Instance();

    void SetRealTime();
    void SetScaled(double factor);
    void SetStepped();
    void SetPaced(double factor);
    Mode GetMode() const;
    // The factor of the Scaled and Paced modes (1 in the others).
    double Factor() const;

    // Machine time in 100 ns units since boot.
    uint64_t Now() const;

    // Stepped mode: moves machine time forward and fires everything due, in deadline order,
    // before returning; the entries fire on the calling thread. In the other modes it moves the
    // time origin forward (a jump). Never call it from inside a fired entry.
    void Advance(uint64_t delta100ns);
    // Stepped mode: advance in increments of `step` until `done()` holds or `limit` elapsed.
    // Returns whether done() held. Host time is yielded between steps so other threads run.
    bool AdvanceUntil(const std::function<bool()>& done, uint64_t step100ns, uint64_t limit100ns);

    // Deadline service used by the dispatcher, kernel timers and the USB host controller.
    // `fire` runs on the clock's service thread (or inside Advance in stepped mode) once machine
    // time reaches `deadline`; it must not block. Returns an id for Cancel().
    // Entries fire one at a time, in (deadline, scheduling) order. An entry whose deadline has
    // already passed fires at once from the service thread, in stepped mode too. While an entry
    // fires in stepped mode, Now() reads its deadline.
    using TimerId = uint64_t;
    TimerId Schedule(uint64_t deadline100ns, std::function<void()> fire);
    // True when the entry was removed before it fired.
    bool Cancel(TimerId id);

    // Sleeps the calling host thread until machine time reaches deadline (any mode).
    void SleepUntil(uint64_t deadline100ns);

    // The dispatcher reports here when the latest of its running threads began to run, or
    // nullopt when none runs (sim::NoteThreadRunning). A paced clock stands still while one
    // runs, for the same host limit after that start at most as it waits for one to wait again.
    void NoteThreadsRunning(std::optional<std::chrono::steady_clock::time_point> latestStart);

    // Back to boot state for a test: time 0, RealTime mode, no scheduled entries. Dropped entries
    // never fire, so call it only while nothing waits with a timeout and no timer is set.
    void ResetForTest();
};

}  // namespace sim
