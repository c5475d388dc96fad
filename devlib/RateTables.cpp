#include "RateTables.h"

double InterpolateRateTable(ULONG value, const RateInterpolationRow* table, ULONG key)
{
    if (table == NULL || key == 0 || value == 0) {
        return 0.0;
    }
    const RateInterpolationRow* row = table;
    while (row->key != 0 && row->key != key) {
        ++row;
    }
    if (row->key == 0) {
        return 0.0;
    }
    // Differences are taken in double: a value below x0 (or a row with x1 below x0) must give a
    // negative difference, not a wrapped unsigned one.
    double x0 = (double)row->x0;
    double x1 = (double)row->x1;
    double span = x1 - x0;
    if (span == 0.0) {
        return 0.0;
    }
    double y = row->y0 + (row->y1 - row->y0) / span * ((double)value - x0);
    return y * (double)key / 1000.0;
}

BOOL IsSupportedPcmRate(ULONG rate)
{
    for (const RateItem& item : PcmRateTable) {
        if (item.rate == rate) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL IsSupportedDsdRate(ULONG rate)
{
    for (const RateItem& item : DsdRateTable) {
        if (item.rate == rate) {
            return TRUE;
        }
    }
    return FALSE;
}
