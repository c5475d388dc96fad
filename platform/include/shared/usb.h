// USB request blocks (URBs) and the USBD types a client driver exchanges with the USB bus
// driver. These are our own definitions, written from the layouts and values that the USBDI
// documentation publishes. Sizes are what sizeof gives on this platform (64-bit pointers);
// code computes every URB length with sizeof or the GET_*_SIZE macros, never with the 32-bit
// byte counts that documentation quotes.
#pragma once

#include "_tessivo_base.h"
#include "usbspec.h"

struct _MDL;   // transfer MDLs are kernel objects; the layouts only carry the pointer
struct _URB;

// The USBDI interface version reported by USBD_GetUSBDIVersion and the bus interface.
#define USBDI_VERSION 0x00000600

// Signed on purpose: both states with the top bit set come out negative, which the success and
// error tests rely on.
typedef LONG USBD_STATUS;
// The three handle types are all plain PVOID, so the compiler does not catch one passed in place
// of another.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// USBD status values: bits 31..30 are the state (00 success, 01 pending, 10 error, 11 halted).
#define USBD_STATUS_SUCCESS                  ((USBD_STATUS)0x00000000L)
// Positive as a LONG, so USBD_SUCCESS accepts it; test USBD_PENDING as well where a finished
// request is required.
#define USBD_STATUS_PENDING                  ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_ERROR                    ((USBD_STATUS)0x80000000L)
#define USBD_STATUS_HALTED                   ((USBD_STATUS)0xC0000000L)

// Values starting with 0xC satisfy both USBD_ERROR and USBD_HALTED.
#define USBD_STATUS_CRC                      ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF                  ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH     ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID                ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING       ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE        ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID           ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN             ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN            ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_RESERVED1                ((USBD_STATUS)0xC000000AL)
#define USBD_STATUS_RESERVED2                ((USBD_STATUS)0xC000000BL)
#define USBD_STATUS_BUFFER_OVERRUN           ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN          ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED             ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO                     ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR               ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED          ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR        ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED          ((USBD_STATUS)0xC0000030L)

// Values starting with 0x8 have state 10: USBD_ERROR is true for them, but USBD_HALTED is false.
#define USBD_STATUS_INVALID_URB_FUNCTION     ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER        ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY               ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE      ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH             ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR        ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER     ((USBD_STATUS)0x80000900L)

// From here the state bits are 11 again, so the numbering in the lower bits does not tell error
// from halted.
#define USBD_STATUS_BAD_START_FRAME          ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED     ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED      ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED  ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED            ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES   ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED        ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL         ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND      ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INVALID_PIPE_FLAGS       ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT                  ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE              ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED        ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_HUB_INTERNAL_ERROR       ((USBD_STATUS)0xC0009000L)
#define USBD_STATUS_CANCELED                 ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW   ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR             ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT      ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE    ((USBD_STATUS)0xC0050000L)
#define USBD_STATUS_BAD_DESCRIPTOR           ((USBD_STATUS)0xC0100000L)
#define USBD_STATUS_BAD_DESCRIPTOR_BLEN      ((USBD_STATUS)0xC0100001L)
#define USBD_STATUS_BAD_DESCRIPTOR_TYPE      ((USBD_STATUS)0xC0100002L)
#define USBD_STATUS_BAD_INTERFACE_DESCRIPTOR ((USBD_STATUS)0xC0100003L)
#define USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR  ((USBD_STATUS)0xC0100004L)
#define USBD_STATUS_BAD_INTERFACE_ASSOC_DESCRIPTOR ((USBD_STATUS)0xC0100005L)
#define USBD_STATUS_BAD_CONFIG_DESC_LENGTH   ((USBD_STATUS)0xC0100006L)
#define USBD_STATUS_BAD_NUMBER_OF_INTERFACES ((USBD_STATUS)0xC0100007L)
#define USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS  ((USBD_STATUS)0xC0100008L)
#define USBD_STATUS_BAD_ENDPOINT_ADDRESS     ((USBD_STATUS)0xC0100009L)

