// The streaming pins' private items: the shared ASIO block (SET creates and maps it, GET hands
// out where each channel's halves lie in the caller's process), the client's switch event and
// its release, the render client's start and the render lead.
//
// Every byte of these requests comes from an arbitrary user process. Each handler checks every
// field it reads before it reads it, and a refused request changes nothing.
#include "wave/MiniportWaveCyclicStreamUsbAudio.h"

#include <UsbAudioPrivate.h>

#include "adapter/PropertyHelpers.h"
#include "common/Trace.h"
#include "wave/MiniportWaveCyclicUsbAudio.h"

namespace {

// The instance of a buffers SET: the header and at least one channel entry.
constexpr ULONG MinimumBuffersInstance = ASIO_BUFFER_REQUEST_HEADER_BYTES + sizeof(AsioBufferChannel);
static_assert(MinimumBuffersInstance == 16, "a buffers SET carries at least 16 bytes");

// The event the client hands over is set by the service and waited on by the client.
constexpr ACCESS_MASK ClientEventAccess = EVENT_MODIFY_STATE | SYNCHRONIZE;
static_assert(ClientEventAccess == 0x100002, "the client event is referenced for modify and wait");

BOOLEAN IsBasicSupport(PPCPROPERTY_REQUEST request) { return (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0; }
BOOLEAN IsSet(PPCPROPERTY_REQUEST request) { return (request->Verb & KSPROPERTY_TYPE_SET) != 0; }
BOOLEAN IsGet(PPCPROPERTY_REQUEST request) { return (request->Verb & KSPROPERTY_TYPE_GET) != 0; }

// A ULONG of instance data, read without assuming its alignment; FALSE when there is none.
BOOLEAN ReadInstanceUlong(PPCPROPERTY_REQUEST request, PULONG value) {
    if (request->Instance == NULL || request->InstanceSize < sizeof(ULONG)) return FALSE;
    RtlCopyMemory(value, request->Instance, sizeof(ULONG));
    return TRUE;
}

// What the event and event-release items share: basic support, or a SET that carries a
// non-zero handle. FALSE when the request is answered already (*status).
BOOLEAN ReadEventHandle(PPCPROPERTY_REQUEST request, const char* item, PULONG handle, NTSTATUS* status) {
    if (IsBasicSupport(request)) {
        *status = PropertyHandlerBasicSupport(
            request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, PROPERTY_TYPE_NONE);
        return FALSE;
    }
    if (!IsSet(request) || !ReadInstanceUlong(request, handle) || *handle == 0) {
        TRACE_ERROR("%s: only a SET with a handle", item);
        *status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_PinPrivate(PPCPROPERTY_REQUEST request) {
    if (request == NULL || request->MinorTarget == NULL || request->PropertyItem == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    CMiniportWaveCyclicStreamUsbAudio* stream = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(
        static_cast<PMINIPORTWAVECYCLICSTREAM>(request->MinorTarget));
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_USBAUDIO_ASIO_BUFFERS:
        return stream->PropertyAsioBuffers(request);
    case KSPROPERTY_USBAUDIO_ASIO_EVENT:
        return stream->PropertyAsioEvent(request);
    case KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE:
        return stream->PropertyAsioEventRelease(request);
    case KSPROPERTY_USBAUDIO_ASIO_START:
        return stream->PropertyAsioStart(request);
    case KSPROPERTY_USBAUDIO_OUTPUT_DELAY:
        return stream->PropertyOutputDelay(request);
    default:
        TRACE_ERROR("pin property %u: unknown", request->PropertyItem->Id);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyAsioBuffers(PPCPROPERTY_REQUEST request) {
    if (IsBasicSupport(request)) {
        return PropertyHandlerBasicSupport(
            request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, PROPERTY_TYPE_NONE);
    }
    if (IsSet(request)) {
        if (request->Instance == NULL || request->InstanceSize < MinimumBuffersInstance) {
            TRACE_ERROR("ASIO buffers: %u instance bytes, at least %u needed", request->InstanceSize,
                        MinimumBuffersInstance);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        ULONG channelCount;
        RtlCopyMemory(&channelCount, request->Instance, sizeof(channelCount));
        const ULONGLONG needed = (ULONGLONG)channelCount * sizeof(AsioBufferChannel) + ASIO_BUFFER_REQUEST_HEADER_BYTES;
        if (channelCount == 0 || request->InstanceSize < needed) {
            TRACE_ERROR("ASIO buffers: %u channels in %u instance bytes", channelCount, request->InstanceSize);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // One block per pin for its whole life, made while the pin does not stream.
        if (AsioBuffer.HasBlock()) {
            TRACE_ERROR("ASIO buffers: the pin holds a block already");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (State != KSSTATE_STOP) {
            TRACE_ERROR("ASIO buffers: refused in %s", State == KSSTATE_RUN ? "RUN" : "a started state");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The block checks the entries against the pin's frame and its cyclic buffer (the whole
        // allocation: the start sizes the buffer in use within it).
        ASIO_STREAM_LIMITS limits;
        limits.Channels = Channels;
        limits.BlockAlign = BlockAlign;
        limits.CyclicBufferBytes = AllocatedBytes;
        NTSTATUS status = AsioBuffer.AllocateAndMapForUserSpace(
            static_cast<const AsioBufferRequest*>(request->Instance), request->InstanceSize, &limits);
        if (!NT_SUCCESS(status)) {
            TRACE_ERROR("ASIO buffers: no block (0x%08x)", (ULONG)status);
            return status;
        }
        AsioBuffer.ResetHalves();
        return STATUS_SUCCESS;
    }
    if (IsGet(request)) {
        const ULONG count = AsioBuffer.GetChannelCount();
        if (request->Value == NULL || (ULONGLONG)request->ValueSize < (ULONGLONG)count * sizeof(AsioBufferMapEntry) ||
            count == 0) {
            TRACE_ERROR("ASIO buffers: GET with %u bytes for %u channels", request->ValueSize, count);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        PUCHAR out = static_cast<PUCHAR>(request->Value);
        for (ULONG i = 0; i < count; ++i) {
            CAsioBuffer* channel = AsioBuffer.GetChannel(i);
            AsioBufferMapEntry entry;
            RtlZeroMemory(&entry, sizeof(entry));
            if (channel != NULL) {
                channel->FillMapEntry(&entry);
                // The client starts from silence in both halves.
                channel->ClearBuffer(0);
            }
            RtlCopyMemory(out + (SIZE_T)i * sizeof(entry), &entry, sizeof(entry));
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyAsioEvent(PPCPROPERTY_REQUEST request) {
    ULONG value;
    NTSTATUS answered;
    if (!ReadEventHandle(request, "ASIO event", &value, &answered)) return answered;
    if (ClientEvent != NULL || ClientEventHandle != NULL) {
        TRACE_ERROR("ASIO event: the pin holds an event already");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The handle is the caller's: it is looked up in its process, as an event it may set.
    HANDLE handle = (HANDLE)(ULONG_PTR)value;
    PVOID object = NULL;
    NTSTATUS status = ObReferenceObjectByHandle(handle, ClientEventAccess, *ExEventObjectType, UserMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("ASIO event: handle 0x%x refused (0x%08x)", value, (ULONG)status);
        return status;
    }
    // Two SETs racing each other: only the first one keeps its event.
    BOOLEAN taken = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&ClientEventLock, &irql);
    if (ClientEvent == NULL && ClientEventHandle == NULL) {
        ClientEventHandle = handle;
        WritePointerRelease((PVOID volatile*)&ClientEvent, object);
        taken = TRUE;
    }
    KeReleaseSpinLock(&ClientEventLock, irql);
    if (!taken) {
        ObDereferenceObject(object);
        TRACE_ERROR("ASIO event: the pin holds an event already");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyAsioEventRelease(PPCPROPERTY_REQUEST request) {
    ULONG value;
    NTSTATUS answered;
    if (!ReadEventHandle(request, "ASIO event release", &value, &answered)) return answered;
    // Compared and cleared under the lock the service sets the event under: once this returns
    // the event is never set again by this pin.
    PKEVENT released = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&ClientEventLock, &irql);
    if (ClientEvent != NULL && ClientEventHandle == (HANDLE)(ULONG_PTR)value) {
        released = ClientEvent;
        WritePointerRelease((PVOID volatile*)&ClientEvent, NULL);
        ClientEventHandle = NULL;
    }
    KeReleaseSpinLock(&ClientEventLock, irql);
    if (released == NULL) {
        TRACE_ERROR("ASIO event release: handle 0x%x is not the one held", value);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ObDereferenceObject(released);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyAsioStart(PPCPROPERTY_REQUEST request) {
    if (IsBasicSupport(request)) {
        return PropertyHandlerBasicSupport(request, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                                           PROPERTY_TYPE_NONE);
    }
    if (!IsSet(request) || Capture) return STATUS_INVALID_DEVICE_REQUEST;
    // A start report runs the render engine: a pin that streams through the port, not through
    // halves, has no client to start.
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (!IsAsioMode() || adapter == NULL) {
        TRACE_ERROR("ASIO start: the pin has no ASIO block");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    InterlockedExchange(&ClientReady, 1);
    adapter->ClientStarted();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyOutputDelay(PPCPROPERTY_REQUEST request) {
    if (IsBasicSupport(request)) {
        return PropertyHandlerBasicSupport(request, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                                           PROPERTY_TYPE_NONE);
    }
    ULONG milliseconds;
    if (!IsSet(request) || Capture || !ReadInstanceUlong(request, &milliseconds)) {
        TRACE_ERROR("output delay: only a SET with a ULONG of milliseconds");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return SetOutputDelay(milliseconds);
}
