// The WaveCyclic port: binding a miniport (IPort::Init), subdevice registration as device
// interfaces, and withdrawing it again.
#include "PcInternal.h"

#include <ksmedia.h>

namespace portcls {

namespace {

// What a WaveCyclic filter is registered under when its descriptor names no categories.
const GUID* const kDefaultCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};

template <class T>
void ReleaseAndClear(T*& p)
{
    if (p != NULL) {
        T* held = p;
        p = NULL;
        held->Release();
    }
}

// The descriptor's arrays must be there for the counts it claims, with entries at least as
// large as PortCls's records.
bool DescriptorUsable(const PCFILTER_DESCRIPTOR* d)
{
    if (d == NULL) {
        return false;
    }
    if (d->PinCount != 0 && (d->Pins == NULL || d->PinSize < sizeof(PCPIN_DESCRIPTOR))) {
        return false;
    }
    if (d->NodeCount != 0 && (d->Nodes == NULL || d->NodeSize < sizeof(PCNODE_DESCRIPTOR))) {
        return false;
    }
    if (d->ConnectionCount != 0 && d->Connections == NULL) {
        return false;
    }
    if (d->CategoryCount != 0 && d->Categories == NULL) {
        return false;
    }
    return true;
}

}  // namespace

CPortWaveCyclic* PortFromUnknown(PUNKNOWN unknown)
{
    if (unknown == NULL) {
        return NULL;
    }
    PVOID face = NULL;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortClsStandInPort, &face)) || face == NULL) {
        return NULL;
    }
    return static_cast<CPortWaveCyclic*>(face);
}

CPortWaveCyclic::~CPortWaveCyclic()
{
    // The last reference: nobody can be a user any more.
    ReleaseAndClear(pinCount_);
    ReleaseAndClear(powerNotify_);
    ReleaseAndClear(miniport_);
}

NTSTATUS CPortWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPortWaveCyclic)) {
        *Object = QICAST(PPORTWAVECYCLIC);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IUnregisterSubdevice)) {
        *Object = QICAST(PUNREGISTERSUBDEVICE);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPortClsStandInPort)) {
        // The object itself; the reference is taken through its primary face.
        PPORTWAVECYCLIC(this)->AddRef();
        *Object = this;
        return STATUS_SUCCESS;
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CPortWaveCyclic::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                               PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList)
{
    if (DeviceObject == NULL || UnknownMiniport == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (initialized_) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        initialized_ = true;   // one Init per port, even when this one fails
    }

    PVOID face = NULL;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, &face);
    if (!NT_SUCCESS(status) || face == NULL) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    PMINIPORTWAVECYCLIC miniport = static_cast<PMINIPORTWAVECYCLIC>(face);

    ULONG before = CurrentReferences();
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    ULONG after = CurrentReferences();
    if (!NT_SUCCESS(status)) {
        miniport->Release();
        return status;
    }
    PPCFILTER_DESCRIPTOR descriptor = NULL;
    status = miniport->GetDescription(&descriptor);
    if (NT_SUCCESS(status) && !DescriptorUsable(descriptor)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        // The miniport's reference on this port goes with the miniport.
        miniport->Release();
        return status;
    }

    // Optional interfaces: a miniport that refuses them simply does without.
    PVOID pinCount = NULL;
    if (!NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IPinCount, &pinCount))) {
        pinCount = NULL;
    }
    PVOID powerNotify = NULL;
    if (!NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IPowerNotify, &powerNotify))) {
        powerNotify = NULL;
    }

    std::lock_guard<std::mutex> guard(lock_);
    childReferences_ = after > before ? after - before : 0;
    deviceObject_ = DeviceObject;
    miniport_ = miniport;
    descriptor_ = descriptor;
    pinCount_ = static_cast<PPINCOUNT>(pinCount);
    powerNotify_ = static_cast<PPOWERNOTIFY>(powerNotify);
    return STATUS_SUCCESS;
}

bool CPortWaveCyclic::AcquireUser()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (miniport_ == NULL) {
        return false;
    }
    ++users_;
    return true;
}

void CPortWaveCyclic::ReleaseUser()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (--users_ > 0) {
            return;
        }
    }
    // Unregistered and no handle left: the filter is gone for good.
    Unbind();
}

ULONG CPortWaveCyclic::CurrentReferences()
{
    ULONG count = CUnknown::NonDelegatingAddRef();
    CUnknown::NonDelegatingRelease();
    return count - 1;
}

ULONG CPortWaveCyclic::NonDelegatingRelease()
{
    ULONG count = CUnknown::NonDelegatingRelease();
    if (count == 0 || count != childReferences_) {
        return count;
    }
    bool idle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        idle = users_ == 0 && miniport_ != NULL;
    }
    if (idle) {
        Unbind();   // the miniport's release of this port may be the last: no member use after it
    }
    return count;
}

void CPortWaveCyclic::Unbind()
{
    PMINIPORTWAVECYCLIC miniport = NULL;
    PPINCOUNT pinCount = NULL;
    PPOWERNOTIFY powerNotify = NULL;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (users_ > 0) {
            return;
        }
        miniport = std::exchange(miniport_, nullptr);
        pinCount = std::exchange(pinCount_, nullptr);
        powerNotify = std::exchange(powerNotify_, nullptr);
        descriptor_ = NULL;
    }
    ReleaseAndClear(pinCount);
    ReleaseAndClear(powerNotify);
    ReleaseAndClear(miniport);
}

bool CPortWaveCyclic::IsBound()
{
    std::lock_guard<std::mutex> guard(lock_);
    return miniport_ != NULL;
}

