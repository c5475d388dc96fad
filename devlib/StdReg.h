// The settings store: the values of the per-user settings key, read and written by id.
// Results: 0 success (also for an id without a row), -1 bad argument or short buffer, -2 key not
// openable, -3 key missing and not creatable, -4 value missing, of another type or of another
// size, -5 value not writable. The store reports and never repairs.
#pragma once

#include <windows.h>

#include "StdRegTable.h"

// The row of `id`, or NULL.
const StdRegRow* FindStdRegRow(LONG id);

int ReadStdRegValue(LONG id, void* buffer, ULONG length);
int WriteStdRegValue(LONG id, const void* data, ULONG count);
// TRUE only when this call created the key and wrote every default.
BOOL CreateStdRegKey();

// Carries the operations for classes that hold settings next to other state.
class CStdRegStore {
public:
    int ReadStdRegValue(LONG id, void* buffer, ULONG length) const { return ::ReadStdRegValue(id, buffer, length); }
    int WriteStdRegValue(LONG id, const void* data, ULONG count) const { return ::WriteStdRegValue(id, data, count); }
    BOOL CreateStdRegKey() const { return ::CreateStdRegKey(); }
};
