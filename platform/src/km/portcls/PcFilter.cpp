// Filter handles: opening a registered subdevice by its reference string, closing it, and
// IOCTL_KS_PROPERTY on it. Requests run synchronously in the caller's thread, so the caller's
// process is current in every handler. A caller's buffers are captured first: the request
// (property header and what follows) and the value buffer are copied into PortCls's own pool
// blocks, the handler works on those, and only the bytes it reports are copied back.
#include "PcInternal.h"

#include <string.h>

namespace portcls {

namespace {

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The subdevice name in a create's file name: "\Wave" (or "Wave").
bool NameMatches(const UNICODE_STRING& fileName, const std::wstring& name)
{
    const WCHAR* chars = fileName.Buffer;
    ULONG count = fileName.Length / (ULONG)sizeof(WCHAR);
    if (count > 0 && chars[0] == L'\\') {
        ++chars;
        --count;
    }
    if (count != name.size()) {
        return false;
    }
    UNICODE_STRING a = {(USHORT)(count * sizeof(WCHAR)), (USHORT)(count * sizeof(WCHAR)), const_cast<PWCHAR>(chars)};
    UNICODE_STRING b;
    RtlInitUnicodeString(&b, name.c_str());
    return RtlEqualUnicodeString(&a, &b, TRUE);
}

}  // namespace

FilterObject* FilterOf(PFILE_OBJECT file)
{
    if (file == NULL || file->FsContext == NULL || IsPinFile(file)) {
        return NULL;
    }
    FilterObject* filter = static_cast<FilterObject*>(file->FsContext);
    return filter->signature == kFilterSignature ? filter : NULL;
}

NTSTATUS FilterCreate(DeviceContext* context, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == NULL) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    if (file->RelatedFileObject != NULL) {
        // A pin instance on an open filter handle.
        FilterObject* filter = FilterOf(file->RelatedFileObject);
        if (filter == NULL) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        return PinCreate(filter, irp);
    }
    CPortWaveCyclic* port = NULL;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        for (Subdevice* subdevice : context->subdevices) {
            if (context->removed) break;
            if (subdevice->ready && NameMatches(file->FileName, subdevice->name)) {
                port = subdevice->port;
                PPORTWAVECYCLIC(port)->AddRef();
                break;
            }
        }
    }
    if (port == NULL) {
        return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    if (!port->AcquireUser()) {
        PPORTWAVECYCLIC(port)->Release();
        return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    FilterObject* filter = PoolNew<FilterObject>();
    if (filter == NULL) {
        port->ReleaseUser();
        PPORTWAVECYCLIC(port)->Release();
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    filter->signature = kFilterSignature;
    filter->port = port;
    filter->context = context;
    filter->references = 1;
    filter->pins.assign(port->Descriptor() != NULL ? port->Descriptor()->PinCount : 0, 0);
    {
        std::lock_guard<std::mutex> guard(context->lock);
        ++context->openHandles;
    }
    file->FsContext = filter;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS FilterClose(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (IsPinFile(file)) {
        return PinClose(irp);
    }
    FilterObject* filter = FilterOf(file);
    if (filter != NULL) {
        file->FsContext = NULL;
        CompleteIrp(irp, STATUS_SUCCESS);
        ReleaseFilter(filter);
        return STATUS_SUCCESS;
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

void ReleaseFilter(FilterObject* filter)
{
    if (InterlockedDecrement(&filter->references) != 0) {
        return;   // a pin of the handle is still open
    }
    filter->signature = 0;
    CPortWaveCyclic* port = filter->port;
    DeviceContext* context = filter->context;
    PoolDelete(filter);
    port->ReleaseUser();
    PPORTWAVECYCLIC(port)->Release();
    {
        std::lock_guard<std::mutex> guard(context->lock);
        --context->openHandles;
    }
    FinishRemovalIfIdle(context);
}

NTSTATUS FilterDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsPinFile(stack->FileObject)) {
        return PinDeviceControl(irp);
    }
    FilterObject* filter = FilterOf(stack->FileObject);
    if (filter == NULL) {
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_KS_METHOD || code == IOCTL_KS_ENABLE_EVENT || code == IOCTL_KS_DISABLE_EVENT) {
        return CompleteIrp(irp, STATUS_PROPSET_NOT_FOUND);   // the filter has no method or event sets
    }
    if (code != IOCTL_KS_PROPERTY) {
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }

    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID output = irp->UserBuffer;
    if (input == NULL || inputLength < sizeof(KSPROPERTY)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    if (output == NULL && outputLength != 0) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }

    // The caller's buffers may change under us: work on copies.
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
    if (value != NULL) {
        // A SET carries its value in; the others start from zeros so no stale pool leaks out.
        ULONG flags = reinterpret_cast<const KSPROPERTY*>(request)->Flags;
        if (flags & KSPROPERTY_TYPE_SET) {
            memcpy(value, output, outputLength);
        } else {
            memset(value, 0, outputLength);
        }
    }

    NTSTATUS status;
    ULONG written = 0;
    if (!filter->port->AcquireUser()) {
        status = STATUS_DEVICE_REMOVED;
    } else {
        status = DispatchFilterProperty(filter->port, irp, request, inputLength, value, outputLength, &written);
        filter->port->ReleaseUser();
    }

    ULONG_PTR information = 0;
    if (status == STATUS_BUFFER_OVERFLOW) {
        // A size query: the size travels in Information, nothing is copied.
        information = written;
    } else if (NT_SUCCESS(status)) {
        if (written > outputLength) {
            written = outputLength;
        }
        ULONG flags = reinterpret_cast<const KSPROPERTY*>(request)->Flags;
        if (written != 0 && (flags & KSPROPERTY_TYPE_SET) == 0) {
            memcpy(output, value, written);
        }
        information = written;
    }
    if (value != NULL) ExFreePoolWithTag(value, kPoolTag);
    ExFreePoolWithTag(request, kPoolTag);
    return CompleteIrp(irp, status, information);
}

}  // namespace portcls
