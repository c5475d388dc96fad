// The PortCls stand-in's own records: the adapter device context PortCls keeps per functional
// device object, the WaveCyclic port with its subdevice registration, and the filter object
// behind an open filter handle.
//
// Lifetimes: the device context lives from PcAddAdapterDevice to IRP_MN_REMOVE_DEVICE. A port
// is referenced by whoever created it, by its miniport (from Init), by its subdevice
// registration and by every open filter handle; it keeps the miniport bound as long as it is
// registered or has a handle or a running request ("users"), so a subdevice withdrawn while one
// of its requests runs (the miniport does that from a property handler) finishes the request,
// and handles opened before stay usable until they are closed. When the last user goes, or a
// port never registered is left with only its miniport's references, the port releases the
// miniport, which breaks the miniport's reference back to the port.
//
// Locks: each record's std::mutex guards only its own fields and is never held while PortCls
// calls an adapter, a miniport or the PnP manager.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace portcls {

// PortCls's own allocations; the adapter's objects use their own tags ("PcCr" by default).
constexpr ULONG kPoolTag = TessivoPoolTag("PcLs");

template <class T, class... Args>
T* PoolNew(Args&&... args)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kPoolTag);
    if (block == NULL) {
        return NULL;
    }
    return new (block) T(std::forward<Args>(args)...);
}

template <class T>
void PoolDelete(T* object)
{
    if (object != NULL) {
        object->~T();
        ExFreePoolWithTag(object, kPoolTag);
    }
}

class CPortWaveCyclic;

// The private face through which PortCls finds its own port behind an IUnknown.
// {5C1A0C2E-7E43-4B8B-9D57-3A0F4C5B1E01}
DEFINE_GUID(IID_IPortClsStandInPort, 0x5C1A0C2EL, 0x7E43, 0x4B8B, 0x9D, 0x57, 0x3A, 0x0F, 0x4C, 0x5B, 0x1E, 0x01);
CPortWaveCyclic* PortFromUnknown(PUNKNOWN unknown);   // a reference for the caller, or NULL

struct Subdevice {
    std::wstring name;
    CPortWaveCyclic* port = NULL;            // referenced
    std::vector<UNICODE_STRING> links;       // interface names from IoRegisterDeviceInterface
    bool ready = false;                      // false while PcRegisterSubdevice is still at work
};

struct DeviceContext {
    PDEVICE_OBJECT fdo = NULL;
    PDEVICE_OBJECT pdo = NULL;
    PDEVICE_OBJECT lower = NULL;             // what the FDO is attached to
    PCPFNSTARTDEVICE startDevice = NULL;
    ULONG maxObjects = 0;

    std::mutex lock;
    std::vector<Subdevice*> subdevices;      // pool records
    PADAPTERPOWERMANAGEMENT power = NULL;    // referenced
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    bool started = false;
    bool removed = false;                    // IRP_MN_REMOVE_DEVICE came
    bool surpriseRemoved = false;            // IRP_MN_SURPRISE_REMOVAL came: no new subdevices
    LONG openHandles = 0;                    // filter handles not yet closed
};

// Called by the last filter close of a removed device: detaches and deletes the FDO then.
void FinishRemovalIfIdle(DeviceContext* context);

// PortCls's part of the device extension.
struct DeviceExtensionHeader {
    DeviceContext* context;
};
static_assert(sizeof(DeviceExtensionHeader) <= PORT_CLASS_DEVICE_EXTENSION_SIZE, "PortCls extension part");

DeviceContext* ContextOf(PDEVICE_OBJECT deviceObject);   // NULL for a device that is not PortCls's

// Withdraws the registration of `port` on `context` (NULL: every registration, at removal).
// STATUS_NOT_FOUND when the port holds none there.
NTSTATUS UnregisterSubdevices(DeviceContext* context, CPortWaveCyclic* port);

