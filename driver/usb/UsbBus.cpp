// The bus layer: descriptors, bus interface, configuration, alternates, pipes, synchronous and
// asynchronous URBs.
#include "usb/UsbBus.h"

#include <usbioctl.h>

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/DescriptorCursor.h"

namespace {

// URB function of a class or vendor request, by request type and recipient. Standard requests
// go through their own URB functions and are not sent from here.
const USHORT ControlFunctionTable[2][4] = {
    // device                     interface                     endpoint                     other
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER},
    {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER},
};

// These are the type bits of bmRequestType, the ones ControlRequest isolates with mask 0x60.
// Standard requests have both bits clear, so they match neither constant and are refused there.
const UCHAR RequestTypeClass = 0x20;
const UCHAR RequestTypeVendor = 0x40;

// Used when Initialize is given an IRP count of 0. It is a starting stock, not a limit: GetIrp
// allocates another IRP when the pool is empty, and PutIrp keeps it.
const ULONG DefaultIrpCount = 10;

// FreeUrb also uses this answer to decide which allocator a block came from, so the function code
// of an URB must not change between its allocation and its release.
BOOLEAN IsIsochronous(PURB urb) { return urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; }

// The packet descriptors an isochronous URB block can actually hold, whatever the URB claims.
ULONG IsoPacketCount(PURB urb) {
    const ULONG claimed = urb->UrbIsochronousTransfer.NumberOfPackets;
    return claimed < UsbIsoUrbMaxPackets ? claimed : UsbIsoUrbMaxPackets;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life

CUSBCL::CUSBCL()
    : HighSpeed(FALSE),
      ConfigurationDescriptor(NULL),
      LowerDevice(NULL),
      ConfigurationHandle(NULL),
      InterfaceCount(0),
      Interfaces(NULL),
      LanguageIds(NULL),
      RequestCount(0) {
    // Zeroed interface pointers mean "not obtained". GetCurrentFrame, GetBusInterface and the
    // destructor test them, so an object whose Initialize failed early, or was never called, can
    // still be destroyed.
    RtlZeroMemory(&DeviceDescriptor, sizeof(DeviceDescriptor));
    RtlZeroMemory(&BusInterface, sizeof(BusInterface));
    KeInitializeSpinLock(&RequestLock);
    KeInitializeEvent(&OneRequestEvent, NotificationEvent, FALSE);
    // The event starts clear although no request is counted, and only ReleaseRequest sets it.
    // WaitForNoRequest therefore looks at the count first; waiting on the event of an object that
    // never sent anything would not end.
    KeInitializeEvent(&NoRequestEvent, NotificationEvent, FALSE);
    // Both lookaside lists are made here and not in Initialize, because the destructor deletes
    // them whatever Initialize returned.
    ExInitializeNPagedLookasideList(&ContextLookaside, NULL, NULL, LookasideFlags,
                                    sizeof(UsbRequestContext), UsbPoolTag, 0);
    // Each block has one fixed size, made for up to UsbIsoUrbMaxPackets packets, so a block can
    // serve any isochronous transfer. BuildIsoUrb refuses larger packet counts.
    ExInitializeNPagedLookasideList(&UrbLookaside, NULL, NULL, LookasideFlags, UsbIsoUrbBlockSize,
                                    UsbPoolTag, 0);
    KeInitializeSpinLock(&IrpPool.Lock);
    InitializeListHead(&IrpPool.List);
    // A kernel mutex may be taken again by the thread that owns it. ConfigurationRequest and
    // SelectAlternate depend on that, since both call SetInterfaceInfo while holding it. It also
    // leaves special kernel APCs enabled, which the synchronous URB sent inside SelectAlternate
    // needs to complete; a fast mutex would offer neither.
    KeInitializeMutex(&InterfaceMutex, 0);
}

// The wait comes first because a running completion still uses the lookaside lists, the IRP pool
// and, for a bad start frame, the bus interface. Only when the request count is zero may these go.
// The lookaside lists are deleted here, so no context or isochronous URB may be held beyond this
// point.
CUSBCL::~CUSBCL() {
    WaitForNoRequest();
    FreeIrpPool();
    FreeInterfaces();
    if (ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(ConfigurationDescriptor, UsbPoolTag);
        ConfigurationDescriptor = NULL;
    }
    if (LanguageIds != NULL) {
        ExFreePoolWithTag(LanguageIds, UsbPoolTag);
        LanguageIds = NULL;
    }
    ExDeleteNPagedLookasideList(&ContextLookaside);
    ExDeleteNPagedLookasideList(&UrbLookaside);
    // The bus driver referenced the interface when it handed it out.
    if (BusInterface.InterfaceDereference != NULL) {
        BusInterface.InterfaceDereference(BusInterface.BusContext);
    }
    RtlZeroMemory(&BusInterface, sizeof(BusInterface));
}

// The order matters: the IRP pool takes its stack size from LowerDevice, and the descriptor reads
// need LowerDevice as well. The first failing step ends the sequence and nothing is undone here;
// what was already obtained stays in the members until the destructor releases it. Pool IRPs that
// could not be allocated do not count as a failure.
NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT lowerDevice, ULONG irpCount) {
    LowerDevice = lowerDevice;
    if (LowerDevice == NULL) return STATUS_INVALID_PARAMETER;
    AllocateIrpPool(irpCount == 0 ? DefaultIrpCount : irpCount);

    NTSTATUS status = GetBusInterface();
    if (!NT_SUCCESS(status)) return status;
    status = QueryHighSpeed();
    if (!NT_SUCCESS(status)) return status;

    ULONG returned = 0;
    status = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &DeviceDescriptor,
                            sizeof(DeviceDescriptor), &returned);
    if (!NT_SUCCESS(status)) return status;
    // A short answer counts as failure, since fields such as bcdUSB, which GetPipeInterval reads
    // to choose its interval rule, could otherwise be left at zero.
    if (returned != sizeof(DeviceDescriptor)) {
        TRACE_ERROR("device descriptor: %u bytes", returned);
        return STATUS_NOT_SUPPORTED;
    }

    status = ReadConfigurationDescriptor();
    if (!NT_SUCCESS(status)) return status;
    return ReadLanguageIds();
}

