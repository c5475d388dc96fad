// WaveCyclic pin instances: creation on a filter handle from a KSPIN_CONNECT and its data
// format, the stream the miniport makes for it, the connection and audio-position properties,
// the client's data through IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM into and out of the
// stream's cyclic buffer, the periodic service, and close.
//
// Locks: `control` (a std::mutex) serialises the pin's passive-level calls into the stream
// (SetState, SetFormat, SetBufferSize, close), as PortCls serialises them per pin. `data` (a
// spin lock) guards the byte counts and the copies, which the service reaches at DISPATCH_LEVEL
// from the timer or from the miniport's Notify. Neither is held while the other is taken in the
// opposite order: control may take data, never the reverse.
#include "PcInternal.h"

#include <ksmedia.h>
#include <mmreg.h>
#include <string.h>

namespace portcls {

namespace {

constexpr ULONG kPinSignature = 0x206E6950;    // "Pin "
constexpr ULONG kNotificationMs = 10;          // the engine's period: the port services this often
constexpr ULONG kDataFormatHeader = sizeof(KSDATAFORMAT);

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG pin)
{
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + (SIZE_T)pin * d->PinSize);
}

bool GuidMatches(const GUID& a, const GUID& b)
{
    // KSDATAFORMAT_SUBTYPE_WILDCARD is GUID_NULL.
    return IsEqualGUIDAligned(a, GUID_NULL) || IsEqualGUIDAligned(b, GUID_NULL) || IsEqualGUIDAligned(a, b);
}

// A well-formed KSDATAFORMAT_WAVEFORMATEX audio format of `size` bytes: the header, then a
// WAVEFORMATEX whose cbSize bytes lie inside FormatSize, and sizes that later divisions can
// trust. *wave receives the WAVEFORMATEX.
bool ValidWaveFormat(const UCHAR* format, ULONG size, KSDATAFORMAT* header, WAVEFORMATEX* wave)
{
    if (size < kDataFormatHeader + sizeof(WAVEFORMATEX)) {
        return false;
    }
    memcpy(header, format, sizeof(*header));
    if (header->FormatSize > size || header->FormatSize < kDataFormatHeader + sizeof(WAVEFORMATEX)) {
        return false;
    }
    if (!IsEqualGUIDAligned(header->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(header->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return false;
    }
    memcpy(wave, format + kDataFormatHeader, sizeof(*wave));
    if ((ULONG)wave->cbSize > header->FormatSize - kDataFormatHeader - (ULONG)sizeof(WAVEFORMATEX)) {
        return false;
    }
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return false;
    }
    if (wave->nChannels == 0 || wave->wBitsPerSample == 0 || wave->wBitsPerSample % 8 != 0 ||
        wave->nSamplesPerSec == 0) {
        return false;
    }
    return (ULONG)wave->nBlockAlign == (ULONG)wave->nChannels * (wave->wBitsPerSample / 8u);
}

// Whether one of the pin's ranges holds the format.
bool FormatInRanges(const KSPIN_DESCRIPTOR& ks, const KSDATAFORMAT& header, const WAVEFORMATEX& wave)
{
    for (ULONG r = 0; ks.DataRanges != NULL && r < ks.DataRangesCount; ++r) {
        PKSDATARANGE own = ks.DataRanges[r];
        if (own == NULL) {
            continue;
        }
        if ((own->Flags & KSDATARANGE_ATTRIBUTES) != 0) {
            ++r;   // its attribute list follows
        }
        if (!GuidMatches(header.MajorFormat, own->MajorFormat) || !GuidMatches(header.SubFormat, own->SubFormat) ||
            !GuidMatches(header.Specifier, own->Specifier)) {
            continue;
        }
        if (own->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            continue;
        }
        const KSDATARANGE_AUDIO* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(own);
        if (wave.nChannels <= audio->MaximumChannels && wave.wBitsPerSample >= audio->MinimumBitsPerSample &&
            wave.wBitsPerSample <= audio->MaximumBitsPerSample &&
            wave.nSamplesPerSec >= audio->MinimumSampleFrequency &&
            wave.nSamplesPerSec <= audio->MaximumSampleFrequency) {
            return true;
        }
    }
    return false;
}

class PinObject;

// The pin as a member of its stream's service group.
class PinSink : public IServiceSink {
public:
    explicit PinSink(PinObject* pin) : pin_(pin) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID id, PVOID* object) override
    {
        if (object == NULL) return STATUS_INVALID_PARAMETER;
        if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IServiceSink)) {
            AddRef();
            *object = static_cast<PSERVICESINK>(this);
            return STATUS_SUCCESS;
        }
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The pin owns the sink; the count only shows that the group let go before the pin goes.
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&references_); }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&references_); }
    STDMETHODIMP_(void) RequestService() override;

