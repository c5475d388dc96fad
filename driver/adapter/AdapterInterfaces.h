// The adapter's private interfaces. The WaveCyclic miniport and its streams reach the device
// only through IAdapterUsbAudio; the miniport's sample position clock reports to
// IStreamTimeSink; IAdapterDsdMode is handed out only by a device that supports DSD native
// mode, which is how the miniport knows whether to answer basic support of the DSD mode
// property. The slot order of each interface is fixed: the miniport calls through it.
//
// Direction arguments are BOOLEAN: TRUE for capture, FALSE for render.
#pragma once

#include <wdm.h>
#include <portcls.h>

struct IMiniportUsbAudio;   // the miniport's interface (driver/wave)

// {821BCC78-8DBC-496B-A237-3D68811F7775}
DEFINE_GUID(IID_IAdapterUsbAudio, 0x821BCC78L, 0x8DBC, 0x496B, 0xA2, 0x37, 0x3D, 0x68, 0x81, 0x1F, 0x77, 0x75);
// {A5E91D40-555D-493A-BABD-F23CBDF94BEF}
DEFINE_GUID(IID_IAdapterDsdMode, 0xA5E91D40L, 0x555D, 0x493A, 0xBA, 0xBD, 0xF2, 0x3C, 0xBD, 0xF9, 0x4B, 0xEF);
// {A777B3A1-9882-4862-B5E7-2E72780D3D1E}
DEFINE_GUID(IID_IStreamTimeSink, 0xA777B3A1L, 0x9882, 0x4862, 0xB5, 0xE7, 0x2E, 0x72, 0x78, 0x0D, 0x3D, 0x1E);

// The range OutputDelay clamps the render start lead to, in milliseconds.
constexpr ULONG MinimumOutputDelayMs = 1;
constexpr ULONG MaximumOutputDelayMs = 768;

// QueryInterface, AddRef and Release come first (from IUnknown), then these, in this order.
struct IAdapterUsbAudio : public IUnknown {
    // Device start: tuning values, USB configuration, DSD support, filter descriptor, default
    // sample rate. pdo is the device's physical device object, fdo PortCls's device object.
    virtual NTSTATUS Init(PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo) = 0;
    // The miniport's interface (not referenced); NULL leaves the current one in place.
    virtual VOID SetMiniport(IMiniportUsbAudio* miniport) = 0;
    virtual NTSTATUS GetFormatLimitsForPin(ULONG pinId, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                           PULONG minRate, PULONG maxRate) = 0;
    virtual NTSTATUS GetFormatLimits(BOOLEAN capture, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                     PULONG minRate, PULONG maxRate) = 0;
    virtual NTSTATUS SetStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                     ULONG sampleRate) = 0;
    virtual NTSTATUS ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                        ULONG sampleRate) = 0;
    virtual NTSTATUS CloseStream(BOOLEAN capture) = 0;
    virtual NTSTATUS StartStream(BOOLEAN capture) = 0;
    virtual NTSTATUS PauseStream(BOOLEAN capture) = 0;
    virtual NTSTATUS StopStream(BOOLEAN capture) = 0;
    virtual NTSTATUS RunStream(BOOLEAN capture) = 0;
    virtual NTSTATUS HaltStream(BOOLEAN capture) = 0;
    virtual VOID QueueRenderBuffer(PVOID region, ULONG length) = 0;
    virtual VOID QueueCaptureBuffer(PVOID region, ULONG length) = 0;
    virtual NTSTATUS OnClientSignaled() = 0;
    virtual VOID ClientStarted() = 0;
    virtual NTSTATUS RenderNotify() = 0;
    virtual VOID RenderNotifyLocked() = 0;
    // The "Wave" filter's descriptor, owned by the adapter for its whole life.
    virtual PPCFILTER_DESCRIPTOR GetFilterDescriptor() = 0;
    // Volume and mute node requests, and the two jack descriptions of the filter.
    virtual NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request) = 0;
    virtual NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST request) = 0;
    virtual NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST request) = 0;
    // The render start lead, clamped to MinimumOutputDelayMs..MaximumOutputDelayMs.
    virtual VOID OutputDelay(ULONG milliseconds) = 0;
    // Narrows a data-range intersection to what the pin's direction can stream, or fails.
    virtual NTSTATUS SelectFormatRange(ULONG pinId, PULONG channels, PULONG minBits, PULONG maxBits,
                                       PULONG minRate, PULONG maxRate) = 0;
    // mode 0 PCM, 1 DSD native mode.
    virtual NTSTATUS SetDsdNativeMode(USHORT mode) = 0;
    virtual NTSTATUS GetSignalProcessingModes(ULONG pinId, GUID* modes, PULONG count) = 0;
    virtual ULONG GetPacketBytes(BOOLEAN capture) = 0;
    virtual NTSTATUS GetDefaultSampleRate(PULONG rate) = 0;
    virtual NTSTATUS SetDefaultSampleRate(ULONG rate) = 0;
    virtual NTSTATUS GetSampleRateRange(PULONG minRate, PULONG maxRate) = 0;
    virtual VOID RequestResync(BOOLEAN capture) = 0;
};
typedef IAdapterUsbAudio* PADAPTERUSBAUDIO;

struct IAdapterDsdMode : public IUnknown {
    // The same operation as IAdapterUsbAudio::SetDsdNativeMode.
    virtual NTSTATUS SetDsdNativeMode(USHORT mode) = 0;
    // 1 when the device supports DSD native mode.
    virtual ULONG IsDsdNativeModeSupported() = 0;
};

struct IStreamTimeSink : public IUnknown {
    // Called by the render stream's position clock; FALSE makes the clock drop the sink.
    virtual BOOLEAN OnStreamTime(LONGLONG elapsedMilliseconds, ULONG position) = 0;
};
