// Opening, creating, deleting and closing keys through the Win32 routines.
#include "RegistryFixture.h"

namespace {

using RegKeys = RegistryTest;

// The same path is created twice to see both answers. The disposition speaks for the last key of
// the path, so the key in between is checked on its own, by its native path, after the handle is
// closed.
TEST_F(RegKeys, CreateReportsNewThenExistingAndMakesTheIntermediateKeys) {
    DWORD disposition = 0;
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_WRITE, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_TRUE(Reg().KeyExists(UserPath(L"SOFTWARE\\Aurvik Corporation")));

    disposition = 0;
    k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_WRITE, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    // An empty subkey opens the key itself.
    HKEY parent = Open(HKEY_CURRENT_USER, L"SOFTWARE");
    // The previous call left REG_OPENED_EXISTING_KEY here, which is also the answer expected next.
    // Without clearing it, a call that never wrote the disposition would pass.
    disposition = 0;
    k = Create(parent, L"", KEY_READ, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // The empty subkey gives a second handle to the same key, so each of the two is closed on its
    // own. RegCreateKeyW with an empty subkey differs: it hands back the caller's handle, as a
    // later test checks.
    EXPECT_NE(k, parent);
    RegCloseKey(k);
    RegCloseKey(parent);
}

TEST_F(RegKeys, OpenOfAMissingKeyFailsAndClearsTheResult) {
    // A non-null start value makes the clearing visible. Had k begun as nullptr, the check after
    // the failed open would pass even if the call never touched it.
    HKEY k = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody\\Here", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody", &k), ERROR_FILE_NOT_FOUND);
    // SOFTWARE can be opened, so the missing result pointer is the one reason left for the error.
    // The create below fails for another missing argument, its subkey name.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
}

