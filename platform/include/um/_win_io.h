// Device I/O of the user-mode stand-in: opening devices by path, I/O control requests with and
// without OVERLAPPED, and KsCreatePin (exported by the built-in ksuser.dll).
//
// A device path names a symbolic link of the simulated I/O manager: "\\.\Name" and "\\?\Name"
// both open "\??\Name", and whatever follows the link's name (for example "\Wave" after a device
// interface's link) reaches the driver as the file object's FileName. Every open sends the
// driver IRP_MJ_CREATE; closing the last handle of a file object sends IRP_MJ_CLEANUP and then
// IRP_MJ_CLOSE. I/O control requests go to the driver's IRP_MJ_DEVICE_CONTROL dispatch.
#pragma once

#include "_win_base.h"
#include "../shared/devioctl.h"

#define FILE_SHARE_READ                 0x00000001u
#define FILE_SHARE_WRITE                0x00000002u
#define FILE_SHARE_DELETE               0x00000004u

#define CREATE_NEW                      1
#define CREATE_ALWAYS                   2
#define OPEN_EXISTING                   3
#define OPEN_ALWAYS                     4
#define TRUNCATE_EXISTING               5

#define FILE_ATTRIBUTE_READONLY         0x00000001u
#define FILE_ATTRIBUTE_HIDDEN           0x00000002u
#define FILE_ATTRIBUTE_SYSTEM           0x00000004u
#define FILE_ATTRIBUTE_NORMAL           0x00000080u

#define FILE_FLAG_WRITE_THROUGH         0x80000000u
#define FILE_FLAG_OVERLAPPED            0x40000000u
#define FILE_FLAG_NO_BUFFERING          0x20000000u
#define FILE_FLAG_RANDOM_ACCESS         0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN       0x08000000u

#define FILE_READ_DATA                  0x0001u
#define FILE_WRITE_DATA                 0x0002u
#define FILE_ALL_ACCESS                 (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)

// True once an OVERLAPPED's request has completed (Internal is no longer STATUS_PENDING). The
// completing thread stores Internal last, with release order; this acquire load pairs with it (on
// x86-64 the real macro's plain load has that order), so a caller that sees the request done
// also sees its results.
#define HasOverlappedIoCompleted(lpOverlapped) \
    (((DWORD)__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE)) != 0x00000103u)

#ifdef __cplusplus
extern "C" {
#endif

// Errors: ERROR_FILE_NOT_FOUND (no such link or device), ERROR_PATH_NOT_FOUND (not a device
// path), ERROR_INVALID_PARAMETER, or the driver's create status mapped as for DeviceIoControl.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// METHOD_NEITHER control codes (all kernel-streaming ones) hand the driver the caller's buffers
// as they are: Parameters.DeviceIoControl.Type3InputBuffer and Irp->UserBuffer. METHOD_BUFFERED
// ones go through a system buffer; the direct methods describe the output buffer with an MDL.
//
// On a handle opened with FILE_FLAG_OVERLAPPED and a non-NULL lpOverlapped, a request that the
// driver pends returns FALSE with ERROR_IO_PENDING; its completion stores the status in
// Internal and the byte count in InternalHigh and sets hEvent (whose lowest bit is ignored).
// Otherwise the call waits for the request. *lpBytesReturned receives the request's Information
// for success and for failure alike (a size query's needed size travels that way).
// The NTSTATUS to Win32 error table is in one place: platform/src/um/DeviceIoStatus.cpp.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
// ERROR_IO_INCOMPLETE while the request is pending and bWait is FALSE.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// ksuser.dll. The pin is created by an open relative to the filter's handle whose file name is
// KSSTRING_Pin, a separator and the connect request with its data format (see <ks.h>).
struct _KSPIN_CONNECT;
DWORD WINAPI KsCreatePin(HANDLE FilterHandle, struct _KSPIN_CONNECT* Connect, ACCESS_MASK DesiredAccess,
                         PHANDLE ConnectionHandle);

#ifdef __cplusplus
}
#endif
