// The kernel's registry routines over the machine's registry: the buffer rules of the query
// routines, key names, enumeration, and RtlQueryRegistryValues' direct reads.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/PoolAccounting.h"
#include "sim/registry/Registry.h"

namespace {

// Checks the kernel's Zw and Rtl registry routines against the simulated registry. The tests
// mostly fill it directly through sim::Registry and read it back with the kernel calls; the last
// one also writes with a kernel call and reads directly. The registry is one shared instance, so
// the fixture empties it before each test and a test writes the keys it needs itself. The Zw tests
// work on handles that they open and close, while the Rtl tests name their keys by path or by a
// predefined root. The buffer rules and the tuning read are tables of cases run through one loop.
const wchar_t kTuningKey[] = L"\\Registry\\Machine\\SOFTWARE\\QMT\\Sample Device Performance";

std::vector<uint8_t> Dword(uint32_t v) {
    std::vector<uint8_t> out(4);
    memcpy(out.data(), &v, 4);
    return out;
}

// One character more than the text is allocated and zeroed, and that last one stays as the
// terminator: "hello" takes six characters. Registry strings are stored with it.
std::vector<uint8_t> Text(const std::wstring& s) {
    std::vector<uint8_t> out((s.size() + 1) * sizeof(wchar_t), 0);
    memcpy(out.data(), s.c_str(), s.size() * sizeof(wchar_t));
    return out;
}

class KmRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Registry::Instance().Reset(); }

    // Returns NULL on failure, with the exact status in *status when asked for. The name only
    // points into path, which is enough because it is used during the call alone. The caller
    // closes the key.
    HANDLE Open(const std::wstring& path, ACCESS_MASK access = KEY_ALL_ACCESS, NTSTATUS* status = nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE key = NULL;
        NTSTATUS st = ZwOpenKey(&key, access, &oa);
        if (status != nullptr) *status = st;
        return NT_SUCCESS(st) ? key : NULL;
    }
};

// The two sizes split the buffer lengths into three ranges: below fixed the call fails as too
// small, from fixed up to total it overflows, and from total on it succeeds.
struct BufferCase {
    KEY_VALUE_INFORMATION_CLASS infoClass;
    ULONG fixed;   // bytes of the record before the name or data
    ULONG total;   // the whole record for the value "Rate" = REG_DWORD 48000
};

TEST_F(KmRegistryTest, QueryValueBufferRules) {
    sim::Registry::Instance().WriteValue(kTuningKey, L"Rate", REG_DWORD, Dword(48000));
    HANDLE key = Open(kTuningKey);
    ASSERT_NE(key, nullptr);
    const ULONG nameBytes = 4 * sizeof(WCHAR);
    // With two-byte characters the name takes 8 bytes. The basic record is then 12 + 8 = 20. The
    // full record has 20 + 8 = 28, already a multiple of 4, plus 4 bytes of data, so 32. The
    // partial record has no name: 12 + 4 = 16.
    const BufferCase cases[] = {
        {KeyValueBasicInformation, 12, 12 + nameBytes},
        {KeyValueFullInformation, 20, ((20 + nameBytes + 3) & ~3u) + 4},
        {KeyValuePartialInformation, 12, 16},
    };
    UNICODE_STRING rate = RTL_CONSTANT_STRING(L"Rate");
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.infoClass);
        struct Length {
            ULONG bytes;
            NTSTATUS expected;
        };
        // Lengths on both sides of each limit; for the partial record these are 0, 11, 12, 15, 16
        // and 24.
        const Length lengths[] = {{0, STATUS_BUFFER_TOO_SMALL},     {c.fixed - 1, STATUS_BUFFER_TOO_SMALL},
                                  {c.fixed, STATUS_BUFFER_OVERFLOW}, {c.total - 1, STATUS_BUFFER_OVERFLOW},
                                  {c.total, STATUS_SUCCESS},         {c.total + 8, STATUS_SUCCESS}};
        for (const Length& l : lengths) {
            SCOPED_TRACE(l.bytes);
            // The eight spare bytes keep the vector from being empty at length 0, so that
            // buffer[0] can be read below.
            std::vector<UCHAR> buffer(l.bytes + 8, 0xCC);
            ULONG result = 0;
            EXPECT_EQ(ZwQueryValueKey(key, &rate, c.infoClass, buffer.data(), l.bytes, &result), l.expected);
            // The size reported is that of the whole record whatever the buffer: 16 for the
            // partial record, whether 0 or 24 bytes were offered.
            EXPECT_EQ(result, c.total);
            if (l.expected == STATUS_BUFFER_TOO_SMALL) {
                // Nothing is written.
                EXPECT_EQ(buffer[0], 0xCC);
                continue;
            }
            // The fixed part is there whenever it fits: type (and lengths).
            ULONG type = 0;
            // In all three records the type follows a four-byte title index, so one read at offset
            // 4 serves every class.
            memcpy(&type, buffer.data() + 4, 4);
            EXPECT_EQ(type, REG_DWORD);
            if (l.expected == STATUS_SUCCESS) {
                ULONG data = 0;
                if (c.infoClass == KeyValuePartialInformation) {
                    auto* p = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
                    EXPECT_EQ(p->DataLength, 4u);
                    memcpy(&data, p->Data, 4);
                    EXPECT_EQ(data, 48000u);
                } else if (c.infoClass == KeyValueFullInformation) {
                    auto* f = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
                    EXPECT_EQ(f->NameLength, nameBytes);
                    // DataOffset counts from the start of the record, and the data begins at the
                    // first ULONG boundary after the name.
                    EXPECT_EQ(f->DataOffset % sizeof(ULONG), 0u);
                    memcpy(&data, buffer.data() + f->DataOffset, 4);
                    EXPECT_EQ(data, 48000u);
                    // The name in the record has no terminator to rely on; its length is
                    // NameLength, in bytes.
                    EXPECT_EQ(std::wstring(f->Name, f->NameLength / sizeof(WCHAR)), L"Rate");
                }
            }
        }
    }
    UNICODE_STRING missing = RTL_CONSTANT_STRING(L"Missing");
    UCHAR buffer[64];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The first close ended the handle, so the second one has to be refused.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

