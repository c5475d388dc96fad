/*
 * Sends kernel-streaming property requests over one device handle and turns the outcome into an
 * HRESULT. Each property method fills a request header and ends in SyncIoctl, which makes the
 * DeviceIoControl call and waits for it. Requests with instance data first pass through
 * SendWithInstance, which joins header and data into one block, and node requests reach it through
 * NodeRequest. Variable-size properties take two sends: one without an output buffer to learn the
 * size, then one with a buffer of that size. The requests share only m_handle, which has to stay
 * open until they return.
 */
#include "KsIrpTarget.h"

#include <string.h>

PVOID KsHeapAlloc(SIZE_T bytes)
{
    // The memory is not zeroed, so callers fill it before use or rely on the driver's reported
    // byte count.
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

void KsHeapFree(PVOID memory)
{
    if (memory != NULL) {
        HeapFree(GetProcessHeap(), 0, memory);
    }
}

CKsIrpTarget::CKsIrpTarget() : m_handle(INVALID_HANDLE_VALUE) {}

BOOL CKsIrpTarget::IsValidHandle(HANDLE handle)
{
    // Both values mean "no handle", because Win32 calls differ in which one they return on
    // failure.
    return handle != NULL && handle != INVALID_HANDLE_VALUE;
}

BOOL CKsIrpTarget::SafeCloseHandle(HANDLE& handle)
{
    if (!IsValidHandle(handle)) {
        return TRUE;
    }
    BOOL closed = CloseHandle(handle);
    // Reset even if CloseHandle failed, so a second call finds an invalid handle and does not
    // close the same value twice.
    handle = INVALID_HANDLE_VALUE;
    return closed;
}

BOOL CKsIrpTarget::Close()
{
    // The class declares no destructor, so destroying a plain CKsIrpTarget does not close
    // m_handle. After Close, requests fail with E_FAIL until a new handle is stored.
    return SafeCloseHandle(m_handle);
}

namespace {

// The node-addressed request headers: KSNODEPROPERTY (32 bytes) and, with a channel,
// KSNODEPROPERTY_AUDIO_CHANNEL (40 bytes).
struct NodePropertyHeader {
    // KSPROPERTY takes bytes 0 to 23, NodeId 24 to 27, Reserved 28 to 31 and Channel 32 to 35.
    // Sending only the first 32 bytes therefore gives the form without a channel, and the asserts
    // below hold this layout in place.
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
    LONG Channel;
    ULONG ChannelReserved;
};
const ULONG kNodePropertySize = 32;
const ULONG kNodePropertyChannelSize = 40;
static_assert(offsetof(NodePropertyHeader, NodeId) == 24, "KSNODEPROPERTY.NodeId");
static_assert(offsetof(NodePropertyHeader, Channel) == kNodePropertySize, "KSNODEPROPERTY_AUDIO_CHANNEL.Channel");
static_assert(sizeof(NodePropertyHeader) == kNodePropertyChannelSize, "KSNODEPROPERTY_AUDIO_CHANNEL size");

// A failed request is success only when it was a property size query: IOCTL_KS_PROPERTY without
// an output buffer, answered with the size the caller must supply.
bool IsSizeQueryAnswer(DWORD error, ULONG code, ULONG outputSize)
{
    // The outputSize test keeps a real read whose buffer was too small, say 4 bytes for an 8-byte
    // value, a failure.
    return (error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_MORE_DATA) && code == IOCTL_KS_PROPERTY &&
           outputSize == 0;
}

// Owns the request's event and OVERLAPPED. Should the thread be made to leave while the request
// is still pending (its process is ending), it first waits for the request to finish: the
// driver would otherwise report into, and write the answer into, memory that is gone.
class PendingRequest {
public:
    PendingRequest(HANDLE handle, HANDLE event) : m_handle(handle), m_event(event)
    {
        memset(&m_overlapped, 0, sizeof(m_overlapped));
        // The low bit keeps the completion off any completion port the handle may be bound to.
        m_overlapped.hEvent = (HANDLE)((ULONG_PTR)event | 1);
        m_overlapped.Internal = 0;  // not pending until DeviceIoControl says so
    }
    ~PendingRequest()
    {
        // Internal starts at 0, so a request that was refused before it became pending counts as
        // completed and is not waited for. The wait also covers the return in SyncIoctl after a
        // failed WaitForSingleObject. The event may be closed only after it.
        if (m_started && !HasOverlappedIoCompleted(&m_overlapped)) {
            DWORD bytes = 0;
            GetOverlappedResult(m_handle, &m_overlapped, &bytes, TRUE);
        }
        CloseHandle(m_event);
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    LPOVERLAPPED Overlapped()
    {
        // Handing out the pointer marks the request as started; asking for it again for
        // GetOverlappedResult changes nothing.
        m_started = true;
        return &m_overlapped;
    }
    HANDLE Event() const { return m_event; }

private:
    HANDLE m_handle;
    HANDLE m_event;
    OVERLAPPED m_overlapped;
    bool m_started = false;
};

}  // namespace

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, ULONG code, PVOID input, ULONG inputSize, PVOID output,
                                ULONG outputSize, PULONG returned)
{
    if (!IsValidHandle(handle)) {
        return E_FAIL;
    }
    ULONG localCount = 0;
    PULONG count = returned != NULL ? returned : &localCount;

    HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (event == NULL) {
        return E_OUTOFMEMORY;
    }
    // From here on the event belongs to `request`, which closes it on every return path.
    PendingRequest request(handle, event);

    DWORD bytes = 0;
    // Even on an overlapped handle the driver may finish at once; the result is then complete and
    // no wait is needed.
    if (DeviceIoControl(handle, code, input, inputSize, output, outputSize, &bytes, request.Overlapped())) {
        *count = bytes;
        return S_OK;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        // The final status of a pended request is judged exactly like a synchronous one.
        if (WaitForSingleObject(request.Event(), INFINITE) != WAIT_OBJECT_0) {
            *count = 0;
            return E_FAIL;
        }
        // The wait above has already consumed the auto-reset event, so the result is fetched
        // without waiting again.
        if (GetOverlappedResult(handle, request.Overlapped(), &bytes, FALSE)) {
            *count = bytes;
            return S_OK;
        }
        error = GetLastError();
    }
    // In this case `bytes` holds the size the driver asks for, not a number of bytes written.
    if (IsSizeQueryAnswer(error, code, outputSize)) {
        *count = bytes;
        return S_OK;
    }
    *count = 0;
    return E_FAIL;
}

HRESULT CKsIrpTarget::PropertyBasicSupport(REFGUID set, ULONG id, PULONG accessFlags)
{
    KSPROPERTY property;
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    return SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), accessFlags, sizeof(ULONG), NULL);
}