// Every descriptor read is a fresh control-descriptor URB.
NTSTATUS CUSBCL::ReadDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer,
                                ULONG length, PULONG returned) {
    // The URB can live on the stack because SubmitUrbSync does not return before the bus driver
    // has finished with it. The same holds in ControlRequest and PipeRequests.
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                 languageId, buffer, NULL, length, NULL);
    *returned = 0;
    const NTSTATUS status = SubmitUrbSync(&urb);
    if (NT_SUCCESS(status)) {
        // The bus driver writes the transferred size back into the URB. It is capped at the buffer
        // size, so callers may use the returned count as a bound for reading the buffer. On
        // failure the count stays 0.
        const ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
        *returned = got < length ? got : length;
    }
    return status;
}

// The configuration block is read twice: its header for wTotalLength, then the whole block.
// Every later walk is bounded by the stored wTotalLength, so the block must be at least a
// header long and must come back with the same length it announced the first time.
NTSTATUS CUSBCL::ReadConfigurationDescriptor() {
    USB_CONFIGURATION_DESCRIPTOR header;
    RtlZeroMemory(&header, sizeof(header));
    ULONG returned = 0;
    NTSTATUS status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header,
                                     sizeof(header), &returned);
    if (!NT_SUCCESS(status)) return status;
    // The first read asks for the fixed header alone. For a configuration of 250 bytes, this read
    // must return the whole header with wTotalLength 250, and the second must then return exactly
    // 250 bytes.
    if (returned != sizeof(header)) {
        TRACE_ERROR("configuration header: %u bytes", returned);
        return STATUS_NOT_SUPPORTED;
    }
    const USHORT total = header.wTotalLength;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        TRACE_ERROR("configuration wTotalLength %u below the header", (ULONG)total);
        return STATUS_NOT_SUPPORTED;
    }

    PUSB_CONFIGURATION_DESCRIPTOR block =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(DriverPoolType, total, UsbPoolTag);
    if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, total);
    status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, block, total, &returned);
    if (NT_SUCCESS(status) && returned != total) {
        TRACE_ERROR("configuration descriptor: %u of %u bytes", returned, (ULONG)total);
        status = STATUS_NOT_SUPPORTED;
    }
    // The two reads are separate requests, and the device could answer the second with another
    // length. Later walks take their limit from the field inside this block, so it has to equal
    // the size that was allocated.
    if (NT_SUCCESS(status) && block->wTotalLength != total) {
        TRACE_ERROR("configuration wTotalLength changed from %u to %u", (ULONG)total,
                        (ULONG)block->wTotalLength);
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(block, UsbPoolTag);
        return status;
    }
    // The old block is released only after the new one has passed every check, so a failed reread
    // leaves the previous configuration in place. Descriptor pointers taken from the old block,
    // such as those in an interface list, are invalid from here on.
    if (ConfigurationDescriptor != NULL) ExFreePoolWithTag(ConfigurationDescriptor, UsbPoolTag);
    ConfigurationDescriptor = block;
    return STATUS_SUCCESS;
}

