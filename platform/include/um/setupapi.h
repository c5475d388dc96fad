// Device installation functions of the stand-in (what a program gets from <setupapi.h>): device
// information sets over the PnP manager's device nodes and device interfaces, the interfaces'
// paths and aliases, and the devices' registry properties as the Enum key keeps them.
#pragma once

#include "windows.h"

// Lets a program find devices and read what is recorded about them. SetupDiGetClassDevsW builds an
// information set, SetupDiEnumDeviceInterfaces walks it by index, and
// SetupDiGetDeviceInterfaceDetailW turns an entry into a device path. The detail call can also
// fill an SP_DEVINFO_DATA, which the property and instance ID calls take. The later calls all work
// on the same HDEVINFO, so SetupDiDestroyDeviceInfoList comes last.
typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    // The caller sets this to sizeof(SP_DEVINFO_DATA) before passing the record in, even when it
    // is only to be filled.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    // Holds the size of the fixed structure, not of the larger buffer allocated for the path.
    DWORD cbSize;
    WCHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// SetupDiGetClassDevsW flags.
#define DIGCF_DEFAULT          0x00000001
#define DIGCF_PRESENT          0x00000002
#define DIGCF_ALLCLASSES       0x00000004
#define DIGCF_PROFILE          0x00000008
// With this flag ClassGuid names an interface class; without it, a device setup class.
#define DIGCF_DEVICEINTERFACE  0x00000010

// SP_DEVICE_INTERFACE_DATA.Flags.
#define SPINT_ACTIVE   0x00000001
#define SPINT_DEFAULT  0x00000002
#define SPINT_REMOVED  0x00000004

// Device registry properties.
#define SPDRP_DEVICEDESC                  0x00000000
#define SPDRP_HARDWAREID                  0x00000001
#define SPDRP_COMPATIBLEIDS               0x00000002
#define SPDRP_SERVICE                     0x00000004
#define SPDRP_CLASS                       0x00000007
#define SPDRP_CLASSGUID                   0x00000008
#define SPDRP_DRIVER                      0x00000009
#define SPDRP_CONFIGFLAGS                 0x0000000A
#define SPDRP_MFG                         0x0000000B
#define SPDRP_FRIENDLYNAME                0x0000000C
#define SPDRP_LOCATION_INFORMATION        0x0000000D

// SetupAPI's own errors (customer-defined facility bit set).
#define ERROR_NO_SUCH_DEVINST              ((DWORD)0xE000020B)
// The top bit is set, so HRESULT_FROM_WIN32 sees a negative value and passes this through
// unchanged as 0xE0000209.
#define ERROR_INVALID_REG_PROPERTY         ((DWORD)0xE0000209)
#define ERROR_NO_SUCH_INTERFACE_DEVICE     ((DWORD)0xE0000211)
#define ERROR_INVALID_CLASS                ((DWORD)0xE0000206)

// Failure is INVALID_HANDLE_VALUE, so a test against NULL misses it.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// MemberIndex counts up from 0; the walk ends when the call fails with ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Usually called twice: first with no buffer, which fails with ERROR_INSUFFICIENT_BUFFER but
// reports RequiredSize, then with a buffer of that size.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                           const GUID* AliasInterfaceClassGuid,
                                           PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData);