private:
    PinObject* pin_;
    LONG references_ = 0;
};

class PinObject {
public:
    ULONG signature = kPinSignature;
    FilterObject* filter = NULL;           // one of its references
    ULONG pinId = 0;
    bool capture = false;
    PMINIPORTWAVECYCLICSTREAM stream = NULL;
    PDMACHANNEL dma = NULL;
    PSERVICEGROUP group = NULL;
    PinSink sink{this};
    bool member = false;                   // the sink is in the group

    std::mutex control;
    KSSTATE state = KSSTATE_STOP;
    PUCHAR format = NULL;                  // pool copy of the current format
    ULONG formatSize = 0;
    ULONG blockAlign = 1;

    KSPIN_LOCK data;
    ULONG bufferBytes = 0;                 // the part of the cyclic buffer in use
    ULONG lastPosition = 0;                // the stream's offset at the last look
    ULONG origin = 0;                      // the stream's offset when the counts started
    ULONGLONG deviceBytes = 0;             // played (render) or captured (capture) since STOP
    ULONGLONG clientBytes = 0;             // written (render) or read (capture) since STOP
    ULONGLONG silencedTo = 0;              // render: the buffer is silent from clientBytes up to here
    ULONG underruns = 0;
    ULONG overruns = 0;
    ULONG services = 0;

    KTIMER timer;
    KDPC dpc;
    bool timerSet = false;

    // Where stream byte `n` lies in the buffer: counts start at the stream's offset when the
    // pin left STOP.
    ULONG OffsetOf(ULONGLONG n) const { return (ULONG)((origin + n) % bufferBytes); }

    // Bytes the stream moved since the last look (data lock held).
    void UpdatePositionLocked()
    {
        ULONG position = 0;
        if (bufferBytes == 0 || !NT_SUCCESS(stream->GetPosition(&position))) {
            return;
        }
        position %= bufferBytes;
        ULONG moved = position >= lastPosition ? position - lastPosition : bufferBytes - lastPosition + position;
        lastPosition = position;
        deviceBytes += moved;
        if (!capture && deviceBytes > clientBytes) {
            // The device played past what the client gave: the client's next bytes go where the
            // device is now.
            ++underruns;
            clientBytes = deviceBytes;
        }
        if (!capture) {
            SilenceAheadLocked();
        } else if (capture && deviceBytes - clientBytes > bufferBytes) {
            // The client fell a whole buffer behind: the oldest bytes are overwritten.
            ++overruns;
            clientBytes = deviceBytes - bufferBytes;
        }
    }

    void Service()
    {
        KIRQL irql;
        KeAcquireSpinLock(&data, &irql);
        ++services;
        if (state == KSSTATE_RUN || state == KSSTATE_PAUSE) {
            UpdatePositionLocked();
        }
        KeReleaseSpinLock(&data, irql);
    }

    // Render: keeps the buffer silent past the client's last byte, up to half a buffer ahead of
    // the play position, so a starved stream plays silence and not what played a lap earlier.
    // It never reaches back into the client's bytes: the engine may still be reading those
    // behind the play position.
    void SilenceAheadLocked()
    {
        PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
        if (capture || base == NULL || bufferBytes == 0) {
            return;
        }
        ULONGLONG from = clientBytes > silencedTo ? clientBytes : silencedTo;
        ULONGLONG to = deviceBytes + bufferBytes / 2;
        to -= to % blockAlign;
        while (from < to) {
            ULONG offset = OffsetOf(from);
            ULONG run = bufferBytes - offset;
            if ((ULONGLONG)run > to - from) run = (ULONG)(to - from);
            stream->Silence(base + offset, run);
            from += run;
        }
        if (to > silencedTo) silencedTo = to;
    }

