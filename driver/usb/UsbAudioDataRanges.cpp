// CUSBAudioCL: the kernel-streaming data ranges of each streaming interface. Device start needs
// their block to exist for the render and capture interfaces (its allocation is what can fail
// there); the ranges themselves are written by the topology builder.
#include "usb/UsbAudio.h"

#include "adapter/KernelHelpers.h"
#include "adapter/Trace.h"

namespace {

// One range slot: a KSDATARANGE_AUDIO (84 bytes) and 4 zero bytes.
const ULONG DataRangeSlotBytes = 88;

}  // namespace

// One block: AltCount pointers, then AltCount slots; pointer i points at slot i.
NTSTATUS CUSBAudioCL::BuildDataRanges(StreamInterfaceInfo* record) {
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    FreeDataRanges(record);
    const SIZE_T size = (SIZE_T)record->AltCount * (sizeof(PVOID) + DataRangeSlotBytes);
    if (size == 0) return STATUS_SUCCESS;
    PVOID* pointers = (PVOID*)ExAllocatePoolWithTag(DriverPoolType, size, UsbPoolTag);
    if (pointers == NULL) {
        TRACE_ERROR("no memory for the data ranges of interface %u", (ULONG)record->InterfaceNumber);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pointers, size);
    PUCHAR slots = (PUCHAR)(pointers + record->AltCount);
    for (ULONG i = 0; i < record->AltCount; ++i) pointers[i] = slots + i * DataRangeSlotBytes;
    record->DataRanges = pointers;
    record->DataRangeCount = 0;
    return STATUS_SUCCESS;
}

VOID CUSBAudioCL::FreeDataRanges(StreamInterfaceInfo* record) {
    if (record == NULL || record->DataRanges == NULL) return;
    ExFreePoolWithTag(record->DataRanges, UsbPoolTag);
    record->DataRanges = NULL;
    record->DataRangeCount = 0;
}
