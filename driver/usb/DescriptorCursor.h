// Bounded readers for descriptor bytes. Every byte of a configuration descriptor comes from the
// device, so nothing here trusts a length it reads: a walk stops at a descriptor whose bLength is
// below 2 or that runs past the block, and a field is read only when the descriptor's bLength
// covers it.
#pragma once

#include <wdm.h>
#include <usb.h>

// The one little-endian reader and writer of the USB class layer: `size` bytes (1..4) at p, which
// the caller knows to hold them. Device answers and descriptors are all read through these.
inline ULONG ReadLe(const UCHAR* p, ULONG size) {
    ULONG v = 0;
    for (ULONG i = size > 4 ? 4 : size; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}

inline VOID WriteLe(PUCHAR p, ULONG value, ULONG size) {
    for (ULONG i = 0; i < size && i < 4; ++i) p[i] = (UCHAR)(value >> (8 * i));
}

// One descriptor: its first byte and the bytes it may be read over (its bLength, already known
// to lie inside the block it came from). Reads outside the descriptor return 0.
class DescriptorView {
public:
    DescriptorView() : Bytes(NULL), Length(0) {}
    explicit DescriptorView(const VOID* descriptor)
        : Bytes((const UCHAR*)descriptor), Length(descriptor != NULL ? ((const UCHAR*)descriptor)[0] : 0) {}

    BOOLEAN IsPresent() const { return Bytes != NULL; }
    ULONG Size() const { return Length; }
    const UCHAR* Data() const { return Bytes; }
    // The descriptor's bLength covers `size` bytes at `offset`.
    BOOLEAN Covers(ULONG offset, ULONG size) const {
        return Bytes != NULL && offset <= Length && size <= Length - offset;
    }
    UCHAR Byte(ULONG offset) const { return Covers(offset, 1) ? Bytes[offset] : 0; }
    USHORT Word(ULONG offset) const { return (USHORT)Value(offset, 2); }
    // A little-endian value of `size` bytes (1..4); 0 unless all of them are covered.
    ULONG Value(ULONG offset, ULONG size) const {
        if (size == 0 || size > 4 || !Covers(offset, size)) return 0;
        return ReadLe(Bytes + offset, size);
    }
    ULONG Dword(ULONG offset) const { return Value(offset, 4); }
    UCHAR Type() const { return Byte(1); }
    UCHAR Subtype() const { return Byte(2); }

private:
    const UCHAR* Bytes;
    ULONG Length;
};

// A configuration block (or any run of descriptors) between Begin and End.
class DescriptorCursor {
public:
    DescriptorCursor(const VOID* block, ULONG length)
        : Begin((const UCHAR*)block), End(block != NULL ? (const UCHAR*)block + length : NULL) {}
    // The whole configuration descriptor, bounded by its own wTotalLength.
    explicit DescriptorCursor(const USB_CONFIGURATION_DESCRIPTOR* configuration)
        : Begin((const UCHAR*)configuration),
          End(configuration != NULL ? (const UCHAR*)configuration + configuration->wTotalLength : NULL) {}

    const UCHAR* BlockBegin() const { return Begin; }
    const UCHAR* BlockEnd() const { return End; }

    // `p` lies inside the block, and so do `size` bytes from it.
    BOOLEAN Contains(const VOID* p, ULONG size) const {
        const UCHAR* b = (const UCHAR*)p;
        return Begin != NULL && b >= Begin && b <= End && (ULONG)(End - b) >= size;
    }

    // The descriptor at `p` when it is well formed there: bLength of at least 2 and wholly
    // inside the block; NULL otherwise.
    const UCHAR* At(const VOID* p) const {
        const UCHAR* d = (const UCHAR*)p;
        if (!Contains(d, sizeof(USB_COMMON_DESCRIPTOR))) return NULL;
        if (d[0] < sizeof(USB_COMMON_DESCRIPTOR) || !Contains(d, d[0])) return NULL;
        return d;
    }

    // The descriptor after the well-formed descriptor `d`, or NULL at the end of the chain.
    const UCHAR* Next(const VOID* d) const {
        const UCHAR* current = At(d);
        return current != NULL ? At(current + current[0]) : NULL;
    }

    // The first well-formed descriptor at or after `from` whose type is `type` (-1: any) and
    // that starts before `limit` (NULL: the end of the block). The search ends at the first
    // descriptor that is not well formed: nothing after it can be framed.
    const UCHAR* Find(const VOID* from, LONG type, const VOID* limit = NULL) const {
        const UCHAR* stop = limit != NULL ? (const UCHAR*)limit : End;
        for (const UCHAR* d = At(from); d != NULL && d < stop; d = At(d + d[0])) {
            if (type == -1 || d[1] == (UCHAR)type) return d;
        }
        return NULL;
    }

    // The first descriptor after the well-formed descriptor `d` whose type is `type`.
    const UCHAR* FindAfter(const VOID* d, LONG type, const VOID* limit = NULL) const {
        const UCHAR* next = Next(d);
        return next != NULL ? Find(next, type, limit) : NULL;
    }

    // Where a walk that starts after `d` must stop: the next interface descriptor, else the
    // first descriptor that is not well formed, else the end of the block.
    const UCHAR* InterfaceBound(const VOID* d) const {
        const UCHAR* current = At(d);
        if (current == NULL) return (const UCHAR*)d;
        const UCHAR* p = current + current[0];
        while (At(p) != NULL) {
            if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) return p;
            p += p[0];
        }
        return p < End ? p : End;
    }

private:
    const UCHAR* Begin;
    const UCHAR* End;
};