    // Render: copies up to `count` bytes of the client's into the buffer ahead of the play
    // position; returns what it took (whole frames).
    ULONG WriteLocked(const UCHAR* source, ULONG count)
    {
        UpdatePositionLocked();
        ULONGLONG queued = clientBytes - deviceBytes;
        ULONG room = queued >= bufferBytes ? 0 : bufferBytes - (ULONG)queued;
        ULONG take = count < room ? count : room;
        take -= take % blockAlign;
        PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
        if (take == 0 || base == NULL) {
            return 0;
        }
        ULONG offset = OffsetOf(clientBytes);
        ULONG first = bufferBytes - offset < take ? bufferBytes - offset : take;
        dma->CopyTo(base + offset, const_cast<UCHAR*>(source), first);
        if (take > first) {
            dma->CopyTo(base, const_cast<UCHAR*>(source) + first, take - first);
        }
        clientBytes += take;
        return take;
    }

    // Capture: copies up to `count` captured bytes out of the buffer.
    ULONG ReadLocked(PUCHAR destination, ULONG count)
    {
        UpdatePositionLocked();
        ULONGLONG available = deviceBytes - clientBytes;
        ULONG take = available < count ? (ULONG)available : count;
        take -= take % blockAlign;
        PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
        if (take == 0 || base == NULL) {
            return 0;
        }
        ULONG offset = OffsetOf(clientBytes);
        ULONG first = bufferBytes - offset < take ? bufferBytes - offset : take;
        dma->CopyFrom(destination, base + offset, first);
        if (take > first) {
            dma->CopyFrom(destination + first, base, take - first);
        }
        clientBytes += take;
        return take;
    }

    // The buffer size the port works with: the stream's allocation, a whole number of frames.
    void SizeBuffer()
    {
        ULONG allocated = dma->AllocatedBufferSize();
        ULONG size = allocated - allocated % blockAlign;
        if (size != 0) {
            dma->SetBufferSize(size);
        }
        KIRQL irql;
        KeAcquireSpinLock(&data, &irql);
        bufferBytes = dma->BufferSize();
        if (bufferBytes > allocated) bufferBytes = allocated;   // never index past the allocation
        bufferBytes -= bufferBytes % blockAlign;
        KeReleaseSpinLock(&data, irql);
    }

    void ResetCounts()
    {
        KIRQL irql;
        KeAcquireSpinLock(&data, &irql);
        ULONG position = 0;
        lastPosition = bufferBytes != 0 && NT_SUCCESS(stream->GetPosition(&position)) ? position % bufferBytes : 0;
        origin = lastPosition;
        deviceBytes = clientBytes = silencedTo = 0;
        KeReleaseSpinLock(&data, irql);
    }

    void StartTimer()
    {
        if (!timerSet) {
            LARGE_INTEGER due;
            due.QuadPart = -(LONGLONG)kNotificationMs * 10000;
            KeSetTimerEx(&timer, due, (LONG)kNotificationMs, &dpc);
            timerSet = true;
        }
    }
    void StopTimer()
    {
        if (timerSet) {
            KeCancelTimer(&timer);
            KeFlushQueuedDpcs();   // a service already under way finishes before the caller goes on
            timerSet = false;
        }
    }

    // One SetState call; the pin's state follows only a success.
    NTSTATUS Step(KSSTATE next)
    {
        NTSTATUS status = stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (state == KSSTATE_RUN) {
            StopTimer();
        }
        if (next == KSSTATE_RUN) {
            StartTimer();
        }
        if (state == KSSTATE_STOP || next == KSSTATE_STOP) {
            ResetCounts();
        }
        KIRQL irql;
        KeAcquireSpinLock(&data, &irql);
        state = next;
        KeReleaseSpinLock(&data, irql);
        return STATUS_SUCCESS;
    }

