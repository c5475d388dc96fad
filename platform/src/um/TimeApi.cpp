// Multimedia timer routines (winmm): the millisecond clock and the timer-resolution requests.
// Resolution requests change nothing here (every wait already follows the machine clock
// exactly); they are counted per process so that an unmatched timeEndPeriod is refused.
#include <mmsystem.h>

#include <map>
#include <mutex>
#include <utility>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"

namespace {

constexpr UINT kMinPeriodMs = 1;
constexpr UINT kMaxPeriodMs = 1000000;

struct PeriodTable {
    std::mutex lock;
    std::map<std::pair<DWORD, UINT>, uint32_t> active;   // (process, period) -> begin count
};

PeriodTable& P()
{
    static PeriodTable* table = new PeriodTable;   // lives as long as the machine
    return *table;
}

}  // namespace

extern "C" {

DWORD WINAPI timeGetTime(void) { return static_cast<DWORD>(sim::MachineClock::Instance().Now() / 10000); }

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod)
{
    if (uPeriod < kMinPeriodMs || uPeriod > kMaxPeriodMs) return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> guard(P().lock);
    ++P().active[{sim::Process::Current().Id(), uPeriod}];
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod)
{
    std::lock_guard<std::mutex> guard(P().lock);
    auto it = P().active.find({sim::Process::Current().Id(), uPeriod});
    if (it == P().active.end()) return TIMERR_NOCANDO;
    if (--it->second == 0) P().active.erase(it);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc)
{
    if (ptc == nullptr || cbtc < sizeof(TIMECAPS)) return TIMERR_STRUCT;
    ptc->wPeriodMin = kMinPeriodMs;
    ptc->wPeriodMax = kMaxPeriodMs;
    return TIMERR_NOERROR;
}

}  // extern "C"
