// Multimedia class scheduler of the user-mode stand-in (what a program gets from <avrt.h>; the
// functions are also exported by the built-in system module avrt.dll). A thread joined to a task
// ("Pro Audio", "Audio", ...) runs at the task's priority until it reverts.
#pragma once

#include "windows.h"

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW = -1,
    AVRT_PRIORITY_NORMAL = 0,
    AVRT_PRIORITY_HIGH = 1,
    AVRT_PRIORITY_CRITICAL = 2,
} AVRT_PRIORITY,
    *PAVRT_PRIORITY;

#ifdef __cplusplus
extern "C" {
#endif

// NULL with ERROR_INVALID_TASK_NAME for a task that is not under the scheduler's Tasks key,
// ERROR_INVALID_PARAMETER for NULL arguments. *TaskIndex receives the task's index.
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

#ifdef __cplusplus
}
#endif
