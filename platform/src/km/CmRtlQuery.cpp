// The Rtl registry helpers: RtlQueryRegistryValues with its query table, and the small
// check, create, write and delete routines, all over the machine's one registry.
#include "CmInternal.h"

#include <cstring>

#include "sim/kernel/Thread.h"

namespace {

// Strings handed out to callers (freed with RtlFreeUnicodeString) carry this tag.
// ("Strg" in memory order, as pool dumps show tags).
constexpr ULONG kStringTag = (ULONG)'S' | ((ULONG)'t' << 8) | ((ULONG)'r' << 16) | ((ULONG)'g' << 24);

// Decides three things below: whether direct storage fills a UNICODE_STRING, whether NOSTRING
// refuses a value, and whether a default of length 0 is measured by its terminators.
bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The key a RelativeTo/Path pair names.
NTSTATUS OpenRelative(ULONG relativeTo, PCWSTR path, bool create, sim::KeyRef* key) {
    // The option bits are masked off so that the switch sees the bare root number; SERVICES
    // combined with OPTIONAL still selects the services path.
    const ULONG base = relativeTo & ~(ULONG)(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE);
    // With the HANDLE flag the path argument carries a key handle, not text. The root number and
    // `create` play no part on this route.
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        return cm::ReferenceKey(const_cast<PWSTR>(path), 0, key);
    }
    std::wstring full;
    switch (base) {
    case RTL_REGISTRY_ABSOLUTE: break;
    case RTL_REGISTRY_SERVICES: full = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: full = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_WINDOWS_NT: full = L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"; break;
    case RTL_REGISTRY_DEVICEMAP: full = L"\\Registry\\Machine\\Hardware\\DeviceMap"; break;
    case RTL_REGISTRY_USER: full = sim::Registry::Instance().RootPath(sim::RegRoot::CurrentUser); break;
    default: return STATUS_INVALID_PARAMETER;
    }
    // A null or empty path names the root itself. Otherwise the path is appended: SERVICES with
    // L"Foo" gives ...\CurrentControlSet\Services\Foo. An absolute path replaces `full` entirely.
    if (path != NULL && path[0] != L'\0') {
        if (base == RTL_REGISTRY_ABSOLUTE) {
            full = path;
        } else {
            full += L"\\";
            // One leading backslash is dropped, because the separator was just added and L"\\Foo"
            // would otherwise produce a doubled one.
            full += path[0] == L'\\' ? path + 1 : path;
        }
    }
    // Reached by RTL_REGISTRY_ABSOLUTE without a path, which has no root to fall back on.
    if (full.empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!create) return cm::OpenAbsolute(full, false, key);
    // One level, as the routines create with ZwCreateKey.
    sim::Registry::CreateOptions options;
    options.createParents = false;
    return sim::Registry::Instance().Create(nullptr, full, sim::RegView::Native64, options, key, nullptr).nt;
}

// Stores a string value into the UNICODE_STRING at `context`.
NTSTATUS StoreString(const UCHAR* data, ULONG bytes, PUNICODE_STRING target) {
    // The text without its terminator (a stored terminator is counted by Windows' writers).
    ULONG textBytes = bytes - bytes % sizeof(WCHAR);
    // One trailing terminator is taken off so that Length counts text alone. For L"abc" stored as
    // 8 bytes, textBytes drops to 6 and `needed` is 8. Data stored without a terminator keeps its
    // full length, and an odd last byte was already rounded away.
    if (textBytes >= sizeof(WCHAR)) {
        WCHAR last;
        memcpy(&last, data + textBytes - sizeof(WCHAR), sizeof(WCHAR));
        if (last == L'\0') textBytes -= sizeof(WCHAR);
    }
    const ULONG needed = textBytes + (ULONG)sizeof(WCHAR);
    // Length and MaximumLength are 16-bit fields, so a larger string could not be described by
    // them. This check comes before the allocation, so nothing has to be released when it fails.
    if (needed > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for one to be allocated here, and it then belongs to the caller. A
    // non-null Buffer is the caller's own and is filled in place, with MaximumLength as its
    // capacity.
    if (target->Buffer == NULL) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, kStringTag));
        if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        target->Buffer = buffer;
        target->MaximumLength = (USHORT)needed;
    } else if (target->MaximumLength < bytes) {
        // The stored bytes (terminator included) must fit, as on Windows.
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(target->Buffer, data, textBytes);
    target->Length = (USHORT)textBytes;
    // The terminator is written when there is room for it. Six bytes stored without a terminator
    // fit a caller's 6-byte buffer exactly and leave it unterminated, so readers must go by
    // Length.
    if (target->MaximumLength >= needed) target->Buffer[textBytes / sizeof(WCHAR)] = L'\0';
    return STATUS_SUCCESS;
}

