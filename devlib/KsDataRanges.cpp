/*
 * Steps through a variable-size answer with one forward cursor: the constructor takes size and
 * count from the header, and each call of Next moves the offset past the items it reads. A walk
 * therefore runs once, and a second pass needs a new object.
 */
#include "KsDataRanges.h"

#include <string.h>

CKsDataRangeWalk::CKsDataRangeWalk(const KSMULTIPLE_ITEM* answer)
    : m_base((const UCHAR*)answer), m_size(0), m_offset(sizeof(KSMULTIPLE_ITEM)), m_left(0), m_attributesNext(FALSE)
{
    if (answer != NULL && answer->Size >= sizeof(KSMULTIPLE_ITEM)) {
        m_size = answer->Size;
        m_left = answer->Count;
    }
}

BOOL CKsDataRangeWalk::Next(const KSDATARANGE** range, ULONG* formatSize)
{
    while (m_left > 0) {
        --m_left;
        if (m_offset > m_size || m_size - m_offset < sizeof(ULONG)) {
            m_left = 0;
            return FALSE;
        }
        ULONG itemSize = 0;
        memcpy(&itemSize, m_base + m_offset, sizeof(itemSize));
        const ULONG minimum = m_attributesNext ? (ULONG)sizeof(KSMULTIPLE_ITEM) : (ULONG)sizeof(KSDATARANGE);
        if (itemSize < minimum || itemSize > m_size - m_offset) {
            m_left = 0;
            return FALSE;
        }
        const UCHAR* item = m_base + m_offset;
        // Kernel streaming places each item on an 8-byte boundary of the answer.
        ULONGLONG next = ((ULONGLONG)m_offset + itemSize + 7) & ~(ULONGLONG)7;
        // An 82-byte item at offset 8 ends at 90, so the next begins at 96. The last item may come
        // without padding, so the offset is held to m_size.
        m_offset = next < m_size ? (ULONG)next : m_size;
        if (m_attributesNext) {
            m_attributesNext = FALSE;
            continue;
        }
        const KSDATARANGE* found = (const KSDATARANGE*)item;
        m_attributesNext = (found->Flags & KSDATARANGE_ATTRIBUTES) != 0;
        if (range != NULL) *range = found;
        if (formatSize != NULL) *formatSize = itemSize;
        return TRUE;
    }
    return FALSE;
}
