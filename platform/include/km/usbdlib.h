// USBD library routines and URB-building helpers for kernel-mode client drivers. These are our
// own definitions, written from the documented USBDI layouts and behaviour.
//
// Like the real header it includes nothing: a driver includes <wdm.h> and <usb.h> before it.
#pragma once

// One entry per interface of a select-configuration request: the caller fills in the
// descriptor; USBD_CreateConfigurationRequestEx points Interface at the record inside the URB
// that the bus driver fills in. A NULL InterfaceDescriptor ends the list.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;


// Builds a select-configuration URB for the listed interfaces (pipes sized from each
// interface descriptor's bNumEndpoints, MaximumTransferSize set to the default). Returns NULL
// when the list is empty, a descriptor lies outside the configuration, or pool is exhausted.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Finds the first interface descriptor at or after StartPosition that matches every
// criterion that is not -1. Walks at most wTotalLength bytes; stops at a descriptor shorter
// than 2 bytes or one that runs past the end.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// Finds the first descriptor of DescriptorType at or after StartPosition within the
// TotalLength bytes at DescriptorBuffer, with the same bounds as above.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType);

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength,  \
                                     link)                                                     \
    do {                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                            \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                   \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
    do {                                                                          \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;            \
        (urb)->UrbHeader.Length = (USHORT)(length);                               \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber,   \
                                       alternateSetting)                                    \
    do {                                                                                    \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                          \
        (urb)->UrbHeader.Length = (USHORT)(length);                                         \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);              \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (UCHAR)(alternateSetting);   \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (UCHAR)(interfaceNumber);     \
        (urb)->UrbSelectInterface.Interface.Length =                                        \
            (USHORT)((length) - offsetof(struct _URB_SELECT_INTERFACE, Interface));         \
    } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value,  \
                              index, transferBuffer, transferBufferMDL, transferBufferLength, \
                              link)                                                           \
    do {                                                                                      \
        (urb)->UrbHeader.Function = (USHORT)(cmd);                                            \
        (urb)->UrbHeader.Length = (USHORT)(length);                                           \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);    \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);          \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);         \
        (urb)->UrbControlVendorClassRequest.Request = (request);                              \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                  \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                  \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                  \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                 \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,        \
                                               transferBufferMDL, transferBufferLength,        \
                                               transferFlags, link)                            \
    do {                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                            \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                           \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);       \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);             \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                   \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                     \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                    \
    } while (0)