    // STOP, ACQUIRE, PAUSE, RUN one step at a time, stopping at the first failure.
    NTSTATUS MoveTo(KSSTATE target)
    {
        while (state != target) {
            KSSTATE next = (KSSTATE)(target > state ? state + 1 : state - 1);
            NTSTATUS status = Step(next);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
};

void PinSink::RequestService() { pin_->Service(); }

VOID PinTimer(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<PinObject*>(context)->Service();
}

PinObject* PinOf(PFILE_OBJECT file)
{
    if (file == NULL || file->FsContext == NULL) {
        return NULL;
    }
    PinObject* pin = static_cast<PinObject*>(file->FsContext);
    return pin->signature == kPinSignature ? pin : NULL;
}

// Frees what a pin holds, in the order that keeps every call valid: leave the group, drop the
// stream (the miniport's close runs in the caller's process), then the counts and the filter.
void DestroyPin(PinObject* pin, bool counted)
{
    pin->StopTimer();
    if (pin->member) {
        pin->group->RemoveMember(&pin->sink);
        pin->member = false;
    }
    if (pin->group != NULL) pin->group->Release();
    if (pin->dma != NULL) pin->dma->Release();
    if (pin->stream != NULL) pin->stream->Release();
    if (pin->format != NULL) ExFreePoolWithTag(pin->format, kPoolTag);
    FilterObject* filter = pin->filter;
    if (counted) {
        filter->port->ReleasePin(pin->pinId, &filter->pins[pin->pinId]);
    }
    pin->signature = 0;
    PoolDelete(pin);
    ReleaseFilter(filter);
}

NTSTATUS ReplyFixed(PVOID value, ULONG valueSize, const void* data, ULONG size, ULONG* written)
{
    *written = size;
    if (valueSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (valueSize < size) return STATUS_BUFFER_TOO_SMALL;
    memcpy(value, data, size);
    return STATUS_SUCCESS;
}

// Takes a new format: validated, in the pin's ranges, accepted by the stream.
NTSTATUS SetPinFormat(PinObject* pin, const UCHAR* format, ULONG size)
{
    KSDATAFORMAT header;
    WAVEFORMATEX wave;
    if (!ValidWaveFormat(format, size, &header, &wave)) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR* descriptor = PinAt(pin->filter->port->Descriptor(), pin->pinId);
    if (!FormatInRanges(descriptor->KsPinDescriptor, header, wave)) {
        return STATUS_NO_MATCH;
    }
    if (pin->state == KSSTATE_RUN) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PUCHAR copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, header.FormatSize, kPoolTag));
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, format, header.FormatSize);
    NTSTATUS status = pin->stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy));
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, kPoolTag);
        return status;
    }
    ExFreePoolWithTag(pin->format, kPoolTag);
    pin->format = copy;
    pin->formatSize = header.FormatSize;
    pin->blockAlign = wave.nBlockAlign;
    ULONG framing = 0;
    pin->stream->SetNotificationFreq(kNotificationMs, &framing);
    pin->SizeBuffer();
    pin->ResetCounts();
    return STATUS_SUCCESS;
}

NTSTATUS ConnectionProperty(PinObject* pin, ULONG id, ULONG verb, PVOID value, ULONG valueSize, ULONG* written)
{
    std::lock_guard<std::mutex> guard(pin->control);
    if (id == KSPROPERTY_CONNECTION_STATE) {
        if (verb == KSPROPERTY_TYPE_GET) {
            ULONG state = (ULONG)pin->state;
            return ReplyFixed(value, valueSize, &state, sizeof(state), written);
        }
        if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
        if (valueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        ULONG state;
        memcpy(&state, value, sizeof(state));
        if (state > (ULONG)KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
        return pin->MoveTo((KSSTATE)state);
    }
    if (id == KSPROPERTY_CONNECTION_DATAFORMAT) {
        if (verb == KSPROPERTY_TYPE_GET) {
            return ReplyFixed(value, valueSize, pin->format, pin->formatSize, written);
        }
        if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
        return SetPinFormat(pin, static_cast<const UCHAR*>(value), valueSize);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS PositionProperty(PinObject* pin, ULONG verb, PVOID value, ULONG valueSize, ULONG* written)
{
    KSAUDIO_POSITION position;
    if (verb == KSPROPERTY_TYPE_SET) {
        if (valueSize < sizeof(position)) return STATUS_BUFFER_TOO_SMALL;
        memcpy(&position, value, sizeof(position));
    }
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&pin->data, &irql);
    if (pin->state != KSSTATE_STOP) {
        pin->UpdatePositionLocked();
    }
    if (verb == KSPROPERTY_TYPE_SET) {
        // Render: the client may take back what it wrote but the device has not played yet.
        if (pin->capture || position.WriteOffset < pin->deviceBytes || position.WriteOffset > pin->clientBytes) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            pin->clientBytes = position.WriteOffset - (position.WriteOffset - pin->deviceBytes) % pin->blockAlign;
        }
    } else {
        position.PlayOffset = pin->deviceBytes;
        position.WriteOffset = pin->clientBytes;
    }
    KeReleaseSpinLock(&pin->data, irql);
    if (verb == KSPROPERTY_TYPE_SET) {
        return status;
    }
    return ReplyFixed(value, valueSize, &position, sizeof(position), written);
}

NTSTATUS PinProperty(PinObject* pin, PIRP irp, const UCHAR* request, ULONG requestSize, PVOID value, ULONG valueSize,
                     ULONG* written)
{
    KSPROPERTY property;
    memcpy(&property, request, sizeof(property));
    ULONG verb = property.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if ((property.Flags & KSPROPERTY_TYPE_TOPOLOGY) == 0) {
        if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Connection) &&
            (property.Id == KSPROPERTY_CONNECTION_STATE || property.Id == KSPROPERTY_CONNECTION_DATAFORMAT)) {
            return ConnectionProperty(pin, property.Id, verb, value, valueSize, written);
        }
        if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION &&
            (verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET)) {
            return PositionProperty(pin, verb, value, valueSize, written);
        }
    }
    CPortWaveCyclic* port = pin->filter->port;
    const PCPIN_DESCRIPTOR* descriptor = PinAt(port->Descriptor(), pin->pinId);
    return DispatchPinTable(port, irp, descriptor->AutomationTable, pin->stream, request, requestSize, value, valueSize,
                            written);
}