// String descriptor 0 lists the device's language ids. bLength below 2 means there are none.
NTSTATUS CUSBCL::ReadLanguageIds() {
    // Four bytes are the two-byte descriptor header and the first language id. Only bLength is
    // used from them; it sizes the second read.
    UCHAR head[4] = {0, 0, 0, 0};
    ULONG returned = 0;
    NTSTATUS status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, head, sizeof(head), &returned);
    if (!NT_SUCCESS(status)) return status;
    if (returned != sizeof(head)) {
        TRACE_ERROR("string descriptor 0: %u bytes", returned);
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR length = head[0];
    if (length < sizeof(USB_COMMON_DESCRIPTOR)) {
        TRACE_WARNING("string descriptor 0 has no language ids (bLength %u)", (ULONG)length);
        return STATUS_SUCCESS;
    }

    // The block has the length the first answer gave, at most 255 bytes, and is zeroed. If the
    // second read returns fewer bytes, the rest of the block reads as zero and not as old pool
    // contents.
    PUSB_STRING_DESCRIPTOR ids =
        (PUSB_STRING_DESCRIPTOR)ExAllocatePoolWithTag(DriverPoolType, length, UsbPoolTag);
    if (ids == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(ids, length);
    status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, ids, length, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(ids, UsbPoolTag);
        return status;
    }
    if (LanguageIds != NULL) ExFreePoolWithTag(LanguageIds, UsbPoolTag);
    LanguageIds = ids;

    // Only ids the device actually sent are traced.
    const PUCHAR bytes = (PUCHAR)ids;
    // The ids follow the two-byte header as 16-bit values. With 6 bytes returned the loop reads
    // offsets 2 and 4 and stops at 6; an odd last byte is left out because offset + 2 would pass
    // the end.
    for (ULONG offset = sizeof(USB_COMMON_DESCRIPTOR); offset + 2 <= returned; offset += 2) {
        TRACE_VERBOSE("language id 0x%04x", ReadLe(bytes + offset, 2));
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Bus interface

NTSTATUS CUSBCL::GetBusInterface() {
    // A second query must not lose the reference the first one holds.
    if (BusInterface.InterfaceDereference != NULL) BusInterface.InterfaceDereference(BusInterface.BusContext);
    RtlZeroMemory(&BusInterface, sizeof(BusInterface));
    const NTSTATUS status = QueryBusInterface(&BusInterface);
    // A failed query hands out nothing, so nothing is dereferenced later.
    if (!NT_SUCCESS(status)) RtlZeroMemory(&BusInterface, sizeof(BusInterface));
    return status;
}

// The speed is asked through a private copy of the interface, whose reference is given back at
// once, so the reference held in BusInterface is not touched. HighSpeed must be set before
// transfers are submitted or durations computed, since packet counts and milliseconds depend on
// it.
NTSTATUS CUSBCL::QueryHighSpeed() {
    USB_BUS_INTERFACE_USBDI_V1 local;
    RtlZeroMemory(&local, sizeof(local));
    const NTSTATUS status = QueryBusInterface(&local);
    if (NT_SUCCESS(status)) {
        // A bus driver without the speed query serves a full-speed device.
        HighSpeed = local.IsDeviceHighSpeed != NULL ? local.IsDeviceHighSpeed(local.BusContext) : FALSE;
        if (local.InterfaceDereference != NULL) local.InterfaceDereference(local.BusContext);
    }
    return status;
}

// Asks the lower driver for its USB interface with a PnP query and waits for the answer, so it
// must run at PASSIVE_LEVEL. On success the target holds a reference that the caller has to give
// back through InterfaceDereference.
NTSTATUS CUSBCL::QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 target) {
    if (LowerDevice == NULL) return STATUS_UNSUCCESSFUL;
    PIRP irp = IoAllocateIrp(LowerDevice->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A PnP IRP has to start with this status: a driver that does not handle the query passes it
    // on unchanged, and the value then comes back as the failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    AcquireRequest();

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    stack->Parameters.QueryInterface.Interface = (PINTERFACE)target;
    stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    // The routine is called on success, error and cancel alike, so the event is set however the
    // IRP ends. The event is on this stack, which is why the function must not return while the
    // IRP is pending.
    IoSetCompletionRoutine(irp, SyncCompletion, &event, TRUE, TRUE, TRUE);

    NTSTATUS status = IofCallDriver(LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    if (!NT_SUCCESS(status)) TRACE_ERROR("bus interface query: 0x%08x", (ULONG)status);
    // SyncCompletion stopped the completion of this IRP, so it still belongs to this function: its
    // status can be read after the wait, and it must be freed here.
    IoFreeIrp(irp);
    ReleaseRequest();
    return status;
}

NTSTATUS CUSBCL::SyncCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    // This return value keeps the I/O manager from finishing the IRP. QueryBusInterface allocated
    // it with IoAllocateIrp, still reads its status and frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Works only after GetBusInterface has succeeded; before that, or after a failed query, the zeroed
// pointers lead to STATUS_UNSUCCESSFUL. It takes no lock and does not wait, as TransferComplete
// calls it while reporting a bad start frame.
NTSTATUS CUSBCL::GetCurrentFrame(PULONG frame) {
    if (frame == NULL) return STATUS_INVALID_PARAMETER;
    if (BusInterface.BusContext == NULL || BusInterface.QueryBusTime == NULL) return STATUS_UNSUCCESSFUL;
    return BusInterface.QueryBusTime(BusInterface.BusContext, frame);
}

// ---------------------------------------------------------------------------------------------
// Configuration and interfaces

// Interface numbers 0 .. bNumInterfaces-1 at alternate 0. A configuration with gaps in its
// numbering gets fewer entries; the count says how many were made.
PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(PULONG count) {
    if (count != NULL) *count = 0;
    if (ConfigurationDescriptor == NULL) return NULL;
    const ULONG n = ConfigurationDescriptor->bNumInterfaces;
    // One entry more than there are interfaces: the zeroed last one, with no descriptor, marks the
    // end of the list for USBD_CreateConfigurationRequestEx and for the count in
    // ConfigurationRequest.
    const SIZE_T size = (n + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    PUSBD_INTERFACE_LIST_ENTRY list =
        (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
    if (list == NULL) {
        TRACE_ERROR("no memory for an interface list of %u", n);
        return NULL;
    }
    RtlZeroMemory(list, size);
    ULONG made = 0;
    for (ULONG number = 0; number < n; ++number) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, (LONG)number, 0, -1, -1, -1);
        if (d == NULL) {
            TRACE_WARNING("configuration lacks interface %u", number);
            continue;
        }
        // Entries are packed without holes, since an empty entry would end the list early. With
        // bNumInterfaces 3 and no interface 1, entries 0 and 1 describe interfaces 0 and 2, and
        // the count is 2. An index in the list is therefore not an interface number. The caller
        // owns the list.
        list[made].InterfaceDescriptor = d;
        list[made].Interface = NULL;
        ++made;
    }
    if (count != NULL) *count = made;
    return list;
}

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count) {
    if (list == NULL || ConfigurationDescriptor == NULL) return STATUS_INVALID_PARAMETER;
    // This call also points each list entry's Interface at its place inside the new URB, where the
    // bus driver writes the pipe handles. The URB must therefore stay allocated until
    // SetInterfaceInfo has copied every entry.
    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    // Slots are made only for entries the list really has (it ends at an empty entry).
    ULONG entries = 0;
    while (entries < count && list[entries].InterfaceDescriptor != NULL) ++entries;

    NTSTATUS status = SubmitUrbSync(urb);
    KeWaitForSingleObject(&InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    if (NT_SUCCESS(status)) {
        // SelectAlternate puts this handle into each of its requests, so no alternate can be
        // selected before a configuration request has succeeded.
        ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // The copies of the former configuration go away here, and with them every pipe pointer
        // FindPipe returned earlier.
        FreeInterfaces();
        const SIZE_T size = entries * sizeof(PUSBD_INTERFACE_INFORMATION);
        if (entries == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            Interfaces = (PUSBD_INTERFACE_INFORMATION*)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
            if (Interfaces == NULL) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status)) {
            // SetInterfaceInfo frees whatever a slot holds, so the slots must be NULL before the
            // first copy. FreeInterfaces relies on the same when the loop stops halfway and later
            // slots were not filled.
            RtlZeroMemory(Interfaces, size);
            InterfaceCount = (LONG)entries;
            for (ULONG i = 0; i < entries && NT_SUCCESS(status); ++i) {
                status = SetInterfaceInfo(i, list[i].Interface);
            }
        }
    }
    // A table is kept complete or not at all. After any failure, including one of the select
    // request itself, FindPipe finds nothing and SelectAlternate refuses to run until another
    // configuration request succeeds.
    if (!NT_SUCCESS(status)) FreeInterfaces();
    KeReleaseMutex(&InterfaceMutex, FALSE);
    // USBD_CreateConfigurationRequestEx allocated this URB, not this driver with its own tag, so
    // it is freed without one.
    ExFreePool(urb);
    return status;
}

// Caller holds InterfaceMutex.
VOID CUSBCL::FreeInterfaces() {
    if (Interfaces != NULL) {
        for (LONG i = 0; i < InterfaceCount; ++i) {
            if (Interfaces[i] != NULL) ExFreePoolWithTag(Interfaces[i], UsbPoolTag);
        }
        ExFreePoolWithTag(Interfaces, UsbPoolTag);
    }
    Interfaces = NULL;
    InterfaceCount = 0;
}

NTSTATUS CUSBCL::SetInterfaceInfo(ULONG index, PUSBD_INTERFACE_INFORMATION info) {
    if (info == NULL) return STATUS_INVALID_PARAMETER;
    // The copy's pipes are walked by NumberOfPipes, so Length must cover them.
    const ULONG length = info->Length;
    // The minimum size is checked first, and the limit on the pipe count keeps the size computed
    // from it from wrapping. After this, a walk over NumberOfPipes entries stays inside the copy
    // of Length bytes.
    if (length < GET_USBD_INTERFACE_SIZE(0) || info->NumberOfPipes > 0xFFFF ||
        length < (ULONG)GET_USBD_INTERFACE_SIZE(info->NumberOfPipes)) {
        TRACE_ERROR("interface information of %u bytes for %u pipes", length, info->NumberOfPipes);
        return STATUS_INVALID_PARAMETER;
    }

    KeWaitForSingleObject(&InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    if (Interfaces == NULL) {
        status = STATUS_UNSUCCESSFUL;
    } else if (index >= (ULONG)InterfaceCount) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The old copy is freed before the new one is allocated. If that allocation fails the slot
        // stays NULL: FindPipe skips it, while SelectAlternate stops with STATUS_UNSUCCESSFUL when
        // its search reaches it.
        if (Interfaces[index] != NULL) {
            ExFreePoolWithTag(Interfaces[index], UsbPoolTag);
            Interfaces[index] = NULL;
        }
        PUSBD_INTERFACE_INFORMATION copy =
            (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(DriverPoolType, length, UsbPoolTag);
        if (copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            SafeCopyMemory(copy, length, info, length);
            Interfaces[index] = copy;
        }
    }
    KeReleaseMutex(&InterfaceMutex, FALSE);
    return status;
}

// The mutex is held from the search to the stored result, so the slot found still belongs to the
// interface when SetInterfaceInfo fills it. The interface must already be in the table
// ConfigurationRequest made. If the request to the device fails, the stored pipes stay as they
// were; if it succeeds, pipe pointers of this interface from FindPipe are no longer valid.
NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternate) {
    if (ConfigurationDescriptor == NULL) return STATUS_UNSUCCESSFUL;

    KeWaitForSingleObject(&InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    LONG slot = -1;
    if (Interfaces == NULL) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        for (LONG i = 0; i < InterfaceCount; ++i) {
            if (Interfaces[i] == NULL) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            // The slot is found by interface number and not by index, because a configuration with
            // gaps stores its interfaces closer together than they are numbered.
            if (Interfaces[i]->InterfaceNumber == interfaceNumber) {
                slot = i;
                break;
            }
        }
        if (NT_SUCCESS(status) && slot < 0) status = STATUS_INVALID_PARAMETER;
    }

    PUSB_INTERFACE_DESCRIPTOR d = NULL;
    if (NT_SUCCESS(status)) {
        d = USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                                interfaceNumber, alternate, -1, -1, -1);
        if (d == NULL) status = STATUS_INVALID_PARAMETER;
    }

    PURB urb = NULL;
    if (NT_SUCCESS(status)) {
        // The bus driver writes one pipe record per endpoint back into this URB, so its size
        // follows the endpoint count of the chosen alternate. An alternate without endpoints gives
        // a request with no pipe records.
        const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(d->bNumEndpoints);
        urb = (PURB)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
        if (urb == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(urb, size);
            UsbBuildSelectInterfaceRequest(urb, size, ConfigurationHandle, interfaceNumber, alternate);
        }
    }

    if (NT_SUCCESS(status)) {
        status = SubmitUrbSync(urb);
        if (NT_SUCCESS(status)) status = SetInterfaceInfo((ULONG)slot, &urb->UrbSelectInterface.Interface);
    }
    if (urb != NULL) ExFreePoolWithTag(urb, UsbPoolTag);
    KeReleaseMutex(&InterfaceMutex, FALSE);
    return status;
}

// The result points into the copy stored for the interface and is not owned by the caller. The
// mutex protects only the search; the pointer ends when SelectAlternate or ConfigurationRequest
// replaces that copy, so it has to be looked up again after either. NULL means no current
// alternate has the endpoint, and if several pipes match, the last one wins.
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
    PUSBD_PIPE_INFORMATION found = NULL;
    KeWaitForSingleObject(&InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    for (LONG i = 0; Interfaces != NULL && i < InterfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION info = Interfaces[i];
        if (info == NULL) continue;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            if (pipes[p].EndpointAddress == endpointAddress) found = &pipes[p];
        }
    }
    KeReleaseMutex(&InterfaceMutex, FALSE);
    return found;
}