HRESULT CKsIrpTarget::PropertySetSupport(REFGUID set)
{
    KSPROPERTY property;
    property.Set = set;
    property.Id = 0;
    property.Flags = KSPROPERTY_TYPE_SETSUPPORT;
    // There is no output buffer: the HRESULT alone tells whether the set is supported.
    return SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), NULL, 0, NULL);
}

HRESULT CKsIrpTarget::SendWithInstance(const void* header, ULONG headerSize, PVOID instance, ULONG instanceSize,
                                       PVOID value, ULONG valueSize)
{
    // A NULL instance counts as no instance data, whatever size came with it, so the copy below
    // never reads from NULL.
    if (instance == NULL) {
        instanceSize = 0;
    }
    // Keeps the 32-bit sum from wrapping. With a 24-byte header the largest instance is 0xFFFFFFE7
    // bytes; 0xFFFFFFF0 would wrap to a request of 8 bytes, and the copies would run past it.
    if (instanceSize > 0xFFFFFFFFu - headerSize) {
        return E_INVALIDARG;
    }
    ULONG requestSize = headerSize + instanceSize;
    PUCHAR request = (PUCHAR)KsHeapAlloc(requestSize);
    if (request == NULL) {
        return E_OUTOFMEMORY;
    }
    memcpy(request, header, headerSize);
    if (instanceSize != 0) {
        memcpy(request + headerSize, instance, instanceSize);
    }
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, request, requestSize, value, valueSize, NULL);
    // SyncIoctl returns only when the driver is done with the request, so the block can be freed
    // here.
    KsHeapFree(request);
    return hr;
}

HRESULT CKsIrpTarget::GetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize, PVOID instance,
                                        ULONG instanceSize)
{
    KSPROPERTY property;
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    return SendWithInstance(&property, sizeof(property), instance, instanceSize, value, valueSize);
}

HRESULT CKsIrpTarget::SetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize, PVOID instance,
                                        ULONG instanceSize)
{
    KSPROPERTY property;
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_SET;
    // For a SET the new value also travels in the output buffer; the input holds just the header
    // and the instance data.
    return SendWithInstance(&property, sizeof(property), instance, instanceSize, value, valueSize);
}

HRESULT CKsIrpTarget::NodeRequest(ULONG nodeId, const LONG* channel, REFGUID set, ULONG id, ULONG flags,
                                  PVOID value, ULONG valueSize, PVOID instance, ULONG instanceSize)
{
    NodePropertyHeader header;
    // Clears the reserved fields too, since they are sent to the driver with the rest.
    memset(&header, 0, sizeof(header));
    header.Property.Set = set;
    header.Property.Id = id;
    // The topology flag tells the driver that a node id follows the property header.
    header.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    header.NodeId = nodeId;
    ULONG headerSize = kNodePropertySize;
    // A pointer is used so that "no channel" differs from channel 0, which is sent as a real
    // channel number.
    if (channel != NULL) {
        header.Channel = *channel;
        headerSize = kNodePropertyChannelSize;
    }
    return SendWithInstance(&header, headerSize, instance, instanceSize, value, valueSize);
}