TEST_F(KmRegistryTest, KeyNamesAndEnumeration) {
    sim::Registry& r = sim::Registry::Instance();
    // Writing below the tuning key also creates that key, but gives it no value of its own. That
    // is why it counts two subkeys and zero values further down.
    r.WriteValue(std::wstring(kTuningKey) + L"\\Alpha", L"v", REG_DWORD, Dword(1));
    r.WriteValue(std::wstring(kTuningKey) + L"\\Beta", L"v", REG_DWORD, Dword(2));
    HANDLE key = Open(kTuningKey, KEY_READ);
    ASSERT_NE(key, nullptr);

    // KeyNameInformation: size query, short buffer, then the full native name.
    ULONG result = 0;
    EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, NULL, 0, &result), STATUS_BUFFER_TOO_SMALL);
    // The root parts come back in capitals although the key was opened as \Registry\Machine; the
    // rest reads as in kTuningKey.
    const std::wstring expected = L"\\REGISTRY\\MACHINE\\SOFTWARE\\QMT\\Sample Device Performance";
    EXPECT_EQ(result, sizeof(ULONG) + expected.size() * sizeof(WCHAR));
    KEY_NAME_INFORMATION shortInfo{};
    // Room for NameLength alone: the length is filled in, the name is not, and the status says
    // that more was there.
    EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, &shortInfo, sizeof(ULONG), &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(shortInfo.NameLength, expected.size() * sizeof(WCHAR));
    // The short query left the full size in result, and this buffer relies on it.
    std::vector<UCHAR> buffer(result);
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), result, &result), STATUS_SUCCESS);
    auto* name = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer.data());
    EXPECT_EQ(std::wstring(name->Name, name->NameLength / sizeof(WCHAR)), expected);

    // Enumeration in name order, then STATUS_NO_MORE_ENTRIES.
    UCHAR basic[534];
    std::vector<std::wstring> names;
    NTSTATUS status;
    ULONG index = 0;
    // Indexes 0 and 1 give Alpha and Beta, and index 2 ends the loop. The status is checked
    // afterwards, so that an enumeration stopped by another error does not pass.
    while ((status = ZwEnumerateKey(key, index, KeyBasicInformation, basic, sizeof(basic), &result)) ==
           STATUS_SUCCESS) {
        auto* b = reinterpret_cast<PKEY_BASIC_INFORMATION>(basic);
        names.emplace_back(b->Name, b->NameLength / sizeof(WCHAR));
        EXPECT_GT(b->LastWriteTime.QuadPart, 0);
        ++index;
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"Beta"}));
    // Index 0 exists, but 8 bytes hold only the write time and not the rest of the fixed part.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, basic, 8, &result), STATUS_BUFFER_TOO_SMALL);

    KEY_FULL_INFORMATION full{};
    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, &full, sizeof(full), &result), STATUS_SUCCESS);
    EXPECT_EQ(full.SubKeys, 2u);
    EXPECT_EQ(full.Values, 0u);

    // A read-only handle refuses writes; a relative open works below an opened key.
    ULONG one = 1;
    UNICODE_STRING v = RTL_CONSTANT_STRING(L"v");
    // Access was settled when the handle was opened, and KEY_READ does not include setting values.
    EXPECT_EQ(ZwSetValueKey(key, &v, 0, REG_DWORD, &one, sizeof(one)), STATUS_ACCESS_DENIED);
    UNICODE_STRING alpha = RTL_CONSTANT_STRING(L"Alpha");
    OBJECT_ATTRIBUTES oa;
    // With key as the root directory, "Alpha" is looked up below it and has no leading backslash.
    // The new handle has its own access, so the write refused above succeeds through it.
    InitializeObjectAttributes(&oa, &alpha, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, NULL);
    HANDLE sub = NULL;
    ASSERT_EQ(ZwOpenKey(&sub, KEY_ALL_ACCESS, &oa), STATUS_SUCCESS);
    EXPECT_EQ(ZwSetValueKey(sub, &v, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
    ZwClose(sub);
    ZwClose(key);

    // Opening what is not there, and a relative path without a root.
    NTSTATUS openStatus;
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Nowhere", KEY_READ, &openStatus), nullptr);
    EXPECT_EQ(openStatus, STATUS_OBJECT_NAME_NOT_FOUND);
    // SOFTWARE\QMT exists, yet the path is refused for its form: without a root directory a name
    // has to start with a backslash.
    EXPECT_EQ(Open(L"SOFTWARE\\QMT", KEY_READ, &openStatus), nullptr);
    EXPECT_EQ(openStatus, STATUS_OBJECT_PATH_SYNTAX_BAD);
}

TEST_F(KmRegistryTest, CreateKeyMakesOneLevel) {
    UNICODE_STRING deep = RTL_CONSTANT_STRING(L"\\Registry\\Machine\\SOFTWARE\\A\\B");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &deep, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    ULONG disposition = 0;
    // Only the last part of a path is created. A is missing here, so A\B fails; with A itself as
    // the last part the same call succeeds.
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, NULL, 0, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING parent = RTL_CONSTANT_STRING(L"\\Registry\\Machine\\SOFTWARE\\A");
    InitializeObjectAttributes(&oa, &parent, OBJ_KERNEL_HANDLE, NULL, NULL);
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, NULL, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ZwClose(key);
    // The key outlives its handle, so the same request now opens it and the disposition says so.
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, NULL, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ZwClose(key);
}

// The tuning read as the driver makes it: two REG_DWORD values straight into ULONGs, each with a
// default, the type checked.
struct TuningCase {
    const char* name;
    // A missing key is not the same as a key without the values: the first fails the call, the
    // second yields the defaults.
    bool keyExists;
    std::vector<std::pair<std::wstring, std::vector<uint8_t>>> values;
    ULONG flags;   // extra flags on the first entry
    NTSTATUS expected;
    ULONG first, second;   // what the ULONGs hold afterwards (they start as 0xAAAA)
};

TEST_F(KmRegistryTest, QueryRegistryValuesDirectTable) {
    const std::vector<uint8_t> sz = Text(L"3");
    const TuningCase cases[] = {
        {"both present", true, {{L"param1", Dword(2)}, {L"param2", Dword(4)}}, 0, STATUS_SUCCESS, 2, 4},
        {"first missing: default", true, {{L"param2", Dword(4)}}, 0, STATUS_SUCCESS, 1, 4},
        {"both missing: defaults", true, {}, 0, STATUS_SUCCESS, 1, 3},
        {"missing key", false, {}, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0xAAAA, 0xAAAA},
        {"string where a DWORD belongs", true, {{L"param1", Dword(2)}, {L"param2", sz}}, 0,
         STATUS_OBJECT_TYPE_MISMATCH, 2, 0xAAAA},
        {"required value missing", true, {{L"param2", Dword(4)}}, RTL_QUERY_REGISTRY_REQUIRED,
         STATUS_OBJECT_NAME_NOT_FOUND, 0xAAAA, 0xAAAA},
    };
    for (const TuningCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, values left by one case would hide the defaults expected in the next.
        sim::Registry::Instance().Reset();
        if (c.keyExists) {
            // Creates the key even when the case lists no values, so that "both missing" tests the
            // defaults and not a missing key.
            sim::Registry::Instance().WriteValue(kTuningKey, L"unrelated", REG_DWORD, Dword(9));
            for (const auto& [name, data] : c.values)
                sim::Registry::Instance().WriteValue(kTuningKey, name, name == L"param2" && data.size() != 4 ? REG_SZ
                                                                                                     : REG_DWORD,
                                                     data);
        }
        // 0xAAAA is neither a default nor a stored value, so a ULONG that the call left alone can
        // be told from one it set.
        ULONG first = 0xAAAA, second = 0xAAAA;
        ULONG defaultFirst = 1, defaultSecond = 3;
        RTL_QUERY_REGISTRY_TABLE table[3];
        // The third entry stays zero: no routine and no name mark the end of the table.
        RtlZeroMemory(table, sizeof(table));
        // The type check takes the expected type from the top byte, and the low part is the type
        // of the default. REG_DWORD is 4 and the shift is 24, which gives 0x04000004.
        const ULONG typed = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
        // A direct read stores through the entry's context pointer, here &first, so the routine is
        // NULL.
        table[0] = {NULL, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK | c.flags,
                    const_cast<PWSTR>(L"param1"), &first, typed, &defaultFirst, sizeof(ULONG)};
        table[1] = {NULL, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(L"param2"),
                    &second, typed, &defaultSecond, sizeof(ULONG)};
        // The entries are handled in order and a failure ends the call. With the required param1
        // missing, second keeps 0xAAAA although param2 holds 4.
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTuningKey, table, NULL, NULL), c.expected);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

// The context is the vector that the caller passed to RtlQueryRegistryValues. Text is recorded as
// name=text, other types as name:type. Returning success lets the query go on to the next value.
NTSTATUS NTAPI CollectValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto* seen = static_cast<std::vector<std::wstring>*>(context);
    if (type == REG_SZ) seen->push_back(std::wstring(name) + L"=" + static_cast<PWSTR>(data));
    else seen->push_back(std::wstring(name) + L":" + std::to_wstring(type));
    return STATUS_SUCCESS;
}