// Accepts states 00 and 01, since neither has the sign bit set.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// The unsigned cast makes the shift fill with zeros: 0x40000000 >> 30 is 1.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// Covers states 10 and 11, so it includes everything USBD_HALTED accepts.
#define USBD_ERROR(Status)   ((USBD_STATUS)(Status) < 0)
// Without the cast to ULONG, 0xC0000004 would shift as a negative number and typically give -1;
// unsigned it gives 3.
#define USBD_HALTED(Status)  ((ULONG)(Status) >> 30 == 3)

// TransferFlags of the transfer URBs.
#define USBD_TRANSFER_DIRECTION_OUT   0
// OUT is the absence of this bit, so test the direction with USBD_TRANSFER_DIRECTION instead of
// masking with the OUT constant, which is 0.
#define USBD_TRANSFER_DIRECTION_IN    0x00000001
// Matters for IN transfers: a device that sends less than was asked for then completes the request
// successfully instead of with an error.
#define USBD_SHORT_TRANSFER_OK        0x00000002
// Leaves the choice of the starting frame to the bus driver, which reports it in StartFrame.
#define USBD_START_ISO_TRANSFER_ASAP  0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER    0x00000008
// Drops the other flags: 0x3, IN with short transfers allowed, gives 1, and 0x2 gives 0.
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)

// PipeFlags of USBD_PIPE_INFORMATION.
#define USBD_PF_CHANGE_MAX_PACKET     0x00000001
#define USBD_PF_SHORT_PACKET_OPT      0x00000002
#define USBD_PF_ENABLE_RT_THREAD_ACCESS 0x00000004
#define USBD_PF_MAP_ADD_TRANSFERS     0x00000008

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF
#define USBD_ISO_START_FRAME_RANGE    1024

// URB function codes (_URB_HEADER.Function).
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
// Changes the alternate setting of one interface under the configuration already selected.
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL       0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL    0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH                0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH                0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
// The caller supplies the complete setup packet, unlike the descriptor, status, feature, class and
// vendor functions, whose structures carry its fields separately.
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE        0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE           0x000D
// In the feature, status, class and vendor groups the recipient is part of the function code, so
// device, interface and endpoint requests share one structure.
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE        0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT         0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE         0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE      0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT       0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE          0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE       0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT        0x0015
#define URB_FUNCTION_RESERVED_0X0016                 0x0016
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_RESERVE_0X001D                  0x001D
// Does two jobs, resetting the pipe on the host and clearing the stall on the device; 0x0030 and
// 0x0031 request them one at a time.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER           0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER          0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER            0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT    0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT      0x0025
#define URB_FUNCTION_GET_CONFIGURATION               0x0026
#define URB_FUNCTION_GET_INTERFACE                   0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE     0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR       0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE                 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL                0x0031
#define URB_FUNCTION_CONTROL_TRANSFER_EX             0x0032
// An alias for 0x001E, not for URB_FUNCTION_SYNC_RESET_PIPE, so a switch cannot have a case for
// both this name and the one it stands for.
#define URB_FUNCTION_RESET_PIPE                      URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// The values equal the low two bits of bmAttributes in a USB endpoint descriptor, so attributes
// 0x02 mean a bulk pipe.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// One pipe of a selected interface, filled in by the bus driver on select-configuration or
// select-interface (PipeHandle, PipeType, EndpointAddress, Interval, MaximumPacketSize);
// MaximumTransferSize and PipeFlags are set by the client before the request.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    // Bit 7 is the direction and the low four bits are the number: 0x81 is IN endpoint 1, 0x01 is
    // OUT endpoint 1.
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // The value to put into PipeHandle of later transfer and pipe requests. It lands at offset 8
    // with no padding, because the members before it take exactly 2 + 1 + 1 + 4 bytes.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Variable length: Length covers the record and its NumberOfPipes pipe entries.
