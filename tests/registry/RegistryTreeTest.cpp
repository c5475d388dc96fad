// The C++ interface of the tree, as the kernel routines use it: native paths, no Win32 layer.
#include "RegistryFixture.h"

namespace {

using RegistryTree = RegistryTest;

// Drives the registry object directly, with full native paths and status values in place of Win32
// handles and error codes. Calls hand back a KeyRef that holds the key open until it goes out of
// scope, and later calls take that key for queries, enumeration, relative opens or notifications.
// Some tests mix in the Win32 routines to show that both ways reach the same tree.
TEST_F(RegistryTree, NativePathsReachTheKeysTheUserRoutinesWrite) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QMT\\Sample Device Performance");
    SetDword(k, L"param1", 4);
    RegCloseKey(k);

    sim::KeyRef key;
    ASSERT_TRUE(Reg().Open(nullptr, L"\\REGISTRY\\MACHINE\\software\\qmt\\sample device performance",
                           sim::RegView::Native64, &key)
                    .Ok());
    EXPECT_EQ(key->Kind(), sim::ObjectKind::Key);
    // The path comes back in the case the key was created with, not the case used to open it; the
    // value name below behaves the same.
    EXPECT_EQ(key->NativePath(), L"\\Registry\\Machine\\SOFTWARE\\QMT\\Sample Device Performance");
    sim::RegValue v;
    ASSERT_TRUE(Reg().QueryValue(*key, L"PARAM1", &v).Ok());
    EXPECT_EQ(v.name, L"param1");
    EXPECT_EQ(v.type, REG_DWORD);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{4, 0, 0, 0}));
    EXPECT_EQ(Reg().QueryValue(*key, L"param2", &v), sim::regstatus::NotFound);
    // The status is checked both as a named constant and by its NT code, since the kernel side
    // sees the number.
    EXPECT_EQ(Reg().QueryValue(*key, L"param2", &v).nt, static_cast<int32_t>(0xC0000034u));

    // Relative to an open key, and a relative path without a key is refused.
    sim::KeyRef parent;
    ASSERT_TRUE(Reg().Open(nullptr, L"\\Registry\\Machine\\SOFTWARE", sim::RegView::Native64, &parent).Ok());
    sim::KeyRef again;
    EXPECT_TRUE(Reg().Open(parent.get(), L"QMT\\Sample Device Performance", sim::RegView::Native64, &again).Ok());
    EXPECT_EQ(Reg().Open(nullptr, L"SOFTWARE\\QMT", sim::RegView::Native64, &again), sim::regstatus::BadPathName);
    // An absolute path outside \Registry is a bad name, not merely a key that was not found.
    EXPECT_EQ(Reg().Open(nullptr, L"\\Device\\Nothing", sim::RegView::Native64, &again), sim::regstatus::BadPathName);
}

