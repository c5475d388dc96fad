// CUSBAudioCL: isochronous data transfers. The pipe interval rule lives here because every
// transfer and duration computation relies on it.
#include "usb/UsbAudio.h"

#include "adapter/Trace.h"

// Packets are scheduled with an Interval of 1..4 on high speed and 1 on full speed; anything
// else the device declared is corrected so that later arithmetic never sees it.
NTSTATUS CUSBAudioCL::NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == NULL) {
        TRACE_ERROR("interval of a missing pipe");
        return STATUS_SUCCESS;
    }
    if (pipe->PipeType != UsbdPipeTypeIsochronous) return STATUS_SUCCESS;
    if (HighSpeed) {
        if (pipe->Interval >= 1 && pipe->Interval <= 4) return STATUS_SUCCESS;
        TRACE_ERROR("pipe 0x%02x: high-speed interval %u corrected", (ULONG)pipe->EndpointAddress,
                    (ULONG)pipe->Interval);
        pipe->Interval = pipe->Interval == 0 ? 1 : 4;
        return STATUS_UNSUCCESSFUL;
    }
    if (pipe->Interval == 1) return STATUS_SUCCESS;
    TRACE_ERROR("pipe 0x%02x: full-speed interval %u corrected", (ULONG)pipe->EndpointAddress, (ULONG)pipe->Interval);
    pipe->Interval = 1;
    return STATUS_UNSUCCESSFUL;
}
