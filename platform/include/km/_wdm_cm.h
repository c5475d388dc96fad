// The configuration manager as a driver sees it: registry value types and key rights, the
// Zw* key routines with their information classes, and the Rtl registry helpers.
//
// Paths are native: "\Registry\Machine\..." (absolute, with RootDirectory NULL) or relative to
// an opened key (RootDirectory). Handles come from the kernel handle table when the attributes
// carry OBJ_KERNEL_HANDLE (always the case for code running in the system process).
//
// Buffer rules of the query routines, as on Windows: a buffer too small for the fixed part of
// the chosen record gives STATUS_BUFFER_TOO_SMALL and nothing is written; a buffer that holds the
// fixed part but not the whole record gives STATUS_BUFFER_OVERFLOW with the fixed part filled in
// (and as much of the name as fits for the records that end in a name). Either way
// *ResultLength receives the size of the whole record.
#pragma once

#include "../shared/_tessivo_base.h"
#include "_wdm_ntdef.h"
#include "_wdm_ps.h"   // OBJECT_ATTRIBUTES, access rights

// ---- value types ---------------------------------------------------------------------------
#define REG_NONE                   0u
#define REG_SZ                     1u
#define REG_EXPAND_SZ              2u
#define REG_BINARY                 3u
#define REG_DWORD                  4u
#define REG_DWORD_LITTLE_ENDIAN    4u
#define REG_DWORD_BIG_ENDIAN       5u
#define REG_LINK                   6u
#define REG_MULTI_SZ               7u
#define REG_RESOURCE_LIST          8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u
#define REG_QWORD                  11u
#define REG_QWORD_LITTLE_ENDIAN    11u

// ---- key rights ----------------------------------------------------------------------------
#define KEY_QUERY_VALUE            0x0001u
#define KEY_SET_VALUE              0x0002u
#define KEY_CREATE_SUB_KEY         0x0004u
#define KEY_ENUMERATE_SUB_KEYS     0x0008u
#define KEY_NOTIFY                 0x0010u
#define KEY_CREATE_LINK            0x0020u
#define KEY_WOW64_64KEY            0x0100u
#define KEY_WOW64_32KEY            0x0200u
#define KEY_WOW64_RES              0x0300u
#define KEY_READ                   0x00020019u
#define KEY_EXECUTE                KEY_READ
#define KEY_WRITE                  0x00020006u
#define KEY_ALL_ACCESS             0x000F003Fu

// ---- create options and dispositions -------------------------------------------------------
#define REG_OPTION_RESERVED        0x00000000u
#define REG_OPTION_NON_VOLATILE    0x00000000u
#define REG_OPTION_VOLATILE        0x00000001u
#define REG_OPTION_CREATE_LINK     0x00000002u
#define REG_OPTION_BACKUP_RESTORE  0x00000004u
#define REG_OPTION_OPEN_LINK       0x00000008u

#define REG_CREATED_NEW_KEY        0x00000001u
#define REG_OPENED_EXISTING_KEY    0x00000002u

// ---- key information -----------------------------------------------------------------------
typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
    KeyCachedInformation = 4,
    KeyFlagsInformation = 5,
    KeyVirtualizationInformation = 6,
    KeyHandleTagsInformation = 7,
    MaxKeyInfoClass = 8,
} KEY_INFORMATION_CLASS;

// Name: the key's own name, NameLength bytes, not terminated.
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

// The class text (none here: ClassLength 0) follows the name at ClassOffset.
typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

// Lengths are byte counts (name lengths count sizeof(WCHAR) per character).
typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

// The key's full native name ("\REGISTRY\MACHINE\SYSTEM\..."), NameLength bytes, not terminated.
typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

// ---- value information ---------------------------------------------------------------------
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4,
    MaxKeyValueInfoClass = 5,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// The data starts DataOffset bytes from the start of the record, after the name, aligned to
