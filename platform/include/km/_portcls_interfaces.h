// The PortCls interfaces between the port driver, an adapter driver's miniports and streams,
// with their ids. Methods are listed in their slot order.
#pragma once

#include "../shared/_tessivo_base.h"
#include "../shared/ks.h"
#include "_wdm_io.h"
#include "unknown.h"
#include "_portcls_resources.h"
#include "_portcls_filter.h"

struct _DEVICE_CAPABILITIES;

// ---- class and interface ids -------------------------------------------------------------
// {B4C90A2A-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2AL, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniport, 0xB4C90A24L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPort, 0xB4C90A25L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A26-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A27-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A28-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC60L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {22C6AC61-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IResourceList, 0x22C6AC61L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {22C6AC62-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IDmaChannelSlave, 0x22C6AC62L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {22C6AC64-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {22C6AC65-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0L, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
// {3DD648B8-969F-11D1-95A9-00C04FB925D3}
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8L, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// {16738177-E199-41F9-9A87-ABB2A5432F21}
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177L, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
// {5DADB7DC-A2CB-4540-A4A1-76B0B3A1AE4B}
DEFINE_GUID(IID_IPinCount, 0x5DADB7DCL, 0xA2CB, 0x4540, 0xA4, 0xA1, 0x76, 0xB0, 0xB3, 0xA1, 0xAE, 0x4B);
// {1915C967-3299-48CB-A3E4-69FD1D1B306E}
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967L, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);
// {EC9E6FB8-2A8E-4D4D-8F7D-E4C51EF9F2CE}
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xEC9E6FB8L, 0x2A8E, 0x4D4D, 0x8F, 0x7D, 0xE4, 0xC5, 0x1E, 0xF9, 0xF2, 0xCE);

struct IPortWaveCyclic;
struct IServiceGroup;
struct IMiniportWaveCyclicStream;
struct IDmaChannel;
struct IDmaChannelSlave;

// ---- resources ---------------------------------------------------------------------------
struct IResourceList : public IUnknown {
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD(AddEntry)(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    STDMETHOD(AddEntryFromParent)(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)() PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)() PURE;
};
typedef IResourceList* PRESOURCELIST;

// ---- service sinks and groups ------------------------------------------------------------
// A sink is told when its source needs service.
struct IServiceSink : public IUnknown {
    STDMETHOD_(void, RequestService)() PURE;
};
typedef IServiceSink* PSERVICESINK;

// A group passes every service request to all its members. RequestService may be called at
// DISPATCH_LEVEL; delayed service runs the members from a timer once SupportDelayedService
// was called, ullDelay read as KeSetTimer's due time (negative: relative, in 100 ns units).
struct IServiceGroup : public IServiceSink {
    STDMETHOD(AddMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)() PURE;
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)() PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---- DMA channels ------------------------------------------------------------------------
// The cyclic buffer of a WaveCyclic stream. A miniport without DMA hardware implements it over
// pool memory itself.
struct IDmaChannel : public IUnknown {
    STDMETHOD(AllocateBuffer)(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)() PURE;
    STDMETHOD_(ULONG, TransferCount)() PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
    STDMETHOD_(ULONG, BufferSize)() PURE;
    STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)() PURE;
    // Returns the address and stores it in *PhysicalAddress too.
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(PPHYSICAL_ADDRESS PhysicalAddress) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
    // Destination is in the buffer (CopyTo) or Source is (CopyFrom).
    STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

struct IDmaChannelSlave : public IDmaChannel {
    STDMETHOD(Start)(ULONG MapSize, BOOLEAN WriteToDevice) PURE;
    STDMETHOD(Stop)() PURE;
    STDMETHOD_(ULONG, ReadCounter)() PURE;
    STDMETHOD(WaitForTC)(ULONG Timeout) PURE;
};
typedef IDmaChannelSlave* PDMACHANNELSLAVE;

// ---- ports -------------------------------------------------------------------------------
struct IPort : public IUnknown {
    // Binds the miniport: UnknownMiniport is queried for the port's miniport interface, whose
    // Init gets the adapter's unknown, the resource list and this port, and whose
    // GetDescription gives the filter; IPinCount and IPowerNotify are taken when the miniport
    // answers them. One Init per port.
    STDMETHOD(Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                    PRESOURCELIST ResourceList) PURE;
};
typedef IPort* PPORT;

struct IPortWaveCyclic : public IPort {
    // The miniport's stream needs service: the port serves the group's members.
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD(NewMasterDmaChannel)(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                   ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                   DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) PURE;
    STDMETHOD(NewSlaveDmaChannel)(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                  ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

// ---- miniports ---------------------------------------------------------------------------
struct IMiniport : public IUnknown {
    // The filter's description; it stays valid while the miniport is bound.
    STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
    // The best format in both ranges, written to ResultantFormat (OutputBufferLength bytes);
    // a size query (length 0) answers STATUS_BUFFER_OVERFLOW with *ResultantFormatLength.
    // STATUS_NOT_IMPLEMENTED lets the port intersect itself.
    STDMETHOD(DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                     PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

struct IMiniportWaveCyclic : public IMiniport {
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    STDMETHOD(NewStream)(IMiniportWaveCyclicStream** Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                         BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                         PSERVICEGROUP* ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

struct IMiniportWaveCyclicStream : public IUnknown {
    STDMETHOD(SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    // Returns the interval the stream will notify at; *FramingSize the bytes per interval.
    STDMETHOD_(ULONG, SetNotificationFreq)(ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD(SetState)(KSSTATE State) PURE;
    // Byte offset in the cyclic buffer.
    STDMETHOD(GetPosition)(PULONG Position) PURE;
    // Byte position in, 100-ns units out.
    STDMETHOD(NormalizePhysicalPosition)(PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

// Optional: a miniport that answers it sets the pin instance counts itself. PortCls passes the
// counts it would use; the miniport may change them.
struct IPinCount : public IUnknown {
    STDMETHOD_(void, PinCount)(ULONG PinId, PULONG FilterNecessary, PULONG FilterCurrent, PULONG FilterPossible,
                               PULONG GlobalCurrent, PULONG GlobalPossible) PURE;
};
typedef IPinCount* PPINCOUNT;

// Optional on a miniport: the signal-processing modes a pin supports.
struct IMiniportAudioSignalProcessing : public IUnknown {
    // SignalProcessingMode NULL: *NumSignalProcessingModes receives the count.
    STDMETHOD(GetModes)(ULONG Pin, GUID* SignalProcessingMode, PULONG NumSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

// ---- digital rights ----------------------------------------------------------------------
typedef struct tagDRMRIGHTS {
    INT CopyProtect;
    ULONG Reserved;
    INT DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

struct IDrmAudioStream : public IUnknown {
    STDMETHOD(SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

// ---- power -------------------------------------------------------------------------------
// The adapter's device power handling, registered with PcRegisterAdapterPowerManagement.
struct IAdapterPowerManagement : public IUnknown {
    // The device moves to NewState (IRP_MN_SET_POWER, device power); called before the
    // miniports are told when powering down and after them when powering up.
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    // Whether the device can move to NewStateQuery (IRP_MN_QUERY_POWER); a failure vetoes it.
    STDMETHOD(QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(struct _DEVICE_CAPABILITIES* PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// Optional on a miniport: told of each device power change of its device.
struct IPowerNotify : public IUnknown {
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// ---- subdevices --------------------------------------------------------------------------
// Answered by PortCls's ports: withdraws the subdevice that Unknown (the port) registered on
// DeviceObject. Open handles stay valid until they are closed.
struct IUnregisterSubdevice : public IUnknown {
    STDMETHOD(UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;
