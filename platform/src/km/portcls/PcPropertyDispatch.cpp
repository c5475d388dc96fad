// Property requests on a filter handle. The port answers the standard pin and topology
// properties from the miniport's PCFILTER_DESCRIPTOR (data intersection goes through the
// miniport); every other filter request goes to the filter's automation table and every node
// request (KSPROPERTY_TYPE_TOPOLOGY with a KSNODEPROPERTY) to its node's table, as a
// PCPROPERTY_REQUEST: MajorTarget the miniport, Node ULONG(-1) or the node id, Instance the
// bytes after the 24-byte KSPROPERTY (filter) or the 32-byte KSNODEPROPERTY (node), Value the
// value buffer with ValueSize its size in bytes, Verb the request's flags.
//
// Size rules of the port's own answers: a value buffer of 0 bytes is a size query
// (STATUS_BUFFER_OVERFLOW with the size); a list answer (KSMULTIPLE_ITEM) also accepts exactly
// 4 bytes and then returns only its total size; anything else too small is
// STATUS_BUFFER_TOO_SMALL.
#include "PcInternal.h"

#include <ksmedia.h>
#include <string.h>
#include <wchar.h>

namespace portcls {

namespace {

constexpr ULONG kVerbMask = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

ULONG AlignUp8(ULONG value) { return (value + 7u) & ~7u; }

const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG pin)
{
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + (SIZE_T)pin * d->PinSize);
}

const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* d, ULONG node)
{
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) +
                                                      (SIZE_T)node * d->NodeSize);
}