typedef struct _USBD_INTERFACE_INFORMATION {
    // Also the step to the next record when several follow one another. A record with two pipes is
    // 24 + 2 * 24 = 72 bytes, and one without pipes is 24.
    USHORT Length;
    UCHAR InterfaceNumber;
    // Together with InterfaceNumber this tells the bus driver which setting the client wants, so
    // both are set before the request.
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    // Four bytes of padding follow on a 64-bit build, which puts Pipes at offset 24.
    ULONG NumberOfPipes;
    // Declared with one entry but used with NumberOfPipes entries. sizeof therefore counts one
    // pipe, which the size macros subtract before adding the real number.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Bytes of an interface information record with n pipes (n may be 0).
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) + \
              (size_t)(numEndpoints) * sizeof(USBD_PIPE_INFORMATION)))

// Working space for the host controller side while the request is in progress, 64 bytes with
// 64-bit pointers. A client keeps nothing here.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// First member of each structure in the URB union, so Length, Function and Status can be read
// through UrbHeader before the kind of request is known. It takes 24 bytes, the last four being
// padding.
struct _URB_HEADER {
    // As a USHORT it can describe at most 65535 bytes, which bounds the number of trailing
    // entries.
    USHORT Length;     // bytes of the whole URB
    USHORT Function;   // URB_FUNCTION_*
    // Written on completion; transfer lengths and other results have meaning in the light of this
    // value.
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// With one pipe it is 80 bytes, and each further pipe adds 24.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    // The handle that an earlier select-configuration request returned.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Has to remain the last member, because its pipe entries run past the declared end.
    USBD_INTERFACE_INFORMATION Interface;   // variable length
};

// The interface records lie back to back after the two pointers. The second starts Length bytes
// after the first, so indexing Interface as an array would miss it unless the first has exactly
// one pipe.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;   // NULL: un-configure
    // Returned by the bus driver; keep it for later select-interface requests.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;   // one variable-length record per interface
};

// Serves the functions that act on a pipe without moving data, such as abort and reset.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// No operands: the function code alone says whether control is being taken or released.
struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    // A signed change relative to the current length, not a new length.
    LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// For requests whose setup bytes the client builds itself, on the default pipe or another control
// pipe.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;   // NULL with USBD_DEFAULT_PIPE_TRANSFER: the default pipe
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    // The data is described either by this address or by TransferBufferMDL; a request without a
    // data stage uses neither and has length 0.
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Raw setup bytes with little-endian words. Reading the 18-byte device descriptor is 80 06 00
    // 01 00 00 12 00; the last two bytes are wLength and should agree with TransferBufferLength.
    UCHAR SetupPacket[8];
};

// From PipeHandle to hca the members sit at the same offsets as in the control and isochronous
// forms. Bulk and interrupt need no separate forms because the pipe handle already determines the
// type.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;    // in: bytes asked; out: bytes transferred
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// One packet of an isochronous transfer. Offset is set by the client; for IN transfers the
// bus driver sets Length and Status, for OUT transfers it derives each packet's length from
// the offsets of the packets that follow (the last one runs to TransferBufferLength).
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    // Counted in bytes from the start of the transfer buffer. OUT packets at 0, 192 and 384 with a
    // buffer length of 576 are 192 bytes each.
    ULONG Offset;
    // For IN this may be less than the room up to the next Offset, so received data can have gaps
    // between packets and must be collected packet by packet.
    ULONG Length;
    // Each packet has its own outcome, separate from the Status in the header.
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// The fixed part is 140 bytes on a 64-bit build and each packet adds 12, so eight packets need
// 236.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;        // in unless USBD_START_ISO_TRANSFER_ASAP; out: the frame used
    ULONG NumberOfPackets;
    // A nonzero count tells the client to look through the packet Status values to find which ones
    // failed.
    ULONG ErrorCount;        // out: packets that ended in error
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];   // NumberOfPackets entries
};

