// CAdapterUsbAudio: the kernel driver's one object per device. It embeds the USB audio class
// layer, keeps the "Wave" filter descriptor built from the device's descriptors, answers the
// node and jack properties, switches DSD native mode and owns the default sample rate and the
// endpoint store. PortCls sees it as the adapter's power management; the miniport and its
// streams see it only through IAdapterUsbAudio.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include "adapter/AdapterInterfaces.h"
#include "adapter/EndpointStore.h"
#include "adapter/RegionQueue.h"
#include "adapter/SampleConversion.h"
#include "usb/FilterDescriptor.h"
#include "usb/UsbAudio.h"

// The pool tag of the adapter object.
constexpr ULONG AdapterPoolTag = POOL_TAG("PcCr");
// The pool tag of the engine's records (queue entries, transfer contexts).
constexpr ULONG EnginePoolTag = POOL_TAG("USBA");
// The maker's own USB vendor id: its devices switch DSD mode with the streaming alternate
// setting left in place.
constexpr USHORT MakerVendorId = 0x1209;

// One isochronous transfer of the engine (render, capture or feedback), from submission to
// completion. Render contexts live from their thread's start to its end; a feedback context
// lives as long as its transfer keeps being resubmitted.
struct TransferContext {
    LIST_ENTRY Link;                    // FreeRenderContexts while not in flight
    class CAdapterUsbAudio* Adapter;
    PVOID Buffer;                       // non-paged pool, tag "USBA"
    PMDL Mdl;                           // render only
    ULONG Length;                       // device bytes of this transfer
    BOOLEAN Capture;
    PIO_WORKITEM WorkItem;              // while the context waits for a worker thread
    NTSTATUS CompletionStatus;          // a render completion held back until its pump returns
    ULONG CompletionBytes;
};

// The format of one direction, on the client or on the device side.
struct StreamFormat {
    USHORT FormatTag;
    ULONG Channels;
    ULONG BitsPerSample;   // container bits
    ULONG SampleRate;
    ULONG BytesPerFrame;   // Channels x (BitsPerSample / 8)
};

// The part of a stream format that sample conversion uses.
inline SampleFormat ToSampleFormat(const StreamFormat& format) {
    SampleFormat out;
    out.FormatTag = format.FormatTag;
    out.Channels = format.Channels;
    out.BitsPerSample = format.BitsPerSample;
    return out;
}

// TRUE when a client format request asks for what `current` holds already. The tag counts:
// 32-bit PCM and 32-bit float differ only there.
inline BOOLEAN IsSameClientFormat(const StreamFormat& current, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                  ULONG sampleRate) {
    return current.FormatTag == formatTag && current.Channels == channels &&
           current.BitsPerSample == bitsPerSample && current.SampleRate == sampleRate;
}

// The capture format implicit feedback runs in when no capture client set one: the channels
// and sample container Windows stored for the capture endpoint, at the render tag and rate.
// The container (wBitsPerSample) is what travels on the bus; valid bits may be fewer (24 valid
// in a 32-bit container) and would size every frame wrong.
inline StreamFormat StoredCaptureFormat(const WAVEFORMATEXTENSIBLE& stored, USHORT formatTag, ULONG sampleRate) {
    StreamFormat out;
    out.FormatTag = formatTag;
    out.Channels = stored.Format.nChannels;
    out.BitsPerSample = stored.Format.wBitsPerSample;
    out.SampleRate = sampleRate;
    out.BytesPerFrame = (out.BitsPerSample / 8) * out.Channels;
    return out;
}

