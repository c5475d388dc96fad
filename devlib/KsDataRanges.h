// The one reader of a pin's data-range answer (KSPROPERTY_PIN_DATARANGES): a KSMULTIPLE_ITEM
// whose Count items are ranges, each FormatSize bytes long and the next on
// the following 8-byte boundary, as kernel streaming lays them out. The answer
// comes from the kernel and is outside input: the walk never reads past the answer's Size
// (which the request already held to the bytes returned), refuses a FormatSize below the
// KSDATARANGE header (a FormatSize of 0 would never move on) and stops at the first item that
// does not fit. The attribute list that follows a range flagged KSDATARANGE_ATTRIBUTES is an
// item of its own and is stepped over, not handed out as a range.
#pragma once

#include <windows.h>
#include <ks.h>

class CKsDataRangeWalk {
public:
    // `answer` may be NULL (no ranges).
    explicit CKsDataRangeWalk(const KSMULTIPLE_ITEM* answer);

    // The next range and its FormatSize (at least sizeof(KSDATARANGE)); FALSE at the end or at
    // the first malformed item.
    BOOL Next(const KSDATARANGE** range, ULONG* formatSize);

private:
    const UCHAR* m_base;
    ULONG m_size;
    ULONG m_offset;
    ULONG m_left;
    BOOL m_attributesNext;
};