// The members after hca mirror the eight setup bytes: Index and DescriptorType fall on the low and
// high byte of wValue, and LanguageId falls on wIndex. Moving them would break that
// correspondence.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;    // in: bytes asked; out: bytes returned
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    // Selects among several descriptors of one type, such as the number of a string or
    // configuration descriptor.
    UCHAR Index;
    UCHAR DescriptorType;
    // Used for string descriptors, for example 0x0409 for US English; other descriptor types use
    // 0.
    USHORT LanguageId;
    USHORT Reserved2;
};

// Index again falls on wIndex of the setup packet and names the interface or endpoint; it is 0 for
// the device.
struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    // A standard status reply is two bytes long.
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// Feature requests carry no data, so the places of the buffer members are reserved here. They are
// still present to keep UrbLink, hca and the setup fields at the offsets the other control forms
// use.
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    struct _MDL* Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    // Becomes wValue. Clearing the halt of IN endpoint 1 uses selector 0 with Index 0x81.
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// Class and vendor requests on the default pipe: the bus driver builds bmRequestType from the
// URB function (type and recipient) and the direction flag.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // The direction flag matters even without data, because it supplies the top bit of
    // bmRequestType.
    ULONG TransferFlags;
    ULONG TransferBufferLength;    // in: wLength; out: bytes transferred
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Lies where bmRequestType is in a setup packet, followed by Request, Value and Index in their
    // setup positions.
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// sizeof(URB) is that of the largest member, the isochronous form with one packet, 152 bytes on a
// 64-bit build. Requests with more packets or pipes can exceed it, so allocate them by the size
// macros.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

// URB lengths of the variable-length forms (counts may be 0).
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    ((USHORT)(sizeof(struct _URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION) + \
              (size_t)(totalPipes) * sizeof(USBD_PIPE_INFORMATION)))
// Removes the one interface and the one pipe that sizeof counts, then adds the real numbers. Two
// interfaces with three pipes in total give 40 + 2 * 24 + 3 * 24 = 160 bytes. totalPipes is the
// sum over all interfaces, and the USHORT cast would cut off a result above 65535.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    ((USHORT)(sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION) + \
              (size_t)(totalInterfaces) * (sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION)) + \
              (size_t)(totalPipes) * sizeof(USBD_PIPE_INFORMATION)))
// Yields a ULONG, while the header's Length is a USHORT: 5449 packets give 65528 bytes, and one
// more no longer fits.
#define GET_ISO_URB_SIZE(n) \
    ((ULONG)(sizeof(struct _URB_ISOCH_TRANSFER) - sizeof(USBD_ISO_PACKET_DESCRIPTOR) + \
             (size_t)(n) * sizeof(USBD_ISO_PACKET_DESCRIPTOR)))

// Peers (the simulated bus driver) walk these records by these offsets.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information on a 64-bit build");
// Pins the packed start of the record, where reordering members would shift offsets without
// changing the total size.
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2, "EndpointAddress at 2");
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3, "Interval at 3");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4, "PipeType at 4");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8, "InterfaceHandle at 8");
// Proves that no padding follows the pipe entry, so subtracting one pipe from sizeof gives the
// exact offset of Pipes. The interface and select size macros depend on this.
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) ==
              sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION), "Pipes last");
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "iso packet descriptor is 12 bytes");
static_assert(offsetof(struct _URB_HEADER, Function) == 2, "Function at 2");
static_assert(offsetof(struct _URB_HEADER, Status) == 4, "Status at 4");
// The same proof for packets: trailing padding would make GET_ISO_URB_SIZE too large by that
// amount.
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) ==
              sizeof(struct _URB_ISOCH_TRANSFER), "IsoPacket last");
// One entry is the case where the macro and sizeof must agree, since the declared array has length
// 1.
static_assert(GET_ISO_URB_SIZE(1) == sizeof(struct _URB_ISOCH_TRANSFER), "iso size macro");
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(1) == sizeof(struct _URB_SELECT_INTERFACE),
              "select interface size macro");
// Both counts are 1 because the declared structure holds one interface record with one pipe.
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1) == sizeof(struct _URB_SELECT_CONFIGURATION),
              "select configuration size macro");