// DIRECT storage of one value into EntryContext.
NTSTATUS StoreDirect(ULONG type, const UCHAR* data, ULONG bytes, PVOID context) {
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    if (IsStringType(type)) return StoreString(data, bytes, static_cast<PUNICODE_STRING>(context));
    // Values of up to four bytes are copied raw, with no size check, type or length stored. A
    // 2-byte value changes just the first two bytes at EntryContext, and an empty one changes
    // nothing.
    if (bytes <= sizeof(ULONG)) {
        if (bytes != 0) memcpy(context, data, bytes);
        return STATUS_SUCCESS;
    }
    // For longer non-string data the caller must have put a LONG at the start of its buffer before
    // the call, and its sign picks the layout. It is read with memcpy, so no alignment of
    // EntryContext is assumed.
    LONG size;
    memcpy(&size, context, sizeof(size));
    // A negative number gives the capacity and asks for bare data: -16 accepts a 12-byte value and
    // overwrites the number itself. Widening to LONGLONG before negating keeps the smallest LONG
    // from overflowing.
    if (size < 0) {
        if ((ULONG)(-(LONGLONG)size) < bytes) return STATUS_BUFFER_TOO_SMALL;
        memcpy(context, data, bytes);
        return STATUS_SUCCESS;
    }
    // A number that is not negative is the whole buffer size, and the result is length, type, then
    // data. A 16-byte value needs 16 + 8 = 24 bytes, so 24 is accepted and 23 is refused.
    if ((ULONG)size < bytes + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<PUCHAR>(context);
    const ULONG header[2] = {bytes, type};
    memcpy(out, header, sizeof(header));
    memcpy(out + sizeof(header), data, bytes);
    return STATUS_SUCCESS;
}

// Hands one value to the entry's routine: a MULTI_SZ list string by string unless NOEXPAND.
NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, const UCHAR* data, ULONG bytes,
                     PVOID context) {
    if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        // The copy has one extra zero element, so wcslen below stops inside the vector even when
        // the stored list lacks its terminators. It also gives the routine aligned, writable text.
        std::vector<WCHAR> text(bytes / sizeof(WCHAR) + 1, L'\0');
        if (bytes != 0) memcpy(text.data(), data, bytes - bytes % sizeof(WCHAR));
        size_t i = 0;
        const size_t count = bytes / sizeof(WCHAR);
        // An empty string ends the list. For L"ab\0c\0\0" (12 bytes) the routine gets "ab" with 6
        // bytes, then "c" with 4, while i goes 0, 3, 5 and stops. An empty list makes no call and
        // still succeeds.
        while (i < count && text[i] != L'\0') {
            size_t len = wcslen(&text[i]);
            NTSTATUS status = entry.QueryRoutine(name, REG_SZ, &text[i], (ULONG)((len + 1) * sizeof(WCHAR)), context,
                                                 entry.EntryContext);
            // The first failing call ends the walk, so the strings after it are not delivered.
            if (!NT_SUCCESS(status)) return status;
            i += len + 1;
        }
        return STATUS_SUCCESS;
    }
    // Without an environment to expand from, an expandable string is handed over as it is.
    ULONG shownType = (type == REG_EXPAND_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) ? REG_SZ : type;
    return entry.QueryRoutine(name, shownType, const_cast<UCHAR*>(data), bytes, context, entry.EntryContext);
}

