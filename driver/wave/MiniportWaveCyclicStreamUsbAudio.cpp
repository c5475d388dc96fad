// The WaveCyclic stream: construction and queries, Init, formats, states, positions, the
// IDmaChannel over pool memory and the service the adapter's engines call through the miniport.
#include "wave/MiniportWaveCyclicStreamUsbAudio.h"

#include <BufferSizeRule.h>

#include "adapter/AdapterRegistry.h"
#include "common/KernelHelpers.h"
#include "common/PoolTag.h"
#include "common/Trace.h"
#include "wave/MiniportWaveCyclicUsbAudio.h"

namespace {

// The port changes the state on its thread while the engine's service pass reads it on its own.
inline VOID PublishState(KSSTATE* state, KSSTATE value) { WriteULongRelease((ULONG volatile*)state, (ULONG)value); }

constexpr ULONG StreamBufferTag = POOL_TAG("USBA");
// The largest ASIO buffer-size index; three buffers of it fit in every cyclic buffer.
constexpr ULONG LargestAsioIndex = 62;
constexpr ULONG InvalidOffset = ~0u;
// A half this many transfers long or longer switches on whole transfers: their pace is then a
// small share of its period.
constexpr ULONG kPacedHalfTransfers = 4;
// The capture transfers by which a paced capture side's switches may come after the transfers
// that filled their halves: the render side of such a duplex client reads that much further
// behind what was written.
constexpr ULONG kPacedCaptureLeadTransfers = 3;

inline ULONG ClampToUlong(ULONGLONG value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)value; }

const char* StateName(KSSTATE state) {
    switch (state) {
    case KSSTATE_STOP: return "STOP";
    case KSSTATE_ACQUIRE: return "ACQUIRE";
    case KSSTATE_PAUSE: return "PAUSE";
    case KSSTATE_RUN: return "RUN";
    default: return "?";
    }
}

}  // namespace

ULONG GetRateFamilyMultiplier(ULONG rate, BOOLEAN dsd) { return RateMultiplier(rate, dsd ? 1 : 0); }

ULONG AsioBufferFramesFromIndex(ULONG index, ULONG rate, BOOLEAN dsd) {
    return BufferSizeFromIndex(index, rate, dsd ? 1 : 0);
}

ULONG GetMaximumDmaBufferSize(ULONG blockAlign, ULONG rate) {
    if (blockAlign == 0) return 0;
    ULONGLONG hundredMs = (ULONGLONG)blockAlign * rate * 100 / 1000;
    ULONGLONG asio = 3ull * blockAlign * AsioBufferFramesFromIndex(LargestAsioIndex, rate, FALSE);
    ULONGLONG bytes = hundredMs > asio ? hundredMs : asio;
    // Whole frames only: the engines and the port hand regions of whole frames, and a buffer
    // ending in a partial frame would split a sample at the wrap.
    bytes -= bytes % blockAlign;
    return bytes > 0xFFFFFFFFull ? 0 : (ULONG)bytes;
}

CMiniportWaveCyclicStreamUsbAudio::CMiniportWaveCyclicStreamUsbAudio(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      State(KSSTATE_STOP),
      Miniport(NULL),
      Capture(FALSE),
      Buffer(NULL),
      AllocatedBytes(0),
      BufferBytes(0),
      Channels(0),
      BitsPerSample(0),
      SampleRate(0),
      BlockAlign(0),
      WritePosition(0),
      ReadPosition(0),
      BytesInFlight(0),
      ClientFillBytes(0),
      ClientEventHandle(NULL),
      ClientEvent(NULL),
      ServiceGroup(NULL),
      ClientReady(0),
      ServiceGuard(0),
      ServiceAgain(0),
      CaptureDelivered(0),
      FormatSet(FALSE),
      AdapterReleased(0),
      Halted(FALSE),
      PaceMoved(0),
      PaceCounted(0),
      PaceCountedTime(0),
      PaceStepBytes(0),
      PaceStopped(0) {
    KeInitializeSpinLock(&ClientEventLock);
    KeInitializeSpinLock(&PaceLock);
    KeInitializeTimer(&PaceTimer);
    KeInitializeDpc(&PaceDpc, PaceTimerDpc, this);
}

CMiniportWaveCyclicStreamUsbAudio::~CMiniportWaveCyclicStreamUsbAudio() {
    // Walk down one step at a time, so the adapter sees every transition it would have seen.
    if (State == KSSTATE_RUN) SetState(KSSTATE_PAUSE);
    if (State == KSSTATE_PAUSE) SetState(KSSTATE_ACQUIRE);
    if (State == KSSTATE_ACQUIRE) SetState(KSSTATE_STOP);

    if (Miniport != NULL) {
        PADAPTERUSBAUDIO adapter = AdapterOf();
        if (adapter != NULL && FormatSet) adapter->CloseStream(Capture);
        // After this no call of the adapter's engines reaches the stream any more.
        Miniport->DetachStream(this);
    }
    StopSwitchPace();
    FreeBuffer();
    // The client's view goes with the pin (unmapped in the process it was mapped into).
    AsioBuffer.Free();
    ReleaseClientEvent();
    if (ServiceGroup != NULL) {
        ServiceGroup->Release();
        ServiceGroup = NULL;
    }
    Clock.SetTimeSink(NULL);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    PUNKNOWN face = NULL;
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
        face = static_cast<PMINIPORTWAVECYCLICSTREAM>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
        face = static_cast<PDMACHANNEL>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IDrmAudioStream)) {
        face = static_cast<PDRMAUDIOSTREAM>(this);
    }
    if (face == NULL) {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    face->AddRef();
    *out = face;
    return STATUS_SUCCESS;
}

PADAPTERUSBAUDIO CMiniportWaveCyclicStreamUsbAudio::AdapterOf() const {
    if (InterlockedCompareExchange((LONG volatile*)&AdapterReleased, 0, 0) != 0) return NULL;
    return Miniport != NULL ? Miniport->Adapter : NULL;
}

VOID CMiniportWaveCyclicStreamUsbAudio::ReleaseAdapter() {
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL || InterlockedExchange(&AdapterReleased, 1) != 0) return;
    // Left to the stream's own end, the adapter would stop, halt and close whatever the next
    // subdevice's stream of this direction runs by then.
    if (FormatSet) adapter->CloseStream(Capture);
    FormatSet = FALSE;
    StopSwitchPace();
    Clock.SetTimeSink(NULL);
}

// ---------------------------------------------------------------------------------------------
// Formats

