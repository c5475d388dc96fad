// The kernel-streaming I/O target: the handle of an opened filter or pin and the property
// requests sent on it. Every request is synchronous, although the handles are opened for
// overlapped I/O: each waits on an event of its own, so several threads may send on one handle.
#pragma once

#include <windows.h>
#include <ks.h>

// Memory of the library's heap: request buffers and the variable-size answers that
// GetPropertyMulti hands to its caller, who frees them with KsHeapFree.
PVOID KsHeapAlloc(SIZE_T bytes);
void KsHeapFree(PVOID memory);

class CKsIrpTarget {
public:
    CKsIrpTarget();

    HANDLE GetHandle() const { return m_handle; }
    static BOOL IsValidHandle(HANDLE handle);
    // Closes a valid handle and resets the variable; an invalid one is left alone (TRUE).
    static BOOL SafeCloseHandle(HANDLE& handle);
    BOOL Close();

    // One DeviceIoControl on `handle`, waited for. S_OK on success, and for a property size query
    // (IOCTL_KS_PROPERTY without output buffer) answered with ERROR_MORE_DATA or
    // ERROR_INSUFFICIENT_BUFFER, the needed size then in *returned. E_FAIL otherwise, *returned 0;
    // an invalid handle sends nothing and leaves *returned alone.
    static HRESULT SyncIoctl(HANDLE handle, ULONG code, PVOID input, ULONG inputSize, PVOID output,
                             ULONG outputSize, PULONG returned);

    HRESULT PropertyBasicSupport(REFGUID set, ULONG id, PULONG accessFlags);
    HRESULT PropertySetSupport(REFGUID set);

    HRESULT GetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                              PVOID instance = NULL, ULONG instanceSize = 0);
    HRESULT SetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                              PVOID instance = NULL, ULONG instanceSize = 0);

    // Variable-size answers: asks for the size, then reads into a new buffer that the caller
    // frees with KsHeapFree. The answer must be a KSMULTIPLE_ITEM that lies within the bytes
    // returned, its Count items of itemSize bytes each (0: items of unknown size, at least one
    // byte each) included; otherwise the result is E_FAIL. *items is NULL unless S_OK hands over
    // an answer (a size query that reports 0 bytes gives S_OK and no answer).
    HRESULT GetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* items, ULONG itemSize = 0);
    // The same with the caller's own request (for example a KSP_PIN) for the second send; the
    // size query is the plain property header.
    HRESULT GetPropertyMulti(REFGUID set, ULONG id, PVOID request, ULONG requestSize,
                             PKSMULTIPLE_ITEM* items, ULONG itemSize = 0);
    // The check GetPropertyMulti applies to an answer of `bytes` bytes.
    static BOOL IsValidMultipleItem(const KSMULTIPLE_ITEM* items, ULONG bytes, ULONG itemSize);
    // Asks a SET for its size and sends a zero-filled value of that size, allocated with
    // LocalAlloc and left in *value for the caller to LocalFree.
    HRESULT SetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* value);

    HRESULT GetNodePropertySimple(ULONG nodeId, REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                                  PVOID instance = NULL, ULONG instanceSize = 0);
    HRESULT SetNodePropertySimple(ULONG nodeId, REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                                  PVOID instance = NULL, ULONG instanceSize = 0);
    HRESULT GetNodePropertyChannel(ULONG nodeId, LONG channel, REFGUID set, ULONG id, PVOID value,
                                   ULONG valueSize, PVOID instance = NULL, ULONG instanceSize = 0);
    HRESULT SetNodePropertyChannel(ULONG nodeId, LONG channel, REFGUID set, ULONG id, PVOID value,
                                   ULONG valueSize, PVOID instance = NULL, ULONG instanceSize = 0);

protected:
    HANDLE m_handle;

private:
    // Sends `header` (headerSize bytes) followed by the instance data, with the value buffer as
    // output.
    HRESULT SendWithInstance(const void* header, ULONG headerSize, PVOID instance, ULONG instanceSize,
                             PVOID value, ULONG valueSize);
    HRESULT NodeRequest(ULONG nodeId, const LONG* channel, REFGUID set, ULONG id, ULONG flags, PVOID value,
                        ULONG valueSize, PVOID instance, ULONG instanceSize);
    HRESULT ReadMultiple(PVOID request, ULONG requestSize, ULONG size, ULONG itemSize,
                         PKSMULTIPLE_ITEM* items);
};
