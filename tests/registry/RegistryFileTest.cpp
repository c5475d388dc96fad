// Keeping the registry in a file between runs.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "RegistryFixture.h"

namespace {

// Checks the text form of the registry and its way to disk and back. Populate fills the one shared
// registry with awkward names, types and data; the tests then use the text from Serialize as the
// measure of the tree and compare it before and after Save, Load or Deserialize. SetUp lets the
// base fixture reset the registry first and puts the process id in the file name, so test programs
// running side by side in one directory do not share a file. TearDown removes the file before the
// base fixture counts handles; a test that saved nothing has nothing to remove.
class RegistryFile : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        file_ = "registry-file-test-" + std::to_string(::getpid()) + ".reg";
    }
    void TearDown() override {
        std::remove(file_.c_str());
        RegistryTest::TearDown();
    }
    std::string file_;
};

// Every kind of value and name the file must carry unchanged.
void Populate() {
    // Seven characters with no terminator: the stored size must stay 7 * sizeof(WCHAR), which the
    // load test checks.
    const WCHAR unterminated[] = {L'U', L'S', L'B', L'\\', L'V', L'I', L'D'};
    // A quote, the characters of the escape form itself, a newline and two characters beyond
    // ASCII. The last needs a WCHAR wider than 16 bits, or the cast would cut it to 0xF3B5.
    const WCHAR odd[] = {L'q', L'"', L'%', L'{', L'}', L'\n', static_cast<WCHAR>(0xE9), static_cast<WCHAR>(0x1F3B5)};
    const BYTE binary[] = {0, 1, 0xFF, 0x80, 0, 0x7F};
    const ULONGLONG qword = 0xFEDCBA9876543210ull;
    const DWORD dword = 44100;
    sim::Registry& r = sim::Registry::Instance();
    std::wstring settings =
        r.RootPath(sim::RegRoot::CurrentUser) + L"\\SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver";
    auto bytes = [](const void* p, size_t n) {
        return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    ASSERT_TRUE(r.WriteValue(settings, L"sampling_rate", REG_DWORD, bytes(&dword, sizeof dword)).Ok());
    ASSERT_TRUE(r.WriteValue(settings, L"selected", REG_SZ, bytes(unterminated, sizeof unterminated)).Ok());
    ASSERT_TRUE(r.WriteValue(settings, L"format", REG_BINARY, bytes(binary, sizeof binary)).Ok());
    ASSERT_TRUE(r.WriteValue(settings, L"qword", REG_QWORD, bytes(&qword, sizeof qword)).Ok());
    ASSERT_TRUE(r.WriteValue(settings, L"empty", REG_NONE, {}).Ok());
    ASSERT_TRUE(r.WriteValue(settings, L"", REG_SZ, bytes(L"default", sizeof(L"default"))).Ok());
    // The same array serves as name and data, under a type with the top bit set that matches no
    // REG_ constant, so the type has to pass through as a plain unsigned 32-bit number.
    ASSERT_TRUE(r.WriteValue(settings, std::wstring(odd, 8), 0xABCDEF01u, bytes(odd, sizeof odd)).Ok());
    ASSERT_TRUE(r.WriteValue(L"\\Registry\\Machine\\SOFTWARE\\Key With Spaces \"and quotes\"\\Empty Child", L"x",
                             REG_DWORD, bytes(&dword, sizeof dword))
                    .Ok());
    sim::KeyRef k;
    // No value and no subkey hangs below this key, so it survives a save only if the file records
    // keys in their own right.
    ASSERT_TRUE(
        r.Create(nullptr, L"\\Registry\\Machine\\SOFTWARE\\Empty Leaf", sim::RegView::Native64, {}, &k, nullptr).Ok());
}

TEST_F(RegistryFile, SaveThenLoadGivesBackTheSameTree) {
    Populate();
    std::string text = Reg().Serialize();
    std::string error;
    ASSERT_TRUE(Reg().Save(file_, &error)) << error;

    Reg().Reset();
    EXPECT_FALSE(Reg().KeyExists(L"\\Registry\\Machine\\SOFTWARE\\Empty Leaf"));
    ASSERT_TRUE(Reg().Load(file_, &error)) << error;
    EXPECT_EQ(Reg().Serialize(), text);

    // Through the user routines the values read as they were written.
    HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_READ);
    BYTE buffer[64];
    DWORD size = sizeof buffer, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, L"selected", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 7 * sizeof(WCHAR));
    EXPECT_EQ(std::memcmp(buffer, L"USB\\VID", 7 * sizeof(WCHAR)), 0);
    // The query wrote the size of the last value here, so it must be set to the buffer's capacity
    // again before the next call.
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExW(k, L"empty", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_NONE);
    EXPECT_EQ(size, 0u);
    RegCloseKey(k);
    EXPECT_TRUE(Reg().KeyExists(L"\\Registry\\Machine\\SOFTWARE\\Empty Leaf"));
    EXPECT_TRUE(Reg().KeyExists(L"\\Registry\\Machine\\SOFTWARE\\Key With Spaces \"and quotes\"\\Empty Child"));
}

