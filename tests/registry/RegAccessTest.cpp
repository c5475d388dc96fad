// Each routine asks the handle for the right the documentation names.
#include "RegistryFixture.h"

namespace {

using RegAccess = RegistryTest;

// One value for each kind of access under test. Creating a new subkey and opening an existing one
// through the create call are kept apart because they need different rights.
enum Op { kQuery, kSet, kDeleteValue, kCreateNew, kOpenExistingByCreate, kEnumKeys, kEnumValues, kNotify };

// Performs one operation on k and returns its error code unchanged. It expects the key to hold a
// value v and a subkey Child; kSet writes w instead, so that a write can be told from the prepared
// data.
LSTATUS DoOp(Op op, HKEY k, HANDLE event) {
    DWORD v = 1, size = sizeof v;
    WCHAR name[32];
    DWORD cch = 32;
    HKEY sub = nullptr;
    LSTATUS err = ERROR_SUCCESS;
    switch (op) {
    case kQuery: return RegQueryValueExW(k, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    case kSet: return RegSetValueExW(k, L"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
    case kDeleteValue: return RegDeleteValueW(k, L"v");
    case kCreateNew:
        err = RegCreateKeyExW(k, L"NewChild", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        // The two create operations leave the switch instead of returning, so that a subkey handle
        // they obtained is closed below. After a refusal sub is null and nothing is closed.
        break;
    case kOpenExistingByCreate:
        err = RegCreateKeyExW(k, L"Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        break;
    case kEnumKeys: return RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    case kEnumValues: return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // The last argument makes the request asynchronous: the call returns at once and the event
    // reports the change. A synchronous request would block the test.
    case kNotify: return RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
    }
    if (sub != nullptr) RegCloseKey(sub);
    return err;
}

// Each row opens the same key with one access mask, tries one operation and compares the error
// code. The text in what identifies the row when a check fails. Rows with KEY_WOW64_64KEY show
// that the flag only picks a view: added to KEY_READ it does not permit a write.
TEST_F(RegAccess, EachRoutineChecksTheRightsOfTheHandle) {
    const LSTATUS ok = ERROR_SUCCESS, denied = ERROR_ACCESS_DENIED;
    struct Case {
        const char* what;
        REGSAM sam;
        Op op;
        LSTATUS expected;
    } cases[] = {
        {"query through KEY_READ", KEY_READ, kQuery, ok},
        {"set through KEY_READ", KEY_READ, kSet, denied},
        {"delete value through KEY_READ", KEY_READ, kDeleteValue, denied},
        {"new subkey through KEY_READ", KEY_READ, kCreateNew, denied},
        {"existing subkey through KEY_READ", KEY_READ, kOpenExistingByCreate, ok},
        {"enumerate keys through KEY_READ", KEY_READ, kEnumKeys, ok},
        {"enumerate values through KEY_READ", KEY_READ, kEnumValues, ok},
        {"notify through KEY_READ", KEY_READ, kNotify, ok},
        {"query through KEY_WRITE", KEY_WRITE, kQuery, denied},
        {"set through KEY_WRITE", KEY_WRITE, kSet, ok},
        {"new subkey through KEY_WRITE", KEY_WRITE, kCreateNew, ok},
        {"enumerate through KEY_WRITE", KEY_WRITE, kEnumKeys, denied},
        {"notify through KEY_WRITE", KEY_WRITE, kNotify, denied},
        {"query through KEY_SET_VALUE", KEY_SET_VALUE, kQuery, denied},
        {"delete value through KEY_SET_VALUE", KEY_SET_VALUE, kDeleteValue, ok},
        {"notify through KEY_NOTIFY", KEY_NOTIFY, kNotify, ok},
        {"query through KEY_NOTIFY", KEY_NOTIFY, kQuery, denied},
        {"enumerate through KEY_QUERY_VALUE", KEY_QUERY_VALUE, kEnumKeys, denied},
        {"enumerate values through KEY_QUERY_VALUE", KEY_QUERY_VALUE, kEnumValues, ok},
        {"set through GENERIC_READ", GENERIC_READ, kSet, denied},
        {"query through GENERIC_READ", GENERIC_READ, kQuery, ok},
        {"set through GENERIC_WRITE", GENERIC_WRITE, kSet, ok},
        {"set through KEY_ALL_ACCESS", KEY_ALL_ACCESS, kSet, ok},
        {"new subkey through MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, kCreateNew, ok},
        {"set through KEY_READ | KEY_WOW64_64KEY", KEY_READ | KEY_WOW64_64KEY, kSet, denied},
        {"set through KEY_WRITE | KEY_WOW64_64KEY", KEY_WRITE | KEY_WOW64_64KEY, kSet, ok},
    };
    for (const Case& c : cases) {
        // Starting from an empty registry in each round keeps a w or NewChild written by an
        // earlier row from spoiling the checks after a refusal.
        Reg().Reset();
        HKEY setup = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Rights");
        SetDword(setup, L"v", 7);
        RegCloseKey(Create(setup, L"Child", KEY_READ));
        RegCloseKey(setup);

        HANDLE event = NewEvent(true);
        // The setup handles are closed, so the operation can rely only on the rights in this mask.
        HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Rights", c.sam);
        EXPECT_EQ(DoOp(c.op, k, event), c.expected) << c.what;
        // The key is closed before the event, since a notification request may still refer to the
        // event until then.
        RegCloseKey(k);
        CloseObject(event);
        // A refused write leaves the tree as it was.
        if (c.expected == denied) {
            sim::RegValue v;
            // Reads the tree directly and not through a handle, so the rights under test cannot
            // affect the answer. v must survive a refused delete, and neither w nor NewChild may
            // have appeared.
            EXPECT_TRUE(Reg().ReadValue(UserPath(L"SOFTWARE\\Rights"), L"v", &v).Ok()) << c.what;
            EXPECT_FALSE(Reg().ReadValue(UserPath(L"SOFTWARE\\Rights"), L"w", &v).Ok()) << c.what;
            EXPECT_FALSE(Reg().KeyExists(UserPath(L"SOFTWARE\\Rights\\NewChild"))) << c.what;
        }
    }
}

TEST_F(RegAccess, SetValueWNeedsOnlyTheRightsItUses) {
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Rights2");
    RegCloseKey(Create(k, L"Existing", KEY_READ));
    RegCloseKey(k);
    HKEY readOnly = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Rights2", KEY_READ);
    // The handle's own rights do not limit writing to an existing subkey, which the call opens for
    // itself. A missing subkey would have to be created through the handle, and a null name writes
    // to the handle's own key, so KEY_READ is too little for both calls below.
    EXPECT_EQ(RegSetValueW(readOnly, L"Existing", REG_SZ, L"x", 0), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueW(readOnly, L"Missing", REG_SZ, L"x", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueW(readOnly, nullptr, REG_SZ, L"x", 0), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);
}

TEST_F(RegAccess, BothViewFlagsAtOnceAreRefused) {
    HKEY k = nullptr;
    // KEY_WOW64_RES is the mask of both view bits, 0x0100 | 0x0200, so it asks for the 64-bit and
    // the 32-bit view together. Opening and creating must both refuse this and leave k null, even
    // though the key name is valid.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ | KEY_WOW64_RES, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, nullptr, 0, KEY_READ | KEY_WOW64_RES, nullptr, &k,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(k, nullptr);
}

}  // namespace