// IOCTL_KS_PROPERTY on a pin: the caller's buffers captured as on the filter.
NTSTATUS PinPropertyIoctl(PinObject* pin, PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID output = irp->UserBuffer;
    if (input == NULL || inputLength < sizeof(KSPROPERTY) || (output == NULL && outputLength != 0)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    PUCHAR request = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, inputLength, kPoolTag));
    PUCHAR value = NULL;
    if (request != NULL && outputLength != 0) {
        value = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, outputLength, kPoolTag));
    }
    if (request == NULL || (outputLength != 0 && value == NULL)) {
        if (request != NULL) ExFreePoolWithTag(request, kPoolTag);
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    memcpy(request, input, inputLength);
    ULONG flags = reinterpret_cast<const KSPROPERTY*>(request)->Flags;
    if (value != NULL) {
        if (flags & KSPROPERTY_TYPE_SET) {
            memcpy(value, output, outputLength);
        } else {
            memset(value, 0, outputLength);
        }
    }
    CPortWaveCyclic* port = pin->filter->port;
    NTSTATUS status;
    ULONG written = 0;
    if (!port->AcquireUser()) {
        status = STATUS_DEVICE_REMOVED;
    } else {
        status = PinProperty(pin, irp, request, inputLength, value, outputLength, &written);
        port->ReleaseUser();
    }
    ULONG_PTR information = 0;
    if (status == STATUS_BUFFER_OVERFLOW) {
        information = written;
    } else if (NT_SUCCESS(status)) {
        if (written > outputLength) written = outputLength;
        if (written != 0 && (flags & KSPROPERTY_TYPE_SET) == 0) {
            memcpy(output, value, written);
        }
        information = written;
    }
    if (value != NULL) ExFreePoolWithTag(value, kPoolTag);
    ExFreePoolWithTag(request, kPoolTag);
    return CompleteIrp(irp, status, information);
}

// IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM: one or more KSSTREAM_HEADERs, passed as the
// output buffer as kernel-streaming clients pass them (METHOD_NEITHER: Irp->UserBuffer); a
// caller that passes them as the input buffer instead is served the same. Information: the data
// bytes taken (write) or delivered (read). A read sets each header's DataUsed in the caller's
// buffer.
NTSTATUS PinStreamIoctl(PinObject* pin, PIRP irp, PIO_STACK_LOCATION stack, bool write)
{
    ULONG headerBytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR headers = static_cast<PUCHAR>(irp->UserBuffer);
    if (headers == NULL || headerBytes < sizeof(KSSTREAM_HEADER)) {
        headerBytes = stack->Parameters.DeviceIoControl.InputBufferLength;
        headers = static_cast<PUCHAR>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    }
    if (write == pin->capture) {
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);   // a render pin is written, a capture pin read
    }
    if (headers == NULL || headerBytes < sizeof(KSSTREAM_HEADER)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    ULONG_PTR moved = 0;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG offset = 0;
    while (headerBytes - offset >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        memcpy(&header, headers + offset, sizeof(header));
        if (header.Size < sizeof(header) || header.Size > headerBytes - offset) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        ULONG bytes = write ? header.DataUsed : header.FrameExtent;
        if (write && header.DataUsed > header.FrameExtent) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        ULONG done = 0;
        if (bytes != 0 && header.Data != NULL) {
            KIRQL irql;
            KeAcquireSpinLock(&pin->data, &irql);
            if (pin->state == KSSTATE_STOP || pin->bufferBytes == 0) {
                status = STATUS_INVALID_DEVICE_STATE;
            } else if (write) {
                done = pin->WriteLocked(static_cast<const UCHAR*>(header.Data), bytes);
            } else {
                done = pin->ReadLocked(static_cast<PUCHAR>(header.Data), bytes);
            }
            KeReleaseSpinLock(&pin->data, irql);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (!write) {
            header.DataUsed = done;
            memcpy(headers + offset + offsetof(KSSTREAM_HEADER, DataUsed), &header.DataUsed, sizeof(ULONG));
        }
        moved += done;
        offset += header.Size;
        if (done < bytes) {
            break;   // the buffer is full (render) or drained (capture): later frames wait for the next call
        }
    }
    return CompleteIrp(irp, status, NT_SUCCESS(status) ? moved : 0);
}

}  // namespace

