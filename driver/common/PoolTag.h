// Pool tags written readably. A tag is a ULONG whose bytes, in memory order, spell four
// characters, the way Windows tools show it; the traditional multi-character constant 'ABSU'
// (shown as "USBA") draws a warning under warnings-as-errors, so the driver writes
// POOL_TAG("USBA") for the same value.
#pragma once

#include <wdm.h>

constexpr ULONG DriverPoolTag(const char (&text)[5]) {
    return (ULONG)(UCHAR)text[0] | ((ULONG)(UCHAR)text[1] << 8) | ((ULONG)(UCHAR)text[2] << 16) |
           ((ULONG)(UCHAR)text[3] << 24);
}
#define POOL_TAG(text) DriverPoolTag(text)
