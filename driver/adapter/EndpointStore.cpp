#include "adapter/EndpointStore.h"

#include "common/PoolTag.h"
#include "common/Trace.h"

const PCWSTR StoredFormatValues[5] = {
    L"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", L"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
    L"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},3", L"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
    L"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},3"};

namespace {

constexpr ULONG kStorePoolTag = POOL_TAG("USBA");
// A subkey name of up to 259 characters.
constexpr ULONG kKeyBasicBytes = (ULONG)(offsetof(KEY_BASIC_INFORMATION, Name) + 259 * sizeof(WCHAR));
// A stored format value: its name and up to a few hundred bytes of data.
constexpr ULONG kFormatValueBytes = (ULONG)(offsetof(KEY_VALUE_FULL_INFORMATION, Name) + 277 * sizeof(WCHAR));
// Header, then a WAVEFORMATEX up to and including cbSize.
constexpr ULONG kFormatFixedBytes = StoredFormatHeaderBytes + 18;
constexpr ULONG kFormatRateOffset = StoredFormatHeaderBytes + 4;
constexpr ULONG kFormatAvgBytesOffset = StoredFormatHeaderBytes + 8;
constexpr ULONG kFormatBlockAlignOffset = StoredFormatHeaderBytes + 12;
constexpr ULONG kFormatCbSizeOffset = StoredFormatHeaderBytes + 16;

static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "a stored format is read as 40 bytes");

VOID InitConstString(PUNICODE_STRING s, PCWSTR text) { RtlInitUnicodeString(s, text); }

// A string over a stack buffer of n characters.
struct LocalString {
    explicit LocalString(PWCHAR buffer, ULONG chars) { InitEmptyUnicodeString(buffer, chars * sizeof(WCHAR), &s); }
    UNICODE_STRING s;
};

NTSTATUS OpenKey(PCUNICODE_STRING path, HANDLE root, ACCESS_MASK access, PHANDLE key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               NULL);
    return ZwOpenKey(key, access, &attributes);
}

BOOLEAN IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The data of a full-information record, checked against what the query returned.
BOOLEAN ValueData(PKEY_VALUE_FULL_INFORMATION info, ULONG returned, const UCHAR** data, ULONG* length) {
    if ((ULONGLONG)info->DataOffset + info->DataLength > returned) return FALSE;
    *data = (const UCHAR*)info + info->DataOffset;
    *length = info->DataLength;
    return TRUE;
}

// Reads a value into a pool buffer sized by a first query; the caller frees *info.
NTSTATUS QueryValueAllocated(HANDLE key, PUNICODE_STRING name, PKEY_VALUE_FULL_INFORMATION* info, PULONG returned) {
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, name, KeyValueFullInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return status;
    if (needed == 0) return STATUS_UNSUCCESSFUL;
    auto buffer = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, needed, kStorePoolTag);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwQueryValueKey(key, name, KeyValueFullInformation, buffer, needed, returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kStorePoolTag);
        return status;
    }
    *info = buffer;
    return STATUS_SUCCESS;
}