// One present value for one entry.
NTSTATUS ProcessValue(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, const UCHAR* data, ULONG bytes,
                      PVOID context, bool fromDefault) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        // The expected type sits in the top byte of DefaultType, above the default's own type.
        // (REG_DWORD << 24) | REG_NONE therefore demands a REG_DWORD and supplies no default.
        // Defaults skip the check because they come from the table, not the registry.
        if (!fromDefault && (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK)) {
            const ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            if (type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // Unlike the type check, this one covers defaults too, so a string default under NOSTRING
        // is refused as well.
        if ((entry.Flags & RTL_QUERY_REGISTRY_NOSTRING) && IsStringType(type)) return STATUS_INVALID_PARAMETER;
        return StoreDirect(type, data, bytes, entry.EntryContext);
    }
    return CallRoutine(entry, name, type, data, bytes, context);
}

// The default of an entry whose value is missing; false when it has none.
bool DefaultOf(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG* type, const UCHAR** data, ULONG* bytes) {
    *type = entry.DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
    // REG_NONE in the low bits means that no default was given. `data` and `bytes` are left as the
    // caller set them, so they may be used after a true result and not otherwise.
    if (*type == REG_NONE) return false;
    *data = static_cast<const UCHAR*>(entry.DefaultData);
    *bytes = entry.DefaultLength;
    // A string default may leave its length at 0 and is then measured, terminators included. L"ab"
    // gives (2 + 1) * 2 = 6 bytes. The list L"a\0b\0\0" moves i through 0, 2, 4 and gives 10
    // bytes, so a list must end with an empty string.
    if (*bytes == 0 && *data != NULL && IsStringType(*type)) {
        const WCHAR* text = static_cast<const WCHAR*>(entry.DefaultData);
        if (*type == REG_MULTI_SZ) {
            size_t i = 0;
            while (text[i] != L'\0') i += wcslen(text + i) + 1;
            *bytes = (ULONG)((i + 1) * sizeof(WCHAR));
        } else {
            *bytes = (ULONG)((wcslen(text) + 1) * sizeof(WCHAR));
        }
    }
    return true;
}

