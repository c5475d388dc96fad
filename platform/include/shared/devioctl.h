// Device type and I/O control code definitions shared by kernel-mode and user-mode code.
#pragma once

#include "_tessivo_base.h"

// Builds 32-bit I/O control codes from a device type, an access requirement, a function number and
// a transfer method, and takes the type and method back out. The FILE_DEVICE_, METHOD_ and
// FILE_..._ACCESS constants supply the operands of CTL_CODE.
typedef ULONG DEVICE_TYPE;

#define FILE_DEVICE_BEEP                0x00000001
#define FILE_DEVICE_CD_ROM              0x00000002
#define FILE_DEVICE_CONTROLLER          0x00000004
#define FILE_DEVICE_DISK                0x00000007
#define FILE_DEVICE_FILE_SYSTEM         0x00000009
#define FILE_DEVICE_KEYBOARD            0x0000000b
#define FILE_DEVICE_MOUSE               0x0000000f
#define FILE_DEVICE_NETWORK             0x00000012
#define FILE_DEVICE_NULL                0x00000015
#define FILE_DEVICE_PARALLEL_PORT       0x00000016
#define FILE_DEVICE_SERIAL_PORT         0x0000001b
#define FILE_DEVICE_SOUND               0x0000001d
#define FILE_DEVICE_UNKNOWN             0x00000022
#define FILE_DEVICE_BUS_EXTENDER        0x0000002a
#define FILE_DEVICE_KS                  0x0000002f
#define FILE_DEVICE_ACPI                0x00000032
#define FILE_DEVICE_KSEC                0x00000039

// Method takes bits 0-1, function bits 2-13, access bits 14-15 and device type bits 16-31. No
// operand is masked, so a function above 0xFFF would spill into the access bits. Example:
// (FILE_DEVICE_KS, 1, METHOD_NEITHER, FILE_ANY_ACCESS) gives 0x002F0000 | 4 | 3 = 0x002F0007.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    ((ULONG)(((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method)))

#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode)      ((ULONG)((ctrlCode) & 3))

#define METHOD_BUFFERED                 0
#define METHOD_IN_DIRECT                1
#define METHOD_OUT_DIRECT               2
#define METHOD_NEITHER                  3
#define METHOD_DIRECT_TO_HARDWARE       METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE     METHOD_OUT_DIRECT

#define FILE_ANY_ACCESS                 0
// Has the same value as FILE_ANY_ACCESS, so a finished code cannot tell the two apart.
#define FILE_SPECIAL_ACCESS             (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS                (0x0001)
#define FILE_WRITE_ACCESS               (0x0002)