// Whether the subkey candidate (relative to parent) holds valueName as a string equal to
// reference. STATUS_NO_MATCH when it does not, also when the key or the value is missing or
// the value is not a terminated string.
NTSTATUS MatchRegistryValue(HANDLE parent, PCUNICODE_STRING candidate, PCUNICODE_STRING valueName,
                            PCUNICODE_STRING reference, RegistryCompareRoutine compare) {
    HANDLE key = NULL;
    NTSTATUS status = OpenKey(candidate, parent, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    ULONG returned = 0;
    status = QueryValueAllocated(key, (PUNICODE_STRING)valueName, &info, &returned);
    if (NT_SUCCESS(status)) {
        const UCHAR* data = NULL;
        ULONG length = 0;
        UNICODE_STRING text;
        if (!IsStringType(info->Type) || !ValueData(info, returned, &data, &length) ||
            !NT_SUCCESS(InitUnicodeStringFromBuffer(&text, data, length))) {
            status = STATUS_NO_MATCH;
        } else {
            status = compare(reference, &text) == 0 ? STATUS_SUCCESS : STATUS_NO_MATCH;
        }
        ExFreePoolWithTag(info, kStorePoolTag);
    }
    ZwClose(key);
    return status;
}

NTSTATUS CopyString(PUNICODE_STRING out, PCUNICODE_STRING source) {
    if (source->Length > out->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyUnicodeString(out, source);
    return STATUS_SUCCESS;
}

// Reads a device property of string form into a paged pool buffer the caller frees.
NTSTATUS QueryDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, PWCHAR* buffer, PULONG bytes) {
    ULONG needed = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, property, 0, NULL, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(status)) return status;
    if (needed == 0) return STATUS_UNSUCCESSFUL;
    auto data = (PWCHAR)ExAllocatePoolWithTag(PagedPool, needed, kStorePoolTag);
    if (data == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG returned = 0;
    status = IoGetDeviceProperty(pdo, property, needed, data, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(data, kStorePoolTag);
        return status;
    }
    *buffer = data;
    *bytes = returned < needed ? returned : needed;
    return STATUS_SUCCESS;
}

NTSTATUS BuildEndpointRootPath(BOOLEAN capture, PUNICODE_STRING path) {
    UNICODE_STRING root;
    UNICODE_STRING direction;
    InitConstString(&root, ENDPOINT_ROOT_PATH);
    InitConstString(&direction, capture ? L"Capture" : L"Render");
    NTSTATUS status = AppendRegistryPath(path, &root);
    if (NT_SUCCESS(status)) status = AppendRegistryPath(path, &direction);
    return status;
}

// Whether a stored format value holds the header and at least the format it claims, and how
// many format bytes (up to a WAVEFORMATEXTENSIBLE) it has.
BOOLEAN StoredFormatBytes(const UCHAR* data, ULONG length, ULONG* formatBytes) {
    if (length < kFormatFixedBytes) return FALSE;
    USHORT cbSize = 0;
    RtlCopyMemory(&cbSize, data + kFormatCbSizeOffset, sizeof(cbSize));
    ULONGLONG claimed = 18ull + cbSize;
    if ((ULONGLONG)length - StoredFormatHeaderBytes < claimed) return FALSE;
    *formatBytes = claimed < sizeof(WAVEFORMATEXTENSIBLE) ? (ULONG)claimed : (ULONG)sizeof(WAVEFORMATEXTENSIBLE);
    return TRUE;
}

}  // namespace

