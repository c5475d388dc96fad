// Win32 error codes and HRESULTs of the user-mode stand-in (values as documented for Windows).
#pragma once

#include "../shared/_tessivo_base.h"

// Holds the two numbering schemes for results and the macros that convert between them. Win32
// codes are small positive numbers read through GetLastError, with 0 for success. An HRESULT packs
// severity into bit 31, a facility into the bits from 16 up and a code into the low 16 bits. The
// type is signed, so a failure is simply a negative number. HRESULT_FROM_WIN32 carries a Win32
// code into an HRESULT, and HRESULT_CODE takes the low part out again.
typedef LONG HRESULT;

// ---- Win32 error codes (GetLastError) --------------------------------------------------------
#define ERROR_SUCCESS                    0
#define NO_ERROR                         0
#define ERROR_INVALID_FUNCTION           1
#define ERROR_FILE_NOT_FOUND             2
#define ERROR_PATH_NOT_FOUND             3
#define ERROR_TOO_MANY_OPEN_FILES        4
#define ERROR_ACCESS_DENIED              5
#define ERROR_INVALID_HANDLE             6
#define ERROR_NOT_ENOUGH_MEMORY          8
#define ERROR_INVALID_BLOCK              9
#define ERROR_BAD_FORMAT                 11
#define ERROR_INVALID_ACCESS             12
#define ERROR_INVALID_DATA               13
// E_OUTOFMEMORY is built from this code (14 is 0x0E), not from ERROR_NOT_ENOUGH_MEMORY, so compare
// with both when a Win32 code is at hand.
#define ERROR_OUTOFMEMORY                14
#define ERROR_NO_MORE_FILES              18
#define ERROR_BAD_UNIT                   20
#define ERROR_NOT_READY                  21
#define ERROR_BAD_COMMAND                22
#define ERROR_CRC                        23
#define ERROR_BAD_LENGTH                 24
#define ERROR_WRITE_FAULT                29
#define ERROR_READ_FAULT                 30
#define ERROR_GEN_FAILURE                31
#define ERROR_SHARING_VIOLATION          32
#define ERROR_HANDLE_EOF                 38
#define ERROR_NOT_SUPPORTED              50
#define ERROR_DEV_NOT_EXIST              55
#define ERROR_FILE_EXISTS                80
#define ERROR_INVALID_PARAMETER          87
#define ERROR_TOO_MANY_SEMAPHORES        100
#define ERROR_BROKEN_PIPE                109
#define ERROR_CALL_NOT_IMPLEMENTED       120
#define ERROR_SEM_TIMEOUT                121
#define ERROR_INSUFFICIENT_BUFFER        122
#define ERROR_INVALID_NAME               123
#define ERROR_INVALID_LEVEL              124
#define ERROR_MOD_NOT_FOUND              126
#define ERROR_PROC_NOT_FOUND             127
#define ERROR_WAIT_NO_CHILDREN           128
#define ERROR_NOT_LOCKED                 158
#define ERROR_BUSY                       170
#define ERROR_ALREADY_EXISTS             183
#define ERROR_BAD_EXE_FORMAT             193
#define ERROR_ENVVAR_NOT_FOUND           203
#define ERROR_FILENAME_EXCED_RANGE       206
#define ERROR_NO_DATA                    232
#define ERROR_MORE_DATA                  234
// Ends an enumeration by index; a loop should treat it as the normal finish and other codes as
// real failures.
#define ERROR_NO_MORE_ITEMS              259
#define ERROR_DIRECTORY                  267
#define ERROR_NOT_OWNER                  288
#define ERROR_TOO_MANY_POSTS             298
#define ERROR_DELETE_PENDING             303
#define ERROR_NO_SUCH_DEVICE             433
#define ERROR_INVALID_ADDRESS            487
#define ERROR_ARITHMETIC_OVERFLOW        534
#define ERROR_ABANDONED_WAIT_0           735
#define ERROR_OPERATION_ABORTED          995
#define ERROR_IO_INCOMPLETE              996
// An overlapped call returns FALSE with this code when the request was accepted and is still
// running. The OVERLAPPED record and the buffer must stay valid until it completes.
#define ERROR_IO_PENDING                 997
#define ERROR_NOACCESS                   998
#define ERROR_CAN_NOT_COMPLETE           1003
#define ERROR_INVALID_FLAGS              1004
#define ERROR_NO_TOKEN                   1008
#define ERROR_BADDB                      1009
#define ERROR_BADKEY                     1010
#define ERROR_CANTOPEN                   1011
#define ERROR_CANTREAD                   1012
#define ERROR_CANTWRITE                  1013
#define ERROR_REGISTRY_RECOVERED         1014
#define ERROR_REGISTRY_CORRUPT           1015
#define ERROR_REGISTRY_IO_FAILED         1016
#define ERROR_NOT_REGISTRY_FILE          1017
#define ERROR_KEY_DELETED                1018
#define ERROR_KEY_HAS_CHILDREN           1020
#define ERROR_DLL_INIT_FAILED            1114
#define ERROR_IO_DEVICE                  1117
#define ERROR_DEVICE_NOT_CONNECTED       1167
#define ERROR_NOT_FOUND                  1168
#define ERROR_NO_MATCH                   1169
#define ERROR_SET_NOT_FOUND              1170
#define ERROR_CANCELLED                  1223
#define ERROR_UNKNOWN_REVISION           1305
#define ERROR_REVISION_MISMATCH          1306
#define ERROR_PRIVILEGE_NOT_HELD         1314
#define ERROR_NONE_MAPPED                1332
#define ERROR_INVALID_ACL                1336
#define ERROR_INVALID_SID                1337
#define ERROR_INVALID_SECURITY_DESCR     1338
#define ERROR_ALLOTTED_SPACE_EXCEEDED    1344
#define ERROR_INVALID_WINDOW_HANDLE      1400
// The list is not in numeric order from here on (1444 stands before 1413 and 1407), so search by
// value before adding a code.
#define ERROR_INVALID_THREAD_ID          1444
#define ERROR_INVALID_INDEX              1413
#define ERROR_CLASS_ALREADY_EXISTS       1410
#define ERROR_CLASS_DOES_NOT_EXIST       1411
#define ERROR_CANNOT_FIND_WND_CLASS      1407
#define ERROR_WINDOW_OF_OTHER_THREAD     1408
#define ERROR_NO_SYSTEM_RESOURCES        1450
// Differs from WAIT_TIMEOUT (258), which is a wait function's return value, and from
// ERROR_SEM_TIMEOUT (121).
#define ERROR_TIMEOUT                    1460
#define ERROR_RESOURCE_NAME_NOT_FOUND    1814
#define ERROR_INVALID_TASK_NAME          1550
#define ERROR_INVALID_TASK_INDEX         1551
#define ERROR_DEVICE_REMOVED             1617
#define ERROR_INVALID_USER_BUFFER        1784
#define ERROR_RESOURCE_DATA_NOT_FOUND    1812
#define ERROR_RESOURCE_TYPE_NOT_FOUND    1813
#define ERROR_RESOURCE_NAME_NOT_FOUND    1814
#define ERROR_CONTROL_ID_NOT_FOUND       1421
#define ERROR_INVALID_DLG_ITEM           1420
#define ERROR_DEVICE_IN_USE              2404
#define ERROR_INVALID_STATE              5023

