// The WaveCyclic miniport's private interface, the one path from the adapter's streaming engine
// into the streams: it services, silences and positions them and signals the ASIO client. The
// adapter holds it without a reference (the miniport hands it over in Init and takes it back in
// its destructor). Every direction argument is TRUE for the capture stream and FALSE for the
// render stream; a method that names a direction without a stream does nothing.
//
// Also here: what the adapter and the driver shell need from the miniport without knowing its
// class: the factory the "Wave" subdevice installation calls and the automation tables the
// filter descriptor is built with.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "usb/FilterDescriptor.h"

// {34F893A5-38D6-4BE5-9A01-9F8ECEA27A3C}
DEFINE_GUID(IID_IMiniportUsbAudio, 0x34F893A5, 0x38D6, 0x4BE5, 0x9A, 0x01, 0x9F, 0x8E, 0xCE, 0xA2, 0x7A, 0x3C);

// Slot order after the three IUnknown methods is fixed; do not reorder.
struct IMiniportUsbAudio : public IUnknown {
    // Runs that stream's service pass (moves ASIO halves, advances positions).
    virtual VOID STDMETHODCALLTYPE ServiceStream(BOOLEAN capture) = 0;
    // The stream drops what its cyclic buffer holds.
    virtual VOID STDMETHODCALLTYPE ClearBuffer(BOOLEAN capture) = 0;
    // TRUE when the stream exists and holds a shared ASIO block.
    virtual BOOLEAN STDMETHODCALLTYPE IsAsioMode(BOOLEAN capture) = 0;
    // Signals the ASIO client of the render stream (once until the half it then reports is
    // queued).
    virtual VOID STDMETHODCALLTYPE SignalAsioEvent(VOID) = 0;
    // The ASIO client reported that it has filled its first output half.
    virtual VOID STDMETHODCALLTYPE NotifyRenderStart(VOID) = 0;
    // The stream's silence pattern on a region of its cyclic buffer.
    virtual VOID STDMETHODCALLTYPE Silence(BOOLEAN capture, PVOID buffer, ULONG byteCount) = 0;
    // Hands the render output delay to the adapter; returns the adapter's status.
    virtual NTSTATUS STDMETHODCALLTYPE SetOutputDelay(ULONG milliseconds) = 0;
    // `bytes` were moved over `milliseconds`: feeds the stream's position clock.
    virtual VOID STDMETHODCALLTYPE UpdatePosition(BOOLEAN capture, ULONG bytes, ULONG milliseconds) = 0;
    // Render only: re-anchors the start offset and attaches the adapter's time sink.
    virtual VOID STDMETHODCALLTYPE AttachTimeSink(BOOLEAN capture) = 0;
    // The stream records a device-gone status for its ASIO client.
    virtual VOID STDMETHODCALLTYPE ReportStreamError(BOOLEAN capture, NTSTATUS status) = 0;
    // The stream hands `bytes` from its read position to the adapter's queue.
    virtual VOID STDMETHODCALLTYPE ConsumeBuffer(BOOLEAN capture, ULONG bytes) = 0;
    // Withdraws the "Wave" subdevice from the port and drops the port.
    virtual NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT deviceObject) = 0;
    // Render only: re-positions the render read pointer.
    virtual VOID STDMETHODCALLTYPE RenderPositionHint(BOOLEAN capture, ULONG frames, ULONG lag, ULONG flags) = 0;
};
typedef IMiniportUsbAudio* PMINIPORTUSBAUDIO;

// The factory of the "Wave" subdevice: creates the miniport and returns its IMiniportWaveCyclic
// with one reference; STATUS_INSUFFICIENT_RESOURCES when the allocation fails.
NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                          POOL_TYPE poolType);

// The automation tables of the filter, its streaming pins and its volume and mute nodes; the
// adapter builds the filter descriptor with them (CUSBAudioCL::BuildFilter). Their handlers are
// the miniport's; a table not built yet is NULL.
extern const FilterAutomationTables MiniportAutomationTables;