bool IsPinFile(PFILE_OBJECT file)
{
    return PinOf(file) != NULL;
}

void PinInstanceCounts(CPortWaveCyclic* port, FilterObject* filter, ULONG pinId, ULONG* necessary,
                       ULONG* filterCurrent, ULONG* filterPossible, ULONG* globalCurrent, ULONG* globalPossible)
{
    const PCPIN_DESCRIPTOR* pin = PinAt(port->Descriptor(), pinId);
    *necessary = pin->MinFilterInstanceCount;
    *filterPossible = pin->MaxFilterInstanceCount;
    *globalPossible = pin->MaxGlobalInstanceCount;
    *globalCurrent = port->GlobalPinCount(pinId);
    *filterCurrent = filter != NULL && pinId < filter->pins.size() ? filter->pins[pinId] : 0;
    if (port->PinCountInterface() != NULL) {
        port->PinCountInterface()->PinCount(pinId, necessary, filterCurrent, filterPossible, globalCurrent,
                                            globalPossible);
    }
}

NTSTATUS PinCreate(FilterObject* filter, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const void* parameters = NULL;
    ULONG parameterBytes = 0;
    if (!TessivoKsSplitCreateName(file->FileName.Buffer, file->FileName.Length, KSSTRING_Pin, &parameters,
                                  &parameterBytes)) {
        return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    if (parameterBytes < sizeof(KSPIN_CONNECT) + kDataFormatHeader) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    CPortWaveCyclic* port = filter->port;
    if (!port->AcquireUser()) {
        return CompleteIrp(irp, STATUS_DEVICE_REMOVED);
    }
    // The request is the caller's: copy it before looking at it.
    PUCHAR connect = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, parameterBytes, kPoolTag));
    if (connect == NULL) {
        port->ReleaseUser();
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    memcpy(connect, parameters, parameterBytes);
    KSPIN_CONNECT request;
    memcpy(&request, connect, sizeof(request));
    const UCHAR* format = connect + sizeof(KSPIN_CONNECT);
    ULONG formatBytes = parameterBytes - (ULONG)sizeof(KSPIN_CONNECT);

    const PCFILTER_DESCRIPTOR* d = port->Descriptor();
    NTSTATUS status = STATUS_SUCCESS;
    KSDATAFORMAT header;
    WAVEFORMATEX wave;
    const PCPIN_DESCRIPTOR* descriptor = NULL;
    if (request.PinId >= d->PinCount) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        descriptor = PinAt(d, request.PinId);
        const KSPIN_DESCRIPTOR& ks = descriptor->KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) {
            status = STATUS_INVALID_DEVICE_REQUEST;   // a bridge pin has no instances
        } else if (!ValidWaveFormat(format, formatBytes, &header, &wave)) {
            status = STATUS_INVALID_PARAMETER;
        } else if (!FormatInRanges(ks, header, wave)) {
            status = STATUS_NO_MATCH;
        }
    }
    ULONG necessary = 0, filterCurrent = 0, filterPossible = 0, globalCurrent = 0, globalPossible = 0;
    if (NT_SUCCESS(status)) {
        PinInstanceCounts(port, filter, request.PinId, &necessary, &filterCurrent, &filterPossible, &globalCurrent,
                          &globalPossible);
        if (!port->ReservePin(request.PinId, &filter->pins[request.PinId], filterPossible, globalPossible)) {
            status = STATUS_DEVICE_BUSY;
        }
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(connect, kPoolTag);
        port->ReleaseUser();
        return CompleteIrp(irp, status);
    }

    PinObject* pin = PoolNew<PinObject>();
    if (pin == NULL) {
        ULONG* count = &filter->pins[request.PinId];
        port->ReleasePin(request.PinId, count);
        ExFreePoolWithTag(connect, kPoolTag);
        port->ReleaseUser();
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    InterlockedIncrement(&filter->references);
    pin->filter = filter;
    pin->pinId = request.PinId;
    pin->capture = descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    pin->blockAlign = wave.nBlockAlign;
    KeInitializeSpinLock(&pin->data);
    KeInitializeTimerEx(&pin->timer, NotificationTimer);
    KeInitializeDpc(&pin->dpc, PinTimer, pin);
    pin->format = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, header.FormatSize, kPoolTag));
    if (pin->format == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        memcpy(pin->format, format, header.FormatSize);
        pin->formatSize = header.FormatSize;
        status = port->Miniport()->NewStream(&pin->stream, NULL, NonPagedPool, request.PinId, pin->capture,
                                             reinterpret_cast<PKSDATAFORMAT>(pin->format), &pin->dma, &pin->group);
    }
    if (NT_SUCCESS(status) && (pin->stream == NULL || pin->dma == NULL)) {
        status = STATUS_UNSUCCESSFUL;   // a miniport that claims success must hand both over
    }
    if (NT_SUCCESS(status) && pin->group != NULL) {
        status = pin->group->AddMember(&pin->sink);
        pin->member = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        ULONG framing = 0;
        pin->stream->SetNotificationFreq(kNotificationMs, &framing);
        pin->SizeBuffer();
        if (pin->bufferBytes == 0) {
            status = STATUS_INSUFFICIENT_RESOURCES;   // no cyclic buffer to stream through
        }
    }
    ExFreePoolWithTag(connect, kPoolTag);
    if (!NT_SUCCESS(status)) {
        DestroyPin(pin, true);
        port->ReleaseUser();
        return CompleteIrp(irp, status);
    }
    file->FsContext = pin;
    port->ReleaseUser();
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS PinClose(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PinObject* pin = PinOf(file);
    if (pin != NULL) {
        file->FsContext = NULL;
        {
            // Down to STOP one step at a time; a refused step does not keep the pin open.
            std::lock_guard<std::mutex> guard(pin->control);
            while (pin->state != KSSTATE_STOP) {
                KSSTATE next = (KSSTATE)(pin->state - 1);
                if (!NT_SUCCESS(pin->Step(next))) {
                    pin->StopTimer();
                    pin->state = next;
                }
            }
        }
        DestroyPin(pin, true);
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS PinDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PinObject* pin = PinOf(stack->FileObject);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return PinPropertyIoctl(pin, irp, stack);
    case IOCTL_KS_WRITE_STREAM:
        return PinStreamIoctl(pin, irp, stack, true);
    case IOCTL_KS_READ_STREAM:
        return PinStreamIoctl(pin, irp, stack, false);
    case IOCTL_KS_METHOD:
    case IOCTL_KS_ENABLE_EVENT:
    case IOCTL_KS_DISABLE_EVENT:
        return CompleteIrp(irp, STATUS_PROPSET_NOT_FOUND);
    default:
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

bool CPortWaveCyclic::ReservePin(ULONG pin, ULONG* filterCount, ULONG filterPossible, ULONG globalPossible)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (globalPins_.size() <= pin) {
        globalPins_.resize(pin + 1, 0);
    }
    if (*filterCount >= filterPossible || globalPins_[pin] >= globalPossible) {
        return false;
    }
    ++*filterCount;
    ++globalPins_[pin];
    return true;
}

void CPortWaveCyclic::ReleasePin(ULONG pin, ULONG* filterCount)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (pin < globalPins_.size() && globalPins_[pin] > 0) --globalPins_[pin];
    if (*filterCount > 0) --*filterCount;
}

ULONG CPortWaveCyclic::GlobalPinCount(ULONG pin)
{
    std::lock_guard<std::mutex> guard(lock_);
    return pin < globalPins_.size() ? globalPins_[pin] : 0;
}

}  // namespace portcls