HRESULT CKsIrpTarget::GetNodePropertySimple(ULONG nodeId, REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                                            PVOID instance, ULONG instanceSize)
{
    return NodeRequest(nodeId, NULL, set, id, KSPROPERTY_TYPE_GET, value, valueSize, instance, instanceSize);
}

HRESULT CKsIrpTarget::SetNodePropertySimple(ULONG nodeId, REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                                            PVOID instance, ULONG instanceSize)
{
    return NodeRequest(nodeId, NULL, set, id, KSPROPERTY_TYPE_SET, value, valueSize, instance, instanceSize);
}

HRESULT CKsIrpTarget::GetNodePropertyChannel(ULONG nodeId, LONG channel, REFGUID set, ULONG id, PVOID value,
                                             ULONG valueSize, PVOID instance, ULONG instanceSize)
{
    return NodeRequest(nodeId, &channel, set, id, KSPROPERTY_TYPE_GET, value, valueSize, instance, instanceSize);
}

HRESULT CKsIrpTarget::SetNodePropertyChannel(ULONG nodeId, LONG channel, REFGUID set, ULONG id, PVOID value,
                                             ULONG valueSize, PVOID instance, ULONG instanceSize)
{
    return NodeRequest(nodeId, &channel, set, id, KSPROPERTY_TYPE_SET, value, valueSize, instance, instanceSize);
}

BOOL CKsIrpTarget::IsValidMultipleItem(const KSMULTIPLE_ITEM* items, ULONG bytes, ULONG itemSize)
{
    if (items == NULL || bytes < sizeof(KSMULTIPLE_ITEM)) {
        return FALSE;
    }
    // Size is the answer's own claim about its length, header included, and is checked before the
    // subtraction below, which would otherwise wrap.
    if (items->Size < sizeof(KSMULTIPLE_ITEM) || items->Size > bytes) {
        return FALSE;
    }
    ULONGLONG room = items->Size - sizeof(KSMULTIPLE_ITEM);
    // Multiplied in 64 bits so that a huge Count cannot wrap to a small product. With Size 40 and
    // 16-byte items, room is 32: Count 2 needs 32 and passes, Count 3 needs 48 and fails.
    ULONGLONG needed = (ULONGLONG)items->Count * (itemSize != 0 ? itemSize : 1);
    return needed <= room ? TRUE : FALSE;
}

// Second half of GetPropertyMulti: reads into a new buffer of `size` bytes and hands it over only
// after the check. On failure the buffer is freed here and *items keeps the NULL set by the
// caller.
HRESULT CKsIrpTarget::ReadMultiple(PVOID request, ULONG requestSize, ULONG size, ULONG itemSize,
                                   PKSMULTIPLE_ITEM* items)
{
    PKSMULTIPLE_ITEM answer = (PKSMULTIPLE_ITEM)KsHeapAlloc(size);
    if (answer == NULL) {
        return E_OUTOFMEMORY;
    }
    ULONG bytes = 0;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, request, requestSize, answer, size, &bytes);
    // The answer is read by its Count and Size: both must stay within what the kernel wrote.
    if (SUCCEEDED(hr) && (bytes > size || !IsValidMultipleItem(answer, bytes, itemSize))) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        KsHeapFree(answer);
        return hr;
    }
    *items = answer;
    return hr;
}

HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* items, ULONG itemSize)
{
    KSPROPERTY property;
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    // The property header built here serves as the request of the second send.
    return GetPropertyMulti(set, id, &property, sizeof(property), items, itemSize);
}

HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID set, ULONG id, PVOID request, ULONG requestSize,
                                       PKSMULTIPLE_ITEM* items, ULONG itemSize)
{
    if (items == NULL) {
        return E_INVALIDARG;
    }
    *items = NULL;
    KSPROPERTY query;
    query.Set = set;
    query.Id = id;
    query.Flags = KSPROPERTY_TYPE_GET;
    ULONG size = 0;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &query, sizeof(query), NULL, 0, &size);
    // A size of 0 returns S_OK with *items still NULL, so callers test the pointer as well as the
    // result.
    if (FAILED(hr) || size == 0) {
        return hr;
    }
    return ReadMultiple(request, requestSize, size, itemSize, items);
}

HRESULT CKsIrpTarget::SetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* value)
{
    if (value == NULL) {
        return E_INVALIDARG;
    }
    KSPROPERTY property;
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_SET;
    ULONG size = 0;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), NULL, 0, &size);
    if (FAILED(hr)) {
        return hr;
    }
    *value = (PKSMULTIPLE_ITEM)LocalAlloc(LPTR, size);
    if (*value == NULL) {
        return E_FAIL;
    }
    // The block stays in *value even when this send fails, so the caller frees it then too.
    return SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), *value, size, NULL);
}
