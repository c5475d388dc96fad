// The USBD library's descriptor walkers. Configuration descriptors come from the device and
// are outside input: every walk is bounded by the block's length, and a descriptor whose
// bLength is below 2 or that runs past the end ends the walk (nothing after it is trusted).
#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

namespace {

// The next descriptor of the given type (or any type for -1) in [position, end), or NULL.
const UCHAR* FindDescriptor(const UCHAR* position, const UCHAR* end, LONG descriptorType) {
    while (position < end && end - position >= (ptrdiff_t)sizeof(USB_COMMON_DESCRIPTOR)) {
        const UCHAR length = position[0];
        if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > end - position) return NULL;
        if (descriptorType == -1 || position[1] == (UCHAR)descriptorType) return position;
        position += length;
    }
    return NULL;
}

bool Matches(LONG wanted, UCHAR actual) { return wanted == -1 || (UCHAR)wanted == actual; }

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType) {
    if (DescriptorBuffer == NULL) return NULL;
    const UCHAR* begin = (const UCHAR*)DescriptorBuffer;
    const UCHAR* end = begin + TotalLength;
    const UCHAR* start = StartPosition ? (const UCHAR*)StartPosition : begin;
    if (start < begin || start >= end) return NULL;
    return (PUSB_COMMON_DESCRIPTOR)FindDescriptor(start, end, DescriptorType);
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == NULL) return NULL;
    const UCHAR* begin = (const UCHAR*)ConfigurationDescriptor;
    const UCHAR* end = begin + ConfigurationDescriptor->wTotalLength;
    const UCHAR* position = StartPosition ? (const UCHAR*)StartPosition : begin;
    if (position < begin || position >= end) return NULL;

    for (;;) {
        const UCHAR* found = FindDescriptor(position, end, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (found == NULL) return NULL;
        // A truncated interface descriptor cannot be read as one; it is stepped over.
        if (found[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            const USB_INTERFACE_DESCRIPTOR* d = (const USB_INTERFACE_DESCRIPTOR*)found;
            if (Matches(InterfaceNumber, d->bInterfaceNumber) &&
                Matches(AlternateSetting, d->bAlternateSetting) &&
                Matches(InterfaceClass, d->bInterfaceClass) &&
                Matches(InterfaceSubClass, d->bInterfaceSubClass) &&
                Matches(InterfaceProtocol, d->bInterfaceProtocol)) {
                return (PUSB_INTERFACE_DESCRIPTOR)d;
            }
        }
        position = found + found[0];
    }
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation == NULL) return;
    VersionInformation->USBDI_Version = USBDI_VERSION;
    VersionInformation->Supported_USB_Version = 0x0200;
}
