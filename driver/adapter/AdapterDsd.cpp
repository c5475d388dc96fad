// DSD native mode switching. Both stream threads are stopped here before the device is told.
// The switch holds FormatMutex, as a stream's start, stop and close do: a switch from another
// program (the control panel putting right what a killed ASIO host left) may come while that
// host's pins are being closed, and a close that found its thread already being stopped here
// would otherwise deselect the format, freeing the pipes, while the thread still used them.
#include "adapter/AdapterUsbAudio.h"

#include "common/Trace.h"

BOOLEAN CAdapterUsbAudio::AllInterfacesInVendorMode(USHORT mode) {
    for (StreamInterfaceInfo* record = Usb.Streams; record != NULL; record = record->Next) {
        if (record->VendorMode != mode) return FALSE;
    }
    return TRUE;
}

NTSTATUS CAdapterUsbAudio::SetDsdNativeMode(USHORT mode) {
    if (DsdSupported == 0) {
        TRACE_ERROR("DSD native mode is not supported by this device");
        return STATUS_NOT_SUPPORTED;
    }
    // A kernel mutex is recursive for its owner: a stream start that leaves DSD mode holds it.
    KeWaitForSingleObject(&FormatMutex, Executive, KernelMode, FALSE, NULL);
    // After a switch that failed part-way the first interface may already have the mode while
    // later ones do not; only a device that is wholly in the mode needs nothing.
    if (AllInterfacesInVendorMode(mode)) {
        KeReleaseMutex(&FormatMutex, FALSE);
        return STATUS_SUCCESS;
    }

    WaitForStopStreamThread(TRUE);
    WaitForStopStreamThread(FALSE);

    // Other makers' devices switch only with the render interface at zero bandwidth.
    const BOOLEAN zeroBandwidth =
        Usb.GetCurrentAlternate(FALSE) != 0 && Usb.DeviceDescriptor.idVendor != MakerVendorId ? TRUE : FALSE;
    if (zeroBandwidth) DeselectFormat(FALSE);
    NTSTATUS result = Usb.SetVendorMode(mode);
    if (!NT_SUCCESS(result)) TRACE_ERROR("vendor mode %u not set: 0x%08x", (ULONG)mode, (ULONG)result);
    if (zeroBandwidth) SelectFormat(FALSE);
    KeReleaseMutex(&FormatMutex, FALSE);
    return result;
}