ULONG CPortWaveCyclic::CategoryCount() const
{
    if (descriptor_ != NULL && descriptor_->CategoryCount != 0) {
        return descriptor_->CategoryCount;
    }
    return (ULONG)RTL_NUMBER_OF(kDefaultCategories);
}

const GUID* CPortWaveCyclic::Category(ULONG index) const
{
    if (descriptor_ != NULL && descriptor_->CategoryCount != 0) {
        return &descriptor_->Categories[index];
    }
    return kDefaultCategories[index];
}

void CPortWaveCyclic::Notify(PSERVICEGROUP ServiceGroup)
{
    // The port's pins are the group's members; it serves them at once.
    if (ServiceGroup != NULL) {
        ServiceGroup->RequestService();
    }
}

NTSTATUS CPortWaveCyclic::NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN,
                                              BOOLEAN, DMA_WIDTH, DMA_SPEED)
{
    // No DMA hardware in this machine: a miniport brings its own channel.
    if (DmaChannel != NULL) {
        *DmaChannel = NULL;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CPortWaveCyclic::NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG,
                                             BOOLEAN, DMA_SPEED)
{
    if (DmaChannel != NULL) {
        *DmaChannel = NULL;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CPortWaveCyclic::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    DeviceContext* context = ContextOf(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CPortWaveCyclic* port = Unknown != NULL ? PortFromUnknown(Unknown) : NULL;
    if (Unknown != NULL && port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (port == NULL) {
        PPORTWAVECYCLIC(this)->AddRef();
        port = this;
    }
    NTSTATUS status = UnregisterSubdevices(context, port);
    PPORTWAVECYCLIC(port)->Release();
    return status;
}

NTSTATUS UnregisterSubdevices(DeviceContext* context, CPortWaveCyclic* port)
{
    std::vector<Subdevice*> withdrawn;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        for (auto it = context->subdevices.begin(); it != context->subdevices.end();) {
            if ((*it)->ready && (port == NULL || (*it)->port == port)) {
                withdrawn.push_back(*it);
                it = context->subdevices.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (withdrawn.empty()) {
        return port == NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    for (Subdevice* subdevice : withdrawn) {
        for (UNICODE_STRING& link : subdevice->links) {
            IoSetDeviceInterfaceState(&link, FALSE);
            RtlFreeUnicodeString(&link);
        }
        subdevice->port->ReleaseUser();
        PPORTWAVECYCLIC(subdevice->port)->Release();
        PoolDelete(subdevice);
    }
    return STATUS_SUCCESS;
}

}  // namespace portcls

using namespace portcls;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    if (OutPort == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic)) {
        // The only port this system's adapter uses.
        return STATUS_NOT_SUPPORTED;
    }
    CPortWaveCyclic* port = new (NonPagedPool, kPoolTag) CPortWaveCyclic(NULL);
    if (port == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutPort = PPORTWAVECYCLIC(port);
    (*OutPort)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId)
{
    // PortCls's built-in miniports (FM synthesis, DMusic UART) have no use here.
    if (OutMiniport != NULL) {
        *OutMiniport = NULL;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    DeviceContext* context = ContextOf(DeviceObject);
    if (context == NULL || Name == NULL || Name[0] == 0 || Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CPortWaveCyclic* port = PortFromUnknown(Unknown);
    if (port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The registration is the port's first user; an unbound port has nothing to register.
    if (!port->AcquireUser()) {
        PPORTWAVECYCLIC(port)->Release();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Subdevice* subdevice = PoolNew<Subdevice>();
    if (subdevice == NULL) {
        port->ReleaseUser();
        PPORTWAVECYCLIC(port)->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    subdevice->name = Name;
    subdevice->port = port;   // takes the reference from PortFromUnknown

    // Reserve the name first, so that two registrations of one name cannot both proceed.
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        if (context->removed || context->surpriseRemoved) {
            status = STATUS_DELETE_PENDING;
        } else if (context->subdevices.size() >= context->maxObjects) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            UNICODE_STRING wanted;
            RtlInitUnicodeString(&wanted, Name);
            for (Subdevice* existing : context->subdevices) {
                UNICODE_STRING have;
                RtlInitUnicodeString(&have, existing->name.c_str());
                if (RtlEqualUnicodeString(&wanted, &have, TRUE)) {
                    status = STATUS_OBJECT_NAME_COLLISION;
                    break;
                }
            }
        }
        if (NT_SUCCESS(status)) {
            context->subdevices.push_back(subdevice);
        }
    }

    if (NT_SUCCESS(status)) {
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, subdevice->name.c_str());
        for (ULONG i = 0; i < port->CategoryCount() && NT_SUCCESS(status); ++i) {
            UNICODE_STRING link = {0, 0, NULL};
            status = IoRegisterDeviceInterface(context->pdo, port->Category(i), &reference, &link);
            if (!NT_SUCCESS(status)) {
                break;
            }
            subdevice->links.push_back(link);
            status = IoSetDeviceInterfaceState(&link, TRUE);
            if (status == STATUS_OBJECT_NAME_EXISTS) {
                status = STATUS_SUCCESS;   // one interface for two equal categories
            }
        }
        std::lock_guard<std::mutex> guard(context->lock);
        if (NT_SUCCESS(status)) {
            subdevice->ready = true;
            return STATUS_SUCCESS;
        }
        for (auto it = context->subdevices.begin(); it != context->subdevices.end(); ++it) {
            if (*it == subdevice) {
                context->subdevices.erase(it);
                break;
            }
        }
    }

    // Refused: nothing of it stays.
    for (UNICODE_STRING& link : subdevice->links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    port->ReleaseUser();
    PPORTWAVECYCLIC(port)->Release();
    PoolDelete(subdevice);
    return status;
}