// a ULONG boundary.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// ---- key routines (PASSIVE_LEVEL) ----------------------------------------------------------
// A missing key: STATUS_OBJECT_NAME_NOT_FOUND; a missing parent on create:
// STATUS_OBJECT_NAME_NOT_FOUND (ZwCreateKey creates one level only, as on Windows).
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
// Index past the last subkey: STATUS_NO_MORE_ENTRIES.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// A missing value: STATUS_OBJECT_NAME_NOT_FOUND.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                      ULONG Type, PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);
// ZwClose is declared with the object manager routines.

// ---- Rtl registry helpers ------------------------------------------------------------------
// RelativeTo of the Rtl routines: where Path starts.
#define RTL_REGISTRY_ABSOLUTE     0   // Path is a full native path
#define RTL_REGISTRY_SERVICES     1   // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL      2   // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT   3   // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP    4   // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER         5   // the current user's key
#define RTL_REGISTRY_MAXIMUM      6
#define RTL_REGISTRY_HANDLE       0x40000000   // Path is an opened key's HANDLE
#define RTL_REGISTRY_OPTIONAL     0x80000000   // a missing key is not an error

typedef NTSTATUS(NTAPI RTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                    ULONG ValueLength, PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// One entry of the query table; the table ends with an entry whose QueryRoutine is NULL and
// whose Flags has neither SUBKEY nor DIRECT.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_QUERY_REGISTRY_SUBKEY     0x00000001   // Name is a subkey; later entries read from it
#define RTL_QUERY_REGISTRY_TOPKEY     0x00000002   // back to the key the query started at
#define RTL_QUERY_REGISTRY_REQUIRED   0x00000004   // a missing value fails the query
#define RTL_QUERY_REGISTRY_NOVALUE    0x00000008   // call the routine once, with no value
#define RTL_QUERY_REGISTRY_NOEXPAND   0x00000010   // no environment expansion, MULTI_SZ whole
#define RTL_QUERY_REGISTRY_DIRECT     0x00000020   // store into EntryContext, no routine
#define RTL_QUERY_REGISTRY_DELETE     0x00000040   // delete the value after reading it
#define RTL_QUERY_REGISTRY_NOSTRING   0x00000080   // DIRECT refuses string values
#define RTL_QUERY_REGISTRY_TYPECHECK  0x00000100   // DIRECT: expected type in DefaultType's top byte

#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK  (0xffu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

// DIRECT storage into EntryContext, by the value's type:
// - REG_SZ, REG_EXPAND_SZ: a UNICODE_STRING; with Buffer NULL the text is allocated from paged
//   pool (the caller frees it with RtlFreeUnicodeString), else copied into MaximumLength bytes
//   (STATUS_BUFFER_TOO_SMALL when it does not fit). The string is terminated.
// - REG_MULTI_SZ with NOEXPAND: like a string holding the whole list; without NOEXPAND each
//   string is stored in turn, which only makes sense with a routine.
// - other types of at most sizeof(ULONG) bytes: stored at EntryContext;
// - larger ones: EntryContext starts with a LONG buffer size; negative: the data alone fills the
//   buffer of -size bytes; positive: ULONG length, ULONG type, then the data.
// With TYPECHECK a value of another type than the expected one fails the query with
// STATUS_OBJECT_TYPE_MISMATCH before anything is stored.
// A missing key: STATUS_OBJECT_NAME_NOT_FOUND. A missing value with DefaultType REG_NONE is
// skipped (unless REQUIRED); otherwise DefaultData is used (DefaultLength 0 for string types
// means the length of the terminated text).
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment);
// STATUS_SUCCESS when the key exists, else the open's failure (STATUS_OBJECT_NAME_NOT_FOUND).
NTSYSAPI NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
// Creates the key (one level) when missing.
NTSYSAPI NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSYSAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                              PVOID ValueData, ULONG ValueLength);
NTSYSAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);

// ---- strings the registry routines hand out ------------------------------------------------
// Frees a string buffer allocated for the caller by a system routine (RtlQueryRegistryValues,
// IoRegisterDeviceInterface, IoGetDeviceInterfaceAlias); the string is emptied.
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
// Appends the whole source, or nothing and STATUS_BUFFER_TOO_SMALL when it does not fit into
// the destination's MaximumLength.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// < 0, 0, > 0 like wcscmp; case-insensitive compares upper-cased characters.
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
