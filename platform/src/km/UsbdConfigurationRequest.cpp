// USBD_CreateConfigurationRequestEx: one select-configuration URB with an interface record
// (and room for its pipes) for every entry of the caller's list.
#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

namespace {

// The descriptor must lie wholly inside the configuration block it claims to come from.
bool InsideConfiguration(const USB_CONFIGURATION_DESCRIPTOR* configuration,
                         const USB_INTERFACE_DESCRIPTOR* descriptor) {
    const UCHAR* begin = (const UCHAR*)configuration;
    const UCHAR* end = begin + configuration->wTotalLength;
    const UCHAR* p = (const UCHAR*)descriptor;
    // The order matters: p[0], the descriptor's own length, is read only once a full descriptor is
    // known to fit. In a 32-byte block, a descriptor at offset 9 has 23 bytes left and may claim 9
    // to 23; one at offset 25 has 7 left and is refused unread.
    return p >= begin && p < end && end - p >= (ptrdiff_t)sizeof(USB_INTERFACE_DESCRIPTOR) &&
           p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) && p[0] <= end - p;
}

}  // namespace

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == NULL || InterfaceList == NULL) return NULL;

    size_t interfaces = 0;
    size_t pipes = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
        if (!InsideConfiguration(ConfigurationDescriptor, entry->InterfaceDescriptor)) return NULL;
        ++interfaces;
        pipes += entry->InterfaceDescriptor->bNumEndpoints;
    }
    if (interfaces == 0) return NULL;

    const size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION) +
                        interfaces * (sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION)) +
                        pipes * sizeof(USBD_PIPE_INFORMATION);
    if (size > 0xFFFF) return NULL;   // the URB header's Length is 16 bits

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size, TessivoPoolTag("USBD"));
    if (urb == NULL) return NULL;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    PUCHAR cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
        const USB_INTERFACE_DESCRIPTOR* d = entry->InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)cursor;
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipeArray = info->Pipes;   // NumberOfPipes entries follow
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            pipeArray[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            pipeArray[i].PipeFlags = 0;
        }
        entry->Interface = info;
        cursor += info->Length;
    }
    return urb;
}
