// Device-change broadcast records of the stand-in (what a program gets from <dbt.h>).
#pragma once

#include "windows.h"

// WM_DEVICECHANGE wParam values.
#define DBT_DEVNODES_CHANGED        0x0007
#define DBT_DEVICEARRIVAL           0x8000
#define DBT_DEVICEQUERYREMOVE       0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING     0x8003
#define DBT_DEVICEREMOVECOMPLETE    0x8004

// dbch_devicetype values.
#define DBT_DEVTYP_OEM              0x00000000
#define DBT_DEVTYP_VOLUME           0x00000002
#define DBT_DEVTYP_PORT             0x00000003
#define DBT_DEVTYP_DEVICEINTERFACE  0x00000005
#define DBT_DEVTYP_HANDLE           0x00000006

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

// The filter of a registration and the record of a notification: dbcc_name holds the
// interface's device path (with its terminator) in a notification and is ignored in a filter.
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W, *PDEV_BROADCAST_DEVICEINTERFACE_W;