TEST_F(RegistryFile, TheFileIsPlainAsciiText) {
    Populate();
    std::string text = Reg().Serialize();
    EXPECT_EQ(text.rfind("tessivo-registry 1\n", 0), 0u);
    // A char of 0x80 or more fails whether char is signed or not: signed it is negative, unsigned
    // it is above 0x7E.
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << static_cast<int>(c);
    // Name, decimal type, then the data as hex bytes in stored order: 44100 is 0xAC44, stored low
    // byte first as 44 ac 00 00.
    EXPECT_NE(text.find("value \"sampling_rate\" 4 44ac0000\n"), std::string::npos);
    EXPECT_NE(text.find("value \"empty\" 0 -\n"), std::string::npos);
    EXPECT_NE(text.find("key \"\\Registry\\Machine\\SOFTWARE\\Key With Spaces %{22}and quotes%{22}\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("%{1f3b5}"), std::string::npos);
}

TEST_F(RegistryFile, VolatileKeysAreNotKept) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Below a volatile key only volatile keys may be created.
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(k, L"Stable", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &sub, nullptr),
              static_cast<LSTATUS>(1021));  // ERROR_CHILD_MUST_BE_VOLATILE
    ASSERT_EQ(RegCreateKeyExW(k, L"AlsoVolatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    RegCloseKey(k);
    std::string text = Reg().Serialize();
    // One search covers both keys, since "AlsoVolatile" contains the word as well.
    EXPECT_EQ(text.find("Volatile"), std::string::npos);
}

TEST_F(RegistryFile, ABrokenFileIsRefusedAndTheTreeStays) {
    // The texts go wrong in different places: the header, a value before any key, a foreign root,
    // missing quotes, trailing words, seven hex digits (half a byte left over), digits that are
    // not hex, a type of 4294967296 (one past 32 bits) or below zero, no data field, escapes that
    // are empty, nine digits long or without braces, one name twice in different case, a raw tab,
    // and an unknown line.
    const char* broken[] = {
        "",
        "not a registry\n",
        "tessivo-registry 2\n",
        "tessivo-registry 1\nvalue \"x\" 4 00000000\n",
        "tessivo-registry 1\nkey \"\\Other\\Root\"\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\n",
        "tessivo-registry 1\nkey \\Registry\\Machine\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\" trailing\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" 4 0000000\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" 4 00zz\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" 4294967296 00\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" -1 00\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" 4\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"%{}\" 4 00\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"%{123456789}\" 4 00\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"%41\" 4 00\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" 4 00\nvalue \"X\" 4 00\n",
        "tessivo-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"\t\" 4 00\n",
        "tessivo-registry 1\nsomething else\n",
    };
    Populate();
    std::string before = Reg().Serialize();
    for (const char* text : broken) {
        std::string error;
        EXPECT_FALSE(Reg().Deserialize(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        // Some texts begin with a valid key line, so this also shows that nothing read before the
        // bad line is applied.
        EXPECT_EQ(Reg().Serialize(), before) << text;
    }
    std::string error;
    EXPECT_FALSE(Reg().Load(file_ + ".missing", &error));

    // Comments, blank lines and CR LF line ends are fine.
    EXPECT_TRUE(
        Reg().Deserialize("tessivo-registry 1\r\n# kept by hand\r\n\r\nkey \"\\Registry\\Machine\\SOFTWARE\\A\"\r\n"
                          "value \"v\" 3 0a0B\r\n",
                          &error))
        << error;
    sim::RegValue v;
    ASSERT_TRUE(Reg().ReadValue(L"\\Registry\\Machine\\SOFTWARE\\A", L"V", &v).Ok());
    EXPECT_EQ(v.type, REG_BINARY);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x0A, 0x0B}));
    // The machine's own keys are there whatever the file held.
    EXPECT_TRUE(Reg().KeyExists(Reg().RootPath(sim::RegRoot::CurrentUser)));
    EXPECT_TRUE(Reg().KeyExists(L"\\Registry\\Machine\\SOFTWARE\\WOW6432Node"));
}

TEST_F(RegistryFile, KeysOpenedBeforeALoadAreGone) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before");
    HANDLE event = NewEvent(false);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, event, TRUE), ERROR_SUCCESS);
    std::string error;
    ASSERT_TRUE(Reg().Deserialize("tessivo-registry 1\nkey \"\\Registry\\Machine\\SOFTWARE\\Before\"\n", &error))
        << error;
    EXPECT_TRUE(IsSet(event));
    DWORD v = 1;
    // The handle is still open, hence not ERROR_INVALID_HANDLE: the key behind it went away with
    // the load, although the file names the same path. The handle still has to be closed.
    EXPECT_EQ(RegSetValueExW(k, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    RegCloseKey(k);
    k = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Before");
    SetDword(k, L"x", 1);
    RegCloseKey(k);
    CloseObject(event);
}

}  // namespace
