// Routine lookup by export name, as the running system (the OS profile) exports them.
#include <wdm.h>

#include "MmSystemRoutineTable.h"
#include "sim/kernel/OsProfile.h"

PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    if (SystemRoutineName == NULL || SystemRoutineName->Buffer == NULL) return NULL;
    size_t count = SystemRoutineName->Length / sizeof(WCHAR);
    for (size_t i = 0; i < kSystemRoutineCount; ++i) {
        const SystemRoutine& r = kSystemRoutines[i];
        if (wcslen(r.Name) != count || wmemcmp(r.Name, SystemRoutineName->Buffer, count) != 0) continue;
        return sim::OsProfile::HasRoutineSince(r.SinceNtddi) ? r.Address : NULL;
    }
    return NULL;
}