// Lookup ignores case, while the stored spelling is the one used at creation. One value is written
// under two spellings, first 14 and then 15, and read under a third. Enumeration then shows which
// name was kept.
TEST_F(RegKeys, NamesCompareWithoutCaseAndKeepTheCaseTheyWereCreatedWith) {
    HKEY k = Create(HKEY_CURRENT_USER, L"Software\\MixedCase Vendor\\SubKey");
    SetDword(k, L"Buffer_Size_Index", 14);
    // A write under another spelling updates the same value and keeps its first name.
    SetDword(k, L"BUFFER_SIZE_INDEX", 15);
    RegCloseKey(k);

    HKEY again = Open(HKEY_CURRENT_USER, L"SOFTWARE\\mixedcase VENDOR\\subkey");
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExW(again, L"buffer_size_index", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 15u);
    WCHAR name[64];
    DWORD cch = 64;
    EXPECT_EQ(RegEnumValueW(again, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, L"Buffer_Size_Index");
    // The end of the list at index 1 proves that the second write did not add a second value
    // beside the first.
    EXPECT_EQ(RegEnumValueW(again, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(again);

    // Creating under another spelling opens the existing key; the tree keeps the first spelling.
    DWORD disposition = 0;
    k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\MIXEDCASE VENDOR", KEY_READ, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // The count is both input and output: the enumeration above replaced the capacity with the
    // length of a name. It has to be set to the full 64 again before the next call.
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, L"SubKey");
    EXPECT_EQ(cch, 6u);
    RegCloseKey(k);
    sim::KeyRef native;
    ASSERT_TRUE(
        Reg().Open(nullptr, UserPath(L"software\\mixedcase vendor\\SUBKEY"), sim::RegView::Native64, &native).Ok());
    // The lookup used yet another spelling, but the key object reports the path as first created,
    // so the result does not echo the caller's text.
    EXPECT_EQ(native->NativePath(), UserPath(L"Software\\MixedCase Vendor\\SubKey"));
}

// Each predefined key is written through the Win32 routines and read back by absolute native path,
// so a wrong mapping cannot cancel itself out. HKCU and HKU end in different places for the same
// subkey, because the user's path has the SID between the user root and SOFTWARE.
TEST_F(RegKeys, PredefinedKeysMapToTheNativeTree) {
    struct Case {
        const char* what;
        HKEY root;
        std::wstring native;
    } cases[] = {
        {"HKLM", HKEY_LOCAL_MACHINE, L"\\Registry\\Machine\\SOFTWARE\\ASIO\\Aurvik Tessivo Driver"},
        {"HKCU", HKEY_CURRENT_USER, UserPath(L"SOFTWARE\\ASIO\\Aurvik Tessivo Driver")},
        {"HKCR", HKEY_CLASSES_ROOT, L"\\Registry\\Machine\\SOFTWARE\\Classes\\SOFTWARE\\ASIO\\Aurvik Tessivo Driver"},
        {"HKU", HKEY_USERS, L"\\Registry\\User\\SOFTWARE\\ASIO\\Aurvik Tessivo Driver"},
    };
    for (const Case& c : cases) {
        HKEY k = Create(c.root, L"SOFTWARE\\ASIO\\Aurvik Tessivo Driver");
        SetDword(k, L"probe", 1);
        RegCloseKey(k);
        sim::RegValue v;
        EXPECT_TRUE(Reg().ReadValue(c.native, L"probe", &v).Ok()) << c.what;
    }
    // HKCU is the fixed simulated user's key.
    EXPECT_EQ(Reg().RootPath(sim::RegRoot::CurrentUser), L"\\Registry\\User\\" + Reg().CurrentUserSid());
}

TEST_F(RegKeys, DeleteTakesOnlyKeysWithoutSubkeys) {
    // This handle to Child stays open across the deletion on purpose: the later calls need a
    // handle whose key has gone.
    HKEY k = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\DeleteMe\\Child");
    HKEY parent = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\DeleteMe");
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\DeleteMe"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(parent, L"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(parent, nullptr), ERROR_INVALID_PARAMETER);
    // The rights of the handle do not matter for deleting.
    HKEY readOnly = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\DeleteMe", KEY_QUERY_VALUE);
    EXPECT_EQ(RegDeleteKeyW(readOnly, L"child"), ERROR_SUCCESS);
    RegCloseKey(readOnly);

    // A handle to a deleted key stays valid but reaches nothing.
    DWORD v = 1;
    // Writing, reading and creating below the handle all report ERROR_KEY_DELETED, while closing
    // still succeeds. The owner of such a handle must therefore still close it.
    EXPECT_EQ(RegSetValueExW(k, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v), ERROR_KEY_DELETED);
    DWORD size = sizeof v;
    EXPECT_EQ(RegQueryValueExW(k, L"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_KEY_DELETED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(k, L"Grandchild", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    HKEY gone = nullptr;
    // The parent is alive and merely no longer has this name, so the open reports a missing file
    // rather than a deleted key.
    EXPECT_EQ(RegOpenKeyExW(parent, L"Child", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // A new key of the same name is a different key.
    HKEY fresh = Create(parent, L"Child", KEY_READ);
    RegCloseKey(fresh);
    RegCloseKey(parent);

    // The machine's own keys cannot go.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes"), ERROR_ACCESS_DENIED);
    // An empty subkey names the key of the handle itself, here the root of the user's tree.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);
}

TEST_F(RegKeys, EnumKeyListsSubkeysInNameOrderWithExactSizes) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\EnumTest");
    // The names are created out of order, so the expected sequence can come from sorting but not
    // from the order of creation.
    for (const wchar_t* n : {L"charlie", L"Alpha", L"BRAVO"}) RegCloseKey(Create(k, n, KEY_READ));
    const wchar_t* expected[] = {L"Alpha", L"BRAVO", L"charlie"};
    WCHAR name[16];
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(RegEnumKeyW(k, i, name, 16), ERROR_SUCCESS);
        EXPECT_STREQ(name, expected[i]);
    }
    EXPECT_EQ(RegEnumKeyW(k, 3, name, 16), ERROR_NO_MORE_ITEMS);

    // "charlie" needs 8 characters with its terminator.
    DWORD cch = 7;
    EXPECT_EQ(RegEnumKeyExW(k, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The count going in includes the terminator, the count coming out does not: 8 is enough for
    // "charlie", and 7 is returned.
    cch = 8;
    // The class buffer starts with text so that an empty class is seen being written: "xyz"
    // becomes "" and the count drops from 4 to 0.
    WCHAR cls[4] = L"xyz";
    DWORD cchClass = 4;
    FILETIME ft{};
    EXPECT_EQ(RegEnumKeyExW(k, 2, name, &cch, nullptr, cls, &cchClass, &ft), ERROR_SUCCESS);
    EXPECT_EQ(cch, 7u);
    EXPECT_STREQ(cls, L"");
    EXPECT_EQ(cchClass, 0u);
    // RegEnumKeyW takes the capacity by value and cannot report a length, but it applies the same
    // rule, so 7 is too small here as well.
    EXPECT_EQ(RegEnumKeyW(k, 2, name, 7), ERROR_MORE_DATA);
    RegCloseKey(k);
}

TEST_F(RegKeys, CloseRefusesWhatIsNotAnOpenKeyAndLeavesPredefinedKeysAlone) {
    HKEY k = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE");
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

    // An event is an open handle of the wrong kind. Its refusal shows that the kind of object is
    // checked, not just whether the handle is open. The event is still released through
    // CloseObject afterwards.
    HANDLE event = NewEvent(true);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(event), L"x", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    CloseObject(event);

    // Closing a predefined key reports success but has no effect, which the open through the same
    // handle then confirms.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    HKEY still = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE");
    RegCloseKey(still);
    EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

// With a null or empty subkey, these two older routines return the handle they were given. No new
// handle comes into being, so k is closed once at the end, and closing the result would have ended
// k too.
TEST_F(RegKeys, OpenAndCreateWithoutSubkeyHandBackTheSameHandle) {
    HKEY k = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE");
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyW(k, nullptr, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, k);
    same = nullptr;
    EXPECT_EQ(RegCreateKeyW(k, L"", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, k);

    HKEY fresh = nullptr;
    EXPECT_EQ(RegCreateKeyW(k, L"OldStyle\\Key", &fresh), ERROR_SUCCESS);
    EXPECT_NE(fresh, k);
    SetDword(fresh, L"v", 3);  // full rights, as RegCreateKeyW grants
    RegCloseKey(fresh);
    EXPECT_EQ(RegOpenKeyW(k, L"oldstyle\\KEY", &fresh), ERROR_SUCCESS);
    RegCloseKey(fresh);
    RegCloseKey(k);
}

TEST_F(RegKeys, PathsMayNotStartWithABackslash) {
    HKEY k = nullptr;
    // These two checks ask for any failure and do not fix the error code, so the code can change
    // without breaking the test.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_NE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE\\X", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(k, nullptr);
    // A refused create must leave nothing behind, so the key is looked for by native path as well.
    EXPECT_FALSE(Reg().KeyExists(L"\\Registry\\Machine\\SOFTWARE\\X"));
    // A trailing backslash is harmless.
    k = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\");
    RegCloseKey(k);
}

}  // namespace