NTSTATUS InitEmptyUnicodeString(PWCHAR buffer, ULONG byteSize, PUNICODE_STRING out) {
    if (buffer == NULL || out == NULL || (byteSize % sizeof(WCHAR)) != 0 || byteSize > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(buffer, byteSize);
    out->Buffer = buffer;
    out->Length = 0;
    out->MaximumLength = (USHORT)byteSize;
    return STATUS_SUCCESS;
}

NTSTATUS InitUnicodeStringFromBuffer(PUNICODE_STRING out, const VOID* buffer, ULONG byteCount) {
    if (out == NULL || buffer == NULL) return STATUS_INVALID_PARAMETER;
    ULONG chars = byteCount / sizeof(WCHAR);
    const WCHAR* text = (const WCHAR*)buffer;
    for (ULONG i = 0; i < chars; ++i) {
        WCHAR c;
        RtlCopyMemory(&c, text + i, sizeof(c));
        if (c == L'\0') {
            if ((ULONGLONG)i * sizeof(WCHAR) > 0xFFFE) return STATUS_UNSUCCESSFUL;
            out->Buffer = (PWCHAR)text;
            out->Length = (USHORT)(i * sizeof(WCHAR));
            out->MaximumLength = out->Length;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS AppendRegistryPath(PUNICODE_STRING target, PCUNICODE_STRING element) {
    if (target == NULL) return STATUS_INVALID_PARAMETER;
    if (element == NULL || element->Length == 0) return STATUS_SUCCESS;
    ULONG separator = target->Length != 0 ? sizeof(WCHAR) : 0;
    if ((ULONG)target->Length + separator + element->Length > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (separator != 0) {
        target->Buffer[target->Length / sizeof(WCHAR)] = L'\\';
        target->Length = (USHORT)(target->Length + separator);
    }
    return RtlAppendUnicodeStringToString(target, element);
}

NTSTATUS RegistryKeyExists(PCUNICODE_STRING path) {
    if (path == NULL || path->Length / sizeof(WCHAR) > RegistryPathChars) return STATUS_INVALID_PARAMETER;
    WCHAR terminated[RegistryPathChars + 1];
    RtlCopyMemory(terminated, path->Buffer, path->Length);
    terminated[path->Length / sizeof(WCHAR)] = L'\0';
    return RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, terminated);
}

LONG CompareUnicodeStringNoCase(PCUNICODE_STRING reference, PCUNICODE_STRING value) {
    return RtlCompareUnicodeString(reference, value, TRUE);
}

LONG CompareDevnodeId(PCUNICODE_STRING reference, PCUNICODE_STRING value) {
    UNICODE_STRING rest = *value;
    ULONG chars = rest.Length / sizeof(WCHAR);
    if (chars >= 1 && rest.Buffer[0] == L'{') {
        ULONG dot = 0;
        while (dot < chars && rest.Buffer[dot] != L'.') ++dot;
        if (dot == chars) return 1;   // a brace prefix without its dot names no device
        rest.Buffer += dot + 1;
        rest.Length = (USHORT)((chars - dot - 1) * sizeof(WCHAR));
        rest.MaximumLength = rest.Length;
    }
    return RtlCompareUnicodeString(reference, &rest, TRUE);
}

NTSTATUS FindRegistryRefKey(RegistryCompareRoutine compare, PCUNICODE_STRING valueName, PCUNICODE_STRING keyPath,
                            PCUNICODE_STRING subPath, PCUNICODE_STRING reference, PUNICODE_STRING outKeyName) {
    if (valueName == NULL || keyPath == NULL || reference == NULL || outKeyName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (compare == NULL) compare = CompareUnicodeStringNoCase;
    HANDLE key = NULL;
    NTSTATUS status = OpenKey(keyPath, NULL, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("key %.*ls not opened: 0x%08x", (int)(keyPath->Length / sizeof(WCHAR)), keyPath->Buffer,
                    (ULONG)status);
        return status;
    }
    auto basic = (PKEY_BASIC_INFORMATION)ExAllocatePoolWithTag(PagedPool, kKeyBasicBytes, kStorePoolTag);
    if (basic == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG index = 0;; ++index) {
        ULONG returned = 0;
        status = ZwEnumerateKey(key, index, KeyBasicInformation, basic, kKeyBasicBytes, &returned);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_NO_MATCH;
            break;
        }
        if (!NT_SUCCESS(status)) break;
        UNICODE_STRING name;
        name.Buffer = basic->Name;
        const ULONG nameRoom = kKeyBasicBytes - (ULONG)offsetof(KEY_BASIC_INFORMATION, Name);
        name.Length = (USHORT)(basic->NameLength <= nameRoom ? basic->NameLength : 0);
        name.MaximumLength = name.Length;
        WCHAR candidateBuffer[RegistryPathChars];
        LocalString candidate(candidateBuffer, RegistryPathChars);
        status = AppendRegistryPath(&candidate.s, &name);
        if (NT_SUCCESS(status)) status = AppendRegistryPath(&candidate.s, subPath);
        // One stray subkey (no sub-path, no value, not a string, a name too long for the
        // path) does not hide the ones after it: it only fails to match.
        if (NT_SUCCESS(status)) status = MatchRegistryValue(key, &candidate.s, valueName, reference, compare);
        if (status == STATUS_SUCCESS) {
            status = CopyString(outKeyName, &name);
            break;
        }
        if (status == STATUS_INSUFFICIENT_RESOURCES) break;
        status = STATUS_NO_MATCH;
    }
    ExFreePoolWithTag(basic, kStorePoolTag);
    ZwClose(key);
    return status;
}

NTSTATUS FindHardwareIdKey(PUNICODE_STRING out, PDEVICE_OBJECT pdo) {
    PWCHAR list = NULL;
    ULONG bytes = 0;
    NTSTATUS status = QueryDeviceProperty(pdo, DevicePropertyHardwareID, &list, &bytes);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING enumRoot;
    InitConstString(&enumRoot, ENUM_ROOT_PATH);
    status = STATUS_NO_MATCH;
    ULONG chars = bytes / sizeof(WCHAR);
    ULONG position = 0;
    while (chars - position >= 2) {
        ULONG end = position;
        while (end < chars && list[end] != L'\0') ++end;
        ULONG length = end - position;
        if (length < 2) break;
        if ((ULONGLONG)length * sizeof(WCHAR) <= 0xFFFE) {
            UNICODE_STRING entry;
            entry.Buffer = list + position;
            entry.Length = (USHORT)(length * sizeof(WCHAR));
            entry.MaximumLength = entry.Length;
            WCHAR pathBuffer[RegistryPathChars];
            LocalString path(pathBuffer, RegistryPathChars);
            status = AppendRegistryPath(&path.s, &enumRoot);
            if (NT_SUCCESS(status)) status = AppendRegistryPath(&path.s, &entry);
            if (NT_SUCCESS(status)) status = RegistryKeyExists(&path.s);
            if (NT_SUCCESS(status)) {
                status = CopyString(out, &entry);
                break;
            }
        }
        position = end + 1;
    }
    ExFreePoolWithTag(list, kStorePoolTag);
    return status;
}

NTSTATUS FindInstanceByContainerId(PDEVICE_OBJECT pdo, PUNICODE_STRING out, PCUNICODE_STRING hardwareId) {
    WCHAR containerBuffer[ContainerIdChars];
    RtlZeroMemory(containerBuffer, sizeof(containerBuffer));
    ULONG returned = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyContainerID, sizeof(containerBuffer), containerBuffer,
                                          &returned);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING containerId;
    status = InitUnicodeStringFromBuffer(&containerId, containerBuffer, sizeof(containerBuffer));
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING enumRoot;
    UNICODE_STRING valueName;
    InitConstString(&enumRoot, ENUM_ROOT_PATH);
    InitConstString(&valueName, L"ContainerID");
    WCHAR pathBuffer[RegistryPathChars];
    LocalString path(pathBuffer, RegistryPathChars);
    status = AppendRegistryPath(&path.s, &enumRoot);
    if (NT_SUCCESS(status)) status = AppendRegistryPath(&path.s, hardwareId);
    if (!NT_SUCCESS(status)) return status;
    return FindRegistryRefKey(NULL, &valueName, &path.s, NULL, &containerId, out);
}

NTSTATUS FindInstanceFromKeyName(PCUNICODE_STRING hardwareId, PDEVICE_OBJECT pdo, PUNICODE_STRING out) {
    if (hardwareId == NULL || hardwareId->Length == 0 || out == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    ULONG needed = 0;
    status = ZwQueryKey(key, KeyNameInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) {
        ZwClose(key);
        return status;
    }
    if (needed < offsetof(KEY_NAME_INFORMATION, Name)) {
        ZwClose(key);
        return STATUS_UNSUCCESSFUL;
    }
    auto info = (PKEY_NAME_INFORMATION)ExAllocatePoolWithTag(PagedPool, (SIZE_T)needed + sizeof(WCHAR), kStorePoolTag);
    if (info == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG returned = 0;
    status = ZwQueryKey(key, KeyNameInformation, info, needed, &returned);
    ZwClose(key);
    if (NT_SUCCESS(status)) {
        ULONG maxChars = (needed - (ULONG)offsetof(KEY_NAME_INFORMATION, Name)) / sizeof(WCHAR);
        ULONG chars = info->NameLength / sizeof(WCHAR);
        if (chars > maxChars) chars = maxChars;
        const WCHAR* name = info->Name;
        ULONG idChars = hardwareId->Length / sizeof(WCHAR);
        status = STATUS_UNSUCCESSFUL;
        for (ULONG i = 0; i + idChars <= chars; ++i) {
            if (RtlCompareMemory(name + i, hardwareId->Buffer, hardwareId->Length) != hardwareId->Length) continue;
            ULONG start = i + idChars;
            if (start >= chars || name[start] != L'\\') break;
            ++start;
            ULONG end = start;
            while (end < chars && name[end] != L'\\') ++end;
            if (end == start) break;
            UNICODE_STRING instance;
            instance.Buffer = (PWCHAR)name + start;
            instance.Length = (USHORT)((end - start) * sizeof(WCHAR));
            instance.MaximumLength = instance.Length;
            status = CopyString(out, &instance);
            break;
        }
    }
    ExFreePoolWithTag(info, kStorePoolTag);
    return status;
}

NTSTATUS GetDeviceInstanceId(PUNICODE_STRING out, PDEVICE_OBJECT pdo) {
    if (out == NULL || pdo == NULL) return STATUS_INVALID_PARAMETER;
    WCHAR hardwareBuffer[InstanceWorkChars];
    WCHAR instanceBuffer[InstanceWorkChars];
    LocalString hardwareId(hardwareBuffer, InstanceWorkChars);
    LocalString instance(instanceBuffer, InstanceWorkChars);
    NTSTATUS status = FindHardwareIdKey(&hardwareId.s, pdo);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("no hardware id key of the device: 0x%08x", (ULONG)status);
        return status;
    }
    status = CopyString(out, &hardwareId.s);
    if (!NT_SUCCESS(status)) return status;
    status = FindInstanceByContainerId(pdo, &instance.s, &hardwareId.s);
    if (!NT_SUCCESS(status)) {
        instance.s.Length = 0;
        status = FindInstanceFromKeyName(&hardwareId.s, pdo, &instance.s);
        if (!NT_SUCCESS(status)) {
            TRACE_ERROR("no instance of the device found: 0x%08x", (ULONG)status);
            out->Length = 0;
            return status;
        }
    }
    status = AppendRegistryPath(out, &instance.s);
    if (!NT_SUCCESS(status)) out->Length = 0;
    return status;
}

NTSTATUS FindEndpointKey(BOOLEAN capture, PUNICODE_STRING out, PCUNICODE_STRING instanceId) {
    WCHAR pathBuffer[RegistryPathChars];
    LocalString path(pathBuffer, RegistryPathChars);
    NTSTATUS status = BuildEndpointRootPath(capture, &path.s);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    UNICODE_STRING properties;
    InitConstString(&valueName, ENDPOINT_DEVICE_VALUE);
    InitConstString(&properties, L"Properties");
    status = FindRegistryRefKey(CompareDevnodeId, &valueName, &path.s, &properties, instanceId, out);
    // A store without the direction's key (no endpoint of that direction was ever created)
    // holds no endpoint of the device either.
    if (status == STATUS_NO_MATCH || status == STATUS_OBJECT_NAME_NOT_FOUND) {
        TRACE_ERROR("no %s endpoint of the device in the store", capture ? "capture" : "render");
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    return status;
}

NTSTATUS FindEndpointKeys(PUNICODE_STRING renderOut, PUNICODE_STRING captureOut, PCUNICODE_STRING instanceId) {
    if (renderOut == NULL || captureOut == NULL || instanceId == NULL) return STATUS_INVALID_PARAMETER;
    renderOut->Length = 0;
    captureOut->Length = 0;
    NTSTATUS status = FindEndpointKey(FALSE, renderOut, instanceId);
    if (NT_SUCCESS(status) || status == STATUS_INVALID_DEVICE_REQUEST) {
        status = FindEndpointKey(TRUE, captureOut, instanceId);
        if (NT_SUCCESS(status) || status == STATUS_INVALID_DEVICE_REQUEST) return STATUS_SUCCESS;
    }
    TRACE_ERROR("endpoint lookup failed: 0x%08x", (ULONG)status);
    return status;
}

NTSTATUS OpenEndpointPropertiesKey(BOOLEAN capture, PCUNICODE_STRING key, PHANDLE out) {
    if (key == NULL || out == NULL) return STATUS_INVALID_PARAMETER;
    WCHAR pathBuffer[RegistryPathChars];
    LocalString path(pathBuffer, RegistryPathChars);
    UNICODE_STRING properties;
    InitConstString(&properties, L"Properties");
    NTSTATUS status = BuildEndpointRootPath(capture, &path.s);
    if (NT_SUCCESS(status)) status = AppendRegistryPath(&path.s, key);
    if (NT_SUCCESS(status)) status = AppendRegistryPath(&path.s, &properties);
    if (!NT_SUCCESS(status)) return status;
    return OpenKey(&path.s, NULL, KEY_ALL_ACCESS, out);
}

// Queries one stored format value into `info` (kFormatValueBytes long). Anything but a binary
// value holding the header and the whole format it claims is no stored format at all:
// STATUS_OBJECT_NAME_NOT_FOUND. On success *data and *length cover the value's bytes and
// *formatBytes the format after the header.
static NTSTATUS QueryStoredFormat(HANDLE key, PCUNICODE_STRING name, PKEY_VALUE_FULL_INFORMATION info,
                                  const UCHAR** data, ULONG* length, ULONG* formatBytes) {
    ULONG returned = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, (PUNICODE_STRING)name, KeyValueFullInformation, info, kFormatValueBytes, &returned);
    if (!NT_SUCCESS(status)) return status;
    if (info->Type != REG_BINARY || !ValueData(info, returned, data, length) ||
        !StoredFormatBytes(*data, *length, formatBytes)) {
        TRACE_WARNING("stored format %.*ls unusable (type %u, %u bytes)", (int)(name->Length / sizeof(WCHAR)),
                      name->Buffer, info->Type, info->DataLength);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadFormatProperty(HANDLE key, PWAVEFORMATEXTENSIBLE out, PCWSTR valueName) {
    auto info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, kFormatValueBytes, kStorePoolTag);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING name;
    InitConstString(&name, valueName);
    const UCHAR* data = NULL;
    ULONG length = 0;
    ULONG formatBytes = 0;
    NTSTATUS status = QueryStoredFormat(key, &name, info, &data, &length, &formatBytes);
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(out, sizeof(*out));
        RtlCopyMemory(out, data + StoredFormatHeaderBytes, formatBytes);
    }
    ExFreePoolWithTag(info, kStorePoolTag);
    return status;
}

NTSTATUS WriteFormatPropertyRate(PCWSTR valueName, ULONG rate, HANDLE key) {
    auto info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, kFormatValueBytes, kStorePoolTag);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING name;
    InitConstString(&name, valueName);
    const UCHAR* data = NULL;
    ULONG length = 0;
    ULONG formatBytes = 0;
    // A value that is not a stored format is left alone.
    NTSTATUS status = QueryStoredFormat(key, &name, info, &data, &length, &formatBytes);
    if (NT_SUCCESS(status)) {
        PUCHAR bytes = (PUCHAR)data;
        USHORT blockAlign = 0;
        RtlCopyMemory(&blockAlign, bytes + kFormatBlockAlignOffset, sizeof(blockAlign));
        ULONGLONG average = (ULONGLONG)rate * blockAlign;
        if (average > 0xFFFFFFFFull) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            ULONG averageBytes = (ULONG)average;
            RtlCopyMemory(bytes + kFormatRateOffset, &rate, sizeof(rate));
            RtlCopyMemory(bytes + kFormatAvgBytesOffset, &averageBytes, sizeof(averageBytes));
            status = ZwSetValueKey(key, &name, 0, info->Type, bytes, length);
        }
    }
    ExFreePoolWithTag(info, kStorePoolTag);
    return status;
}

NTSTATUS ReadEndpointFormat(BOOLEAN capture, PCUNICODE_STRING key, PWAVEFORMATEXTENSIBLE out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE properties = NULL;
    NTSTATUS status = OpenEndpointPropertiesKey(capture, key, &properties);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (PCWSTR valueName : StoredFormatValues) {
        status = ReadFormatProperty(properties, out, valueName);
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) break;
    }
    ZwClose(properties);
    return status;
}

NTSTATUS WriteEndpointSampleRate(BOOLEAN capture, PCUNICODE_STRING key, ULONG rate) {
    HANDLE properties = NULL;
    NTSTATUS status = OpenEndpointPropertiesKey(capture, key, &properties);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_SUCCESS;
    for (PCWSTR valueName : StoredFormatValues) {
        NTSTATUS written = WriteFormatPropertyRate(valueName, rate, properties);
        if (written == STATUS_OBJECT_NAME_NOT_FOUND) continue;
        if (!NT_SUCCESS(written)) {
            TRACE_ERROR("stored format %ls not rewritten: 0x%08x", valueName, (ULONG)written);
            status = written;
            break;
        }
    }
    ZwClose(properties);
    return status;
}
