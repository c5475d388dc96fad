// The WaveCyclic miniport: construction and interface queries, Init, the filter description,
// data-range intersection, stream creation, power and signal-processing modes, and the
// adapter's IMiniportUsbAudio.
//
// The adapter's calls into a direction without a stream do nothing.
#include "wave/MiniportWaveCyclicUsbAudio.h"

#include "wave/MiniportWaveCyclicStreamUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/PoolTag.h"
#include "common/Trace.h"

namespace {

// The format an intersection proposes: the 64-byte header followed by WAVEFORMATEXTENSIBLE.
constexpr ULONG IntersectionFormatBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
static_assert(IntersectionFormatBytes == 104, "the intersection proposes a 104-byte format");

inline ULONG MinOf(ULONG a, ULONG b) { return a < b ? a : b; }
inline ULONG MaxOf(ULONG a, ULONG b) { return a > b ? a : b; }

// Both ends of an intersection are read as audio ranges; a range that ends before the last
// field of one is not one (the fields end at 84 bytes, the padded record at 88).
constexpr ULONG AudioRangeFieldBytes = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);

BOOLEAN IsAudioRange(const KSDATARANGE* range) {
    return range != NULL && range->FormatSize >= AudioRangeFieldBytes;
}

}  // namespace

NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                          POOL_TYPE poolType) {
    UNREFERENCED_PARAMETER(classId);
    if (unknown == NULL) return STATUS_INVALID_PARAMETER;
    *unknown = NULL;
    CMiniportWaveCyclicUsbAudio* miniport =
        new (poolType, POOL_TAG("PcCr")) CMiniportWaveCyclicUsbAudio(outerUnknown);
    if (miniport == NULL) {
        TRACE_ERROR("CreateMiniportWaveCyclicUsbAudio: no memory for the miniport");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVECYCLIC>(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

CMiniportWaveCyclicUsbAudio::CMiniportWaveCyclicUsbAudio(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      Adapter(NULL),
      FilterDescriptor(NULL),
      Port(NULL),
      Withdrawn(0),
      CaptureStream(NULL),
      RenderStream(NULL),
      FirstTimingPending(FALSE),
      ClientSignalOutstanding(0),
      DevicePowerState(0),
      PendingClientSignals(0) {
    KeInitializeSpinLock(&StreamLock);
    for (ULONG i = 0; i < 2; ++i) {
        StreamHolds[i] = 0;
        StreamDetaching[i] = FALSE;
        KeInitializeEvent(&StreamIdle[i], NotificationEvent, TRUE);
    }
}

CMiniportWaveCyclicUsbAudio::~CMiniportWaveCyclicUsbAudio() {
    if (Adapter != NULL) {
        Adapter->SetMiniport(NULL);
        Adapter->Release();
        Adapter = NULL;
    }
    if (Port != NULL) {
        Port->Release();
        Port = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicUsbAudio::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    PUNKNOWN face = NULL;
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportUsbAudio)) {
        face = static_cast<PMINIPORTUSBAUDIO>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IMiniport) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic)) {
        face = static_cast<PMINIPORTWAVECYCLIC>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IPowerNotify)) {
        face = static_cast<PPOWERNOTIFY>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IMiniportAudioSignalProcessing)) {
        face = static_cast<IMiniportAudioSignalProcessing*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IPinCount)) {
        TRACE_WARNING("CMiniportWaveCyclicUsbAudio: IPinCount is not offered");
    }
    if (face == NULL) {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    face->AddRef();
    *out = face;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicUsbAudio::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                                                          PPORTWAVECYCLIC port) {
    TRACE_ENTER();
    TRACE_VERBOSE("CMiniportWaveCyclicUsbAudio::Init: resource list %p", (PVOID)resourceList);
    if (unknownAdapter == NULL || port == NULL) return STATUS_INVALID_PARAMETER;

    Port = port;
    Port->AddRef();
    PADAPTERUSBAUDIO adapter = NULL;
    NTSTATUS status = unknownAdapter->QueryInterface(IID_IAdapterUsbAudio, (PVOID*)&adapter);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::Init: the adapter has no IAdapterUsbAudio (0x%08x)", (ULONG)status);
        if (adapter != NULL) adapter->Release();
        Port->Release();
        Port = NULL;
        return status;
    }
    Adapter = adapter;
    FilterDescriptor = Adapter->GetFilterDescriptor();
    CaptureStream = RenderStream = NULL;
    DevicePowerState = PowerDeviceD0;
    Adapter->SetMiniport(static_cast<PMINIPORTUSBAUDIO>(this));
    ClientSignalOutstanding = 0;
    FirstTimingPending = TRUE;
    TRACE_EXIT();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicUsbAudio::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    if (description == NULL) return STATUS_INVALID_PARAMETER;
    *description = FilterDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicUsbAudio::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange,
                                                                           PKSDATARANGE ownRange, ULONG outputLength,
                                                                           PVOID resultFormat, PULONG resultLength) {
    if (clientRange == NULL || ownRange == NULL || resultLength == NULL) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
    if (outputLength == 0 || resultFormat == NULL) {
        *resultLength = IntersectionFormatBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < IntersectionFormatBytes) return STATUS_BUFFER_TOO_SMALL;
    // The client's range comes from user mode and the own range may be a bridge pin's plain
    // range: neither is read as an audio range unless it is one.
    if (!IsAudioRange(clientRange) || !IsAudioRange(ownRange)) return STATUS_NO_MATCH;

    const KSDATARANGE_AUDIO* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
    const KSDATARANGE_AUDIO* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(ownRange);
    DumpDataRangeAudio(client);
    DumpDataRangeAudio(own);
    if (client->MaximumChannels < 2) return STATUS_NO_MATCH;
    if (Adapter == NULL) return STATUS_NO_MATCH;

    ULONG channels = MinOf(client->MaximumChannels, own->MaximumChannels);
    ULONG maxRate = MinOf(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
    ULONG minRate = MaxOf(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
    ULONG maxBits = MinOf(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
    ULONG minBits = MaxOf(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
    if (!NT_SUCCESS(Adapter->SelectFormatRange(pinId, &channels, &minBits, &maxBits, &minRate, &maxRate))) {
        return STATUS_NO_MATCH;
    }
    if (maxRate < minRate || maxBits < minBits) return STATUS_NO_MATCH;

    // The limits are device and client values: a frame or a byte rate that does not fit the
    // format's fields is no format.
    ULONGLONG blockAlign = (ULONGLONG)channels * maxBits / 8;
    ULONGLONG bytesPerSecond = blockAlign * maxRate;
    if (channels > 0xFFFF || maxBits > 0xFFFF || blockAlign > 0xFFFF || bytesPerSecond > 0xFFFFFFFFull) {
        return STATUS_NO_MATCH;
    }

    // Built in a local and copied out whole: a refused intersection leaves the caller's buffer
    // as it was.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    RtlZeroMemory(&result, sizeof(result));
    RtlCopyMemory(&result.DataFormat, ownRange, sizeof(KSDATAFORMAT));
    // The range's attribute flag says that an attribute list follows the range in the pin's
    // range array; a format carries no attributes after it.
    result.DataFormat.Flags &= ~(ULONG)KSDATAFORMAT_ATTRIBUTES;
    result.DataFormat.FormatSize = IntersectionFormatBytes;
    result.DataFormat.SampleSize = (ULONG)blockAlign;
    WAVEFORMATEXTENSIBLE* wave = &result.WaveFormatExt;
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nChannels = (USHORT)channels;
    wave->Format.nSamplesPerSec = maxRate;
    wave->Format.nBlockAlign = (USHORT)blockAlign;
    wave->Format.nAvgBytesPerSec = (ULONG)bytesPerSecond;
    wave->Format.wBitsPerSample = (USHORT)maxBits;
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave->Samples.wValidBitsPerSample = (USHORT)maxBits;
    wave->dwChannelMask = channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0;
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    DumpWaveFormatEx(&wave->Format);

    RtlCopyMemory(resultFormat, &result, sizeof(result));
    *resultLength = IntersectionFormatBytes;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicUsbAudio::NewStream(PMINIPORTWAVECYCLICSTREAM* stream,
                                                               PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                                               ULONG pinId, BOOLEAN capture,
                                                               PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                                               PSERVICEGROUP* serviceGroup) {
    UNREFERENCED_PARAMETER(poolType);   // the driver's own non-paged pool type is used
    if (stream == NULL || dmaChannel == NULL || serviceGroup == NULL) return STATUS_INVALID_PARAMETER;
    *stream = NULL;
    *dmaChannel = NULL;
    *serviceGroup = NULL;
    if (IsWithdrawn()) {
        // A handle to the old filter can still ask; such a stream would never be served.
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::NewStream: the subdevice was withdrawn");
        return STATUS_DELETE_PENDING;
    }
    KIRQL irql;
    KeAcquireSpinLock(&StreamLock, &irql);
    const BOOLEAN exists = Stream(capture) != NULL;
    KeReleaseSpinLock(&StreamLock, irql);
    if (exists) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::NewStream: a %s stream exists already",
                    capture ? "capture" : "render");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InterlockedExchange(&ClientSignalOutstanding, 0);
    CMiniportWaveCyclicStreamUsbAudio* created =
        new (DriverPoolType, POOL_TAG("USBA")) CMiniportWaveCyclicStreamUsbAudio(outerUnknown);
    if (created == NULL) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::NewStream: no memory for the stream");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The construction reference: dropping it destroys a stream whose Init failed.
    PMINIPORTWAVECYCLICSTREAM face = static_cast<PMINIPORTWAVECYCLICSTREAM>(created);
    face->AddRef();
    NTSTATUS status = created->Init(this, pinId, capture, dataFormat, serviceGroup);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::NewStream: pin %u: stream Init failed (0x%08x)", pinId,
                    (ULONG)status);
        face->Release();
        return status;
    }
    AttachStream(created, capture);
    face->AddRef();
    *stream = face;
    PDMACHANNEL channel = static_cast<PDMACHANNEL>(created);
    channel->AddRef();
    *dmaChannel = channel;
    face->Release();
    return status;
}

STDMETHODIMP_(void) CMiniportWaveCyclicUsbAudio::PowerChangeNotify(POWER_STATE newState) {
    ULONG state = (ULONG)newState.DeviceState;
    if (state == DevicePowerState) return;
    if (state < (ULONG)PowerDeviceD0 || state > (ULONG)PowerDeviceD3) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::PowerChangeNotify: unknown device state %u", state);
        return;
    }
    TRACE_POWER("CMiniportWaveCyclicUsbAudio: device state D%u -> D%u", DevicePowerState - 1, state - 1);
    for (ULONG direction = 0; direction < 2; ++direction) {
        StreamCall stream(this, direction != 0);
        if (stream.Get() != NULL) stream->PowerChangeNotify(state);
    }
    DevicePowerState = state;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicUsbAudio::GetModes(ULONG pinId, GUID* modes, PULONG count) {
    if (Adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    return Adapter->GetSignalProcessingModes(pinId, modes, count);
}

// ---------------------------------------------------------------------------------------------
// IMiniportUsbAudio

VOID CMiniportWaveCyclicUsbAudio::NotifyPort(PSERVICEGROUP serviceGroup) {
    PPORTWAVECYCLIC port = Port;
    if (port != NULL) port->Notify(serviceGroup);
}

CMiniportWaveCyclicUsbAudio::StreamCall::StreamCall(CMiniportWaveCyclicUsbAudio* miniport, BOOLEAN capture)
    : Owner(miniport), Held(NULL), Direction(capture ? 1 : 0) {
    KIRQL irql;
    KeAcquireSpinLock(&Owner->StreamLock, &irql);
    // A stream whose end has begun takes no new calls.
    Held = Owner->StreamDetaching[Direction] ? NULL : Owner->Stream(capture);
    // An attached stream's count is at least 1, so the hold never revives a detached one.
    if (Held != NULL) InterlockedIncrement(&Owner->StreamHolds[Direction]);
    KeReleaseSpinLock(&Owner->StreamLock, irql);
}

CMiniportWaveCyclicUsbAudio::StreamCall::~StreamCall() {
    if (Held == NULL) return;
    if (InterlockedDecrement(&Owner->StreamHolds[Direction]) == 0) {
        KeSetEvent(&Owner->StreamIdle[Direction], IO_NO_INCREMENT, FALSE);
    }
}

VOID CMiniportWaveCyclicUsbAudio::AttachStream(CMiniportWaveCyclicStreamUsbAudio* stream, BOOLEAN capture) {
    const ULONG direction = capture ? 1 : 0;
    KIRQL irql;
    KeAcquireSpinLock(&StreamLock, &irql);
    KeClearEvent(&StreamIdle[direction]);
    InterlockedExchange(&StreamHolds[direction], 1);
    if (capture) {
        CaptureStream = stream;
    } else {
        RenderStream = stream;
    }
    KeReleaseSpinLock(&StreamLock, irql);
}

VOID CMiniportWaveCyclicUsbAudio::DetachStream(CMiniportWaveCyclicStreamUsbAudio* stream) {
    const BOOLEAN capture = stream->IsCapture();
    const ULONG direction = capture ? 1 : 0;
    BOOLEAN attached = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&StreamLock, &irql);
    if (Stream(capture) == stream && !StreamDetaching[direction]) {
        attached = TRUE;
        StreamDetaching[direction] = TRUE;
    }
    KeReleaseSpinLock(&StreamLock, irql);
    if (!attached) return;   // a stream whose Init failed was never reachable
    if (InterlockedDecrement(&StreamHolds[direction]) != 0) {
        KeWaitForSingleObject(&StreamIdle[direction], Executive, KernelMode, FALSE, NULL);
    }
    KeAcquireSpinLock(&StreamLock, &irql);
    if (capture) {
        CaptureStream = NULL;
    } else {
        RenderStream = NULL;
    }
    StreamDetaching[direction] = FALSE;
    KeReleaseSpinLock(&StreamLock, irql);
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::ServiceStream(BOOLEAN capture) {
    if (capture) {
        StreamCall stream(this, TRUE);
        if (stream.Get() != NULL) stream->ServiceOnce(FALSE);
        return;
    }
    StreamCall render(this, FALSE);
    if (render.Get() == NULL) return;
    StreamCall captureStream(this, TRUE);
    if (captureStream.Get() != NULL && captureStream->IsAsioMode()) {
        // A render stream beside an ASIO capture block follows the capture halves and does not
        // flip its own; its pass takes the capture's half when it copies.
        render->ServiceOnce(FALSE, captureStream.Get());
        return;
    }
    if (captureStream.Get() == NULL && FirstTimingPending) {
        FirstTimingPending = FALSE;
        render->FirstTimingNotification();
    }
    render->ServiceOnce(TRUE);
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::ClearBuffer(BOOLEAN capture) {
    StreamCall stream(this, capture);
    if (stream.Get() != NULL) stream->ClearBuffer();
}

BOOLEAN STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::IsAsioMode(BOOLEAN capture) {
    StreamCall stream(this, capture);
    return stream.Get() != NULL && stream->IsAsioMode();
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::SignalAsioEvent(VOID) {
    StreamCall render(this, FALSE);
    if (render.Get() != NULL && render->HasClientEvent()) {
        // At most one signal between two starts of the client.
        if (InterlockedCompareExchange(&ClientSignalOutstanding, 1, 0) != 0) return;
    }
    if (Adapter != NULL) Adapter->OnClientSignaled();
    if (render.Get() != NULL) render->SignalClientEvent();
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::NotifyRenderStart(VOID) {
    StreamCall render(this, FALSE);
    if (render.Get() == NULL || Adapter == NULL) return;
    // The outstanding signal is cleared by the pass that queues the client's half, and a render
    // block beside a capture block takes its half in that pass.
    Adapter->RenderNotify();
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::Silence(BOOLEAN capture, PVOID buffer, ULONG byteCount) {
    StreamCall stream(this, capture);
    if (stream.Get() != NULL) stream->FillSilence(buffer, byteCount);
}

NTSTATUS STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::SetOutputDelay(ULONG milliseconds) {
    if (Adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    Adapter->OutputDelay(milliseconds);
    return STATUS_SUCCESS;
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::UpdatePosition(BOOLEAN capture, ULONG bytes,
                                                                   ULONG milliseconds) {
    StreamCall stream(this, capture);
    if (stream.Get() == NULL) return;
    // An ASIO render stream's position follows its halves, not the transfers.
    if (!capture && stream->IsAsioMode()) return;
    stream->UpdatePosition(bytes, milliseconds);
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::AttachTimeSink(BOOLEAN capture) {
    if (capture) return;
    StreamCall render(this, FALSE);
    if (render.Get() == NULL) return;
    render->SetStartOffset();
    IStreamTimeSink* sink = NULL;
    if (Adapter != NULL && NT_SUCCESS(Adapter->QueryInterface(IID_IStreamTimeSink, (PVOID*)&sink)) && sink != NULL) {
        render->SetTimeSink(sink);   // the clock takes its own reference
        sink->Release();
    }
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::ReportStreamError(BOOLEAN capture, NTSTATUS status) {
    StreamCall stream(this, capture);
    if (stream.Get() == NULL) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::ReportStreamError: no %s stream for status 0x%08x",
                    capture ? "capture" : "render", (ULONG)status);
        return;
    }
    stream->SetDeviceError(status);
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::ConsumeBuffer(BOOLEAN capture, ULONG bytes) {
    // Only the render side is consumed by the engine; capture regions go back through the port.
    if (capture) return;
    StreamCall render(this, FALSE);
    if (render.Get() != NULL) render->ConsumeRenderBytes(bytes);
}

NTSTATUS STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::UnregisterSubdevice(PDEVICE_OBJECT deviceObject) {
    // The port is dropped by the first successful withdrawal; there is nothing to withdraw twice.
    if (Port == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    PUNREGISTERSUBDEVICE unregister = NULL;
    NTSTATUS status = Port->QueryInterface(IID_IUnregisterSubdevice, (PVOID*)&unregister);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::UnregisterSubdevice: no IUnregisterSubdevice (0x%08x)",
                    (ULONG)status);
        return status;
    }
    status = unregister->UnregisterSubdevice(deviceObject, Port);
    unregister->Release();
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("CMiniportWaveCyclicUsbAudio::UnregisterSubdevice: failed (0x%08x)", (ULONG)status);
        return status;
    }
    // Cleared before it is released: a stream's service reads it at any time.
    PPORTWAVECYCLIC port = (PPORTWAVECYCLIC)InterlockedExchangePointer((PVOID volatile*)&Port, NULL);
    if (port != NULL) port->Release();
    InterlockedExchange(&Withdrawn, 1);
    // From here on the adapter serves the subdevice registered next: the streams still open
    // here give their engines back and get no more data, and their pins only stop and close.
    // An ASIO client of one is told now, as for a lost device, rather than waiting for halves
    // that never come.
    for (ULONG direction = 0; direction < 2; ++direction) {
        StreamCall stream(this, direction != 0);
        if (stream.Get() == NULL) continue;
        stream->ReleaseAdapter();
        if (stream->IsAsioMode()) stream->SetDeviceError(STATUS_DELETE_PENDING);
    }
    return STATUS_SUCCESS;
}

VOID STDMETHODCALLTYPE CMiniportWaveCyclicUsbAudio::RenderPositionHint(BOOLEAN capture, ULONG frames, ULONG lag,
                                                                       ULONG flags) {
    if (capture) return;
    StreamCall render(this, FALSE);
    if (render.Get() == NULL) return;
    // Only a duplex ASIO client lags the render reads behind the capture side: by how far the
    // capture half has come less the engine's lag, never below 0.
    ULONG streamLag = 0;
    StreamCall captureStream(this, TRUE);
    if (render->IsAsioMode() && captureStream.Get() != NULL && captureStream->IsAsioMode()) {
        ULONG position = captureStream->GetAsioPosition();
        streamLag = position > lag ? position - lag : 0;
    }
    render->RenderPositionHint(frames, streamLag, flags);
}

// ---------------------------------------------------------------------------------------------
// Trace dumps

VOID CMiniportWaveCyclicUsbAudio::DumpWaveFormatEx(const WAVEFORMATEX* format) {
    if (format == NULL) return;
    TRACE_VERBOSE("wFormatTag 0x%04x", format->wFormatTag);
    TRACE_VERBOSE("nChannels %u", format->nChannels);
    TRACE_VERBOSE("nSamplesPerSec %u", format->nSamplesPerSec);
    TRACE_VERBOSE("nAvgBytesPerSec %u", format->nAvgBytesPerSec);
    TRACE_VERBOSE("nBlockAlign %u", format->nBlockAlign);
    TRACE_VERBOSE("wBitsPerSample %u", format->wBitsPerSample);
    TRACE_VERBOSE("cbSize %u", format->cbSize);
}

VOID CMiniportWaveCyclicUsbAudio::DumpDataRangeAudio(const KSDATARANGE_AUDIO* range) {
    if (range == NULL) return;
    TRACE_VERBOSE("DataRange.FormatSize %u", range->DataRange.FormatSize);
    TRACE_VERBOSE("MaximumChannels %u", range->MaximumChannels);
    TRACE_VERBOSE("MinimumBitsPerSample %u", range->MinimumBitsPerSample);
    TRACE_VERBOSE("MaximumBitsPerSample %u", range->MaximumBitsPerSample);
    TRACE_VERBOSE("MinimumSampleFrequency %u", range->MinimumSampleFrequency);
    TRACE_VERBOSE("MaximumSampleFrequency %u", range->MaximumSampleFrequency);
}