// A reply of fixed size.
NTSTATUS FixedReply(PVOID value, ULONG valueSize, const void* data, ULONG size, ULONG* written)
{
    if (valueSize == 0) {
        *written = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (valueSize < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(value, data, size);
    *written = size;
    return STATUS_SUCCESS;
}

// Builds a KSMULTIPLE_ITEM answer in two passes: first only counting (out NULL), then writing.
class ListWriter {
public:
    explicit ListWriter(PUCHAR out) : out_(out) {}
    void Put(const void* data, ULONG size)
    {
        if (out_ != NULL && size != 0) memcpy(out_ + offset_, data, size);
        offset_ += size;
    }
    void Pad8()
    {
        ULONG aligned = AlignUp8(offset_);
        if (out_ != NULL) memset(out_ + offset_, 0, aligned - offset_);
        offset_ = aligned;
    }
    ULONG Offset() const { return offset_; }
    void PatchAt(ULONG offset, const void* data, ULONG size)
    {
        if (out_ != NULL) memcpy(out_ + offset, data, size);
    }
    void PatchHeader(ULONG count)
    {
        KSMULTIPLE_ITEM header = {offset_, count};
        PatchAt(0, &header, sizeof(header));
    }

private:
    PUCHAR out_;
    ULONG offset_ = 0;
};

// Writes (or measures) a list; Fill(ListWriter&) returns the item count after the header.
template <class Fill>
NTSTATUS ListReply(PVOID value, ULONG valueSize, ULONG* written, Fill fill)
{
    ListWriter measure(NULL);
    KSMULTIPLE_ITEM header = {0, 0};
    measure.Put(&header, sizeof(header));
    fill(measure);
    ULONG total = measure.Offset();
    if (valueSize == 0) {
        *written = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (valueSize == sizeof(ULONG)) {
        memcpy(value, &total, sizeof(total));
        *written = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (valueSize < total) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ListWriter writer(static_cast<PUCHAR>(value));
    writer.Put(&header, sizeof(header));
    ULONG count = fill(writer);
    writer.PatchHeader(count);
    *written = total;
    return STATUS_SUCCESS;
}

NTSTATUS PinInterfaces(const PCPIN_DESCRIPTOR* pin, PVOID value, ULONG valueSize, ULONG* written)
{
    static const KSPIN_INTERFACE kStandard = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    return ListReply(value, valueSize, written, [&](ListWriter& w) -> ULONG {
        if (ks.InterfacesCount == 0 || ks.Interfaces == NULL) {
            w.Put(&kStandard, sizeof(kStandard));
            return 1;
        }
        w.Put(ks.Interfaces, ks.InterfacesCount * (ULONG)sizeof(KSPIN_INTERFACE));
        return ks.InterfacesCount;
    });
}

NTSTATUS PinMediums(const PCPIN_DESCRIPTOR* pin, PVOID value, ULONG valueSize, ULONG* written)
{
    // A pin that names no medium uses the standard one.
    static const KSPIN_MEDIUM kStandard = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    return ListReply(value, valueSize, written, [&](ListWriter& w) -> ULONG {
        if (ks.MediumsCount == 0 || ks.Mediums == NULL) {
            w.Put(&kStandard, sizeof(kStandard));
            return 1;
        }
        w.Put(ks.Mediums, ks.MediumsCount * (ULONG)sizeof(KSPIN_MEDIUM));
        return ks.MediumsCount;
    });
}

// The ranges, each 8-byte aligned; a range flagged KSDATARANGE_ATTRIBUTES is followed by its
// attribute list as a KSMULTIPLE_ITEM of attributes (each 8-byte aligned). Count counts the
// ranges.
NTSTATUS PinDataRanges(const PCPIN_DESCRIPTOR* pin, PVOID value, ULONG valueSize, ULONG* written)
{
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    return ListReply(value, valueSize, written, [&](ListWriter& w) -> ULONG {
        ULONG count = 0;
        for (ULONG i = 0; ks.DataRanges != NULL && i < ks.DataRangesCount; ++i) {
            const KSDATARANGE* range = ks.DataRanges[i];
            if (range == NULL || range->FormatSize < sizeof(KSDATARANGE)) {
                continue;
            }
            w.Pad8();
            w.Put(range, range->FormatSize);
            ++count;
            if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < ks.DataRangesCount) {
                const KSATTRIBUTE_LIST* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[++i]);
                w.Pad8();
                ULONG start = w.Offset();
                KSMULTIPLE_ITEM header = {0, 0};
                w.Put(&header, sizeof(header));
                ULONG attributes = 0;
                for (ULONG a = 0; list != NULL && list->Attributes != NULL && a < list->Count; ++a) {
                    const KSATTRIBUTE* attribute = list->Attributes[a];
                    if (attribute == NULL || attribute->Size < sizeof(KSATTRIBUTE)) {
                        continue;
                    }
                    w.Pad8();
                    w.Put(attribute, attribute->Size);
                    ++attributes;
                }
                // The list's own header, written in place once its size is known.
                KSMULTIPLE_ITEM filled = {w.Offset() - start, attributes};
                w.PatchAt(start, &filled, sizeof(filled));
            }
        }
        return count;
    });
}


// The friendly name the system keeps for a category or name GUID under MediaCategories.
NTSTATUS MediaCategoryName(const GUID* guid, PVOID value, ULONG valueSize, ULONG* written)
{
    if (guid == NULL) {
        return STATUS_NOT_FOUND;
    }
    WCHAR path[160];
    swprintf(path, RTL_NUMBER_OF(path),
             L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\"
             L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             (unsigned)guid->Data1, (unsigned)guid->Data2, (unsigned)guid->Data3, guid->Data4[0], guid->Data4[1],
             guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return STATUS_NOT_FOUND;
    }
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(L"Name");
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &needed);
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    if ((status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) && needed != 0) {
        info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, needed, kPoolTag));
        status = info != NULL ? ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed)
                              : STATUS_INSUFFICIENT_RESOURCES;
    } else if (NT_SUCCESS(status)) {
        status = STATUS_NOT_FOUND;   // an empty answer to a query without buffer: no usable name
    }
    ZwClose(key);
    if (NT_SUCCESS(status) && info->Type != REG_SZ) {
        status = STATUS_NOT_FOUND;
    }
    if (NT_SUCCESS(status)) {
        // The name as stored, always terminated in the answer.
        ULONG chars = info->DataLength / (ULONG)sizeof(WCHAR);
        const WCHAR* text = reinterpret_cast<const WCHAR*>(info->Data);
        while (chars > 0 && text[chars - 1] == 0) --chars;
        ULONG size = (chars + 1) * (ULONG)sizeof(WCHAR);
        if (valueSize == 0) {
            *written = size;
            status = STATUS_BUFFER_OVERFLOW;
        } else if (valueSize < size) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            memcpy(value, text, chars * sizeof(WCHAR));
            static_cast<WCHAR*>(value)[chars] = 0;
            *written = size;
        }
    } else if (status != STATUS_INSUFFICIENT_RESOURCES) {
        status = STATUS_NOT_FOUND;
    }
    if (info != NULL) ExFreePoolWithTag(info, kPoolTag);
    return status;
}

