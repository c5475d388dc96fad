// Device I/O control requests built by the I/O manager for a caller (threaded IRPs).
#include <wdm.h>

#include "sim/io/IoInternal.h"
#include "sim/kernel/Thread.h"

namespace {

// BuildDeviceControlIrp allocates system buffers under this tag, and each release must name the
// same one.
constexpr ULONG kSystemBufferTag = TessivoPoolTag("IoSB");

// Detaches the whole chain first, so the IRP never points at a freed MDL. Next is read before the
// free, and locked pages are unlocked first because IoFreeMdl bugchecks on an MDL that is still
// locked.
void FreeMdlChain(PIRP irp) {
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = NULL;
    while (mdl != NULL) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
}

// What the I/O manager does once a built request has completed: buffered output goes back to
// the caller's buffer (never more than it asked for), buffers and MDLs are released.
void FinishBuiltIrp(PIRP irp, PVOID output, ULONG outputLength,
                    const std::function<void(const IO_STATUS_BLOCK&)>& done) {
    // Copied out because the IRP is freed before done receives the status.
    IO_STATUS_BLOCK status = irp->IoStatus;
    if (irp->Flags & IRP_BUFFERED_IO) {
        // IRP_INPUT_OPERATION is set only for METHOD_BUFFERED with an output buffer. NT_ERROR
        // leaves warnings out, so a request ending in STATUS_BUFFER_OVERFLOW still gets its
        // partial data.
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status.Status) && output != NULL) {
            // With outputLength 16 and Information 40, 16 bytes are copied while done still sees
            // 40. The limit also keeps the read inside the system buffer, which is at least
            // outputLength long.
            ULONG_PTR bytes = status.Information < outputLength ? status.Information : outputLength;
            if (bytes != 0) memcpy(output, irp->AssociatedIrp.SystemBuffer, bytes);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != NULL)
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
        irp->AssociatedIrp.SystemBuffer = NULL;
    }
    FreeMdlChain(irp);
    IoFreeIrp(irp);
    // Runs last: done may wake the requester, which must find its output filled in and its pages
    // unlocked.
    if (done) done(status);
}

}  // namespace

namespace sim::io {

// Returns an IRP ready for IoCallDriver, or NULL with everything allocated so far released and
// done not called. Once the IRP is sent, completion frees it through FinishBuiltIrp, so the caller
// must not free it as well.
PIRP BuildDeviceControlIrp(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID input, ULONG inputLength,
                           PVOID output, ULONG outputLength, BOOLEAN internal,
                           std::function<void(const IO_STATUS_BLOCK& status)> done) {
    if (device == NULL) return NULL;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == NULL) return NULL;
    // Nothing has been sent yet, so the next location is the top one, which IofCallDriver makes
    // current for the target device.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outputLength;

    switch (METHOD_FROM_CTL_CODE(ioControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions. Input 8 and output 32 give 32 bytes: the first 8 hold
        // the input and the other 24 are zero, so a driver that reports more than it wrote does
        // not hand old pool contents to the caller.
        ULONG size = inputLength > outputLength ? inputLength : outputLength;
        // With both lengths zero there is no system buffer and Flags stays 0, so FinishBuiltIrp
        // skips its buffer handling.
        if (size != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag);
            if (buffer == NULL) {
                IoFreeIrp(irp);
                return NULL;
            }
            memset(buffer, 0, size);
            if (input != NULL && inputLength != 0) memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (output != NULL) irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = output;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // In the direct methods only the input goes through a system buffer; the output buffer is
        // described by an MDL.
        if (input != NULL && inputLength != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, inputLength, kSystemBufferTag);
            if (buffer == NULL) {
                IoFreeIrp(irp);
                return NULL;
            }
            memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            // IRP_INPUT_OPERATION is left out on purpose: this buffer holds input only and must be
            // freed, not copied over the caller's output.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (output != NULL && outputLength != 0) {
            // Passing the IRP with SecondaryBuffer FALSE makes IoAllocateMdl store the MDL in
            // irp->MdlAddress, where the lock below and FreeMdlChain find it.
            if (IoAllocateMdl(output, outputLength, FALSE, FALSE, irp) == NULL) {
                if (irp->AssociatedIrp.SystemBuffer != NULL)
                    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
                IoFreeIrp(irp);
                return NULL;
            }
            MmProbeAndLockPages(irp->MdlAddress, KernelMode,
                                METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        irp->UserBuffer = output;
        break;
    // Flags stays 0 here, so completion neither copies nor frees a buffer.
    default:   // METHOD_NEITHER: the driver gets the caller's pointers
        sp->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        break;
    }

    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<struct _ETHREAD*>(&sim::Thread::Current().Header);
    // Only buffered output is copied back, so only its length matters here.
    SetIrpFinish(irp, [output, outputLength, done = std::move(done)](PIRP finished) {
        FinishBuiltIrp(finished, output, outputLength, done);
    });
    return irp;
}

}  // namespace sim::io

// Reports completion through the caller's event and status block. Both are captured by pointer and
// must stay valid until the IRP completes.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = sim::io::BuildDeviceControlIrp(
        IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength,
        InternalDeviceIoControl, [Event, IoStatusBlock](const IO_STATUS_BLOCK& status) {
            // Written before the event is set, since a waiter may read the block as soon as it
            // wakes.
            if (IoStatusBlock != NULL) *IoStatusBlock = status;
            if (Event != NULL) KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
        });
    if (irp == NULL) return NULL;
    // The completion lambda uses its own captures; these fields only mirror them in the IRP.
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    return irp;
}
