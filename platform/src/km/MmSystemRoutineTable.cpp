/*
 * Ties each listed routine's name to its address and its first system; the count follows the
 * array.
 */
#include "MmSystemRoutineTable.h"

// One argument yields both the wide text and the symbol, so they cannot differ.
#define ROUTINE(name, since) {L## #name, (PVOID)&name, since}

const SystemRoutine kSystemRoutines[] = {
    ROUTINE(RtlIsNtDdiVersionAvailable, NTDDI_VISTA),
    ROUTINE(RtlGetVersion, NTDDI_WIN2K),
    ROUTINE(PsGetVersion, NTDDI_WIN2K),
    ROUTINE(ExAllocatePoolWithTag, NTDDI_WIN2K),
    ROUTINE(ExFreePoolWithTag, NTDDI_WIN2K),
    ROUTINE(KeQueryPerformanceCounter, NTDDI_WIN2K),
    ROUTINE(MmGetSystemRoutineAddress, NTDDI_WIN2K),
    ROUTINE(DbgPrint, NTDDI_WIN2K),
    ROUTINE(DbgPrintEx, NTDDI_WINXP),
};

const size_t kSystemRoutineCount = RTL_NUMBER_OF(kSystemRoutines);
