// The rules over the shared rate tables: interpolation for the latency report and the
// membership tests. The tables and the buffer-size rule themselves are shared with the kernel
// driver (RateTableData.h and BufferSizeRule.h of the shared definitions).
#pragma once

#include <windows.h>

#include "BufferSizeRule.h"
#include "RateTableData.h"

// Interpolates (or extrapolates) `value` on the row of `table` whose key is `key`, scaled by
// key / 1000. 0.0 for a NULL table, a key or value of 0, no such row, or a row with x1 == x0.
double InterpolateRateTable(ULONG value, const RateInterpolationRow* table, ULONG key);

BOOL IsSupportedPcmRate(ULONG rate);
BOOL IsSupportedDsdRate(ULONG rate);
