// The Zw* key and value routines over the machine's one registry.
#include "CmInternal.h"

#include <wctype.h>

#include <cstring>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Handles.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"
#include "sim/registry/RegistryPath.h"

namespace cm {

// Carries out the kernel's registry calls on sim::Registry. The open and create routines turn an
// OBJECT_ATTRIBUTES into a base key and a path with Target, and give out a handle through
// InsertKey with the rights from Granted. The routines that take a key handle get the key back
// with ReferenceKey, which checks those rights, before they call the registry. Queries and
// enumerations build the complete record in a vector first and leave the length rules to
// FillBuffer.
bool TextOf(PCUNICODE_STRING s, std::wstring* out) {
    out->clear();
    // A missing string counts as empty text and not as an error, so the value routines accept a
    // NULL ValueName.
    if (s == NULL) return true;
    // Length counts bytes: 6 bytes are three characters, while 5 cannot be whole text.
    if (s->Length % sizeof(WCHAR) != 0) return false;
    if (s->Length != 0 && s->Buffer == NULL) return false;
    if (s->Length != 0) out->assign(s->Buffer, s->Length / sizeof(WCHAR));
    return true;
}

NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, sim::KeyRef* key) {
    uint32_t granted = 0;
    sim::Object* object = sim::ReferenceHandle(handle, false, &granted);
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    auto* k = dynamic_cast<sim::RegistryKey*>(object);
    if (k == nullptr) {
        // The lookup returned a referenced object, so this path has to give the reference back.
        // Further down, ref holds the key and the early returns need no Release.
        object->Release();
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    sim::KeyRef ref(k);
    // Every needed bit must have been granted; a needed mask of 0 accepts any key handle. This
    // test precedes the deletion test, so a handle without the right gets STATUS_ACCESS_DENIED
    // even when its key is gone.
    if ((granted & needed) != needed) return STATUS_ACCESS_DENIED;
    if (ref->Deleted()) return STATUS_KEY_DELETED;
    *key = std::move(ref);
    return STATUS_SUCCESS;
}

NTSTATUS InsertKey(const sim::KeyRef& key, ACCESS_MASK access, ULONG attributes, PHANDLE handle) {
    void* h = nullptr;
    // Code in the system process gets a kernel handle even without OBJ_KERNEL_HANDLE. OBJ_INHERIT
    // matters only for process handles.
    if ((attributes & OBJ_KERNEL_HANDLE) != 0 || &sim::Process::Current() == &sim::Process::System()) {
        h = sim::InsertKernelHandle(key.get(), access);
    } else {
        h = sim::InsertProcessHandle(key.get(), access, (attributes & OBJ_INHERIT) != 0);
    }
    if (h == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *handle = h;
    return STATUS_SUCCESS;
}

NTSTATUS OpenAbsolute(const std::wstring& path, bool create, sim::KeyRef* key) {
    sim::Registry& registry = sim::Registry::Instance();
    sim::RegStatus st;
    if (create) {
        sim::Registry::CreateOptions options;
        // Missing keys along the path are made as well, unlike in ZwCreateKey, which makes one
        // level.
        options.createParents = true;
        st = registry.Create(nullptr, path, sim::RegView::Native64, options, key, nullptr);
    } else {
        st = registry.Open(nullptr, path, sim::RegView::Native64, key);
    }
    return st.nt;
}

NTSTATUS FillBuffer(const std::vector<UCHAR>& record, size_t fixedBytes, size_t copyableBytes, PVOID buffer,
                    ULONG length, PULONG resultLength) {
    *resultLength = (ULONG)record.size();
    // This test precedes the NULL test so that a size query works: a NULL buffer with length 0
    // gets STATUS_BUFFER_TOO_SMALL and the needed size, and the caller can allocate and call
    // again.
    if (length < fixedBytes) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    if (length < record.size()) {
        // With a partial value record of 12 fixed and 8 data bytes and a 16-byte buffer,
        // copyableBytes is 12, so 12 bytes are written although 16 would fit, and *resultLength
        // says 20.
        size_t n = length < copyableBytes ? length : copyableBytes;
        memcpy(buffer, record.data(), n);
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(buffer, record.data(), record.size());
    return STATUS_SUCCESS;
}

LONGLONG SystemTimeOf(uint64_t machineTime) { return (LONGLONG)(sim::kBootSystemTime + machineTime); }

std::wstring KernelName(const sim::RegistryKey& key) {
    std::vector<std::wstring> parts = sim::regpath::Split(key.NativePath());
    // The fixed roots read in capitals, as the configuration manager names them.
    for (size_t i = 0; i < parts.size() && i < 2; ++i) {
        // The parts Registry, Machine, Software become REGISTRY, MACHINE, Software; from the third
        // part on the case stays as stored.
        for (wchar_t& c : parts[i]) c = (wchar_t)towupper(c);
    }
    return sim::regpath::Join(parts);
}

}  // namespace cm

namespace {

void RequirePassive(const char* routine) {
    // A call at raised IRQL ends in a bug check and not in an error status, so a driver's mistake
    // shows at once.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck((std::string(routine) + " above PASSIVE_LEVEL").c_str());
}

// Appends the bytes of a plain value.
template <class T> void Put(std::vector<UCHAR>* out, const T& v) {
    // The raw bytes are appended without padding, so callers must put the fields in the exact
    // order and sizes of the structure they build.
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&v);
    out->insert(out->end(), p, p + sizeof(T));
}

void PutText(std::vector<UCHAR>* out, const std::wstring& text) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(text.data());
    // No terminating null is added; the length field in the record tells where the name ends.
    out->insert(out->end(), p, p + text.size() * sizeof(WCHAR));
}

// The path and base of an OBJECT_ATTRIBUTES: an absolute path without a root directory, a
// relative one below it.
NTSTATUS Target(POBJECT_ATTRIBUTES attributes, ACCESS_MASK baseAccess, sim::KeyRef* base, std::wstring* path) {
    // A wrong Length usually means the structure was not set up with InitializeObjectAttributes,
    // so none of its other fields is read.
    if (attributes == NULL || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    if (attributes->ObjectName == NULL) return STATUS_OBJECT_NAME_INVALID;
    if (!cm::TextOf(attributes->ObjectName, path)) return STATUS_OBJECT_NAME_INVALID;
    if (attributes->RootDirectory != NULL) {
        // baseAccess is what the root handle must have been granted. Both callers pass 0, so any
        // key handle can serve as a root.
        NTSTATUS status = cm::ReferenceKey(attributes->RootDirectory, baseAccess, base);
        if (!NT_SUCCESS(status)) return status;
        // A path is either relative to the root handle or absolute, not both: with a root,
        // "Sub\Key" is accepted and "\Registry\Machine" is refused.
        if (!path->empty() && path->front() == L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else if (!sim::regpath::IsAbsolute(*path)) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    return STATUS_SUCCESS;
}

constexpr ACCESS_MASK kGenericRead = 0x80000000u;
constexpr ACCESS_MASK kGenericWrite = 0x40000000u;
constexpr ACCESS_MASK kGenericExecute = 0x20000000u;
constexpr ACCESS_MASK kGenericAll = 0x10000000u;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000u;

ACCESS_MASK Granted(ACCESS_MASK desired) {
    // Generic bits are requests and not key rights, so they are removed here and replaced below by
    // the rights they stand for. A handle opened with GENERIC_READ ends up with KEY_READ:
    // KEY_QUERY_VALUE then passes in ReferenceKey, KEY_SET_VALUE does not.
    ACCESS_MASK access = desired & ~(KEY_WOW64_RES | kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                                     kMaximumAllowed);
    if (desired & kGenericRead) access |= KEY_READ;
    if (desired & kGenericWrite) access |= KEY_WRITE;
    if (desired & kGenericExecute) access |= KEY_EXECUTE;
    // No security descriptor is consulted, so a request for the maximum allowed gets full access.
    if (desired & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    return access;
}

// A value's record in one of the three value information classes.
NTSTATUS FillValue(const sim::RegValue& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                   PULONG resultLength) {
    std::vector<UCHAR> r;
    const ULONG nameBytes = (ULONG)(value.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = (ULONG)value.data.size();
    switch (infoClass) {
    case KeyValueBasicInformation: {
        // The zero that opens each of the value records is the TitleIndex field.
        Put(&r, (ULONG)0);
        Put(&r, (ULONG)value.type);
        Put(&r, nameBytes);
        PutText(&r, value.name);
        const size_t fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        return cm::FillBuffer(r, fixed, r.size(), buffer, length, resultLength);
    }
    case KeyValueFullInformation: {
        const size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next ULONG boundary after the name. The fixed part is 20 bytes; a
        // three-character name adds 6, and 26 is rounded up to 28, which leaves two zero bytes
        // between name and data.
        const size_t dataOffset = (fixed + nameBytes + sizeof(ULONG) - 1) & ~(sizeof(ULONG) - 1);
        Put(&r, (ULONG)0);
        Put(&r, (ULONG)value.type);
        Put(&r, (ULONG)dataOffset);
        Put(&r, dataBytes);
        Put(&r, nameBytes);
        PutText(&r, value.name);
        // Taken before the padding and data are added, so a buffer too short for the record can
        // receive the name but no part of the data.
        const size_t copyable = r.size();
        r.resize(dataOffset, 0);
        r.insert(r.end(), value.data.begin(), value.data.end());
        return cm::FillBuffer(r, fixed, copyable, buffer, length, resultLength);
    }
    case KeyValuePartialInformation: {
        Put(&r, (ULONG)0);
        Put(&r, (ULONG)value.type);
        Put(&r, dataBytes);
        const size_t fixed = r.size();
        r.insert(r.end(), value.data.begin(), value.data.end());
        // Passing fixed as the copyable size too means a short buffer gets the three header fields
        // and no data.
        return cm::FillBuffer(r, fixed, fixed, buffer, length, resultLength);
    }
    default:
        // ZwEnumerateValueKey relies on this branch to refuse an unknown class; ZwQueryValueKey
        // checks the class before it looks for the value.
        return STATUS_INVALID_PARAMETER;
    }
}

// The name and time are passed separately because ZwEnumerateKey describes a subkey while handing
// over its parent for the basic and node classes. Only the full and name classes read key itself,
// so for those it must be the key being described.
NTSTATUS FillKey(sim::RegistryKey& key, const std::wstring& name, uint64_t lastWrite, KEY_INFORMATION_CLASS infoClass,
                 PVOID buffer, ULONG length, PULONG resultLength) {
    std::vector<UCHAR> r;
    LARGE_INTEGER time;
    time.QuadPart = cm::SystemTimeOf(lastWrite);
    const ULONG nameBytes = (ULONG)(name.size() * sizeof(WCHAR));
    switch (infoClass) {
    case KeyBasicInformation: {
        Put(&r, time);
        Put(&r, (ULONG)0);
        Put(&r, nameBytes);
        PutText(&r, name);
        return cm::FillBuffer(r, offsetof(KEY_BASIC_INFORMATION, Name), r.size(), buffer, length, resultLength);
    }
    case KeyNodeInformation: {
        const size_t fixed = offsetof(KEY_NODE_INFORMATION, Name);
        Put(&r, time);
        Put(&r, (ULONG)0);
        Put(&r, (ULONG)(fixed + nameBytes));   // ClassOffset: no class, so just past the name
        Put(&r, (ULONG)0);
        Put(&r, nameBytes);
        PutText(&r, name);
        return cm::FillBuffer(r, fixed, r.size(), buffer, length, resultLength);
    }
    case KeyFullInformation: {
        sim::RegKeyInfo info;
        sim::RegStatus st = sim::Registry::Instance().QueryInfo(key, &info);
        if (!st.Ok()) return st.nt;
        const size_t fixed = offsetof(KEY_FULL_INFORMATION, Class);
        Put(&r, time);
        Put(&r, (ULONG)0);
        // ClassOffset points just past the fixed fields, and the zero after it says that there is
        // no class text.
        Put(&r, (ULONG)fixed);
        Put(&r, (ULONG)0);
        Put(&r, (ULONG)info.subKeys);
        // The registry counts names in characters while the record wants bytes: a longest name of
        // 10 characters is reported as 20.
        Put(&r, (ULONG)(info.maxSubKeyNameLength * sizeof(WCHAR)));
        Put(&r, (ULONG)0);
        Put(&r, (ULONG)info.values);
        Put(&r, (ULONG)(info.maxValueNameLength * sizeof(WCHAR)));
        Put(&r, (ULONG)info.maxValueDataSize);
        // The record is 8 + 9 * 4 = 44 bytes, the same as fixed, so the caller gets either all of
        // it or STATUS_BUFFER_TOO_SMALL.
        return cm::FillBuffer(r, fixed, r.size(), buffer, length, resultLength);
    }
    case KeyNameInformation: {
        std::wstring full = cm::KernelName(key);
        Put(&r, (ULONG)(full.size() * sizeof(WCHAR)));
        PutText(&r, full);
        return cm::FillBuffer(r, offsetof(KEY_NAME_INFORMATION, Name), r.size(), buffer, length, resultLength);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    RequirePassive("ZwOpenKey");
    if (KeyHandle == NULL) return STATUS_INVALID_PARAMETER;
    sim::KeyRef base;
    std::wstring path;
    NTSTATUS status = Target(ObjectAttributes, 0, &base, &path);
    if (!NT_SUCCESS(status)) return status;
    sim::KeyRef key;
    sim::RegStatus st = sim::Registry::Instance().Open(base.get(), path, sim::RegView::Native64, &key);
    if (!st.Ok()) return st.nt;
    // Target has already refused a NULL ObjectAttributes, so Attributes can be read here.
    return cm::InsertKey(key, Granted(DesiredAccess), ObjectAttributes->Attributes, KeyHandle);
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    RequirePassive("ZwCreateKey");
    if (KeyHandle == NULL) return STATUS_INVALID_PARAMETER;
    // Option bits outside this set are refused before anything is created.
    if (CreateOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE |
                          REG_OPTION_OPEN_LINK))
        return STATUS_INVALID_PARAMETER;
    sim::KeyRef base;
    std::wstring path;
    NTSTATUS status = Target(ObjectAttributes, 0, &base, &path);
    if (!NT_SUCCESS(status)) return status;
    sim::Registry::CreateOptions options;
    options.isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    options.createParents = false;   // one level, as the native routine does
    sim::KeyRef key;
    sim::RegDisposition disposition = sim::RegDisposition::OpenedExisting;
    sim::RegStatus st = sim::Registry::Instance().Create(base.get(), path, sim::RegView::Native64, options, &key,
                                                         &disposition);
    if (!st.Ok()) return st.nt;
    status = cm::InsertKey(key, Granted(DesiredAccess), ObjectAttributes->Attributes, KeyHandle);
    // Disposition is optional and is written only when the caller also received a handle.
    if (NT_SUCCESS(status) && Disposition != NULL) {
        *Disposition = disposition == sim::RegDisposition::CreatedNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
    RequirePassive("ZwDeleteKey");
    sim::KeyRef key;
    // Deleting a key needs the DELETE right on the handle, which KEY_READ and KEY_WRITE do not
    // include.
    NTSTATUS status = cm::ReferenceKey(KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(status)) return status;
    return sim::Registry::Instance().DeleteKey(*key).nt;
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    RequirePassive("ZwEnumerateKey");
    if (ResultLength == NULL) return STATUS_INVALID_PARAMETER;
    // KeyNameInformation is refused here because FillKey would answer it with the name of the
    // parent.
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation)
        return STATUS_INVALID_PARAMETER;
    sim::KeyRef key;
    NTSTATUS status = cm::ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status)) return status;
    std::wstring name;
    uint64_t lastWrite = 0;
    // Callers count Index up from 0 until a call fails; the registry's status for an index past
    // the end is returned as it is.
    sim::RegStatus st = sim::Registry::Instance().EnumKey(*key, Index, &name, &lastWrite);
    if (!st.Ok()) return st.nt;
    // The counts and maximum lengths belong to the subkey, so it must be opened. The other two
    // classes need only the name and time that EnumKey gave.
    if (KeyInformationClass == KeyFullInformation) {
        sim::KeyRef sub;
        st = sim::Registry::Instance().Open(key.get(), name, sim::RegView::Native64, &sub);
        if (!st.Ok()) return st.nt;
        return FillKey(*sub, name, lastWrite, KeyInformationClass, KeyInformation, Length, ResultLength);
    }
    return FillKey(*key, name, lastWrite, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength) {
    RequirePassive("ZwQueryKey");
    if (ResultLength == NULL) return STATUS_INVALID_PARAMETER;
    // The name needs no right; everything else needs query access.
    const ACCESS_MASK needed = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
    sim::KeyRef key;
    NTSTATUS status = cm::ReferenceKey(KeyHandle, needed, &key);
    if (!NT_SUCCESS(status)) return status;
    sim::RegKeyInfo info;
    // Supplies the key's own name and write time, which FillKey expects from its caller.
    sim::RegStatus st = sim::Registry::Instance().QueryInfo(*key, &info);
    if (!st.Ok()) return st.nt;
    return FillKey(*key, info.name, info.lastWriteTime, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    RequirePassive("ZwEnumerateValueKey");
    if (ResultLength == NULL) return STATUS_INVALID_PARAMETER;
    sim::KeyRef key;
    NTSTATUS status = cm::ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    sim::RegValue value;
    sim::RegStatus st = sim::Registry::Instance().EnumValue(*key, Index, &value);
    if (!st.Ok()) return st.nt;
    return FillValue(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength) {
    RequirePassive("ZwQueryValueKey");
    if (ResultLength == NULL) return STATUS_INVALID_PARAMETER;
    std::wstring name;
    if (!cm::TextOf(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
    // Checked before the lookup, so a bad class is reported even when the value does not exist.
    if (KeyValueInformationClass != KeyValueBasicInformation && KeyValueInformationClass != KeyValueFullInformation &&
        KeyValueInformationClass != KeyValuePartialInformation)
        return STATUS_INVALID_PARAMETER;
    sim::KeyRef key;
    NTSTATUS status = cm::ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    sim::RegValue value;
    sim::RegStatus st = sim::Registry::Instance().QueryValue(*key, name, &value);
    if (!st.Ok()) return st.nt;
    return FillValue(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize) {
    RequirePassive("ZwSetValueKey");
    std::wstring name;
    if (!cm::TextOf(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
    // NULL data is accepted only with a size of 0, which sets a value without data.
    if (Data == NULL && DataSize != 0) return STATUS_INVALID_PARAMETER;
    sim::KeyRef key;
    NTSTATUS status = cm::ReferenceKey(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    return sim::Registry::Instance().SetValue(*key, name, Type, Data, DataSize).nt;
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    RequirePassive("ZwDeleteValueKey");
    std::wstring name;
    if (!cm::TextOf(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
    sim::KeyRef key;
    // Removing a value counts as changing the key, so it needs KEY_SET_VALUE; the DELETE right is
    // for the key itself.
    NTSTATUS status = cm::ReferenceKey(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    return sim::Registry::Instance().DeleteValue(*key, name).nt;
}

NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
    RequirePassive("ZwFlushKey");
    sim::KeyRef key;
    // The result depends only on the handle: it must lead to a key that is not deleted, whatever
    // rights it was opened with.
    return cm::ReferenceKey(KeyHandle, 0, &key);
}