// Passes each value of the key to the entry's routine, working in two passes. Enumeration goes by
// index, and a delete or a routine that changes the key could shift the indexes, so the values are
// collected first and handed out afterwards.
NTSTATUS QueryAllValues(sim::RegistryKey& key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
    sim::Registry& registry = sim::Registry::Instance();
    std::vector<sim::RegValue> values;
    for (uint32_t i = 0;; ++i) {
        sim::RegValue v;
        if (!registry.EnumValue(key, i, &v).Ok()) break;
        values.push_back(std::move(v));
    }
    for (sim::RegValue& v : values) {
        // The routine takes a writable, terminated name, so it gets a copy. v.name stays intact
        // for the delete that follows.
        std::vector<WCHAR> name(v.name.begin(), v.name.end());
        name.push_back(L'\0');
        NTSTATUS status = CallRoutine(entry, name.data(), v.type, v.data.data(), (ULONG)v.data.size(), context);
        if (!NT_SUCCESS(status)) return status;
        // Deletion comes after the routine has succeeded. If it fails, that value and the ones
        // after it stay in the registry.
        if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) registry.DeleteValue(key, v.name);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Walks the table in order, with `current` as the key that entries read from. Each entry first
// settles that key, then takes one route: subkey, no value, all values, or one named value with
// its default. The first failure ends the walk, and the effects of earlier entries remain.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                      PVOID Context, PVOID Environment) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("RtlQueryRegistryValues above PASSIVE_LEVEL");
    if (QueryTable == NULL) return STATUS_INVALID_PARAMETER;
    sim::KeyRef top;
    NTSTATUS status = OpenRelative(RelativeTo, Path, false, &top);
    if (!NT_SUCCESS(status)) {
        // OPTIONAL turns a missing key into success, and other open failures are still returned.
        // No entry is processed in that case, so defaults are not applied either.
        if ((RelativeTo & RTL_REGISTRY_OPTIONAL) && status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
        return status;
    }
    sim::Registry& registry = sim::Registry::Instance();
    sim::KeyRef current = top;
    // The table has no count. It ends at the first entry with a null QueryRoutine and neither
    // SUBKEY nor DIRECT set, so callers must finish it with a zeroed entry.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != NULL || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
         ++entry) {
        // Direct storage has room for one value, so it needs a name to pick it. Subkey entries are
        // exempt here because their name is that of a key.
        if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && entry->Name == NULL && !(entry->Flags & RTL_QUERY_REGISTRY_SUBKEY))
            return STATUS_INVALID_PARAMETER;
        // A subkey chosen by an earlier entry stays in force for those that follow until TOPKEY or
        // another SUBKEY resets it, so the order of the entries matters.
        if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) current = top;
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry->Name == NULL) return STATUS_INVALID_PARAMETER;
            sim::KeyRef sub;
            // Opened from `top`, not `current`, so subkey entries do not nest: "A" followed by "B"
            // visits top\A and then top\B. A missing subkey ends the whole query, whether or not
            // REQUIRED is set.
            sim::RegStatus st = registry.Open(top.get(), entry->Name, sim::RegView::Native64, &sub);
            if (!st.Ok()) return st.nt;
            current = sub;
            // Without a routine the entry just moves `current` for the entries after it. With one,
            // the subkey's values all go to it at once.
            if (entry->QueryRoutine == NULL) continue;
            status = QueryAllValues(*current, *entry, Context);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        // Calls the routine once without reading the registry, which lets a table run a step
        // between its queries.
        if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            status = entry->QueryRoutine(entry->Name, REG_NONE, NULL, 0, Context, entry->EntryContext);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        if (entry->Name == NULL) {
            status = QueryAllValues(*current, *entry, Context);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        sim::RegValue value;
        sim::RegStatus st = registry.QueryValue(*current, entry->Name, &value);
        if (st.Ok()) {
            status = ProcessValue(*entry, entry->Name, value.type, value.data.data(), (ULONG)value.data.size(), Context,
                                  false);
            if (!NT_SUCCESS(status)) return status;
            if (entry->Flags & RTL_QUERY_REGISTRY_DELETE) registry.DeleteValue(*current, entry->Name);
            continue;
        }
        // A missing value is the one failure that leads on to REQUIRED and the defaults. Any other
        // error is returned as it is.
        if (st.nt != STATUS_OBJECT_NAME_NOT_FOUND) return st.nt;
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        ULONG type = REG_NONE;
        const UCHAR* data = NULL;
        ULONG bytes = 0;
        // A missing value with neither REQUIRED nor a default is passed over: the routine is not
        // called and EntryContext keeps what the caller put there.
        if (!DefaultOf(*entry, &type, &data, &bytes)) continue;
        status = ProcessValue(*entry, entry->Name, type, data, bytes, Context, true);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// The answer is the status of opening the key. The reference lasts no longer than this call.
NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("RtlCheckRegistryKey above PASSIVE_LEVEL");
    sim::KeyRef key;
    return OpenRelative(RelativeTo, Path, false, &key);
}

// Creates the last component of the path and no more, so a caller building a deeper path must call
// once per level, from the top down.
NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("RtlCreateRegistryKey above PASSIVE_LEVEL");
    sim::KeyRef key;
    return OpenRelative(RelativeTo, Path, true, &key);
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                     ULONG ValueLength) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("RtlWriteRegistryValue above PASSIVE_LEVEL");
    if (ValueData == NULL && ValueLength != 0) return STATUS_INVALID_PARAMETER;
    sim::KeyRef key;
    // Opening with `create` set means that writing to a missing key makes it first, provided its
    // parent exists.
    NTSTATUS status = OpenRelative(RelativeTo, Path, true, &key);
    if (!NT_SUCCESS(status)) return status;
    return sim::Registry::Instance().SetValue(*key, ValueName != NULL ? ValueName : L"", ValueType, ValueData,
                                              ValueLength).nt;
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("RtlDeleteRegistryValue above PASSIVE_LEVEL");
    sim::KeyRef key;
    // Opens without creating, so a delete aimed at a missing key reports the failure and does not
    // leave a new empty key behind.
    NTSTATUS status = OpenRelative(RelativeTo, Path, false, &key);
    if (!NT_SUCCESS(status)) return status;
    return sim::Registry::Instance().DeleteValue(*key, ValueName != NULL ? ValueName : L"").nt;
}
