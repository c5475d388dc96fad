// Time queries over the machine clock (100 ns units since boot).
#include <wdm.h>

#include "sim/kernel/Clock.h"

namespace {

constexpr LONGLONG kPerformanceFrequency = 10000000;   // one count per 100 ns
constexpr ULONG kTimeIncrement = 156250;                // 15.625 ms clock tick

}  // namespace

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency != NULL) PerformanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER now;
    now.QuadPart = (LONGLONG)sim::MachineClock::Instance().Now();
    return now;
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = (LONGLONG)sim::kBootSystemTime + (LONGLONG)sim::MachineClock::Instance().Now();
}

ULONG NTAPI KeQueryTimeIncrement(VOID) { return kTimeIncrement; }

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    CurrentCount->QuadPart = (LONGLONG)(sim::MachineClock::Instance().Now() / kTimeIncrement);
}
