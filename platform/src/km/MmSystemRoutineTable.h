// The kernel routines MmGetSystemRoutineAddress can find, with the first system exporting each.
#pragma once

#include <wdm.h>

struct SystemRoutine {
    const WCHAR* Name;
    PVOID Address;
    ULONG SinceNtddi;
};

extern const SystemRoutine kSystemRoutines[];
extern const size_t kSystemRoutineCount;
