// The built-in lists of other makers' devices that need special handling, identified by the
// idVendor and idProduct of their device descriptor. The lists are data (DeviceLists.cpp):
// adding a device is one line there.
#pragma once

#include <wdm.h>

struct UsbDeviceId {
    USHORT VendorId;
    USHORT ProductId;
};

struct DeviceList {
    const UsbDeviceId* Devices;
    ULONG Count;
};

// The render stream is paced by the capture stream; an explicit feedback endpoint is ignored.
extern const DeviceList ImplicitFeedbackDeviceList;
// The AudioControl and AudioStreaming interfaces carry interface class 0xFF instead of 1.
extern const DeviceList VendorClassInterfaceDeviceList;
// The configuration request lists every interface of the configuration.
extern const DeviceList AllInterfacesDeviceList;
// Every OUT packet of a pattern-mode render transfer starts with a 4-byte little-endian length.
extern const DeviceList PacketLengthPrefixDeviceList;

BOOLEAN DeviceListContains(const DeviceList& list, USHORT vendorId, USHORT productId);