class CAdapterUsbAudio : public IAdapterUsbAudio,
                         public IAdapterPowerManagement,
                         public IAdapterDsdMode,
                         public IStreamTimeSink,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CAdapterUsbAudio(PUNKNOWN outerUnknown);
    ~CAdapterUsbAudio() override;

    // IAdapterUsbAudio.
    NTSTATUS Init(PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo) override;
    VOID SetMiniport(IMiniportUsbAudio* miniport) override;
    NTSTATUS GetFormatLimitsForPin(ULONG pinId, PULONG maxChannels, PULONG minBits, PULONG maxBits, PULONG minRate,
                                   PULONG maxRate) override;
    NTSTATUS GetFormatLimits(BOOLEAN capture, PULONG maxChannels, PULONG minBits, PULONG maxBits, PULONG minRate,
                             PULONG maxRate) override;
    NTSTATUS SetStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                             ULONG sampleRate) override;
    NTSTATUS ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                ULONG sampleRate) override;
    NTSTATUS CloseStream(BOOLEAN capture) override;
    NTSTATUS StartStream(BOOLEAN capture) override;
    NTSTATUS PauseStream(BOOLEAN capture) override;
    NTSTATUS StopStream(BOOLEAN capture) override;
    NTSTATUS RunStream(BOOLEAN capture) override;
    NTSTATUS HaltStream(BOOLEAN capture) override;
    VOID QueueRenderBuffer(PVOID region, ULONG length) override;
    VOID QueueCaptureBuffer(PVOID region, ULONG length) override;
    NTSTATUS OnClientSignaled() override;
    VOID ClientStarted() override;
    NTSTATUS RenderNotify() override;
    VOID RenderNotifyLocked() override;
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override;
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request) override;
    NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST request) override;
    NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST request) override;
    VOID OutputDelay(ULONG milliseconds) override;
    NTSTATUS SelectFormatRange(ULONG pinId, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                               PULONG maxRate) override;
    // Also IAdapterDsdMode's.
    NTSTATUS SetDsdNativeMode(USHORT mode) override;
    NTSTATUS GetSignalProcessingModes(ULONG pinId, GUID* modes, PULONG count) override;
    ULONG GetPacketBytes(BOOLEAN capture) override;
    NTSTATUS GetDefaultSampleRate(PULONG rate) override;
    NTSTATUS SetDefaultSampleRate(ULONG rate) override;
    NTSTATUS GetSampleRateRange(PULONG minRate, PULONG maxRate) override;
    VOID RequestResync(BOOLEAN capture) override;

    // IAdapterPowerManagement.
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override;

    // IAdapterDsdMode.
    ULONG IsDsdNativeModeSupported() override;

    // IStreamTimeSink.
    BOOLEAN OnStreamTime(LONGLONG elapsedMilliseconds, ULONG position) override;

    // Clears MiniportInterface only while it still is `miniport` (whose object is gone).
    VOID ClearMiniport(IMiniportUsbAudio* miniport);

    // Filter descriptor lookups (NULL with an error trace outside the tables).
    FilterPinEntry* GetPinEntry(ULONG index);
    FilterNodeEntry* GetNodeEntry(ULONG index);
    // The direction of a pin: a streaming pin answers for itself, a bridge pin with the
    // streaming pin of its chain; FALSE (render) when none is found.
    BOOLEAN IsCapturePin(ULONG pinId);

    // Endpoint store and default rate. The endpoint key buffers change only under FormatMutex.
    NTSTATUS LookupDeviceInstanceId();
    NTSTATUS LookupEndpoints();
    NTSTATUS EnsureEndpoints();
    NTSTATUS ReadEndpointFormat(BOOLEAN capture, PWAVEFORMATEXTENSIBLE out);
    NTSTATUS ReadStoredSampleRate(PULONG rate);
    NTSTATUS WriteStoredSampleRate(ULONG rate);

    // Node properties.
    NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyHandlerBasicSupport_Volume(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyHandlerBasicSupport_Mute(PPCPROPERTY_REQUEST request);
    NTSTATUS GetVolumeRange(ULONG node, LONG channel, PLONG minimum, PLONG maximum, PULONG step);
    NTSTATUS GetVolume(ULONG node, LONG channel, PLONG value);
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG value);
    NTSTATUS GetMute(ULONG node, LONG channel, PULONG value);
    NTSTATUS SetMute(ULONG node, LONG channel, ULONG value);

    // Stream control used by DSD switching and power-up.
    NTSTATUS SelectFormat(BOOLEAN capture);
    NTSTATUS DeselectFormat(BOOLEAN capture);
    VOID DeselectIdleFormats();
    VOID WaitForStopStreamThread(BOOLEAN capture);
    VOID FlushRenderQueue(BOOLEAN takeLock);
    VOID FlushCaptureQueue();
    VOID StopStreamThread(BOOLEAN capture);
    NTSTATUS CreateStreamThread(BOOLEAN capture);
    BOOLEAN WaitForClockStable(LONGLONG relativeDueTime, BOOLEAN capture);
    BOOLEAN IsThreadRunning(BOOLEAN capture);
    static KSTART_ROUTINE StreamOutThreadProc;
    static KSTART_ROUTINE StreamInThreadProc;

    // Render engine.
    VOID StreamOutThreadMain();
    VOID StreamOutThread();
    VOID StreamOutWithExplicitFeedbackEndpointThread();
    BOOLEAN StreamOut(TransferContext* completed);
    BOOLEAN ServiceAndStreamOut(TransferContext* context);
    static IO_WORKITEM_ROUTINE StreamOutWorkItem;
    static VOID StreamOutCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);
    VOID RenderTransferComplete(NTSTATUS status, ULONG bytes, TransferContext* context);
    VOID RecycleRenderContext(TransferContext* context);
    VOID RestartStreamOut(TransferContext* parked);
    VOID PrimeRenderSink(BOOLEAN restart, ULONG lag);
    VOID _RenderNotify();
    VOID AddRenderPending();
    VOID ReleaseRenderPending();
    VOID ReleaseRenderSlot();
    TransferContext* TakeParkedContextLocked();
    VOID ReclaimParkedContext();
    VOID RenderRecovery(BOOLEAN explicitFeedback);
    VOID RunRender();
    VOID RunCapture();
    // StartStream of a direction; `client` is FALSE for the capture start a render start makes
    // on an implicit-feedback device, which runs capture for the frame counts only and leaves
    // the capture client's in-use flag alone.
    NTSTATUS StartDirection(BOOLEAN capture, BOOLEAN client);

    // Feedback pacing.
    VOID ExplicitFeedbackStart(PVOID buffer, TransferContext* context);
    static VOID RecvFeedbackCompletion(NTSTATUS status, ULONG value, PVOID context, ULONG frames);
    static IO_WORKITEM_ROUTINE ExplicitFeedbackWorkItem;
    VOID SetFeedbackValue(ULONG value);
    VOID ReleaseRenderSlots();
    VOID ReleaseFeedbackSlot();

    // The embedded USB audio class layer of this device.
    CUSBAudioCL Usb;

    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Fdo;
    IMiniportUsbAudio* MiniportInterface;   // not referenced
    ULONG AdapterPowerState;                // 1 (D0) to 4 (D3)
    PCFILTER_DESCRIPTOR FilterDescriptor;
    ULONG DsdSupported;
    BOOLEAN Duplex;
    BOOLEAN PreVista;
    ULONG DefaultSampleRate;                // Hz, 0 when the device has none

    WCHAR DeviceInstanceIdBuffer[DeviceInstanceIdChars];
    UNICODE_STRING DeviceInstanceId;
    WCHAR RenderEndpointKeyBuffer[EndpointKeyChars];
    UNICODE_STRING RenderEndpointKey;
    WCHAR CaptureEndpointKeyBuffer[EndpointKeyChars];
    UNICODE_STRING CaptureEndpointKey;
    BOOLEAN EndpointKeysKnown;

    NPAGED_LOOKASIDE_LIST QueueEntryLookaside;
    NPAGED_LOOKASIDE_LIST TransferContextLookaside;

    // Stream control state (created by Init).
    StreamFormat RenderClientFormat;
    StreamFormat CaptureClientFormat;
    StreamFormat RenderDeviceFormat;
    StreamFormat CaptureDeviceFormat;
    BOOLEAN RenderInUse;
    BOOLEAN CaptureInUse;         // written under the format mutex and the capture queue's lock
    ULONG RenderTransferBytes;    // device bytes of the largest transfer
    ULONG CaptureTransferBytes;
    ULONG RenderNominalBytes;     // implicit feedback: device bytes of a nominal transfer
    ULONG CaptureNominalBytes;
    LONG RenderMinFrames;         // implicit feedback: frame deviation bounds of a transfer
    LONG CaptureMinFrames;
    ULONG RenderMaxFrames;
    ULONG CaptureMaxFrames;
    // Tuning latched per stream start: a mid-stream change of the driver-wide values (an
    // output delay on a duplex device, another device's start) must not resize transfers
    // whose buffers were sized for the values at start.
    ULONG RenderStreamMs;         // ms per render transfer of the running stream
    ULONG CaptureStreamMs;        // single-copy atomic: a duplex render completion reads it
    LONG RenderSlotsLimit;        // OUT slots of the running stream: the contexts allocated
    KMUTEX FormatMutex;
    PKTHREAD RenderThreadObject;
    PKTHREAD CaptureThreadObject;
    KEVENT RenderStopEvent;
    KEVENT CaptureStopEvent;
    KEVENT RenderErrorEvent;
    KEVENT CaptureErrorEvent;
    KEVENT RenderRunEvent;
    KEVENT CaptureRunEvent;
    KEVENT RenderIdleEvent;
    KEVENT CaptureIdleEvent;
    KSEMAPHORE RenderSlots;
    KSEMAPHORE CaptureSlots;
    KSEMAPHORE FeedbackSlots;

    // Engine state.
    KSPIN_LOCK RenderEngineLock;
    RegionQueue RenderQueue;
    RegionQueue CaptureQueue;
    LIST_ENTRY FreeRenderContexts;
    KSPIN_LOCK ImplicitFramesLock;
    LONG ImplicitFrames;
    LONG RenderPending;
    LONG CapturePending;
    KSPIN_LOCK RenderPendingLock;
    KSPIN_LOCK CapturePendingLock;
    LONG CaptureRestart;              // interlocked: set by the control path, taken by the submitter
    BOOLEAN RenderFirstCompletion;
    BOOLEAN RenderRestart;
    LONG ClientSignalled;             // interlocked: the miniport's signal sets it without the engine lock
    BOOLEAN ClientDeferred;

    // Render engine state (render engine lock unless said otherwise).
    LONG RenderInFlight;              // interlocked
    ULONG NextRenderFrame;
    BOOLEAN RenderHintPending;
    // Interlocked: a resynchronisation asked for from inside the pump (the stream's read passed
    // the client's writes while the engine lock is held); the next completion takes it.
    LONG RenderResyncRequested;
    BOOLEAN RenderDeferred;           // a transfer is parked for the ASIO client
    TransferContext* DeferredContext;
    LONG RenderSlotsReleased;         // interlocked: OUT slots opened since the last arming
    BOOLEAN RenderRunRequested;       // the stream is in RUN: recovery runs it again only then
    BOOLEAN RenderExplicitFeedback;   // latched at start
    ULONG RenderContextCount;         // contexts the render thread allocated
    ULONG ClientSignalFrame;
    ULONG LastRenderCompletionFrame;
    // The bus may complete a transfer inside the submission call, on the submitting thread,
    // which holds the render engine lock: such completions wait in this list until the pump
    // has released the lock.
    PKTHREAD RenderSubmitter;
    LIST_ENTRY InlineRenderCompletions;

    // ---- Capture engine and region queues (AdapterCapture.cpp, RegionQueue.cpp) -------------
    // The capture system thread's body: keeps CaptureTransfersInFlight IN transfers in flight
    // while CaptureRunEvent is set, recovers after CaptureErrorEvent, ends on CaptureStopEvent
    // with every transfer back and the interface at its zero-bandwidth alternate.
    VOID CaptureThread();
    // Submits one IN transfer, allocating the buffer and the context when NULL. TRUE when it is
    // in flight; otherwise the slot, the pending count, the buffer and the context were given
    // back.
    BOOLEAN SubmitCapture(PVOID buffer, TransferContext* context);
    // The completion routine handed to the USB class layer (context = the TransferContext).
    static VOID StreamInCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);
    VOID CaptureCompleted(NTSTATUS status, ULONG bytes, TransferContext* context, ULONG frames);
    VOID AddCapturePending();
    VOID ReleaseCapturePending();
    // Delivery of captured audio into the client's regions. Enable when the capture client
    // runs; disable before its buffer may go away (with flush = TRUE the queued regions are
    // dropped under the same lock hold, so no completion writes into them afterwards).
    VOID EnableCaptureDelivery();
    VOID SetCaptureInUse(BOOLEAN inUse);
    VOID DisableCaptureDelivery(BOOLEAN flush);
    // Implicit feedback: the frame deviation counted by capture completions. The render pump
    // takes it clamped to [minFrames, maxFrames] (what it takes is subtracted, the count may go
    // negative); a render start resets it.
    LONG TakeImplicitFrames(LONG minFrames, LONG maxFrames);
    VOID ResetImplicitFrames();
    // Capture frames of the last completion in the device format (0 before any).
    ULONG LastCaptureFrames();

    // Region queues and byte counts between the client and the device format of a direction
    // (a partial frame is dropped; 0 with an error trace when the divisor format is empty).
    QueueEntry* AllocQueueEntry(PVOID region, ULONG length);
    VOID FreeQueueEntry(QueueEntry* entry);
    ULONG RenderClientToDeviceBytes(ULONG n);
    ULONG RenderDeviceToClientBytes(ULONG n);
    ULONG CaptureClientToDeviceBytes(ULONG n);
    ULONG CaptureDeviceToClientBytes(ULONG n);

    ULONG NextCaptureFrame;            // start frame of the last IN transfer submitted
    volatile ULONG LastCaptureFrame;   // USB frame of the last completion (single-copy atomic)
    volatile ULONG LastCaptureBytes;   // device bytes of the last completion (single-copy atomic)
    BOOLEAN CaptureFirstCompletion;    // no lateness warning for the first one after a run
    BOOLEAN CaptureDelivering;         // under CaptureQueue's lock: regions may be written
    // ---- end of the capture block ------------------------------------------------------------

private:
    VOID InitCapturePending();
    VOID InitRenderPending();
    // The set of vendor modes of the streaming interfaces: TRUE when every one has `mode`.
    BOOLEAN AllInterfacesInVendorMode(USHORT mode);
    NTSTATUS VolumeChannelCount(ULONG node, CUSBAudioFeatureUnit** unit, ULONG* channels);
    NTSTATUS JackDescription(PPCPROPERTY_REQUEST request, BOOLEAN second);
    VOID FlushQueue(RegionQueue* queue);
};

// The adapter factory: a zeroed object from poolType with the tag "PcCr", its IAdapterUsbAudio
// face in *out with one reference. classId is not used.
NTSTATUS NewAdapterUsbAudio(PUNKNOWN* out, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);