// The WaveCyclic port.
class CPortWaveCyclic : public IPortWaveCyclic, public IUnregisterSubdevice, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CPortWaveCyclic);
    ~CPortWaveCyclic() override;
    // A port whose only references left are the ones its miniport took in Init, and that has
    // no user, lets its miniport go: nothing else can reach either of them any more.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPort
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    // IPortWaveCyclic
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                                PRESOURCELIST ResourceList, ULONG MaximumLength,
                                                BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) override;
    STDMETHODIMP_(NTSTATUS) NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown,
                                               PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                               BOOLEAN DemandMode, DMA_SPEED DmaSpeed) override;
    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

    // ---- PortCls-internal ----------------------------------------------------------------
    // A user keeps the miniport bound: the registration, each open handle, each request.
    // AcquireUser fails (FALSE) once the binding is gone or was never made.
    bool AcquireUser();
    void ReleaseUser();
    bool IsBound();

    // Valid while the caller holds a user.
    PMINIPORTWAVECYCLIC Miniport() const { return miniport_; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
    PPINCOUNT PinCountInterface() const { return pinCount_; }
    PPOWERNOTIFY PowerNotifyInterface() const { return powerNotify_; }

    // Pin instances of the port's filters (all handles): the count of pin factory `pin`.
    // ReservePin takes one when below `possible` (global) and *filterCount below filterPossible.
    bool ReservePin(ULONG pin, ULONG* filterCount, ULONG filterPossible, ULONG globalPossible);
    void ReleasePin(ULONG pin, ULONG* filterCount);
    ULONG GlobalPinCount(ULONG pin);
    PDEVICE_OBJECT DeviceObject() const { return deviceObject_; }

    // The categories the filter's interfaces are registered under.
    ULONG CategoryCount() const;
    const GUID* Category(ULONG index) const;

private:
    void Unbind();
    ULONG CurrentReferences();

    std::mutex lock_;
    bool initialized_ = false;
    ULONG childReferences_ = 0;              // references the miniport took on this port in Init
    LONG users_ = 0;
    PDEVICE_OBJECT deviceObject_ = NULL;
    PMINIPORTWAVECYCLIC miniport_ = NULL;    // referenced while bound
    PPINCOUNT pinCount_ = NULL;              // referenced, optional
    PPOWERNOTIFY powerNotify_ = NULL;        // referenced, optional
    const PCFILTER_DESCRIPTOR* descriptor_ = NULL;
    std::vector<ULONG> globalPins_;          // open pin instances per pin factory
};

// FsContext of a filter handle.
struct FilterObject {
    ULONG signature;
    CPortWaveCyclic* port;     // referenced, and one of its users
    DeviceContext* context;    // counts this handle in openHandles
    std::vector<ULONG> pins;   // open pin instances per pin factory on this handle (port lock)
    LONG references;           // the handle itself and each of its open pins
};
// Drops one reference; the last one (handle and every pin closed) lets the port go.
void ReleaseFilter(FilterObject* filter);
constexpr ULONG kFilterSignature = 0x746C6946;   // "Filt"
FilterObject* FilterOf(PFILE_OBJECT file);       // NULL unless the file is a filter handle

// Pin handles (PcPin.cpp). PinCreate: IRP_MJ_CREATE relative to `filter`; the others take
// any IRP whose file is a pin handle (IsPinFile).
bool IsPinFile(PFILE_OBJECT file);
NTSTATUS PinCreate(FilterObject* filter, PIRP irp);
NTSTATUS PinClose(PIRP irp);
NTSTATUS PinDeviceControl(PIRP irp);

// The instance counts a pin factory reports, after the miniport's IPinCount (if any).
void PinInstanceCounts(CPortWaveCyclic* port, FilterObject* filter, ULONG pin, ULONG* necessary,
                       ULONG* filterCurrent, ULONG* filterPossible, ULONG* globalCurrent, ULONG* globalPossible);

// Runs a pin property request through `table` (MajorTarget the miniport, MinorTarget `stream`).
NTSTATUS DispatchPinTable(CPortWaveCyclic* port, PIRP irp, const PCAUTOMATION_TABLE* table, PVOID stream,
                          const UCHAR* request, ULONG requestSize, PVOID value, ULONG valueSize, ULONG* written);

// Filter handles: IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL.
NTSTATUS FilterCreate(DeviceContext* context, PIRP irp);
NTSTATUS FilterClose(PIRP irp);
NTSTATUS FilterDeviceControl(PIRP irp);

// One property request on a filter, from the captured KS buffers. `request` is the whole
// input (KSPROPERTY, KSP_PIN or KSNODEPROPERTY with what follows); `value` has valueSize
// bytes (the output buffer). *written receives the value bytes to return (the needed size for
// STATUS_BUFFER_OVERFLOW).
NTSTATUS DispatchFilterProperty(CPortWaveCyclic* port, PIRP irp, const UCHAR* request, ULONG requestSize,
                                PVOID value, ULONG valueSize, ULONG* written);

}  // namespace portcls