bool GuidMatches(const GUID& a, const GUID& b)
{
    return IsEqualGUIDAligned(a, GUID_NULL) || IsEqualGUIDAligned(b, GUID_NULL) || IsEqualGUIDAligned(a, b);
}

// KSPROPERTY_PIN_DATAINTERSECTION: the client's ranges (a KSMULTIPLE_ITEM after the KSP_PIN)
// against the pin's, in the client's order, each pair the miniport is asked about.
NTSTATUS PinDataIntersection(CPortWaveCyclic* port, ULONG pinId, const PCPIN_DESCRIPTOR* pin, const UCHAR* list,
                             ULONG listSize, PVOID value, ULONG valueSize, ULONG* written)
{
    KSMULTIPLE_ITEM header;
    if (listSize < sizeof(header)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(&header, list, sizeof(header));
    if (header.Size < sizeof(header) || header.Size > listSize) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    ULONG offset = sizeof(header);
    for (ULONG c = 0; c < header.Count; ++c) {
        offset = AlignUp8(offset);
        KSDATARANGE client;
        if (offset > header.Size || header.Size - offset < sizeof(client)) {
            return STATUS_INVALID_PARAMETER;
        }
        memcpy(&client, list + offset, sizeof(client));
        if (client.FormatSize < sizeof(KSDATARANGE) || client.FormatSize > header.Size - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        // The miniport reads a whole audio range: give it one, zero-padded, in our own memory.
        ULONG copySize = client.FormatSize > sizeof(KSDATARANGE_AUDIO) ? client.FormatSize
                                                                       : (ULONG)sizeof(KSDATARANGE_AUDIO);
        PUCHAR copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, copySize, kPoolTag));
        if (copy == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(copy, 0, copySize);
        memcpy(copy, list + offset, client.FormatSize);
        offset += client.FormatSize;

        NTSTATUS result = STATUS_NO_MATCH;
        for (ULONG r = 0; ks.DataRanges != NULL && r < ks.DataRangesCount; ++r) {
            PKSDATARANGE own = ks.DataRanges[r];
            if (own == NULL) {
                continue;
            }
            bool hasAttributes = (own->Flags & KSDATARANGE_ATTRIBUTES) != 0;
            // An audio range the client cut short has no limits to intersect with.
            bool clientTooShort = IsEqualGUIDAligned(own->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                                  client.FormatSize < sizeof(KSDATARANGE_AUDIO);
            if (!clientTooShort &&GuidMatches(client.MajorFormat, own->MajorFormat) && GuidMatches(client.SubFormat, own->SubFormat) &&
                GuidMatches(client.Specifier, own->Specifier)) {
                ULONG resultSize = 0;
                NTSTATUS status = port->Miniport()->DataRangeIntersection(
                    pinId, reinterpret_cast<PKSDATARANGE>(copy), own, valueSize, valueSize != 0 ? value : NULL,
                    &resultSize);
                if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
                    if (status == STATUS_BUFFER_OVERFLOW || NT_SUCCESS(status)) {
                        *written = resultSize;
                    }
                    result = status;
                    break;
                }
            }
            if (hasAttributes) {
                ++r;   // the attribute list that belongs to this range
            }
        }
        ExFreePoolWithTag(copy, kPoolTag);
        if (result != STATUS_NO_MATCH) {
            return result;
        }
        // A client range with attributes is followed by their list.
        if ((client.Flags & KSDATARANGE_ATTRIBUTES) != 0) {
            offset = AlignUp8(offset);
            KSMULTIPLE_ITEM attributes;
            if (offset > header.Size || header.Size - offset < sizeof(attributes)) {
                return STATUS_INVALID_PARAMETER;
            }
            memcpy(&attributes, list + offset, sizeof(attributes));
            if (attributes.Size < sizeof(attributes) || attributes.Size > header.Size - offset) {
                return STATUS_INVALID_PARAMETER;
            }
            offset += attributes.Size;
        }
    }
    return STATUS_NO_MATCH;
}

// KSPROPSETID_Pin. *handled false: the id is not one the port answers.
NTSTATUS PinProperty(CPortWaveCyclic* port, PIRP irp, ULONG id, const UCHAR* request, ULONG requestSize, bool get,
                     PVOID value, ULONG valueSize, ULONG* written, bool* handled)
{
    const PCFILTER_DESCRIPTOR* d = port->Descriptor();
    *handled = true;
    if (id <= KSPROPERTY_PIN_NAME && id != KSPROPERTY_PIN_PHYSICALCONNECTION && !get) {
        return STATUS_INVALID_DEVICE_REQUEST;   // the port's pin properties are read-only
    }
    if (id == KSPROPERTY_PIN_CTYPES) {
        ULONG count = d->PinCount;
        return FixedReply(value, valueSize, &count, sizeof(count), written);
    }
    switch (id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_DATAFLOW:
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_DATAINTERSECTION:
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS:
    case KSPROPERTY_PIN_COMMUNICATION:
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
    case KSPROPERTY_PIN_CATEGORY:
    case KSPROPERTY_PIN_NAME:
        break;
    default:
        *handled = false;
        return STATUS_NOT_FOUND;
    }
    if (requestSize < sizeof(KSP_PIN)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KSP_PIN pinRequest;
    memcpy(&pinRequest, request, sizeof(pinRequest));
    if (pinRequest.PinId >= d->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR* pin = PinAt(d, pinRequest.PinId);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;

    // Instance counts as the port keeps them, adjusted by a miniport that answers IPinCount.
    ULONG necessary = 0, filterCurrent = 0, filterPossible = 0, globalCurrent = 0, globalPossible = 0;
    if (id == KSPROPERTY_PIN_CINSTANCES || id == KSPROPERTY_PIN_GLOBALCINSTANCES ||
        id == KSPROPERTY_PIN_NECESSARYINSTANCES) {
        PinInstanceCounts(port, FilterOf(IoGetCurrentIrpStackLocation(irp)->FileObject), pinRequest.PinId, &necessary,
                          &filterCurrent, &filterPossible, &globalCurrent, &globalPossible);
    }
    switch (id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        KSPIN_CINSTANCES instances = {filterPossible, filterCurrent};
        return FixedReply(value, valueSize, &instances, sizeof(instances), written);
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES instances = {globalPossible, globalCurrent};
        return FixedReply(value, valueSize, &instances, sizeof(instances), written);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return FixedReply(value, valueSize, &necessary, sizeof(necessary), written);
    case KSPROPERTY_PIN_DATAFLOW: {
        ULONG flow = (ULONG)ks.DataFlow;
        return FixedReply(value, valueSize, &flow, sizeof(flow), written);
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        ULONG communication = (ULONG)ks.Communication;
        return FixedReply(value, valueSize, &communication, sizeof(communication), written);
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (ks.Category == NULL) {
            return STATUS_NOT_FOUND;
        }
        return FixedReply(value, valueSize, ks.Category, sizeof(GUID), written);
    case KSPROPERTY_PIN_NAME: {
        NTSTATUS status = MediaCategoryName(ks.Name, value, valueSize, written);
        if (status == STATUS_NOT_FOUND) {
            status = MediaCategoryName(ks.Category, value, valueSize, written);
        }
        return status;
    }
    case KSPROPERTY_PIN_INTERFACES:
        return PinInterfaces(pin, value, valueSize, written);
    case KSPROPERTY_PIN_MEDIUMS:
        return PinMediums(pin, value, valueSize, written);
    case KSPROPERTY_PIN_DATARANGES:
        return PinDataRanges(pin, value, valueSize, written);
    default:   // KSPROPERTY_PIN_DATAINTERSECTION
        return PinDataIntersection(port, pinRequest.PinId, pin, request + sizeof(KSP_PIN),
                                   requestSize - (ULONG)sizeof(KSP_PIN), value, valueSize, written);
    }
}

// KSPROPSETID_Topology.
NTSTATUS TopologyProperty(CPortWaveCyclic* port, ULONG id, const UCHAR* request, ULONG requestSize, bool get,
                          PVOID value, ULONG valueSize, ULONG* written, bool* handled)
{
    const PCFILTER_DESCRIPTOR* d = port->Descriptor();
    *handled = true;
    if (id <= KSPROPERTY_TOPOLOGY_NAME && !get) {
        return STATUS_INVALID_DEVICE_REQUEST;   // read-only
    }
    switch (id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES:
        return ListReply(value, valueSize, written, [&](ListWriter& w) -> ULONG {
            for (ULONG i = 0; i < port->CategoryCount(); ++i) w.Put(port->Category(i), sizeof(GUID));
            return port->CategoryCount();
        });
    case KSPROPERTY_TOPOLOGY_NODES:
        return ListReply(value, valueSize, written, [&](ListWriter& w) -> ULONG {
            for (ULONG i = 0; i < d->NodeCount; ++i) {
                const GUID* type = NodeAt(d, i)->Type;
                w.Put(type != NULL ? type : &GUID_NULL, sizeof(GUID));
            }
            return d->NodeCount;
        });
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
        return ListReply(value, valueSize, written, [&](ListWriter& w) -> ULONG {
            w.Put(d->Connections, d->ConnectionCount * (ULONG)sizeof(PCCONNECTION_DESCRIPTOR));
            return d->ConnectionCount;
        });
    case KSPROPERTY_TOPOLOGY_NAME: {
        if (requestSize < sizeof(KSP_NODE)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSP_NODE nodeRequest;
        memcpy(&nodeRequest, request, sizeof(nodeRequest));
        if (nodeRequest.NodeId >= d->NodeCount) {
            return STATUS_INVALID_PARAMETER;
        }
        const PCNODE_DESCRIPTOR* node = NodeAt(d, nodeRequest.NodeId);
        NTSTATUS status = MediaCategoryName(node->Name, value, valueSize, written);
        if (status == STATUS_NOT_FOUND) {
            status = MediaCategoryName(node->Type, value, valueSize, written);
        }
        return status;
    }
    default:
        *handled = false;
        return STATUS_NOT_FOUND;
    }
}

// The item of `table` for the request, or NULL with *status STATUS_PROPSET_NOT_FOUND (no item
// of the set) or STATUS_NOT_FOUND (the set without that id).
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property, NTSTATUS* status)
{
    *status = STATUS_PROPSET_NOT_FOUND;
    if (table == NULL || table->Properties == NULL || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) {
        return NULL;
    }
    const UCHAR* items = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = reinterpret_cast<const PCPROPERTY_ITEM*>(items + (SIZE_T)i * table->PropertyItemSize);
        if (item->Set == NULL || !IsEqualGUIDAligned(*item->Set, property.Set)) {
            continue;
        }
        *status = STATUS_NOT_FOUND;
        if (item->Id == property.Id) {
            return item;
        }
    }
    return NULL;
}

// Runs the request through the miniport's table.
NTSTATUS DispatchToTable(CPortWaveCyclic* port, PIRP irp, const PCAUTOMATION_TABLE* table, ULONG node,
                         const KSPROPERTY& property, const UCHAR* instance, ULONG instanceSize, PVOID value,
                         ULONG valueSize, ULONG* written, PVOID minorTarget = NULL)
{
    NTSTATUS status;
    const PCPROPERTY_ITEM* item = FindItem(table, property, &status);
    ULONG verb = property.Flags & kVerbMask;
    if (property.Flags & KSPROPERTY_TYPE_SETSUPPORT) {
        // Whether the set is there at all.
        return status == STATUS_PROPSET_NOT_FOUND ? status : STATUS_SUCCESS;
    }
    if (item == NULL) {
        return status;
    }
    if (verb == 0 || (verb & (verb - 1)) != 0) {
        return STATUS_INVALID_PARAMETER;   // exactly one of GET, SET, BASICSUPPORT
    }
    if ((item->Flags & verb) == 0 || item->Handler == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PCPROPERTY_REQUEST request;
    request.MajorTarget = PUNKNOWN(port->Miniport());
    request.MinorTarget = minorTarget;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = property.Flags;
    request.InstanceSize = instanceSize;
    request.Instance = instanceSize != 0 ? const_cast<UCHAR*>(instance) : NULL;
    request.ValueSize = valueSize;
    request.Value = valueSize != 0 ? value : NULL;
    request.Irp = irp;
    status = item->Handler(&request);
    *written = request.ValueSize;
    return status;
}

}  // namespace

NTSTATUS DispatchFilterProperty(CPortWaveCyclic* port, PIRP irp, const UCHAR* request, ULONG requestSize,
                                PVOID value, ULONG valueSize, ULONG* written)
{
    *written = 0;
    KSPROPERTY property;
    memcpy(&property, request, sizeof(property));
    const PCFILTER_DESCRIPTOR* d = port->Descriptor();

    if (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (requestSize < sizeof(KSNODEPROPERTY)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSNODEPROPERTY nodeProperty;
        memcpy(&nodeProperty, request, sizeof(nodeProperty));
        if (nodeProperty.NodeId >= d->NodeCount) {
            return STATUS_INVALID_PARAMETER;
        }
        const PCNODE_DESCRIPTOR* node = NodeAt(d, nodeProperty.NodeId);
        return DispatchToTable(port, irp, node->AutomationTable, nodeProperty.NodeId, property,
                               request + sizeof(KSNODEPROPERTY), requestSize - (ULONG)sizeof(KSNODEPROPERTY), value,
                               valueSize, written);
    }

    bool pinSet = IsEqualGUIDAligned(property.Set, KSPROPSETID_Pin);
    bool topologySet = IsEqualGUIDAligned(property.Set, KSPROPSETID_Topology);
    if (pinSet || topologySet) {
        ULONG verb = property.Flags & (kVerbMask | KSPROPERTY_TYPE_SETSUPPORT);
        if (verb == KSPROPERTY_TYPE_SETSUPPORT) {
            return STATUS_SUCCESS;
        }
        bool handled = false;
        NTSTATUS status;
        if (pinSet) {
            status = PinProperty(port, irp, property.Id, request, requestSize, verb == KSPROPERTY_TYPE_GET, value,
                                 valueSize, written, &handled);
        } else {
            status = TopologyProperty(port, property.Id, request, requestSize, verb == KSPROPERTY_TYPE_GET, value,
                                      valueSize, written, &handled);
        }
        if (handled) {
            return status;
        }
        // Not one of the port's own answers: the miniport may have it in its table. The set
        // itself exists either way.
        status = DispatchToTable(port, irp, d->AutomationTable, KSFILTER_NODE, property, request + sizeof(KSPROPERTY),
                                 requestSize - (ULONG)sizeof(KSPROPERTY), value, valueSize, written);
        return status == STATUS_PROPSET_NOT_FOUND ? STATUS_NOT_FOUND : status;
    }
    return DispatchToTable(port, irp, d->AutomationTable, KSFILTER_NODE, property, request + sizeof(KSPROPERTY),
                           requestSize - (ULONG)sizeof(KSPROPERTY), value, valueSize, written);
}

NTSTATUS DispatchPinTable(CPortWaveCyclic* port, PIRP irp, const PCAUTOMATION_TABLE* table, PVOID stream,
                          const UCHAR* request, ULONG requestSize, PVOID value, ULONG valueSize, ULONG* written)
{
    *written = 0;
    KSPROPERTY property;
    memcpy(&property, request, sizeof(property));
    if (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        // A node request on a pin names the node the same way as on the filter.
        if (requestSize < sizeof(KSNODEPROPERTY)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        KSNODEPROPERTY nodeProperty;
        memcpy(&nodeProperty, request, sizeof(nodeProperty));
        const PCFILTER_DESCRIPTOR* d = port->Descriptor();
        if (nodeProperty.NodeId >= d->NodeCount) {
            return STATUS_INVALID_PARAMETER;
        }
        return DispatchToTable(port, irp, NodeAt(d, nodeProperty.NodeId)->AutomationTable, nodeProperty.NodeId,
                               property, request + sizeof(KSNODEPROPERTY),
                               requestSize - (ULONG)sizeof(KSNODEPROPERTY), value, valueSize, written, stream);
    }
    return DispatchToTable(port, irp, table, KSFILTER_NODE, property, request + sizeof(KSPROPERTY),
                           requestSize - (ULONG)sizeof(KSPROPERTY), value, valueSize, written, stream);
}

}  // namespace portcls