TEST_F(RegistryTree, CreateCanRefuseMissingParentsAsTheKernelDoes) {
    sim::KeyRef key;
    sim::RegDisposition d;
    sim::Registry::CreateOptions oneLevel;
    oneLevel.createParents = false;
    // Two levels above USB are missing, CurrentControlSet and Enum. The next check shows that the
    // failed call did not leave the first of them behind.
    EXPECT_EQ(Reg().Create(nullptr, L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB",
                           sim::RegView::Native64, oneLevel, &key, &d),
              sim::regstatus::NotFound);
    EXPECT_FALSE(Reg().KeyExists(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet"));
    ASSERT_TRUE(Reg()
                    .Create(nullptr, L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet", sim::RegView::Native64,
                            oneLevel, &key, &d)
                    .Ok());
    EXPECT_EQ(d, sim::RegDisposition::CreatedNew);
    ASSERT_TRUE(Reg()
                    .Create(nullptr, L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet", sim::RegView::Native64,
                            oneLevel, &key, &d)
                    .Ok());
    EXPECT_EQ(d, sim::RegDisposition::OpenedExisting);
}

TEST_F(RegistryTree, QueryInfoAndEnumerationDescribeTheKey) {
    std::wstring path = L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
    ASSERT_TRUE(Reg().WriteValue(path + L"\\{endpoint-1}\\Properties", L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2",
                                 REG_SZ, std::vector<uint8_t>(12, 1))
                    .Ok());
    ASSERT_TRUE(Reg().WriteValue(path + L"\\{e2}", L"x", REG_BINARY, std::vector<uint8_t>(40, 2)).Ok());
    ASSERT_TRUE(Reg().WriteValue(path + L"\\{e2}", L"longer name", REG_BINARY, std::vector<uint8_t>(3, 2)).Ok());

    sim::KeyRef render;
    ASSERT_TRUE(Reg().Open(nullptr, path, sim::RegView::Native64, &render).Ok());
    sim::RegKeyInfo info;
    ASSERT_TRUE(Reg().QueryInfo(*render, &info).Ok());
    EXPECT_EQ(info.name, L"Render");
    EXPECT_EQ(info.subKeys, 2u);
    // "{endpoint-1}" has 12 characters; the terminator is not counted. Only direct children count,
    // so Properties, one level further down, adds nothing to the number of subkeys.
    EXPECT_EQ(info.maxSubKeyNameLength, 12u);
    EXPECT_EQ(info.values, 0u);

    std::wstring name;
    uint64_t written = 0;
    ASSERT_TRUE(Reg().EnumKey(*render, 0, &name, &written).Ok());
    // Subkeys come in name order, not in order of creation: "{e2}" was made second but sorts
    // first, because '2' is below 'n'.
    EXPECT_EQ(name, L"{e2}");
    ASSERT_TRUE(Reg().EnumKey(*render, 1, &name, nullptr).Ok());
    EXPECT_EQ(name, L"{endpoint-1}");
    EXPECT_EQ(Reg().EnumKey(*render, 2, &name, nullptr), sim::regstatus::NoMoreItems);

    sim::KeyRef e2;
    ASSERT_TRUE(Reg().Open(render.get(), L"{E2}", sim::RegView::Native64, &e2).Ok());
    ASSERT_TRUE(Reg().QueryInfo(*e2, &info).Ok());
    EXPECT_EQ(info.values, 2u);
    EXPECT_EQ(info.maxValueNameLength, 11u);
    // The larger of the two data sizes, 40 and 3 bytes. It belongs to "x", while the longest name,
    // 11 characters, belongs to the other value: the two maxima are independent.
    EXPECT_EQ(info.maxValueDataSize, 40u);
    sim::RegValue v;
    // Values, unlike subkeys, come in the order they were written: by name "longer name" would
    // stand before "x" and have index 0.
    ASSERT_TRUE(Reg().EnumValue(*e2, 1, &v).Ok());
    EXPECT_EQ(v.name, L"longer name");
    EXPECT_EQ(Reg().EnumValue(*e2, 2, &v), sim::regstatus::NoMoreItems);
}

TEST_F(RegistryTree, AKernelReferenceCompletesItsNotificationsWhenDropped) {
    HANDLE event = NewEvent(false);
    sim::Object* eventObject = sim::Process::Current().Handles().Reference(HandleValue(event));
    {
        sim::KeyRef key;
        ASSERT_TRUE(Reg().Open(nullptr, L"\\Registry\\Machine\\SOFTWARE", sim::RegView::Native64, &key).Ok());
        // Nothing is written to the key in this test, so the event can only be set by the key
        // reference going away at the end of the block.
        ASSERT_TRUE(Reg().Notify(*key, false, sim::kRegNotifyLastSet, eventObject).Ok());
        EXPECT_EQ(Reg().ArmedNotifications(*key), 1u);
        EXPECT_FALSE(IsSet(event));
    }
    EXPECT_TRUE(IsSet(event));
    eventObject->Release();
    CloseObject(event);
}

TEST_F(RegistryTree, TheCurrentUserCanBeChosen) {
    Reg().SetCurrentUserSid(L"S-1-5-21-1-2-3-1001");
    // The new user's root key exists as soon as the user is chosen, before anything is written
    // below it.
    EXPECT_TRUE(Reg().KeyExists(L"\\Registry\\User\\S-1-5-21-1-2-3-1001"));
    HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Who");
    RegCloseKey(k);
    EXPECT_TRUE(Reg().KeyExists(L"\\Registry\\User\\S-1-5-21-1-2-3-1001\\SOFTWARE\\Who"));
}

}  // namespace
