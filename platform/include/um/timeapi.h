// Multimedia timer routines of the user-mode stand-in (what a program gets from <timeapi.h>).
// timeGetTime reads the machine clock in milliseconds; the period requests are counted per
// process, each timeBeginPeriod needing its timeEndPeriod with the same value.
#pragma once

#include "windows.h"

typedef UINT MMRESULT;

#define TIMERR_BASE    96
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO (TIMERR_BASE + 1)
#define TIMERR_STRUCT  (TIMERR_BASE + 33)

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;

#ifdef __cplusplus
extern "C" {
#endif

DWORD WINAPI timeGetTime(void);
// TIMERR_NOCANDO for a period outside 1..1000000 ms (timeEndPeriod also for one never begun).
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);

#ifdef __cplusplus
}
#endif
