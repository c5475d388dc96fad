// The USBDI bus interface that the USB bus driver hands to a client driver through
// IRP_MN_QUERY_INTERFACE. These are our own definitions, written from the documented USBDI
// layouts. Version 1 adds IsDeviceHighSpeed to version 0.
//
// Like the real header it includes nothing: a driver includes <wdm.h> (the INTERFACE reference
// routines, DEFINE_GUID) and <usb.h> (URBs, USBD_VERSION_INFORMATION) before it.
#pragma once

DEFINE_GUID(USB_BUS_INTERFACE_USBDI_GUID,
            0xb1a96a13, 0x3de0, 0x4574, 0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6);

#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001
#define USB_BUSIF_USBDI_VERSION_2 0x0002
#define USB_BUSIF_USBDI_VERSION_3 0x0003

typedef VOID (USB_BUSIFFN_GETUSBDI_VERSION)(PVOID BusContext,
                                             PUSBD_VERSION_INFORMATION VersionInformation,
                                             PULONG HcdCapabilities);
typedef USB_BUSIFFN_GETUSBDI_VERSION* PUSB_BUSIFFN_GETUSBDI_VERSION;

// The bus's current 1 ms frame number.
typedef NTSTATUS (USB_BUSIFFN_QUERY_BUS_TIME)(PVOID BusContext, PULONG CurrentUsbFrame);
typedef USB_BUSIFFN_QUERY_BUS_TIME* PUSB_BUSIFFN_QUERY_BUS_TIME;

typedef NTSTATUS (USB_BUSIFFN_SUBMIT_ISO_OUT_URB)(PVOID BusContext, PURB Urb);
typedef USB_BUSIFFN_SUBMIT_ISO_OUT_URB* PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB;

typedef NTSTATUS (USB_BUSIFFN_QUERY_BUS_INFORMATION)(PVOID BusContext, ULONG Level,
                                                      PVOID BusInformationBuffer,
                                                      PULONG BusInformationBufferLength,
                                                      PULONG BusInformationActualLength);
typedef USB_BUSIFFN_QUERY_BUS_INFORMATION* PUSB_BUSIFFN_QUERY_BUS_INFORMATION;

typedef BOOLEAN (USB_BUSIFFN_IS_DEVICE_HIGH_SPEED)(PVOID BusContext);
typedef USB_BUSIFFN_IS_DEVICE_HIGH_SPEED* PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED;

typedef NTSTATUS (USB_BUSIFFN_ENUM_LOG_ENTRY)(PVOID BusContext, ULONG DriverTag, ULONG EnumTag,
                                               ULONG P1, ULONG P2);
typedef USB_BUSIFFN_ENUM_LOG_ENTRY* PUSB_BUSIFFN_ENUM_LOG_ENTRY;

// Begins with the layout of the standard INTERFACE header (Size, Version, Context,
// InterfaceReference, InterfaceDereference), so it can be passed where that is expected.
typedef struct _USB_BUS_INTERFACE_USBDI_V0 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
} USB_BUS_INTERFACE_USBDI_V0, *PUSB_BUS_INTERFACE_USBDI_V0;

typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, BusContext) == sizeof(PVOID),
              "BusContext follows the 4-byte Size/Version pair, pointer-aligned");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) ==
              sizeof(USB_BUS_INTERFACE_USBDI_V0), "version 1 extends version 0");
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == sizeof(USB_BUS_INTERFACE_USBDI_V0) + sizeof(PVOID),
              "version 1 adds one routine");
