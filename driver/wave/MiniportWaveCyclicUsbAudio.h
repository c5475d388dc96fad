// CMiniportWaveCyclicUsbAudio: the WaveCyclic miniport of the one subdevice "Wave". PortCls gets
// the filter description (the adapter's descriptor), data-range intersections and the streams
// from it; the adapter's engine reaches the streams only through its IMiniportUsbAudio. It also
// answers the filter's property items and forwards the node items to the adapter.
//
// A PortCls-style aggregatable object: the IUnknown methods of every face forward to the outer
// unknown; the non-delegating query hands out IMiniportUsbAudio (also for IUnknown),
// IMiniportWaveCyclic (also for IMiniport), IPowerNotify and IMiniportAudioSignalProcessing.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include "adapter/AdapterInterfaces.h"
#include "wave/IMiniportUsbAudio.h"

class CMiniportWaveCyclicStreamUsbAudio;

class CMiniportWaveCyclicUsbAudio : public IMiniportUsbAudio,
                                    public IMiniportWaveCyclic,
                                    public IPowerNotify,
                                    public IMiniportAudioSignalProcessing,
                                    public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWaveCyclicUsbAudio(PUNKNOWN outerUnknown);
    ~CMiniportWaveCyclicUsbAudio() override;

    // IMiniport / IMiniportWaveCyclic.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ownRange,
                                                  ULONG outputLength, PVOID resultFormat,
                                                  PULONG resultLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                      ULONG pinId, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                                      PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override;

    // IPowerNotify.
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE newState) override;

    // IMiniportAudioSignalProcessing.
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG pinId, GUID* modes, PULONG count) override;

    // IMiniportUsbAudio.
    VOID STDMETHODCALLTYPE ServiceStream(BOOLEAN capture) override;
    VOID STDMETHODCALLTYPE ClearBuffer(BOOLEAN capture) override;
    BOOLEAN STDMETHODCALLTYPE IsAsioMode(BOOLEAN capture) override;
    VOID STDMETHODCALLTYPE SignalAsioEvent(VOID) override;
    VOID STDMETHODCALLTYPE NotifyRenderStart(VOID) override;
    VOID STDMETHODCALLTYPE Silence(BOOLEAN capture, PVOID buffer, ULONG byteCount) override;
    NTSTATUS STDMETHODCALLTYPE SetOutputDelay(ULONG milliseconds) override;
    VOID STDMETHODCALLTYPE UpdatePosition(BOOLEAN capture, ULONG bytes, ULONG milliseconds) override;
    VOID STDMETHODCALLTYPE AttachTimeSink(BOOLEAN capture) override;
    VOID STDMETHODCALLTYPE ReportStreamError(BOOLEAN capture, NTSTATUS status) override;
    VOID STDMETHODCALLTYPE ConsumeBuffer(BOOLEAN capture, ULONG bytes) override;
    NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT deviceObject) override;
    VOID STDMETHODCALLTYPE RenderPositionHint(BOOLEAN capture, ULONG frames, ULONG lag, ULONG flags) override;

    // Property handlers of the filter and node tables (MiniportProperties.cpp). The request's
    // major target is the miniport's IMiniportWaveCyclic.
    static NTSTATUS PropertyHandler_General(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Jack(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Private(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request);
    // The streaming pins' private items; the request's minor target is the stream.
    static NTSTATUS PropertyHandler_PinPrivate(PPCPROPERTY_REQUEST request);

    NTSTATUS PropertyComponentId(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertySampleRate(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyDsdMode(PPCPROPERTY_REQUEST request);

    // The miniport behind a property request, or NULL.
    static CMiniportWaveCyclicUsbAudio* FromRequest(PPCPROPERTY_REQUEST request);

    // Verbose trace of a wave format and of an audio data range.
    static VOID DumpWaveFormatEx(const WAVEFORMATEX* format);
    static VOID DumpDataRangeAudio(const KSDATARANGE_AUDIO* range);

    // The port's Notify for a stream's service group, while the miniport still holds its port.
    VOID NotifyPort(PSERVICEGROUP serviceGroup);

    // TRUE once the subdevice was withdrawn: the adapter reports to the filter registered after
    // it, so the streams still open here would never be served again. They may only stop and
    // close, and no new one is made.
    BOOLEAN IsWithdrawn() { return InterlockedCompareExchange(&Withdrawn, 0, 0) != 0; }

    // The stream's end: no new call of the adapter's reaches it after this, and the calls
    // inside it have returned when this returns. Passive level.
    VOID DetachStream(CMiniportWaveCyclicStreamUsbAudio* stream);

private:
    friend class CMiniportWaveCyclicStreamUsbAudio;

    // A call's hold on the stream of one direction. The adapter's engines call in from any
    // processor while PortCls may destroy the stream on another: the pointer is read and the
    // hold taken under StreamLock, and the stream's end waits until every hold is let go.
    class StreamCall {
    public:
        StreamCall(CMiniportWaveCyclicUsbAudio* miniport, BOOLEAN capture);
        ~StreamCall();
        CMiniportWaveCyclicStreamUsbAudio* Get() const { return Held; }
        CMiniportWaveCyclicStreamUsbAudio* operator->() const { return Held; }

    private:
        CMiniportWaveCyclicUsbAudio* Owner;
        CMiniportWaveCyclicStreamUsbAudio* Held;
        ULONG Direction;
        StreamCall(const StreamCall&) = delete;
        StreamCall& operator=(const StreamCall&) = delete;
    };

    // Read under StreamLock, or at passive level by PortCls's own serialised calls.
    CMiniportWaveCyclicStreamUsbAudio* Stream(BOOLEAN capture) { return capture ? CaptureStream : RenderStream; }
    // Stores a new stream with the hold that stands for its being attached.
    VOID AttachStream(CMiniportWaveCyclicStreamUsbAudio* stream, BOOLEAN capture);

    PADAPTERUSBAUDIO Adapter;
    PPCFILTER_DESCRIPTOR FilterDescriptor;   // the adapter's; not owned
    // Read by the streams' service at DISPATCH_LEVEL while UnregisterSubdevice may drop it.
    PPORTWAVECYCLIC volatile Port;
    LONG volatile Withdrawn;
    // The one stream of each direction (not referenced: a stream clears its pointer when it goes).
    CMiniportWaveCyclicStreamUsbAudio* CaptureStream;
    CMiniportWaveCyclicStreamUsbAudio* RenderStream;
    BOOLEAN FirstTimingPending;
    // Set when the render stream's client event was set, cleared by the service pass that
    // queues the half the client then reports; taken with an interlocked compare-exchange so
    // that two signalling paths set the event once.
    LONG ClientSignalOutstanding;
    ULONG DevicePowerState;
    LONG PendingClientSignals;
    // Guards CaptureStream and RenderStream, StreamDetaching and the taking of a hold on them.
    KSPIN_LOCK StreamLock;
    // Per direction (0 render, 1 capture): 1 while a stream is attached, plus one per call
    // inside it; StreamIdle is set when the count drops to 0. While a stream's end waits for
    // its holds, StreamDetaching refuses new ones and the pointer stays, so that no second
    // stream of the direction can be attached before the first one is gone.
    LONG StreamHolds[2];
    KEVENT StreamIdle[2];
    BOOLEAN StreamDetaching[2];
};