// Gives the distance between two packets in bus periods, microframes on high speed and frames on
// full speed. Below bcdUSB 2.00 the value is used as it stands; otherwise it is an exponent, so 1
// gives 1 period, 4 gives 1 << 3 = 8, and 16 gives 32768. A missing or non-isochronous pipe gives
// 0, and with it a duration of 0.
ULONG CUSBCL::GetPipeInterval(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == NULL || pipe->PipeType != UsbdPipeTypeIsochronous) {
        TRACE_ERROR("pipe interval asked of a pipe that is not isochronous");
        return 0;
    }
    if (DeviceDescriptor.bcdUSB < 0x0200) return pipe->Interval;
    // bInterval is an exponent from 1 to 16; out-of-range values are clamped before shifting.
    ULONG exponent = pipe->Interval;
    if (exponent < 1) exponent = 1;
    if (exponent > 16) exponent = 16;
    return 1u << (exponent - 1);
}

// Only isochronous endpoints are limited. On high speed bInterval 4 is the highest accepted,
// meaning 8 microframes or one packet per millisecond, which matches the 1 to 4 range that the
// packet rounding for whole milliseconds handles.
BOOLEAN CUSBCL::IsEndpointUsable(const USB_ENDPOINT_DESCRIPTOR* endpoint) {
    if (endpoint == NULL) return FALSE;
    if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS) return TRUE;
    return endpoint->bInterval < (HighSpeed ? 5 : 16);
}

ULONG CUSBCL::GetTransferDuration(ULONG packets, PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == NULL) {
        TRACE_ERROR("transfer duration without a pipe");
        return 0;
    }
    const ULONG d = packets * GetPipeInterval(pipe);
    // Milliseconds, rounded up on high speed: 10 packets at interval 1 take 10 microframes, and
    // (10 + 7) / 8 gives 2; at interval 4 they take 80 microframes, which gives 10. On full speed
    // a period is already a millisecond.
    return HighSpeed ? (d + 7) / 8 : d;
}

// ---------------------------------------------------------------------------------------------
// Synchronous requests

NTSTATUS CUSBCL::SubmitUrbSync(PURB urb) { return SubmitUrbsSync(&urb, 1); }