TEST_F(KmRegistryTest, QueryRegistryValuesStringsRoutinesAndRelativeRoots) {
    const std::wstring services = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Svc";
    sim::Registry::Instance().WriteValue(services, L"Name", REG_SZ, Text(L"hello"));
    // A multi-string is its strings, each with a terminator, then one more terminator: "a" and "b"
    // make five characters.
    std::vector<uint8_t> multi = Text(L"a");
    std::vector<uint8_t> b = Text(L"b");
    multi.insert(multi.end(), b.begin(), b.end());
    multi.resize(multi.size() + sizeof(wchar_t), 0);
    sim::Registry::Instance().WriteValue(services, L"List", REG_MULTI_SZ, multi);

    const uint32_t strTag = sim::PoolAccounting::TagFromName("Strg");
    const uint64_t before = sim::PoolAccounting::Instance().OutstandingCount(strTag);
    // A string into a UNICODE_STRING without buffer: allocated for the caller.
    UNICODE_STRING text{};
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(L"Name");
    table[0].EntryContext = &text;
    // The services root stands for the Services key of the current control set, so "Svc" names the
    // same key that services spells in full.
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"Svc", table, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(text.Buffer, text.Length / sizeof(WCHAR)), L"hello");
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(strTag), before + 1);
    // The buffer belongs to the caller after the read; the count falls back to its starting value
    // only once it is freed.
    RtlFreeUnicodeString(&text);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(strTag), before);
    // Into a caller's buffer: the stored text with its terminator must fit.
    WCHAR room[6];
    // "hello" with its terminator needs six characters. The limit of five is one short, although
    // room itself holds six, so raising MaximumLength is all the retry needs.
    UNICODE_STRING fixed = {0, 5 * sizeof(WCHAR), room};
    table[0].EntryContext = &fixed;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"Svc", table, NULL, NULL), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(fixed.Length, 0u);
    fixed.MaximumLength = sizeof(room);
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"Svc", table, NULL, NULL), STATUS_SUCCESS);
    // Length leaves the terminator out, even though it had to fit.
    EXPECT_EQ(fixed.Length, 5 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(room), L"hello");

    // A routine for every value (Name NULL); a multi-string comes string by string.
    std::vector<std::wstring> seen;
    // The direct flag, the name and the destination of the earlier reads have to go before the
    // entry can serve a routine.
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = CollectValue;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, services.c_str(), table, &seen, NULL), STATUS_SUCCESS);
    // The values are expected in the order they were written, Name before List, and not in
    // alphabetical order.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"Name=hello", L"List=a", L"List=b"}));

    // A missing key is fine when optional; RtlCheckRegistryKey tells whether keys exist.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, L"Nothing", table, &seen, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(services.c_str())), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"Svc")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(L"\\Registry\\Machine\\SYSTEM\\No")),
              STATUS_OBJECT_NAME_NOT_FOUND);

    ULONG value = 7;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"Svc", L"Written", REG_DWORD, &value, sizeof(value)),
              STATUS_SUCCESS);
    sim::RegValue read;
    // Written through the services root and read by the full path, which shows that both reach one
    // key.
    ASSERT_TRUE(sim::Registry::Instance().ReadValue(services, L"Written", &read).Ok());
    EXPECT_EQ(read.data, Dword(7));
}

}  // namespace
