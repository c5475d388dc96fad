/*
 * Holds the engine's tuning globals with their starting values and reads or writes the registry
 * values behind them. ReadPerformanceParams takes one direction's pair from an absolute key and
 * always yields usable numbers once its arguments pass, falling back to defaults or limits and
 * reporting that in result bits. ReadDeviceRegistryDword and WriteDeviceRegistryDword instead work
 * on the device's hardware key, return an NTSTATUS, and open and close the key within each call.
 * The registry routines used here require PASSIVE_LEVEL.
 */
#include "adapter/AdapterRegistry.h"

#include "common/PoolTag.h"
#include "common/Trace.h"

// In force until a device start changes them. The four values per transfer and in flight must stay
// within the Max constants of the header, since ReadPerformanceParams refuses defaults beyond
// them.
ULONG CaptureStartLead = 7;
ULONG OutputDelayMs = 4;
BOOLEAN TraceRenderLag = TRUE;
ULONG RenderMsPerTransfer = 1;
ULONG RenderTransfersInFlight = 3;
ULONG CaptureMsPerTransfer = 1;
ULONG CaptureTransfersInFlight = 8;
ULONG PositionPrimeMs = 30;

namespace {

constexpr ULONG kRegistryPoolTag = POOL_TAG("USBA");

// v as stored, 0 -> the default, above the maximum -> the maximum; sets the matching bit.
ULONG ApplyLimit(ULONG v, ULONG defaultValue, ULONG maximum, LONG defaultedBit, LONG clampedBit, LONG* result) {
    // Zero is never handed on, as every tuning value has a lower limit of 1.
    if (v == 0) {
        *result |= defaultedBit;
        return defaultValue;
    }
    if (v > maximum) {
        *result |= clampedBit;
        return maximum;
    }
    return v;
}

// On success the caller owns the handle and must close it with ZwClose.
NTSTATUS OpenDeviceKey(PDEVICE_OBJECT pdo, PHANDLE key) {
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, key);
    if (!NT_SUCCESS(status)) TRACE_ERROR("device key cannot be opened: 0x%08x", (ULONG)status);
    return status;
}

}  // namespace

LONG ReadPerformanceParams(BOOLEAN capture, PULONG a, PULONG b, ULONG defaultA, ULONG defaultB) {
    if (a == NULL || b == NULL) return -1;
    ULONG maxA = capture ? CaptureMsPerTransferMax : RenderMsPerTransferMax;
    ULONG maxB = capture ? CaptureTransfersInFlightMax : RenderTransfersInFlightMax;
    // The defaults are checked against the same limits as stored values, because they are returned
    // without passing through ApplyLimit when the query fails.
    if (defaultA == 0 || defaultA > maxA || defaultB == 0 || defaultB > maxB) return -2;

    ULONG valueA = defaultA;
    ULONG valueB = defaultB;
    // The query copies these into the values when an entry is missing. A missing value thus counts
    // as taken as stored and sets no result bit, unlike a stored 0.
    ULONG storedDefaultA = defaultA;
    ULONG storedDefaultB = defaultB;
    // Each value goes straight into its ULONG; a value of another type fails the whole query.
    const ULONG directDword =
        RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    // The high byte names the type the stored value must have, the low byte the type of the
    // default data.
    const ULONG dwordType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    // Two entries are used; the third stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[3];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = directDword;
    table[0].Name = (PWSTR)(capture ? L"param3" : L"param1");
    table[0].EntryContext = &valueA;
    table[0].DefaultType = dwordType;
    table[0].DefaultData = &storedDefaultA;
    table[0].DefaultLength = sizeof(ULONG);
    table[1].Flags = directDword;
    table[1].Name = (PWSTR)(capture ? L"param4" : L"param2");
    table[1].EntryContext = &valueB;
    table[1].DefaultType = dwordType;
    table[1].DefaultData = &storedDefaultB;
    table[1].DefaultLength = sizeof(ULONG);
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, PERFORMANCE_PARAMS_KEY, table, NULL, NULL);
    // The query may have filled one value before it failed, so both are dropped and the pair stays
    // consistent.
    if (!NT_SUCCESS(status)) {
        TRACE_VERBOSE("tuning values not read (0x%08x): defaults", (ULONG)status);
        *a = defaultA;
        *b = defaultB;
        return PERFORMANCE_PARAMS_DEFAULTS;
    }
    // Example for render with defaults 1 and 3: stored 12 and 0 give 8 and 3, and the result is
    // 0x04 | 0x08 = 0x0C.
    LONG result = 0;
    *a = ApplyLimit(valueA, defaultA, maxA, PERFORMANCE_PARAM_A_DEFAULTED, PERFORMANCE_PARAM_A_CLAMPED, &result);
    *b = ApplyLimit(valueB, defaultB, maxB, PERFORMANCE_PARAM_B_DEFAULTED, PERFORMANCE_PARAM_B_CLAMPED, &result);
    return result;
}

// Every path after the key is opened has to close it, and the buffer is freed on success and
// failure alike.
NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT pdo, PCWSTR valueName, PULONG value) {
    if (pdo == NULL || valueName == NULL || value == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE key = NULL;
    NTSTATUS status = OpenDeviceKey(pdo, &key);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // The record, the name, alignment of the data and the four data bytes.
    ULONG length = (ULONG)(offsetof(KEY_VALUE_FULL_INFORMATION, Name) + name.Length + 2 * sizeof(ULONG));
    auto info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, length, kRegistryPoolTag);
    if (info == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG returned = 0;
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, length, &returned);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("device value %ls not read: 0x%08x", valueName, (ULONG)status);
    } else if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG) ||
               (ULONGLONG)info->DataOffset + info->DataLength > returned) {
        // Only a real DWORD counts; never hand out bytes from beyond the value's data.
        TRACE_ERROR("device value %ls is not a DWORD (type %u, %u bytes)", valueName, info->Type, info->DataLength);
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        // DataOffset counts from the start of the record, not from the end of the name.
        RtlCopyMemory(value, (PUCHAR)info + info->DataOffset, sizeof(ULONG));
        TRACE_WARNING("device value %ls = 0x%08x", valueName, *value);
    }
    ExFreePoolWithTag(info, kRegistryPoolTag);
    ZwClose(key);
    return status;
}

// Creates the value if it is missing and otherwise replaces it, whatever type it had before.
NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT pdo, PCWSTR valueName, ULONG value) {
    if (pdo == NULL || valueName == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE key = NULL;
    NTSTATUS status = OpenDeviceKey(pdo, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    if (NT_SUCCESS(status)) {
        TRACE_VERBOSE("device value %ls written: 0x%08x", valueName, value);
    } else {
        TRACE_ERROR("device value %ls not written: 0x%08x", valueName, (ULONG)status);
    }
    ZwClose(key);
    return status;
}