const WAVEFORMATEX* CMiniportWaveCyclicStreamUsbAudio::GetWaveFormatEx(const KSDATAFORMAT* dataFormat) {
    if (dataFormat == NULL || !IsEqualGUIDAligned(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return NULL;
    ULONG offset;
    if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        offset = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx);
    } else if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        offset = offsetof(KSDATAFORMAT_DSOUND, BufferDesc) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);
    } else {
        return NULL;
    }
    // The format comes from user mode: it must hold the wave format and the extra bytes that
    // the wave format says follow it before any of them is read.
    if (dataFormat->FormatSize < offset + sizeof(WAVEFORMATEX)) return NULL;
    const WAVEFORMATEX* format = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(dataFormat) + offset);
    if ((ULONGLONG)offset + sizeof(WAVEFORMATEX) + format->cbSize > dataFormat->FormatSize) return NULL;
    return format;
}

BOOLEAN CMiniportWaveCyclicStreamUsbAudio::IsFormatSupported(const WAVEFORMATEX* format, PUSHORT tag) {
    USHORT result = 0;
    if (format != NULL) {
        switch (format->wFormatTag) {
        case WAVE_FORMAT_PCM:
        case WAVE_FORMAT_IEEE_FLOAT:
        case WAVE_FORMAT_ALAW:
        case WAVE_FORMAT_MULAW:
            result = format->wFormatTag;
            break;
        case WAVE_FORMAT_EXTENSIBLE:
            // The subtype is read only when the extra bytes hold it.
            if (format->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
                const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat;
                if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_PCM)) {
                    result = WAVE_FORMAT_PCM;
                } else if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
                    result = WAVE_FORMAT_IEEE_FLOAT;
                } else if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_ALAW)) {
                    result = WAVE_FORMAT_ALAW;
                } else if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_MULAW)) {
                    result = WAVE_FORMAT_MULAW;
                }
            }
            break;
        default:
            break;
        }
    }
    if (tag != NULL) *tag = result;
    TRACE_VERBOSE("CMiniportWaveCyclicStreamUsbAudio::IsFormatSupported: %s", result != 0 ? "supported" : "unsupported");
    return result != 0;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::ValidateFormat(const KSDATAFORMAT* dataFormat,
                                                           const WAVEFORMATEX** format, PUSHORT tag) {
    const WAVEFORMATEX* wave = GetWaveFormatEx(dataFormat);
    if (wave == NULL) {
        TRACE_ERROR("stream format: no wave format in the data format");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    CMiniportWaveCyclicUsbAudio::DumpWaveFormatEx(wave);
    if (!IsFormatSupported(wave, tag)) {
        TRACE_ERROR("stream format: format tag 0x%04x is not supported", wave->wFormatTag);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Every size the stream derives divides by one of these.
    if (wave->nChannels == 0 || wave->wBitsPerSample == 0 || wave->wBitsPerSample % 8 != 0 ||
        wave->nSamplesPerSec == 0 || (ULONG)wave->nBlockAlign != (ULONG)wave->nChannels * (wave->wBitsPerSample / 8) ||
        GetMaximumDmaBufferSize(wave->nBlockAlign, wave->nSamplesPerSec) == 0) {
        TRACE_ERROR("stream format: %u channels, %u bits, %u Hz, block align %u is no stream format",
                    wave->nChannels, wave->wBitsPerSample, wave->nSamplesPerSec, wave->nBlockAlign);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    *format = wave;
    return STATUS_SUCCESS;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::GetBytesInFlight(BOOLEAN capture) const {
    ULONGLONG ms = capture ? CaptureMsPerTransfer : RenderMsPerTransfer;
    ULONGLONG transfers = capture ? CaptureTransfersInFlight : RenderTransfersInFlight;
    return ClampToUlong((ULONGLONG)BlockAlign * (SampleRate / 1000) * ms * transfers);
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::ApplyFormat(USHORT channels, USHORT bits, ULONG rate) {
    Channels = channels;
    BitsPerSample = bits;
    SampleRate = rate;
    BlockAlign = (ULONG)channels * bits / 8;
    NTSTATUS status = Clock.Reset(Capture, BufferBytes, BlockAlign);
    BytesInFlight = GetBytesInFlight(Capture);
    return status;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::Init(CMiniportWaveCyclicUsbAudio* miniport, ULONG pinId,
                                                 BOOLEAN capture, PKSDATAFORMAT dataFormat,
                                                 PSERVICEGROUP* serviceGroup) {
    TRACE_VERBOSE("CMiniportWaveCyclicStreamUsbAudio::Init: pin %u, %s", pinId, capture ? "capture" : "render");
    if (serviceGroup != NULL) *serviceGroup = NULL;
    Miniport = miniport;
    Capture = capture;
    State = KSSTATE_STOP;
    Buffer = NULL;
    ResetPositions();
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL || serviceGroup == NULL) return STATUS_INVALID_DEVICE_REQUEST;

    NTSTATUS status = PcNewServiceGroup(&ServiceGroup, NULL);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::Init: no service group (0x%08x)", (ULONG)status);
        ServiceGroup = NULL;
        return status;
    }

    const WAVEFORMATEX* format = NULL;
    USHORT tag = 0;
    status = ValidateFormat(dataFormat, &format, &tag);
    if (NT_SUCCESS(status)) {
        status = AllocateBuffer(GetMaximumDmaBufferSize(format->nBlockAlign, format->nSamplesPerSec), NULL);
    }
    if (NT_SUCCESS(status)) {
        status = adapter->SetStreamFormat(capture, tag, format->nChannels, format->wBitsPerSample,
                                          format->nSamplesPerSec);
        FormatSet = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        // Every new render stream puts the output delay back to its default.
        if (!capture) Miniport->SetOutputDelay(4);
        status = ApplyFormat(format->nChannels, format->wBitsPerSample, format->nSamplesPerSec);
    }
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::Init: failed (0x%08x)", (ULONG)status);
        // Nothing the stream took may outlive a failed Init: the adapter's format, the buffer
        // and the service group go now, so the stream's end has nothing left to undo.
        if (FormatSet) {
            adapter->CloseStream(capture);
            FormatSet = FALSE;
        }
        FreeBuffer();
        ServiceGroup->Release();
        ServiceGroup = NULL;
        return status;
    }
    ServiceGroup->AddRef();
    *serviceGroup = ServiceGroup;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::SetFormat(PKSDATAFORMAT dataFormat) {
    if (State == KSSTATE_RUN) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::SetFormat: refused while running");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    // A refused format changes nothing, not even a paused stream's place at the adapter.
    const WAVEFORMATEX* format = NULL;
    USHORT tag = 0;
    NTSTATUS status = ValidateFormat(dataFormat, &format, &tag);
    if (!NT_SUCCESS(status)) return status;

    const BOOLEAN paused = State == KSSTATE_PAUSE;
    if (paused) status = PauseStream();
    if (NT_SUCCESS(status)) {
        ULONG rate = format->nSamplesPerSec;
        if (rate == 176000) {
            TRACE_WARNING("CMiniportWaveCyclicStreamUsbAudio::SetFormat: 176000 Hz taken as 176400 Hz");
            rate = 176400;
        }
        status = adapter->ChangeStreamFormat(Capture, tag, format->nChannels, format->wBitsPerSample, rate);
        if (NT_SUCCESS(status)) {
            FormatSet = TRUE;
            FreeBuffer();
            status = AllocateBuffer(GetMaximumDmaBufferSize(format->nBlockAlign, rate), NULL);
        }
        if (NT_SUCCESS(status)) status = ApplyFormat(format->nChannels, format->wBitsPerSample, rate);
    }
    if (!NT_SUCCESS(status)) TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::SetFormat: failed (0x%08x)", (ULONG)status);
    if (paused) {
        // The stream was paused at the adapter for the change; it goes back whatever happened.
        NTSTATUS restart = StartStream();
        if (NT_SUCCESS(status)) status = restart;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// States

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::StartStream() {
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = adapter->StartStream(Capture);
    if (!NT_SUCCESS(status)) return status;
    if (IsAsioMode()) {
        // Three halves, or twice what the engine keeps in flight, or the engine's own transfer
        // buffer when that is larger; SetBufferSize keeps it within the allocation.
        ULONGLONG size = 3ull * AsioHalfBytes();
        if (size < 2ull * BytesInFlight) size = 2ull * BytesInFlight;
        // The client's halves fill that much at most: a buffer made larger only to take the
        // engine's largest transfer, filled whole, would have the client run that far ahead of
        // the device at the start (a burst of switches) and stay as far behind it.
        const ULONGLONG fill = size;
        ULONG packet = adapter->GetPacketBytes(Capture);
        if (packet > size) {
            if (BlockAlign == 0 || packet % BlockAlign != 0) {
                TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::StartStream: %u transfer bytes are no whole frames",
                            packet);
                return STATUS_UNSUCCESSFUL;
            }
            size = packet;
        }
        // The render side of a duplex client reads a lead behind the halves the capture side has
        // it write, and its engine takes its first transfers at once: halves this small come too
        // seldom for three of them to hold that lead besides the half being written.
        const ULONGLONG transferFrames = (ULONGLONG)(SampleRate / 1000) * RenderMsPerTransfer;
        if (!Capture && !HasClientEvent() && AsioBuffer.GetHalfSize() < kPacedHalfTransfers * transferFrames) {
            size += 2ull * BytesInFlight;
        }
        // Behind a capture side that paces its switches the reads keep a longer lead (see
        // RenderPositionHint), which must stay within two thirds of the buffer as well.
        const ULONGLONG captureFrames = (ULONGLONG)(SampleRate / 1000) * CaptureMsPerTransfer;
        if (!Capture && !HasClientEvent() && AsioBuffer.GetHalfSize() < kPacedHalfTransfers * captureFrames) {
            size += 2ull * kPacedCaptureLeadTransfers * captureFrames * BlockAlign;
        }
        SetBufferSize(ClampToUlong(size));
        WriteULongRelease(&ClientFillBytes, fill < BufferBytes ? (ULONG)fill : BufferBytes);
        // A stream started again starts its halves over as a new block does: a half left part
        // filled by the last run would hand the client that run's frames first, and the client,
        // started over too, expects half 0 first.
        AsioBuffer.ResetHalves();
        if (HasClientEvent()) InterlockedExchange(&Miniport->PendingClientSignals, 0);
    }
    WriteULongRelease(&Halted, FALSE);
    if (Capture) {
        Clock.Reset(Capture, BufferBytes, BlockAlign);
        ResetPositions();
        // The capture engine gets the whole buffer to fill; the port's reads hand each region
        // back as it takes it out.
        if (Buffer != NULL && BufferBytes != 0) adapter->QueueCaptureBuffer(Buffer, BufferBytes);
    } else {
        ResetPositions();
        InterlockedExchange(&Miniport->ClientSignalOutstanding, 0);
        Miniport->FirstTimingPending = TRUE;
        InterlockedExchange(&ClientReady, 0);
    }
    return status;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::RunStream() {
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    if (IsAsioMode() && !Capture) {
        // The render engine runs once the client reports its start. The state still reads
        // PAUSE here, so the service only primes the first half before the client's signal.
        if (HasClientEvent()) {
            Miniport->ServiceStream(FALSE);
            Miniport->SignalAsioEvent();
        }
        return STATUS_SUCCESS;
    }
    return adapter->RunStream(Capture);
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::HaltStream() {
    if (!Capture) WriteULongRelease(&Halted, TRUE);
    Clock.SetTimeSink(NULL);
    PADAPTERUSBAUDIO adapter = AdapterOf();
    NTSTATUS status = adapter != NULL ? adapter->HaltStream(Capture) : ReleasedStatus();
    // The clock would go on at the last rate; a paused stream's position holds where the
    // engine stopped (on a whole frame, where a later start offset leaves it), or the port
    // would count the pause as played.
    Clock.SetPosition(FrameAlignedPosition());
    return status;
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PauseStream() {
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL) return ReleasedStatus();
    return adapter->PauseStream(Capture);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::SetState(KSSTATE state) {
    if (state == State) return STATUS_SUCCESS;
    if (state > State && Miniport != NULL && Miniport->IsWithdrawn()) {
        // The adapter no longer reports to this stream's filter: started, it would starve.
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::SetState: the subdevice was withdrawn");
        return STATUS_DELETE_PENDING;
    }
    TRACE_VERBOSE("CMiniportWaveCyclicStreamUsbAudio::SetState: %s -> %s", StateName(State), StateName(state));
    NTSTATUS status = STATUS_SUCCESS;
    if (State == KSSTATE_STOP && state == KSSTATE_ACQUIRE) {
        Clock.Reset(Capture, BufferBytes, BlockAlign);
        ResetPositions();
        PublishState(&State, KSSTATE_ACQUIRE);
    } else if (State == KSSTATE_ACQUIRE && state == KSSTATE_STOP) {
        PADAPTERUSBAUDIO adapter = AdapterOf();
        if (adapter != NULL) adapter->StopStream(Capture);
        Clock.Reset(Capture, BufferBytes, BlockAlign);
        ResetPositions();
        PublishState(&State, KSSTATE_STOP);
    } else if (State == KSSTATE_ACQUIRE && state == KSSTATE_PAUSE) {
        status = StartStream();
        if (NT_SUCCESS(status)) PublishState(&State, KSSTATE_PAUSE);
    } else if (State == KSSTATE_PAUSE && state == KSSTATE_ACQUIRE) {
        status = PauseStream();
        PublishState(&State, KSSTATE_ACQUIRE);
    } else if (State == KSSTATE_PAUSE && state == KSSTATE_RUN) {
        SetStartOffset();
        status = RunStream();
        WriteULongRelease(&Halted, FALSE);
        // The port treats the pin as running either way; the stream follows it.
        PublishState(&State, KSSTATE_RUN);
    } else if (State == KSSTATE_RUN && state == KSSTATE_PAUSE) {
        PublishState(&State, KSSTATE_PAUSE);
        status = HaltStream();
    } else {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::SetState: %s -> %s is not one step", StateName(State),
                    StateName(state));
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::SetState: 0x%08x", (ULONG)status);
    return status;
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStreamUsbAudio::SetNotificationFreq(ULONG interval, PULONG framingSize) {
    if (framingSize != NULL) {
        *framingSize = ClampToUlong((ULONGLONG)interval * SampleRate / 1000 * BlockAlign);
    }
    return interval;
}

// ---------------------------------------------------------------------------------------------
// Positions

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::GetPosition(PULONG position) {
    if (position == NULL) return STATUS_INVALID_PARAMETER;
    ULONG clock = Clock.GetPosition();
    // The port reads a capture buffer up to this position. The clock runs on between reports
    // and would point past the last byte the engine delivered: the port would copy stale bytes
    // and hand their region back while the engine still fills it. The capture position is the
    // end of what was delivered.
    *position = Capture ? ReadULongAcquire(&WritePosition) : clock;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    if (physicalPosition == NULL) return STATUS_INVALID_PARAMETER;
    ULONGLONG bytesPerSecond = (ULONGLONG)BlockAlign * SampleRate;
    if (bytesPerSecond == 0 || *physicalPosition < 0) return STATUS_INVALID_DEVICE_REQUEST;
    // Whole seconds and the rest apart, so that no byte position overflows the product.
    ULONGLONG bytes = (ULONGLONG)*physicalPosition;
    ULONGLONG units = bytes / bytesPerSecond * 10000000ull + bytes % bytesPerSecond * 10000000ull / bytesPerSecond;
    *physicalPosition = (LONGLONG)units;
    return STATUS_SUCCESS;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::FrameAlignedPosition() {
    ULONG position = Clock.GetPosition();
    if (BlockAlign == 0 || BufferBytes == 0) return 0;
    ULONGLONG rounded = ((ULONGLONG)position + BlockAlign - 1) / BlockAlign * BlockAlign;
    return (ULONG)(rounded % BufferBytes);
}

VOID CMiniportWaveCyclicStreamUsbAudio::SetStartOffset() {
    ULONG offset = FrameAlignedPosition();
    // A paused render stream goes on exactly where its engine stopped reading: the bytes from
    // there on were written by the client and never played. The clock runs up to a few
    // transfers ahead of the engine, so moving the read position to it would skip them.
    if (!ReadULongAcquire(&Halted)) WriteULongRelease(&ReadPosition, offset);
    Clock.SetPosition(offset);
}

VOID CMiniportWaveCyclicStreamUsbAudio::UpdatePosition(ULONG bytes, ULONG milliseconds) {
    Clock.Update(bytes, milliseconds);
    if (Capture) NoteEngineStep(bytes);
    // Capture: the engine fills the queued regions in buffer order from the start, so the
    // bytes it reports delivered end at the write position. The count, not the clock (which
    // re-anchors on its interpolation and may run ahead of the data), gives it, and only whole
    // frames count: the service converts frame by frame up to it.
    if (Capture && BufferBytes != 0 && BlockAlign != 0) {
        // A stop resets the count while completions still advance it.
        const ULONGLONG delivered =
            (ULONGLONG)InterlockedExchangeAdd64((LONGLONG volatile*)&CaptureDelivered, (LONGLONG)bytes) + bytes;
        // The port reads it from its own thread (GetPosition) while completions advance it.
        WriteULongRelease(&WritePosition, (ULONG)((delivered - delivered % BlockAlign) % BufferBytes));
    }
}

VOID CMiniportWaveCyclicStreamUsbAudio::ResetPositions() {
    // Completions may still be updating the write position while the stream stops.
    WriteULongRelease(&WritePosition, 0);
    WriteULongRelease(&ReadPosition, 0);
    InterlockedExchange64((LONGLONG volatile*)&CaptureDelivered, 0);
    KIRQL irql;
    KeAcquireSpinLock(&PaceLock, &irql);
    PaceMoved = PaceCounted = 0;
    PaceCountedTime = 0;
    PaceStepBytes = 0;
    KeReleaseSpinLock(&PaceLock, irql);
}

STDMETHODIMP_(void) CMiniportWaveCyclicStreamUsbAudio::Silence(PVOID buffer, ULONG byteCount) {
    // The port silences what it thinks its client left unwritten ahead of the play position.
    // An ASIO render stream's client writes its halves, which the service copies in there; the
    // port never writes it, and its silence would wipe the halves before they play.
    if (!Capture && IsAsioMode()) return;
    FillSilence(buffer, byteCount);
}

VOID CMiniportWaveCyclicStreamUsbAudio::FillSilence(PVOID buffer, ULONG byteCount) {
    if (buffer == NULL || byteCount == 0) return;
    UCHAR fill = 0x00;
    if (BitsPerSample == 8) {
        fill = 0x80;
    } else if (AsioBuffer.IsDsd()) {
        fill = ASIO_DSD_SILENCE_BYTE;
    }
    RtlFillMemory(buffer, byteCount, fill);
}

// ---------------------------------------------------------------------------------------------
// IDmaChannel

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::AllocateBuffer(ULONG bufferSize,
                                                                          PPHYSICAL_ADDRESS constraint) {
    UNREFERENCED_PARAMETER(constraint);   // pool memory; no device addresses it
    if (bufferSize == 0) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(DriverPoolType, bufferSize, StreamBufferTag);
    if (buffer == NULL) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::AllocateBuffer: no memory for %u bytes", bufferSize);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, bufferSize);
    // A second allocation replaces the first instead of leaking it.
    FreeBuffer();
    Buffer = buffer;
    AllocatedBytes = BufferBytes = bufferSize;
    ResetPositions();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWaveCyclicStreamUsbAudio::FreeBuffer() {
    if (Buffer != NULL) {
        ExFreePoolWithTag(Buffer, StreamBufferTag);
        Buffer = NULL;
    }
    AllocatedBytes = BufferBytes = 0;
    ResetPositions();
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStreamUsbAudio::TransferCount() { return BufferBytes; }

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStreamUsbAudio::MaximumBufferSize() {
    return GetMaximumDmaBufferSize(BlockAlign, SampleRate);
}

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStreamUsbAudio::AllocatedBufferSize() { return AllocatedBytes; }

STDMETHODIMP_(ULONG) CMiniportWaveCyclicStreamUsbAudio::BufferSize() { return BufferBytes; }

STDMETHODIMP_(void) CMiniportWaveCyclicStreamUsbAudio::SetBufferSize(ULONG bufferSize) {
    // Whole frames only: a buffer ending in a partial frame would make the engines convert a
    // split sample at every wrap.
    if (BlockAlign != 0) bufferSize -= bufferSize % BlockAlign;
    if (bufferSize == 0 || bufferSize > AllocatedBytes || bufferSize < BytesInFlight) {
        TRACE_VERBOSE("CMiniportWaveCyclicStreamUsbAudio::SetBufferSize: %u ignored", bufferSize);
        return;
    }
    BufferBytes = bufferSize;
    ResetPositions();
}

STDMETHODIMP_(PVOID) CMiniportWaveCyclicStreamUsbAudio::SystemAddress() { return Buffer; }

STDMETHODIMP_(PHYSICAL_ADDRESS) CMiniportWaveCyclicStreamUsbAudio::PhysicalAddress(PPHYSICAL_ADDRESS physicalAddress) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = (LONGLONG)(LONG_PTR)Buffer;
    if (physicalAddress != NULL) *physicalAddress = address;
    return address;
}

STDMETHODIMP_(PADAPTER_OBJECT) CMiniportWaveCyclicStreamUsbAudio::GetAdapterObject() { return NULL; }

ULONG CMiniportWaveCyclicStreamUsbAudio::OffsetInBuffer(PVOID address) const {
    if (Buffer == NULL || address == NULL) return InvalidOffset;
    PUCHAR p = (PUCHAR)address;
    if (p < Buffer || p >= Buffer + BufferBytes) return InvalidOffset;
    return (ULONG)(p - Buffer);
}

STDMETHODIMP_(void) CMiniportWaveCyclicStreamUsbAudio::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
    ULONG offset = OffsetInBuffer(destination);
    if (offset == InvalidOffset || source == NULL) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::CopyTo: destination outside the cyclic buffer");
        return;
    }
    // Never more than one buffer's worth: the rest would overwrite what was just written.
    if (byteCount > BufferBytes) byteCount = BufferBytes;
    if (gDumpCapture == DUMP_RENDER_CLIENT_BYTES) DumpAudioBytes((const UCHAR*)source, byteCount);
    ULONG toEnd = BufferBytes - offset;
    ULONG first = byteCount < toEnd ? byteCount : toEnd;
    RtlCopyMemory(Buffer + offset, source, first);
    if (byteCount > first) RtlCopyMemory(Buffer, (PUCHAR)source + first, byteCount - first);
}

STDMETHODIMP_(void) CMiniportWaveCyclicStreamUsbAudio::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
    ULONG offset = OffsetInBuffer(source);
    if (offset == InvalidOffset || destination == NULL) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::CopyFrom: source outside the cyclic buffer");
        return;
    }
    if (byteCount > BufferBytes) byteCount = BufferBytes;
    PADAPTERUSBAUDIO adapter = AdapterOf();
    ULONG toEnd = BufferBytes - offset;
    ULONG first = byteCount < toEnd ? byteCount : toEnd;
    RtlCopyMemory(destination, Buffer + offset, first);
    // Each region read out is free again for the capture engine.
    if (first != 0 && adapter != NULL) adapter->QueueCaptureBuffer(Buffer + offset, first);
    ULONG rest = byteCount - first;
    if (rest != 0) {
        RtlCopyMemory((PUCHAR)destination + first, Buffer, rest);
        if (adapter != NULL) adapter->QueueCaptureBuffer(Buffer, rest);
    }
    if (gDumpCapture == DUMP_CAPTURE_CLIENT_BYTES) DumpAudioBytes((const UCHAR*)destination, byteCount);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStreamUsbAudio::SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) {
    UNREFERENCED_PARAMETER(contentId);
    UNREFERENCED_PARAMETER(drmRights);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Service

VOID CMiniportWaveCyclicStreamUsbAudio::ServiceOnce(BOOLEAN toggle, CMiniportWaveCyclicStreamUsbAudio* follow) {
    if (!IsAsioMode()) {
        if (InterlockedExchange(&ServiceGuard, 1) != 0) return;
        Service(toggle, follow);
        InterlockedExchange(&ServiceGuard, 0);
        return;
    }
    // An ASIO stream's passes come from the engine, from the client's start report and (paced)
    // from the timer, and they meet; a pass asked for while one runs is run by that one after
    // it. A start report met that way would otherwise wait for the next transfer, and when the
    // capture side of a duplex client switched first, its half would be queued a half late
    // (a half of silence before it).
    InterlockedExchange(&ServiceAgain, 1);
    for (;;) {
        if (InterlockedExchange(&ServiceGuard, 1) != 0) return;
        while (InterlockedExchange(&ServiceAgain, 0) != 0) Service(toggle, follow);
        InterlockedExchange(&ServiceGuard, 0);
        if (InterlockedCompareExchange(&ServiceAgain, 0, 0) == 0) return;
    }
}

VOID CMiniportWaveCyclicStreamUsbAudio::Service(BOOLEAN toggle, CMiniportWaveCyclicStreamUsbAudio* follow) {
    if (!IsAsioMode()) {
        // Without an ASIO block the port moves the data: it is told to look. A port the
        // miniport has let go of (its subdevice withdrawn) is not called.
        if (Miniport != NULL && ServiceGroup != NULL) Miniport->NotifyPort(ServiceGroup);
        return;
    }
    if (Miniport == NULL || Buffer == NULL || BufferBytes == 0 || BlockAlign == 0) return;
    const KSSTATE state = (KSSTATE)ReadULongAcquire((ULONG const volatile*)&State);
    if (Capture) {
        ServiceCapture();
    } else if (state == KSSTATE_RUN) {
        ServiceRender(toggle, follow);
    } else {
        TRACE_WARNING("CMiniportWaveCyclicStreamUsbAudio::Service: render stream in %s, nothing moved",
                      StateName(state));
    }
}

ULONG CMiniportWaveCyclicStreamUsbAudio::QueuedBytes() const {
    if (BufferBytes == 0) return 0;
    ULONG w = ReadULongAcquire(&WritePosition) % BufferBytes;
    ULONG r = ReadULongAcquire(&ReadPosition) % BufferBytes;
    return w >= r ? w - r : BufferBytes - r + w;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::AsioHalfBytes() const {
    return ClampToUlong((ULONGLONG)AsioBuffer.GetHalfSize() * BlockAlign);
}

VOID CMiniportWaveCyclicStreamUsbAudio::ServiceCapture() {
    const ULONG halfFrames = AsioBuffer.GetHalfSize();
    if (halfFrames == 0) return;
    const BOOLEAN paced = PacesSwitches();
    // At most two rounds per half of queued data: the loop ends when a half is not completed,
    // and a completed half always consumed what it needed.
    for (;;) {
        ULONG position = AsioBuffer.GetPositionInHalf();
        if (position >= halfFrames) position = 0;
        ULONG needed = ClampToUlong((ULONGLONG)(halfFrames - position) * BlockAlign);
        ULONG queued = QueuedBytes();
        if (paced) {
            const ULONG lag = PaceLagBytes();
            queued = queued > lag ? queued - lag : 0;
        }
        ULONG length = needed < queued ? needed : queued;
        if (length == 0) break;
        ULONG r = ReadULongAcquire(&ReadPosition) % BufferBytes;
        CopyToAsioBuffer(Buffer + r, length);
        const BOOLEAN full = length >= needed;
        if (full) {
            AsioBuffer.ToggleBufferIndex();
            Miniport->SignalAsioEvent();
            SignalClientEvent();
        }
        WriteULongRelease(&ReadPosition, (ULONG)(((ULONGLONG)r + length) % BufferBytes));
        if (!full) break;
    }
    if (!paced) return;
    // The current half completes once the pacing counts the bytes it still needs; bytes the
    // engine has not delivered yet bring their own service.
    ULONG position = AsioBuffer.GetPositionInHalf();
    if (position >= halfFrames) position = 0;
    const ULONG needed = ClampToUlong((ULONGLONG)(halfFrames - position) * BlockAlign);
    const ULONG queued = QueuedBytes();
    if (queued >= needed) SchedulePacedService(queued - needed);
}

VOID CMiniportWaveCyclicStreamUsbAudio::ServiceRender(BOOLEAN toggle, CMiniportWaveCyclicStreamUsbAudio* follow) {
    const ULONG halfBytes = AsioHalfBytes();
    if (halfBytes == 0 || halfBytes > BufferBytes) return;
    const ULONG queued = PacedQueuedBytes();
    // A gone device plays nothing more: the client is not asked for halves that would only fill
    // the buffer (it has its wake-up with the status).
    const BOOLEAN askClient = HasClientEvent() && !AsioBuffer.IsDeviceGone();
    if (InterlockedExchange(&ClientReady, 0) != 0) {
        // The client filled a half: flip (unless the capture side owns the halves), advance the
        // write position a half per outstanding signal and copy the last one.
        if (toggle) AsioBuffer.ToggleBufferIndex();
        // Beside a capture block the render block works on the half the capture block does not,
        // taken here, in the pass that copies: a half taken before the pass, by a caller that
        // then waited for it, may be one the capture side has switched away from since, and the
        // copy would take the half the client has just written instead of the one before it.
        if (follow != NULL) AsioBuffer.SetBufferIndex(1 - (follow->AsioBuffer.GetCurrentHalf() & 1));
        while (Miniport->PendingClientSignals != 0) {
            LONG left = InterlockedDecrement(&Miniport->PendingClientSignals);
            ULONG w = ReadULongAcquire(&WritePosition) % BufferBytes;
            if (left == 0) CopyFromAsioBuffer(Buffer + w, halfBytes);
            WriteULongRelease(&WritePosition, (ULONG)(((ULONGLONG)w + halfBytes) % BufferBytes));
            if (left <= 0) break;
        }
        // The client's half is queued: from here on a signal asks it for the next one. Cleared
        // at the start report instead, a pass that had read no start yet could signal again
        // before this half was queued, and the second signal would queue a half of silence.
        if (HasClientEvent()) InterlockedExchange(&Miniport->ClientSignalOutstanding, 0);
        // Room for one more half beyond the one just queued: ask the client for it. Signed, so
        // that a nearly full buffer never reads as a huge free space.
        if (askClient && (LONGLONG)ClientFill() - halfBytes - queued > (LONGLONG)halfBytes) {
            Miniport->SignalAsioEvent();
            return;
        }
    } else if (askClient && (LONGLONG)ClientFill() - PacedQueuedBytes() > (LONGLONG)halfBytes) {
        Miniport->SignalAsioEvent();
        return;
    }
    // No room for another half yet: the service runs again when the pacing frees it. Room
    // the engine has not taken yet comes with its own service.
    if (!PacesSwitches()) return;
    const ULONG real = QueuedBytes();
    const ULONG fillBytes = ClientFill();
    if ((LONGLONG)fillBytes - halfBytes - real > 0) SchedulePacedService(fillBytes - halfBytes - real - 1);
}

VOID CMiniportWaveCyclicStreamUsbAudio::FirstTimingNotification() {
    if (Capture || !IsAsioMode() || Buffer == NULL || BufferBytes == 0) return;
    const ULONG halfBytes = AsioHalfBytes();
    ULONG w = ReadULongAcquire(&WritePosition) % BufferBytes;
    CopyFromAsioBuffer(Buffer + w, halfBytes);
    WriteULongRelease(&WritePosition, (ULONG)(((ULONGLONG)w + halfBytes) % BufferBytes));
}

VOID CMiniportWaveCyclicStreamUsbAudio::CopyToAsioBuffer(PUCHAR region, ULONG length) {
    ULONG offset = OffsetInBuffer(region);
    if (offset == InvalidOffset || BlockAlign == 0) return;
    PADAPTERUSBAUDIO adapter = AdapterOf();
    ULONG toEnd = BufferBytes - offset;
    ULONG first = length < toEnd ? length : toEnd;
    AsioBuffer.CopyToAsio(region, first / BlockAlign, BlockAlign, BitsPerSample);
    if (first != 0) {
        // Each region converted is free again for the capture engine.
        if (adapter != NULL) adapter->QueueCaptureBuffer(region, first);
        if (gDumpCapture == DUMP_CAPTURE_CLIENT_BYTES) DumpAudioBytes(region, first);
    }
    ULONG rest = length - first;
    if (rest != 0) {
        if (rest > BufferBytes) rest = BufferBytes;
        AsioBuffer.CopyToAsio(Buffer, rest / BlockAlign, BlockAlign, BitsPerSample);
        if (adapter != NULL) adapter->QueueCaptureBuffer(Buffer, rest);
        if (gDumpCapture == DUMP_CAPTURE_CLIENT_BYTES) DumpAudioBytes(Buffer, rest);
    }
}

VOID CMiniportWaveCyclicStreamUsbAudio::CopyFromAsioBuffer(PUCHAR region, ULONG length) {
    if (length > BufferBytes) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio::CopyFromAsioBuffer: %u bytes exceed the %u-byte buffer",
                    length, BufferBytes);
        return;
    }
    ULONG offset = OffsetInBuffer(region);
    if (offset == InvalidOffset || BlockAlign == 0) return;
    ULONG toEnd = BufferBytes - offset;
    ULONG first = length < toEnd ? length : toEnd;
    AsioBuffer.CopyFromAsio(region, first / BlockAlign, BlockAlign, BitsPerSample);
    if (gDumpCapture == DUMP_RENDER_CLIENT_BYTES) DumpAudioBytes(region, first);
    ULONG rest = length - first;
    if (rest != 0) {
        AsioBuffer.CopyFromAsio(Buffer, rest / BlockAlign, BlockAlign, BitsPerSample);
        if (gDumpCapture == DUMP_RENDER_CLIENT_BYTES) DumpAudioBytes(Buffer, rest);
    }
}

VOID CMiniportWaveCyclicStreamUsbAudio::ConsumeRenderBytes(ULONG count) {
    PADAPTERUSBAUDIO adapter = AdapterOf();
    if (adapter == NULL || Buffer == NULL || BufferBytes == 0) return;
    // The engine may ask for more than the buffer holds; each byte is handed over at most once.
    if (count > BufferBytes) count = BufferBytes;
    ULONG r = ReadULongAcquire(&ReadPosition) % BufferBytes;
    ULONG w = ReadULongAcquire(&WritePosition) % BufferBytes;
    ULONG toEnd = BufferBytes - r;
    if (count <= toEnd) {
        if (count != 0) adapter->QueueRenderBuffer(Buffer + r, count);
    } else {
        adapter->QueueRenderBuffer(Buffer + r, toEnd);
        adapter->QueueRenderBuffer(Buffer, count - toEnd);
    }
    ULONG next = (ULONG)(((ULONGLONG)r + count) % BufferBytes);
    WriteULongRelease(&ReadPosition, next);
    if (PacesSwitches()) {
        NoteEngineStep(count);
        const ULONG halfBytes = AsioHalfBytes();
        const ULONG queued = QueuedBytes();
        const ULONG fillBytes = ClientFill();
        if ((LONGLONG)fillBytes - halfBytes - queued > 0) SchedulePacedService(fillBytes - halfBytes - queued - 1);
    }
    // The client's halves arrive a half at a time: a read that passed the write position is
    // playing what the client has not written, and the engine is asked to fall back.
    if (IsAsioMode()) {
        BOOLEAN overtaken = (r > w && next > w && next < r) || (r < w && next > w);
        if (overtaken) adapter->RequestResync(FALSE);
    }
}

VOID CMiniportWaveCyclicStreamUsbAudio::ClearBuffer() {
    WriteULongRelease(&ReadPosition, ReadULongAcquire(&WritePosition));
    InterlockedExchange(&ClientReady, 0);
}

VOID CMiniportWaveCyclicStreamUsbAudio::RenderPositionHint(ULONG frames, ULONG lag, ULONG flags) {
    if (BlockAlign == 0 || BufferBytes == 0) return;
    if (ReadULongAcquire(&Halted)) return;   // a paused stream resumes where its engine stopped reading
    if (IsAsioMode()) {
        // The stream that holds the client's event paces itself; the other (the render side of
        // a duplex client) reads behind what was written by a lead the capture side sets.
        if (HasClientEvent()) return;
        WriteULongRelease(&ReadPosition, ReadULongAcquire(&WritePosition) % BufferBytes);
        LONGLONG hf = AsioBuffer.GetHalfSize();
        LONGLONG hi = AsioBufferFramesFromIndex(LargestAsioIndex, SampleRate, FALSE);
        LONGLONG lo = AsioBufferFramesFromIndex(0, SampleRate, FALSE);
        // A rate of neither family has no ASIO sizes: the read stays at the write position.
        if (hi == lo) return;
        // 64-bit and signed: the transfer size, a share of the span between the smallest and
        // the largest ASIO buffer by where this one lies in it, and the rest of the capture
        // half; never below 0 and never more than two thirds of the buffer.
        LONGLONG n = (LONGLONG)frames + (2 * hi - (LONGLONG)frames) * (hf - lo) / (hi - lo) + (hf - (LONGLONG)lag);
        // Given before the run's first transfers: those in flight besides the first are taken
        // at once as well, ahead of the lead a hint at a completion keeps.
        if ((flags & 1) != 0 && RenderTransfersInFlight > 1) n += (LONGLONG)(RenderTransfersInFlight - 1) * frames;
        // Halves small enough for the capture side to pace its switches come one to two of its
        // transfers (three at the most) later than the transfers that filled them: every hint,
        // the run's first as well, starts the reads that much further back. A first lead
        // without it left the reads a part of a half ahead of the client's next one, so a
        // switch that came a transfer late played what the client had not written, and the
        // next hint moved the reads back by more than a half.
        const LONGLONG captureFrames = (LONGLONG)(SampleRate / 1000) * CaptureMsPerTransfer;
        if (hf < (LONGLONG)kPacedHalfTransfers * captureFrames) n += (LONGLONG)kPacedCaptureLeadTransfers * captureFrames;
        LONGLONG most = (LONGLONG)BufferBytes * 2 / BlockAlign / 3;
        if (n < 0) n = 0;
        if (n > most) n = most;
        ULONGLONG back = ((ULONGLONG)BlockAlign * (ULONGLONG)n) % BufferBytes;
        const ULONG read = ReadULongAcquire(&ReadPosition);
        WriteULongRelease(&ReadPosition, (ULONG)(((ULONGLONG)read + BufferBytes - back) % BufferBytes));
        return;
    }
    ULONG position = Clock.GetPosition();
    ULONGLONG p = (position % BufferBytes) / BlockAlign * BlockAlign;
    if (flags & 1) {
        // That many transfers earlier, wrapped with a true modulo: the distance may exceed the
        // buffer.
        ULONGLONG back = ((ULONGLONG)BlockAlign * RenderTransfersInFlight * frames) % BufferBytes;
        p = (p + BufferBytes - back) % BufferBytes;
    }
    WriteULongRelease(&ReadPosition, (ULONG)p);
}

// ---------------------------------------------------------------------------------------------
// Switch pacing

BOOLEAN CMiniportWaveCyclicStreamUsbAudio::PacesSwitches() const {
    if (!IsAsioMode() || !HasClientEvent()) return FALSE;
    const ULONGLONG transferFrames =
        (ULONGLONG)(SampleRate / 1000) * (Capture ? CaptureMsPerTransfer : RenderMsPerTransfer);
    return (ULONGLONG)AsioBuffer.GetHalfSize() < kPacedHalfTransfers * transferFrames;
}

VOID CMiniportWaveCyclicStreamUsbAudio::NoteEngineStep(ULONG bytes) {
    const ULONGLONG now = KeQueryInterruptTime();
    const ULONGLONG bytesPerSecond = (ULONGLONG)BlockAlign * SampleRate;
    KIRQL irql;
    KeAcquireSpinLock(&PaceLock, &irql);
    if (PaceMoved == 0 && bytesPerSecond != 0) {
        // Capture: the count starts a step after the engine's first, so it trails the bytes
        // delivered by one to two steps and a delivery that comes a little late does not hold a
        // switch up. Render: at once; the room its steps free is what the client waits for.
        PaceCounted = 0;
        PaceCountedTime = Capture ? now + (ULONGLONG)bytes * 10000000ull / bytesPerSecond : now;
    }
    PaceMoved += bytes;
    PaceStepBytes = bytes;
    KeReleaseSpinLock(&PaceLock, irql);
}

ULONG CMiniportWaveCyclicStreamUsbAudio::PaceLagBytes(PULONGLONG countResumes) {
    const ULONGLONG now = KeQueryInterruptTime();
    const ULONGLONG bytesPerSecond = (ULONGLONG)BlockAlign * SampleRate;
    if (countResumes != NULL) *countResumes = now;
    if (bytesPerSecond == 0) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&PaceLock, &irql);
    // The count runs at the stream's rate from its anchor, held between the engine's bytes and
    // three of its steps behind them; the anchor moves only when a bound holds the count, and
    // by whole seconds, so no rounding accumulates.
    ULONGLONG elapsed = now > PaceCountedTime ? now - PaceCountedTime : 0;
    if (elapsed >= 10000000ull) {
        const ULONGLONG seconds = elapsed / 10000000ull;
        PaceCounted += seconds * bytesPerSecond;
        PaceCountedTime += seconds * 10000000ull;
        elapsed -= seconds * 10000000ull;
    }
    ULONGLONG counted = PaceCounted + elapsed * bytesPerSecond / 10000000ull;
    const ULONGLONG slack = 3ull * PaceStepBytes;
    BOOLEAN bound = FALSE;
    if (counted > PaceMoved) {
        counted = PaceMoved;
        bound = TRUE;
    }
    if (counted + slack < PaceMoved) {
        counted = PaceMoved - slack;
        bound = TRUE;
    }
    if (bound) {
        PaceCounted = counted;
        PaceCountedTime = now;
    }
    if (countResumes != NULL && PaceCountedTime > now) *countResumes = PaceCountedTime;
    const ULONGLONG lag = PaceMoved - counted;
    KeReleaseSpinLock(&PaceLock, irql);
    // Rounded up to whole frames: a part of a frame not yet counted is a frame not yet there.
    return ClampToUlong((lag + BlockAlign - 1) / BlockAlign * BlockAlign);
}

ULONG CMiniportWaveCyclicStreamUsbAudio::PacedQueuedBytes() {
    const ULONG queued = QueuedBytes();
    if (!PacesSwitches()) return queued;
    return ClampToUlong((ULONGLONG)queued + PaceLagBytes());
}

VOID CMiniportWaveCyclicStreamUsbAudio::SchedulePacedService(ULONG lag) {
    if (InterlockedCompareExchange(&PaceStopped, 0, 0) != 0 || BlockAlign == 0 || SampleRate == 0) return;
    ULONGLONG resumes = 0;
    const ULONG current = PaceLagBytes(&resumes);
    const ULONGLONG now = KeQueryInterruptTime();
    // The lag, rounded up to frames, is at most `lag` once the count is within lag's whole
    // frames of the engine's bytes.
    const ULONG allowed = lag / BlockAlign * BlockAlign;
    ULONGLONG wait = resumes > now ? resumes - now : 0;
    if (current > allowed) {
        const ULONGLONG bytesPerSecond = (ULONGLONG)BlockAlign * SampleRate;
        wait += ((ULONGLONG)(current - allowed) * 10000000ull + bytesPerSecond - 1) / bytesPerSecond;
    } else {
        wait = 0;
    }
    LARGE_INTEGER relative;
    relative.QuadPart = -(LONGLONG)wait;
    KeSetTimer(&PaceTimer, relative, &PaceDpc);
}

VOID CMiniportWaveCyclicStreamUsbAudio::PaceTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    CMiniportWaveCyclicStreamUsbAudio* stream = (CMiniportWaveCyclicStreamUsbAudio*)context;
    // Through the miniport, as every other service: it finds nothing once the stream is detached.
    if (stream != NULL && stream->Miniport != NULL) stream->Miniport->ServiceStream(stream->Capture);
}

VOID CMiniportWaveCyclicStreamUsbAudio::StopSwitchPace() {
    InterlockedExchange(&PaceStopped, 1);
    KeCancelTimer(&PaceTimer);
    // A timer DPC already running may set the timer again before it ends.
    KeFlushQueuedDpcs();
    KeCancelTimer(&PaceTimer);
}

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::SetOutputDelay(ULONG milliseconds) {
    // Clamped here as the adapter clamps it, before any arithmetic: the value is the client's.
    if (milliseconds < MinimumOutputDelayMs) milliseconds = MinimumOutputDelayMs;
    if (milliseconds > MaximumOutputDelayMs) milliseconds = MaximumOutputDelayMs;
    if (Miniport != NULL) Miniport->SetOutputDelay(milliseconds);
    ULONG inFlight = GetBytesInFlight(Capture);
    ULONGLONG lead = (ULONGLONG)SampleRate * milliseconds / 2000 * BlockAlign;
    BytesInFlight = lead <= inFlight ? inFlight - (ULONG)lead : inFlight;
    return STATUS_SUCCESS;
}

VOID CMiniportWaveCyclicStreamUsbAudio::SignalClientEvent() {
    KIRQL irql;
    KeAcquireSpinLock(&ClientEventLock, &irql);
    PKEVENT event = ClientEvent;
    if (event != NULL) {
        // Counted before the client can wake: its start report may reach the render service
        // before this thread runs on, and a signal not yet counted there would leave that
        // report without a half to copy and the next one with two.
        if (Miniport != NULL) InterlockedIncrement(&Miniport->PendingClientSignals);
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&ClientEventLock, irql);
}

VOID CMiniportWaveCyclicStreamUsbAudio::ReleaseClientEvent() {
    KIRQL irql;
    KeAcquireSpinLock(&ClientEventLock, &irql);
    PKEVENT event = ClientEvent;
    WritePointerRelease((PVOID volatile*)&ClientEvent, NULL);
    ClientEventHandle = NULL;
    KeReleaseSpinLock(&ClientEventLock, irql);
    if (event != NULL) ObDereferenceObject(event);
}

VOID CMiniportWaveCyclicStreamUsbAudio::SetDeviceError(NTSTATUS status) {
    if (!IsAsioMode()) {
        TRACE_ERROR("CMiniportWaveCyclicStreamUsbAudio: %s stream error 0x%08x", Capture ? "capture" : "render",
                    (ULONG)status);
        return;
    }
    // The client waits on its event between halves; a lost device produces no more halves, so
    // without a wake-up it would find the status only when its wait runs out. Every failing
    // transfer of the gone device reports it; the client is woken for the first report only.
    const BOOLEAN known = AsioBuffer.IsDeviceGone();
    if (AsioBuffer.SetDeviceStatus(status) && !known) SignalClientEvent();
}

VOID CMiniportWaveCyclicStreamUsbAudio::PowerChangeNotify(ULONG deviceState) {
    TRACE_POWER("CMiniportWaveCyclicStreamUsbAudio: %s stream, device state D%u", Capture ? "capture" : "render",
                deviceState - 1);
}