// Sends several URBs together and returns after all of them have ended, so the URBs, events and
// status blocks may be on the stack. Must run at PASSIVE_LEVEL. The result is the first failure in
// array order; the other requests are still sent and waited for, and each URB keeps its own USBD
// status.
NTSTATUS CUSBCL::SubmitUrbsSync(PURB* urbs, ULONG count) {
    if (urbs == NULL || count == 0 || count > UsbMaxSyncUrbs || LowerDevice == NULL) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i) {
        if (urbs[i] == NULL) return STATUS_INVALID_PARAMETER;
    }
    KEVENT events[UsbMaxSyncUrbs];
    IO_STATUS_BLOCK ioStatus[UsbMaxSyncUrbs];
    NTSTATUS results[UsbMaxSyncUrbs];
    BOOLEAN sent[UsbMaxSyncUrbs];
    for (ULONG i = 0; i < count; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        ioStatus[i].Status = STATUS_SUCCESS;
        ioStatus[i].Information = 0;
        sent[i] = FALSE;
        // The I/O manager completes and frees an IRP built this way, so it is not freed here. When
        // the call returned STATUS_PENDING, the final status is in ioStatus, since the IRP itself
        // may be gone.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, LowerDevice, NULL, 0, NULL, 0, TRUE,
                                                 &events[i], &ioStatus[i]);
        if (irp == NULL) {
            results[i] = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urbs[i];
        AcquireRequest();
        sent[i] = TRUE;
        results[i] = IofCallDriver(LowerDevice, irp);
    }
    // Every request is on its way before the first wait.
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        // Only requests that were sent are waited for and released. One whose IRP could not be
        // built was never counted, and nothing would set its event.
        if (sent[i]) {
            if (results[i] == STATUS_PENDING) {
                KeWaitForSingleObject(&events[i], Executive, KernelMode, FALSE, NULL);
                results[i] = ioStatus[i].Status;
            }
            ReleaseRequest();
        }
        if (!NT_SUCCESS(results[i])) {
            TRACE_ERROR("URB function 0x%04x failed: 0x%08x, USBD status 0x%08x", (ULONG)urbs[i]->UrbHeader.Function,
                        (ULONG)results[i], (ULONG)urbs[i]->UrbHeader.Status);
            if (NT_SUCCESS(status)) status = results[i];
        }
    }
    return status;
}

