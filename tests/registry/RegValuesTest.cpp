// Values through the Win32 routines: exact sizes, short buffers, types and bytes as stored.
#include <cstring>

#include "RegistryFixture.h"

namespace {

using RegValues = RegistryTest;

// One value of six bytes is queried with each mix of buffer and size. The size passed in counts
// only when there is a buffer, so a size query with 2 still succeeds. A buffer that is too small
// gets ERROR_MORE_DATA and the size needed, 6. A buffer without a size is refused, while asking
// for the type alone is allowed.
TEST_F(RegValues, QueryFollowsTheDocumentedSizeRules) {
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Sizes");
    const BYTE data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(RegSetValueExW(k, L"six", 0, REG_BINARY, data, sizeof data), ERROR_SUCCESS);

    struct Case {
        const char* what;
        bool withBuffer;
        bool withSize;
        DWORD size;
        LSTATUS expected;
        DWORD sizeAfter;
        bool copied;
    } cases[] = {
        {"exact buffer", true, true, 6, ERROR_SUCCESS, 6, true},
        {"larger buffer", true, true, 64, ERROR_SUCCESS, 6, true},
        {"one byte short", true, true, 5, ERROR_MORE_DATA, 6, false},
        {"zero-size buffer", true, true, 0, ERROR_MORE_DATA, 6, false},
        {"size query", false, true, 0, ERROR_SUCCESS, 6, false},
        {"size query ignores the size in", false, true, 2, ERROR_SUCCESS, 6, false},
        {"buffer without size", true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
        {"type only", false, false, 0, ERROR_SUCCESS, 0, false},
    };
    for (const Case& c : cases) {
        BYTE buffer[64];
        // The filler differs from all six data bytes, so the comparison below can tell whether
        // they were copied, and the byte at index 6 shows whether the call wrote beyond them.
        std::memset(buffer, 0xCC, sizeof buffer);
        DWORD size = c.size;
        DWORD type = 0xDEAD;
        LSTATUS err = RegQueryValueExW(k, L"six", nullptr, &type, c.withBuffer ? buffer : nullptr,
                                       c.withSize ? &size : nullptr);
        EXPECT_EQ(err, c.expected) << c.what;
        if (c.withSize) { EXPECT_EQ(size, c.sizeAfter) << c.what; }
        // The type is reported even when the buffer is too short. After an invalid call it is not
        // looked at.
        if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) { EXPECT_EQ(type, REG_BINARY) << c.what; }
        EXPECT_EQ(std::memcmp(buffer, data, 6) == 0, c.copied) << c.what;
        if (c.copied) { EXPECT_EQ(buffer[6], 0xCC) << c.what << ": wrote past the value"; }
    }
    RegCloseKey(k);
}

TEST_F(RegValues, AMissingValueIsFileNotFoundAndTouchesNothing) {
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Missing");
    // The outputs start with recognisable values, so the checks after the failed query can tell
    // that none of them was written.
    DWORD type = 77, size = 4, value = 0x11111111;
    EXPECT_EQ(RegQueryValueExW(k, L"active", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(type, 77u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value, 0x11111111u);
    // A null name means the default value, which this key does not have because nothing has set
    // it.
    EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, L"active"), ERROR_FILE_NOT_FOUND);
    DWORD reserved = 0;
    // The reserved pointer must be null. The value is missing too, so getting
    // ERROR_INVALID_PARAMETER shows that this error wins over the missing value.
    EXPECT_EQ(RegQueryValueExW(k, L"active", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

// A value is a type number and a run of bytes, and neither is corrected on the way. "abc" without
// its terminator comes back as 6 bytes and with it as 8, and a REG_DWORD of 2 bytes stays that
// short.
TEST_F(RegValues, TypesAndBytesComeBackExactlyAsWritten) {
    const WCHAR noTerminator[] = {L'a', L'b', L'c'};
    const WCHAR withTerminator[] = L"abc";
    const WCHAR multi[] = L"one\0two\0";  // the literal adds the final terminator
    const ULONGLONG qword = 0x0102030405060708ull;
    const DWORD dword = 44100;
    const BYTE oneByte = 0;
    struct Case {
        const char* what;
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"REG_SZ without terminator", L"selected", REG_SZ, Bytes(noTerminator, sizeof noTerminator)},
        {"REG_SZ with terminator", L"path", REG_SZ, Bytes(withTerminator, sizeof withTerminator)},
        {"REG_SZ of 256 zero bytes", L"zeros", REG_SZ, std::vector<BYTE>(256, 0)},
        {"REG_EXPAND_SZ", L"expand", REG_EXPAND_SZ, Bytes(withTerminator, sizeof withTerminator)},
        {"REG_MULTI_SZ", L"multi", REG_MULTI_SZ, Bytes(multi, sizeof multi)},
        {"REG_DWORD", L"sampling_rate", REG_DWORD, Bytes(&dword, sizeof dword)},
        {"REG_DWORD of the wrong size", L"short_dword", REG_DWORD, Bytes(&dword, 2)},
        {"REG_QWORD", L"qword", REG_QWORD, Bytes(&qword, sizeof qword)},
        {"REG_BINARY of one byte", L"format", REG_BINARY, Bytes(&oneByte, 1)},
        {"REG_NONE empty", L"none", REG_NONE, {}},
        {"a type Windows does not name", L"odd", 0x12345678u, {9, 8, 7}},
        {"the default value", L"", REG_SZ, Bytes(withTerminator, sizeof withTerminator)},
    };
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Types");
    // Every value is written before the first one is read, so a write that disturbed another value
    // would show up in the second loop.
    for (const Case& c : cases) {
        // The empty row passes a null pointer with size 0, which is a valid way to store a value
        // without data.
        ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, c.bytes.empty() ? nullptr : c.bytes.data(),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS)
            << c.what;
    }
    for (const Case& c : cases) {
        // The longest row has 256 bytes, so 300 leaves room and no row runs into ERROR_MORE_DATA.
        BYTE buffer[300];
        DWORD size = sizeof buffer, type = 0;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buffer, &size), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        // The vector is built from the returned size, so this compares the length as well as the
        // bytes.
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), c.bytes) << c.what;
    }
    // The default value is also the NULL name.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof withTerminator);
    // Rewriting changes the type and the size.
    SetDword(k, L"selected", 5);
    DWORD type = 0;
    size = 0;
    EXPECT_EQ(RegQueryValueExW(k, L"selected", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    RegCloseKey(k);
}

TEST_F(RegValues, SetRejectsDataWithoutABuffer) {
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Null");
    // A null buffer is an error only when the length says there is data to read. With length 0 the
    // same call creates an empty value.
    EXPECT_EQ(RegSetValueExW(k, L"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegSetValueExW(k, L"x", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // Starts at a value other than 0, so the result 0 must have been written by the query.
    DWORD size = 99;
    EXPECT_EQ(RegQueryValueExW(k, L"x", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    RegCloseKey(k);
}

TEST_F(RegValues, SetValueWWritesTheDefaultValueOfASubkeyWithItsTerminator) {
    const wchar_t kName[] = L"Aurvik Tessivo Driver";
    // The length argument is 1, but the whole string is stored: 21 characters and the terminator,
    // 44 bytes. The routine goes by the terminator and ignores the count. No key is created
    // beforehand, so the call also has to provide the CLSID path.
    EXPECT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, L"CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}", REG_SZ, kName, 1),
              ERROR_SUCCESS);
    sim::RegValue v;
    ASSERT_TRUE(Reg()
                    .ReadValue(L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}",
                               L"", &v)
                    .Ok());
    EXPECT_EQ(v.type, REG_SZ);
    EXPECT_EQ(v.data, Bytes(kName, sizeof kName));

    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Direct");
    EXPECT_EQ(RegSetValueW(k, nullptr, REG_SZ, L"x", 0), ERROR_SUCCESS);
    // This routine takes strings only, so any other type, here REG_DWORD, is refused even with
    // valid data.
    EXPECT_EQ(RegSetValueW(k, nullptr, REG_DWORD, L"x", 0), ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(k, L"", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2 * sizeof(WCHAR));
    RegCloseKey(k);
}

TEST_F(RegValues, DeleteAndEnumerateValues) {
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Enum");
    SetDword(k, L"first", 1);
    SetDword(k, L"second_value", 2);
    SetDword(k, L"third", 3);
    // The name is given in another case and still matches. The remaining values move up, so index
    // 0 below is "second_value".
    EXPECT_EQ(RegDeleteValueW(k, L"FIRST"), ERROR_SUCCESS);

    WCHAR name[32];
    DWORD cch = 32, type = 0, value = 0, size = sizeof value;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, L"second_value");
    EXPECT_EQ(cch, 12u);
    EXPECT_EQ(value, 2u);
    // The name needs room for its terminator.
    cch = 12;
    // "second_value" has 12 characters and needs 13 places with its terminator, so 12 is one too
    // few.
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // A short data buffer reports the size needed.
    cch = 32;
    size = 2;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    // The previous call used cch for output too, so the full capacity is given again. Two values
    // are left, which makes index 2 the first one past the end.
    cch = 32;
    EXPECT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

}  // namespace
