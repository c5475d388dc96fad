// The device lists as data, one device per line.
#include "usb/DeviceLists.h"

namespace {

const UsbDeviceId ImplicitFeedbackDevices[] = {
    {0x0499, 0x1504},
    {0x0499, 0x1701},
    {0x0644, 0x8045},
    {0x0644, 0x804E},
    {0x1686, 0xF029},
};

const UsbDeviceId VendorClassInterfaceDevices[] = {
    {0x1686, 0x00DD},
    {0x0499, 0x1504},
};

// The lists are independent: 0x0499/0x1504 is also in the two lists above, and being in one list
// implies nothing about another.
const UsbDeviceId AllInterfacesDevices[] = {
    {0x1686, 0x00DD},
    {0x0499, 0x1504},
    {0x20B1, 0x0002},
};

const UsbDeviceId PacketLengthPrefixDevices[] = {
    {0x1686, 0x00DD},
};

}  // namespace

// Takes the array itself, not a pointer: the count comes from sizeof, so a new row is counted
// without another edit.
#define DEVICE_LIST(devices) {devices, (ULONG)(sizeof(devices) / sizeof(devices[0]))}

const DeviceList ImplicitFeedbackDeviceList = DEVICE_LIST(ImplicitFeedbackDevices);
const DeviceList VendorClassInterfaceDeviceList = DEVICE_LIST(VendorClassInterfaceDevices);
const DeviceList AllInterfacesDeviceList = DEVICE_LIST(AllInterfacesDevices);
const DeviceList PacketLengthPrefixDeviceList = DEVICE_LIST(PacketLengthPrefixDevices);

// Both IDs must match in the same row; an empty list gives FALSE.
BOOLEAN DeviceListContains(const DeviceList& list, USHORT vendorId, USHORT productId) {
    for (ULONG i = 0; i < list.Count; ++i) {
        if (list.Devices[i].VendorId == vendorId && list.Devices[i].ProductId == productId) return TRUE;
    }
    return FALSE;
}