// Sends a class or vendor request and waits for it. bmRequestType is taken apart to find the URB
// function: 0xA1 has bit 0x80 for IN, type 0x20 for class and recipient 1, which selects
// URB_FUNCTION_CLASS_INTERFACE, while 0x21 is the same request as OUT. An IN buffer is cleared
// even if the request then fails, so callers that must keep an old value read into a local.
NTSTATUS CUSBCL::ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                USHORT wLength, PVOID buffer, PULONG bytesReturned) {
    if (bytesReturned != NULL) *bytesReturned = 0;
    const UCHAR type = bmRequestType & 0x60;
    const UCHAR recipient = bmRequestType & 0x1F;
    // The recipient indexes the four columns of ControlFunctionTable, so values above 3 must stop
    // here.
    if ((type != RequestTypeClass && type != RequestTypeVendor) || recipient > 3 ||
        (wLength != 0 && buffer == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN in = (bmRequestType & 0x80) != 0;
    // The device may answer with fewer bytes than asked; the rest must not be stale memory.
    if (in && wLength != 0) RtlZeroMemory(buffer, wLength);

    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildVendorRequest(&urb, ControlFunctionTable[type == RequestTypeVendor ? 1 : 0][recipient],
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, bRequest, wValue, wIndex,
                          wLength != 0 ? buffer : NULL, NULL, wLength, NULL);
    const NTSTATUS status = SubmitUrbSync(&urb);
    if (NT_SUCCESS(status) && bytesReturned != NULL) {
        const ULONG got = urb.UrbControlVendorClassRequest.TransferBufferLength;
        *bytesReturned = got < wLength ? got : wLength;
    }
    return status;
}

// Sends the same pipe function for each pipe, all before the first wait. The pipes are checked up
// front, so a bad one means that nothing is sent. The IRQL check is there because SubmitUrbsSync
// blocks.
NTSTATUS CUSBCL::PipeRequests(PUSBD_PIPE_INFORMATION* pipes, ULONG count, USHORT function) {
    if (pipes == NULL || count == 0 || count > UsbMaxSyncUrbs) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i) {
        if (pipes[i] == NULL || pipes[i]->PipeHandle == NULL) return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    URB urbs[UsbMaxSyncUrbs];
    PURB list[UsbMaxSyncUrbs];
    for (ULONG i = 0; i < count; ++i) {
        RtlZeroMemory(&urbs[i], sizeof(urbs[i]));
        urbs[i].UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        urbs[i].UrbHeader.Function = function;
        urbs[i].UrbPipeRequest.PipeHandle = pipes[i]->PipeHandle;
        list[i] = &urbs[i];
    }
    return SubmitUrbsSync(list, count);
}

NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
    return PipeRequests(&pipe, 1, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

// Transfers cancelled by an abort still end in TransferComplete, with a failure status and 0
// bytes, and their callbacks run. Their buffers belong to the transfer until then.
NTSTATUS CUSBCL::AbortPipe(PUSBD_PIPE_INFORMATION pipe) { return PipeRequests(&pipe, 1, URB_FUNCTION_ABORT_PIPE); }

NTSTATUS CUSBCL::AbortPipes(PUSBD_PIPE_INFORMATION* pipes, ULONG count) {
    return PipeRequests(pipes, count, URB_FUNCTION_ABORT_PIPE);
}

// The request carries no URB, so it is built here and not through SubmitUrbsSync. It also waits
// and needs PASSIVE_LEVEL.
NTSTATUS CUSBCL::CyclePort() {
    if (LowerDevice == NULL) return STATUS_UNSUCCESSFUL;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, LowerDevice, NULL, 0, NULL, 0,
                                             TRUE, &event, &ioStatus);
    if (irp == NULL) {
        TRACE_ERROR("no IRP for the port cycle");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = IofCallDriver(LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    if (!NT_SUCCESS(status)) TRACE_ERROR("port cycle: 0x%08x", (ULONG)status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous submission

UsbRequestContext* CUSBCL::AllocateRequestContext() {
    UsbRequestContext* context = (UsbRequestContext*)ExAllocateFromNPagedLookasideList(&ContextLookaside);
    if (context == NULL) return NULL;
    // Lookaside memory keeps what its last user left. AllocateBounce refuses a context whose
    // Bounce is not NULL, and TransferComplete calls any Callback that is not NULL, so both must
    // start cleared.
    RtlZeroMemory(context, sizeof(*context));
    context->Bus = this;
    return context;
}

VOID CUSBCL::FreeRequestContext(UsbRequestContext* context) {
    if (context != NULL) ExFreeToNPagedLookasideList(&ContextLookaside, context);
}

// The block comes back zeroed, without a function code. FreeUrb returns it to this list only once
// the function is URB_FUNCTION_ISOCH_TRANSFER, so that has to be set before the block can be
// freed.
PURB CUSBCL::AllocateUrb() {
    PURB urb = (PURB)ExAllocateFromNPagedLookasideList(&UrbLookaside);
    if (urb != NULL) RtlZeroMemory(urb, UsbIsoUrbBlockSize);
    return urb;
}

VOID CUSBCL::FreeUrb(PURB urb) {
    if (urb == NULL) return;
    if (IsIsochronous(urb)) {
        ExFreeToNPagedLookasideList(&UrbLookaside, urb);
    } else {
        ExFreePoolWithTag(urb, UsbPoolTag);
    }
}

// Lays the buffer out in packets of MaximumPacketSize. With length 1000, packet size 192, 8
// packets and flags 0, the offsets are 0, 192, 384, 576, 768, 960, 1000, 1000 and the lengths five
// times 192, then 40, 0, 0. SubmitRenderTransfer overwrites offsets, lengths and
// TransferBufferLength with its own plan. NULL means too many packets, no pipe or no memory.
PURB CUSBCL::BuildIsoUrb(PUSBD_PIPE_INFORMATION pipe, ULONG packets, ULONG flags, ULONG startFrame, PVOID buffer,
                         PMDL mdl, ULONG length) {
    if (pipe == NULL || packets > UsbIsoUrbMaxPackets) return NULL;
    PURB urb = AllocateUrb();
    if (urb == NULL) return NULL;
    struct _URB_ISOCH_TRANSFER* t = &urb->UrbIsochronousTransfer;
    t->Hdr.Length = (USHORT)GET_ISO_URB_SIZE(packets);
    t->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t->PipeHandle = pipe->PipeHandle;
    t->TransferFlags = flags;
    t->TransferBufferLength = length;
    t->TransferBuffer = buffer;
    t->TransferBufferMDL = mdl;
    t->StartFrame = startFrame;
    t->NumberOfPackets = packets;
    const ULONG m = pipe->MaximumPacketSize;
    for (ULONG i = 0; i < packets; ++i) {
        // Computed in 64 bits, because the product of packet index and packet size could wrap and
        // place a late packet at the start of the buffer.
        const ULONGLONG offset = (ULONGLONG)i * m;
        const ULONG left = offset < length ? length - (ULONG)offset : 0;
        t->IsoPacket[i].Offset = offset < length ? (ULONG)offset : length;
        // Flagged transfers (the IN ones here) leave Length to the bus driver, which fills in
        // what each packet received; the bus takes OUT sizes from the offsets, so Length
        // is only a record there, and packets added for whole milliseconds carry nothing.
        t->IsoPacket[i].Length = flags != 0 ? 0 : (left < m ? left : m);
    }
    return urb;
}

// A context holds at most one bounce buffer, and a second request is refused so that the first is
// not lost. The buffer belongs to the context and is freed after the completion callback, or by
// FreeUnsentTransfer if the transfer was never sent.
PVOID CUSBCL::AllocateBounce(UsbRequestContext* context, ULONG length) {
    if (context == NULL || context->Bounce != NULL || length == 0) return NULL;
    context->Bounce = ExAllocatePoolWithTag(DriverPoolType, length, UsbBouncePoolTag);
    context->BounceLength = context->Bounce != NULL ? length : 0;
    return context->Bounce;
}

VOID CUSBCL::FreeBounce(UsbRequestContext* context) {
    if (context == NULL || context->Bounce == NULL) return;
    ExFreePoolWithTag(context->Bounce, UsbBouncePoolTag);
    context->Bounce = NULL;
    context->BounceLength = 0;
}

// Takes back everything a transfer owns when it did not reach the bus driver. After SubmitUrbAsync
// has returned success this must not be called, since TransferComplete frees the same pieces. The
// URB may be NULL, for a failure before it was built.
VOID CUSBCL::FreeUnsentTransfer(PURB urb, UsbRequestContext* context) {
    FreeUrb(urb);
    if (context == NULL) return;
    context->Urb = NULL;
    FreeBounce(context);
    FreeRequestContext(context);
}

NTSTATUS CUSBCL::SubmitUrbAsync(PURB urb, UsbRequestContext* context) {
    return SubmitUrbAsync(urb, context, TransferComplete);
}

// Failure is returned only before anything was sent, and then the caller still owns URB and
// context. After success both belong to the completion and may already be freed when this returns.
// A routine passed in place of TransferComplete must likewise end with PutIrp and ReleaseRequest,
// or the request count never gets back to zero.
NTSTATUS CUSBCL::SubmitUrbAsync(PURB urb, UsbRequestContext* context, PIO_COMPLETION_ROUTINE completion) {
    if (urb == NULL || context == NULL || completion == NULL) return STATUS_INVALID_PARAMETER;
    PIRP irp = GetIrp();
    if (irp == NULL) {
        TRACE_ERROR("no IRP for an asynchronous URB");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Urb = urb;
    context->Bus = this;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;

    // Counted before the call, because the completion can run before the lower driver returns, and
    // its ReleaseRequest must find this request in the count.
    AcquireRequest();
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
    // Whatever the call returns, the completion routine reports the outcome.
    CallLowerDriver(irp);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::CallLowerDriver(PIRP irp) { return IofCallDriver(LowerDevice, irp); }

// Isochronous packets of a transfer: one per MaximumPacketSize bytes, rounded up to whole
// milliseconds on high speed. A pipe without a packet size, or a transfer too large for one URB
// block, is refused before anything is built.
static NTSTATUS IsoPacketCountFor(BOOLEAN highSpeed, PUSBD_PIPE_INFORMATION pipe, ULONG length, PULONG packets) {
    *packets = 0;
    const ULONG m = pipe->MaximumPacketSize;
    if (m == 0) {
        TRACE_ERROR("isochronous pipe 0x%02x has no packet size", (ULONG)pipe->EndpointAddress);
        return STATUS_INVALID_PARAMETER;
    }
    // The sum is made in 64 bits so that a length near the 32-bit limit does not wrap to a small
    // count. A length of 0 gives 0 packets, which is traced but still submitted.
    ULONGLONG n = ((ULONGLONG)length + m - 1) / m;
    if (n == 0) TRACE_WARNING("isochronous transfer of 0 bytes on pipe 0x%02x", (ULONG)pipe->EndpointAddress);
    if (highSpeed) {
        if (pipe->Interval >= 1 && pipe->Interval <= 4) {
            // Packets per millisecond: 8, 4, 2 or 1 for intervals 1 to 4. For 1000 bytes in
            // packets of 192, n is 6; interval 1 rounds it up to 8, interval 3 leaves it at 6. The
            // added packets lie past the data, and BuildIsoUrb gives them the offset of the
            // buffer's end.
            const ULONG perMs = 8u >> (pipe->Interval - 1);
            n = (n + perMs - 1) / perMs * perMs;
        } else {
            TRACE_ERROR("high-speed isochronous pipe 0x%02x with interval %u", (ULONG)pipe->EndpointAddress,
                        (ULONG)pipe->Interval);
        }
    } else if (pipe->Interval >= 16) {
        TRACE_ERROR("full-speed isochronous pipe 0x%02x with interval %u", (ULONG)pipe->EndpointAddress,
                    (ULONG)pipe->Interval);
    }
    if (n > UsbIsoUrbMaxPackets) {
        TRACE_ERROR("isochronous transfer of %u bytes needs %u packets, more than a URB holds", length, (ULONG)n);
        return STATUS_INVALID_PARAMETER;
    }
    *packets = (ULONG)n;
    return STATUS_SUCCESS;
}

// Common path of isochronous, bulk and interrupt transfers. The buffer must stay valid until the
// callback, since only its address goes into the URB. A failure return means the callback will not
// run; after success the outcome is reported through the callback alone, which may run before this
// function returns.
NTSTATUS CUSBCL::SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, UCHAR flags,
                                TransferCallback callback, PVOID context, ULONG startFrame) {
    if (pipe == NULL || (buffer == NULL && length != 0)) return STATUS_INVALID_PARAMETER;
    const BOOLEAN iso = pipe->PipeType == UsbdPipeTypeIsochronous;
    ULONG packets = 0;
    if (iso) {
        const NTSTATUS status = IsoPacketCountFor(HighSpeed, pipe, length, &packets);
        if (!NT_SUCCESS(status)) return status;
    }

    UsbRequestContext* request = AllocateRequestContext();
    if (request == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    request->Callback = callback;
    request->CallbackContext = context;
    // The completion computes the duration from this pipe after the transfer has ended, so the
    // pipe record must live as long as the transfer: stop the transfers before selecting another
    // alternate.
    request->Pipe = pipe;

    PURB urb = NULL;
    if (iso) {
        urb = BuildIsoUrb(pipe, packets, flags, startFrame, buffer, NULL, length);
        if (urb == NULL) {
            FreeRequestContext(request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    } else {
        const ULONG size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        // Bulk and interrupt URBs come from pool and not from the lookaside list. FreeUrb tells
        // the two apart by function code.
        urb = (PURB)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
        if (urb == NULL) {
            FreeRequestContext(request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(urb, size);
        UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)size, pipe->PipeHandle, buffer, NULL, length,
                                               (ULONG)flags | USBD_SHORT_TRANSFER_OK, NULL);
    }

    request->Urb = urb;
    const NTSTATUS status = SubmitUrbAsync(urb, request);
    if (!NT_SUCCESS(status)) FreeUnsentTransfer(urb, request);
    return status;
}

// With the ASAP flag the bus driver picks the start frame itself. The flags are also what makes
// BuildIsoUrb leave the packet lengths at 0 for the bus driver to fill in.
NTSTATUS CUSBCL::SubmitIsoIn(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, TransferCallback callback,
                             PVOID context, ULONG startFrame) {
    return SubmitTransfer(pipe, buffer, length, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP,
                          callback, context, startFrame);
}

// Moves the received packets together at the start of the buffer; returns the bytes received.
// Packet lengths come from the bus driver; a packet that would lie outside the buffer is not
// moved and not counted.
ULONG CUSBCL::CompactIsoIn(PURB urb) {
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    const ULONG capacity = iso->TransferBufferLength;
    PUCHAR data = (PUCHAR)iso->TransferBuffer;
    if (data == NULL && iso->TransferBufferMDL != NULL) {
        data = (PUCHAR)MmGetSystemAddressForMdlSafe(iso->TransferBufferMDL,
                                                   HighPagePriority | (MdlMappingPriority & MdlMappingNoExecute));
    }
    PUSBD_ISO_PACKET_DESCRIPTOR packets = iso->IsoPacket;
    const ULONG count = IsoPacketCount(urb);
    ULONG total = 0;
    // Example with packets at 0, 192 and 384 that received 180, 192 and 176 bytes: the first
    // stays, the second moves to 180, the third to 372, and the result is 548. Source and target
    // can overlap, as in the second move, which is why a move and not a copy is used. Packets with
    // an error status are not singled out; only their length counts.
    for (ULONG i = 0; i < count; ++i) {
        const ULONG offset = packets[i].Offset;
        const ULONG length = packets[i].Length;
        if (length == 0) continue;
        // Overlapping packets could add up to more than the buffer holds; the running sum is
        // where the next packet lands, so it must stay inside the buffer too.
        if (offset > capacity || length > capacity - offset || length > capacity - total) {
            TRACE_ERROR("packet %u of %u bytes at %u lies outside a %u-byte buffer", i, length, offset,
                            capacity);
            continue;
        }
        if (offset != total) {
            if (data == NULL) {
                TRACE_ERROR("isochronous IN transfer without a buffer to compact");
                return 0;
            }
            SafeMoveMemory(data + total, capacity - total, data + offset, length);
        }
        total += length;
    }
    return total;
}

// Ends each transfer sent through the default SubmitUrbAsync and owns its URB, context and IRP
// from here on. It can run at DISPATCH_LEVEL, so neither it nor the callback may wait. The
// callback gets the status, the bytes moved, its own context and the duration in milliseconds;
// after a failure the byte count is 0.
NTSTATUS CUSBCL::TransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    UsbRequestContext* request = (UsbRequestContext*)context;
    if (request == NULL || request->Urb == NULL || request->Bus == NULL) {
        TRACE_ERROR("transfer completed without its request context");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CUSBCL* bus = request->Bus;
    PURB urb = request->Urb;
    const NTSTATUS status = irp->IoStatus.Status;
    const BOOLEAN iso = IsIsochronous(urb);

    ULONG bytes = 0;
    if (NT_SUCCESS(status)) {
        if (iso && USBD_TRANSFER_DIRECTION(urb->UrbIsochronousTransfer.TransferFlags) == USBD_TRANSFER_DIRECTION_IN) {
            bytes = bus->CompactIsoIn(urb);
        } else if (iso) {
            bytes = urb->UrbIsochronousTransfer.TransferBufferLength;
        } else {
            bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        }
    } else {
        TRACE_ERROR("transfer failed: 0x%08x, USBD status 0x%08x", (ULONG)status, (ULONG)urb->UrbHeader.Status);
        if (iso) {
            const struct _URB_ISOCH_TRANSFER* t = &urb->UrbIsochronousTransfer;
            TRACE_ERROR("start frame %u, %u packets, %u errors", t->StartFrame, t->NumberOfPackets, t->ErrorCount);
            const USBD_ISO_PACKET_DESCRIPTOR* packets = t->IsoPacket;
            for (ULONG i = 0; i < IsoPacketCount(urb); ++i) {
                TRACE_ERROR("packet %u status 0x%08x", i, (ULONG)packets[i].Status);
            }
            if (urb->UrbHeader.Status == USBD_STATUS_BAD_START_FRAME) {
                ULONG frame = 0;
                if (NT_SUCCESS(bus->GetCurrentFrame(&frame))) TRACE_ERROR("current frame %u", frame);
            }
        }
    }

    // Called while the URB is still intact and before its packet count is read for the duration.
    bus->TransferCompleted(status, urb, request);

    ULONG frames = 0;
    if (iso) {
        // Must come before FreeUrb, as the packet count is in the URB. Other transfer types report
        // a duration of 0.
        frames = bus->GetTransferDuration(urb->UrbIsochronousTransfer.NumberOfPackets, request->Pipe);
    }
    bus->FreeUrb(urb);
    request->Urb = NULL;

    // The callback may submit the next transfer. This one is still counted at that point, so the
    // count goes from 1 to 2 and back to 1, and a chain of transfers does not signal
    // NoRequestEvent between its links.
    if (request->Callback != NULL) request->Callback(status, bytes, request->CallbackContext, frames);

    bus->FreeBounce(request);
    bus->FreeRequestContext(request);
    bus->PutIrp(irp);
    // Last use of the object: once the count reaches zero, a waiting destructor may go on and the
    // bus pointer must not be used again.
    bus->ReleaseRequest();
    // The IRP is already back in the pool and may be in use for another transfer, so the I/O
    // manager must not go on completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// IRP pool and request count

VOID CUSBCL::AllocateIrpPool(ULONG n) {
    KeInitializeSpinLock(&IrpPool.Lock);
    if (LowerDevice == NULL) return;
    for (ULONG i = 0; i < n; ++i) {
        PIRP irp = IoAllocateIrp(LowerDevice->StackSize, FALSE);
        if (irp == NULL) {
            TRACE_ERROR("IRP %u of %u for the pool not allocated", i, n);
            // A missing IRP only makes the pool smaller; GetIrp allocates one later if it is
            // needed.
            continue;
        }
        InsertTailList(&IrpPool.List, &irp->Tail.Overlay.ListEntry);
    }
}

// Runs only when no transfer is in flight, so the lock is not needed.
VOID CUSBCL::FreeIrpPool() {
    while (!IsListEmpty(&IrpPool.List)) {
        PLIST_ENTRY entry = RemoveHeadList(&IrpPool.List);
        IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
}

PIRP CUSBCL::GetIrp() {
    PIRP irp = NULL;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&IrpPool.Lock, &lock);
    if (!IsListEmpty(&IrpPool.List)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&IrpPool.List), IRP, Tail.Overlay.ListEntry);
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    if (irp != NULL) {
        // A pooled IRP still carries the status and stack contents of its last transfer.
        // IoReuseIrp resets it to the state of a new one.
        IoReuseIrp(irp, STATUS_SUCCESS);
        return irp;
    }
    // The pool grows to the most transfers that were ever in flight at once.
    if (LowerDevice == NULL) return NULL;
    return IoAllocateIrp(LowerDevice->StackSize, FALSE);
}

// Takes only IRPs that came from GetIrp, as the next user relies on their stack size fitting the
// lower device. They are not freed until FreeIrpPool runs.
VOID CUSBCL::PutIrp(PIRP irp) {
    if (irp == NULL) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&IrpPool.Lock, &lock);
    InsertTailList(&IrpPool.List, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID CUSBCL::AcquireRequest() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&RequestLock, &lock);
    // The events follow the count: NoRequestEvent is clear while at least one request is out, and
    // OneRequestEvent is cleared by the second. Count and events change under one lock, so a
    // release on another processor cannot leave an event that contradicts the count.
    const LONG count = ++RequestCount;
    if (count == 1) KeClearEvent(&NoRequestEvent);
    if (count == 2) KeClearEvent(&OneRequestEvent);
    KeReleaseInStackQueuedSpinLock(&lock);
}

// A completion gives its request back last, after its callback has let the owner go on to its
// end: the lookaside lists and the IRP pool it returns its pieces to must outlive it.
VOID CUSBCL::WaitForNoRequest() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&RequestLock, &lock);
    // Requests started after this look are not waited for, so the owner must have stopped
    // submitting before it calls this. It may block and must not be called from a completion
    // callback, whose own request is still counted.
    const BOOLEAN busy = RequestCount != 0;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!busy) return;
    KeWaitForSingleObject(&NoRequestEvent, Executive, KernelMode, FALSE, NULL);
    // The last release sets the event under the lock and still releases the lock after this
    // thread woke: taking it once lets that thread leave the object first.
    KeAcquireInStackQueuedSpinLock(&RequestLock, &lock);
    KeReleaseInStackQueuedSpinLock(&lock);
}

LONG CUSBCL::ReleaseRequest() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&RequestLock, &lock);
    const LONG count = --RequestCount;
    // When the count goes 2, 1, 0, this sets OneRequestEvent first and NoRequestEvent next.
    // OneRequestEvent stays set at zero, so it means "at most one" after such a fall.
    if (count == 1) KeSetEvent(&OneRequestEvent, IO_NO_INCREMENT, FALSE);
    if (count == 0) KeSetEvent(&NoRequestEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&lock);
    // The local copy is returned because the object may be gone once the lock is released.
    return count;
}
