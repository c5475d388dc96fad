// Injected write failures: a test makes writes under a path fail with the error it chooses.
#include "RegistryFixture.h"

namespace {

using RegistryFault = RegistryTest;

// One failure in two forms: the Win32 routines return the first code, while callers of the
// simulated registry find the second in the nt field. The last test checks that both describe the
// same failure.
const sim::RegStatus kDiskFull{ERROR_NO_SYSTEM_RESOURCES, static_cast<int32_t>(0xC000009Au)};

// kSetValue writes a named value in the key, while kSetValueW goes through RegSetValueW and writes
// the default value of the subkey Old.
enum Write { kSetValue, kDeleteValue, kCreateKey, kDeleteKey, kSetValueW };

// Performs one write on the open key and returns its error unchanged. It expects
// "buffer_size_index" and the subkey Old to exist, so that a failure comes from the injection and
// not from a missing name.
LSTATUS Do(Write w, HKEY settings) {
    DWORD v = 9;
    HKEY sub = nullptr;
    LSTATUS err = ERROR_SUCCESS;
    switch (w) {
    case kSetValue: return RegSetValueExW(settings, L"sampling_rate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    case kDeleteValue: return RegDeleteValueW(settings, L"buffer_size_index");
    case kCreateKey:
        // The path has two new levels, so one call can meet a failure placed at the key it was
        // given or at New on the way down.
        err = RegCreateKeyExW(settings, L"New\\Deeper", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        if (sub != nullptr) RegCloseKey(sub);
        return err;
    case kDeleteKey: return RegDeleteKeyW(settings, L"Old");
    case kSetValueW: return RegSetValueW(settings, L"Old", REG_SZ, L"text", 0);
    }
    return err;
}

// A failure covers the chosen key and what lies below it, but not its parent. Paths match by whole
// names and without case: "SOFTWARE\Vend" does not cover "SOFTWARE\Vendor", while
// "software\vendor\OLD" does cover Old.
TEST_F(RegistryFault, WritesUnderTheChosenPathFailWithTheChosenError) {
    struct Case {
        const char* what;
        Write write;
        const wchar_t* injectedAt;  // below HKCU
        sim::RegStatus error;
        LSTATUS expected;
    } cases[] = {
        {"set value in the key", kSetValue, L"SOFTWARE\\Vendor", sim::regstatus::AccessDenied, ERROR_ACCESS_DENIED},
        {"set value, other error", kSetValue, L"SOFTWARE\\Vendor", kDiskFull, ERROR_NO_SYSTEM_RESOURCES},
        {"set value, injected above", kSetValue, L"SOFTWARE", kDiskFull, ERROR_NO_SYSTEM_RESOURCES},
        {"set value, injected below", kSetValue, L"SOFTWARE\\Vendor\\Old", kDiskFull, ERROR_SUCCESS},
        {"set value, injected in a sibling", kSetValue, L"SOFTWARE\\Vend", kDiskFull, ERROR_SUCCESS},
        {"delete value", kDeleteValue, L"SOFTWARE\\Vendor", kDiskFull, ERROR_NO_SYSTEM_RESOURCES},
        {"create key", kCreateKey, L"SOFTWARE\\Vendor", kDiskFull, ERROR_NO_SYSTEM_RESOURCES},
        {"create key, injected at the new key", kCreateKey, L"SOFTWARE\\Vendor\\New", kDiskFull,
         ERROR_NO_SYSTEM_RESOURCES},
        {"delete key", kDeleteKey, L"software\\vendor\\OLD", kDiskFull, ERROR_NO_SYSTEM_RESOURCES},
        {"default value of a subkey", kSetValueW, L"SOFTWARE\\Vendor\\Old", kDiskFull, ERROR_NO_SYSTEM_RESOURCES},
    };
    for (const Case& c : cases) {
        // The loop never clears its injections one by one. The reset has to drop the last one, or
        // the creates and writes that follow would fail.
        Reg().Reset();
        HKEY setup = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Vendor");
        SetDword(setup, L"buffer_size_index", 14);
        RegCloseKey(Create(setup, L"Old", KEY_READ));
        RegCloseKey(setup);
        std::string before = Reg().Serialize();

        // Injected after the set-up and the snapshot, because the set-up writes under the same
        // path.
        Reg().InjectWriteFailure(UserPath(c.injectedAt), c.error);
        HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Vendor");
        EXPECT_EQ(Do(c.write, k), c.expected) << c.what;
        // Reading is never affected.
        DWORD v = 0, size = sizeof v;
        // The value may be missing only after a delete that was expected to succeed. In the other
        // cases it must still be readable while the failure is active.
        EXPECT_EQ(RegQueryValueExW(k, L"buffer_size_index", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                  c.write == kDeleteValue && c.expected == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS)
            << c.what;
        RegCloseKey(k);
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(Reg().Serialize(), before) << c.what << ": a failed write changed the tree";
        }
    }
}

TEST_F(RegistryFault, AFailureCanStartLateAndEnd) {
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Counted");
    // The last two arguments let two writes through and then fail one. Four writes therefore give
    // success, success, the chosen error and success again.
    uint64_t id = Reg().InjectWriteFailure(UserPath(L"SOFTWARE\\Counted"), kDiskFull, 2, 1);
    DWORD v = 1;
    std::vector<LSTATUS> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
    EXPECT_EQ(results, (std::vector<LSTATUS>{ERROR_SUCCESS, ERROR_SUCCESS, ERROR_NO_SYSTEM_RESOURCES, ERROR_SUCCESS}));

    Reg().ClearWriteFailure(id);
    // Without the two counts the failure starts at once and lasts until it is cleared by its id.
    id = Reg().InjectWriteFailure(UserPath(L"SOFTWARE\\Counted"), sim::regstatus::AccessDenied);
    EXPECT_EQ(RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    Reg().ClearWriteFailure(id);
    EXPECT_EQ(RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegistryFault, TheKernelSideSeesTheNtStatusOfTheSameFailure) {
    // The injection names a key that does not exist yet. The create below needs it as an
    // intermediate key, fails there, and must leave neither that key nor a key reference behind.
    Reg().InjectWriteFailure(L"\\Registry\\Machine\\SOFTWARE\\QMT", kDiskFull);
    sim::KeyRef key;
    sim::RegDisposition disposition;
    sim::RegStatus st = Reg().Create(nullptr, L"\\Registry\\Machine\\SOFTWARE\\QMT\\Sample Device Performance",
                                     sim::RegView::Native64, {}, &key, &disposition);
    EXPECT_EQ(st, kDiskFull);
    EXPECT_EQ(st.nt, static_cast<int32_t>(0xC000009Au));
    EXPECT_FALSE(key);
    EXPECT_FALSE(Reg().KeyExists(L"\\Registry\\Machine\\SOFTWARE\\QMT"));
}

}  // namespace