// The wait result that shares its value with the error code.
#define WAIT_TIMEOUT                     258

// ---- HRESULT -----------------------------------------------------------------------------------
#define SEVERITY_SUCCESS    0
#define SEVERITY_ERROR      1
#define FACILITY_NULL       0
#define FACILITY_RPC        1
#define FACILITY_DISPATCH   2
#define FACILITY_STORAGE    3
#define FACILITY_ITF        4
#define FACILITY_WIN32      7
#define FACILITY_WINDOWS    8

// Tests only the sign, so S_FALSE counts as success; compare with S_OK where the two must be told
// apart.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// The shift binds tighter than ==, so this compares bit 31 with 1. The ULONG cast keeps the shift
// from copying the sign bit.
#define IS_ERROR(hr) ((ULONG)(hr) >> 31 == SEVERITY_ERROR)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask drops the severity bit and the sign copies that the signed shift brings in. For
// 0x80070005 the shifted low half is 0x8007, and 0x1FFF leaves 7, FACILITY_WIN32.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
// Without the mask, the signed shift of a failure would give -1 instead of 1.
#define HRESULT_SEVERITY(hr) (((hr) >> 31) & 0x1)
// The parts are not masked, so a code above 0xFFFF would run into the facility bits.
// MAKE_HRESULT(1, 4, 0x200) gives 0x80040200.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((ULONG)(sev) << 31) | ((ULONG)(fac) << 16) | ((ULONG)(code))))

// Zero stays S_OK, and a negative value is taken to be an HRESULT already and kept. Positive codes
// get facility 7 and the error bit: 126 (0x7E) becomes 0x8007007E. The argument is evaluated
// twice, so pass a stored value rather than an expression with side effects.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? (HRESULT)(x) \
                       : (HRESULT)((((ULONG)(x)) & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u))

#define S_OK                        ((HRESULT)0L)
#define S_FALSE                     ((HRESULT)1L)
// The cast matters where long has 64 bits: the bare literal would be a positive number there and
// would never equal a negative 32-bit HRESULT.
#define E_UNEXPECTED                ((HRESULT)0x8000FFFFL)
#define E_NOTIMPL                   ((HRESULT)0x80004001L)
#define E_NOINTERFACE               ((HRESULT)0x80004002L)
#define E_POINTER                   ((HRESULT)0x80004003L)
#define E_ABORT                     ((HRESULT)0x80004004L)
#define E_FAIL                      ((HRESULT)0x80004005L)
#define E_PENDING                   ((HRESULT)0x8000000AL)
#define E_BOUNDS                    ((HRESULT)0x8000000BL)
// This and the next three are Win32 codes in HRESULT form: 5, 6, 14 (0x0E) and 87 (0x57) under
// 0x8007. They equal HRESULT_FROM_WIN32 of those codes.
#define E_ACCESSDENIED              ((HRESULT)0x80070005L)
#define E_HANDLE                    ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY               ((HRESULT)0x8007000EL)
#define E_INVALIDARG                ((HRESULT)0x80070057L)
#define RPC_E_CHANGED_MODE          ((HRESULT)0x80010106L)
// Facility 4 (FACILITY_ITF) codes take their meaning from the interface that returns them, so the
// same number may mean something else elsewhere.
#define CLASS_E_NOAGGREGATION       ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE   ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG         ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED         ((HRESULT)0x800401F0L)
#define CO_E_CLASSSTRING            ((HRESULT)0x800401F3L)
#define CO_E_ERRORINDLL             ((HRESULT)0x800401F9L)
