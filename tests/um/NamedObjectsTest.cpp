// Named events, mutexes and semaphores across simulated processes: one object per name and
// namespace, ERROR_ALREADY_EXISTS, the access a handle carries, names that go with the last handle.
#include <gtest/gtest.h>
#include <windows.h>

#include "UmTestSupport.h"

using umtest::TestProcess;

namespace {

// Each Run executes a lambda as one simulated process, so a handle value has a meaning only in the
// process whose table holds it. Two processes meet in an object through its name, and the tests
// show this by changing state on one side and reading it on the other, or by the last error, which
// survives from one Run to the next in the same process. A table of cases covers sessions and name
// prefixes. The other tests cover refused names, access rights, the end of a process, handle
// values and duplication.
TEST(UmNamedObjects, SecondCreatorOpensTheSameEventAcrossProcesses) {
    TestProcess a(L"a.exe");
    TestProcess b(L"b.exe");
    HANDLE inA = a.Run([] { return CreateEventW(nullptr, TRUE, FALSE, L"Tessivo.Test.Shared"); });
    ASSERT_NE(inA, nullptr);
    EXPECT_EQ(a.Run([] { return GetLastError(); }), static_cast<DWORD>(ERROR_SUCCESS));

    // The second creator's own arguments (initially set) do not apply to an existing event.
    HANDLE inB = b.Run([] { return CreateEventW(nullptr, TRUE, TRUE, L"Tessivo.Test.Shared"); });
    ASSERT_NE(inB, nullptr);
    EXPECT_EQ(b.Run([] { return GetLastError(); }), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(a.Run([&] { return WaitForSingleObject(inA, 0); }), WAIT_TIMEOUT);

    EXPECT_TRUE(b.Run([&] { return SetEvent(inB); }));
    EXPECT_EQ(a.Run([&] { return WaitForSingleObject(inA, 0); }), WAIT_OBJECT_0);

    // The name lives while some process holds a handle.
    EXPECT_TRUE(a.Run([&] { return CloseHandle(inA); }));
    // The first process has closed its own handle, so this open succeeds only because the second
    // one still holds the event.
    HANDLE opened = a.Run([] { return OpenEventW(SYNCHRONIZE, FALSE, L"Tessivo.Test.Shared"); });
    EXPECT_NE(opened, nullptr);
    EXPECT_TRUE(a.Run([&] { return CloseHandle(opened); }));
    EXPECT_TRUE(b.Run([&] { return CloseHandle(inB); }));
    EXPECT_EQ(a.Run([] { return OpenEventW(SYNCHRONIZE, FALSE, L"Tessivo.Test.Shared"); }), nullptr);
    EXPECT_EQ(a.Run([] { return GetLastError(); }), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// One row of the table: a mutex is created as firstName in firstSession, then as secondName in
// secondSession, and same says whether the second call should find the first object. The text in
// what serves both as the printed value and as the source of the test's name.
struct NamespaceCase {
    const char* what;
    uint32_t firstSession;
    const wchar_t* firstName;
    uint32_t secondSession;
    const wchar_t* secondName;
    bool same;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NamespaceCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.what; }

class UmNamespaces : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(UmNamespaces, DecideWhetherTwoNamesMeetOneObject) {
    const NamespaceCase& c = GetParam();
    TestProcess first(L"first.exe", c.firstSession);
    TestProcess second(L"second.exe", c.secondSession);
    HANDLE h1 = first.Run([&] { return CreateMutexW(nullptr, FALSE, c.firstName); });
    ASSERT_NE(h1, nullptr);
    // The first handle is still open here. If it were closed earlier, the name would be gone and
    // even the matching rows would report a new object.
    HANDLE h2 = second.Run([&] { return CreateMutexW(nullptr, FALSE, c.secondName); });
    ASSERT_NE(h2, nullptr);
    // Both creations succeed in each row, so the last error is what tells opening from creating.
    DWORD error = second.Run([] { return GetLastError(); });
    EXPECT_EQ(error, c.same ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : static_cast<DWORD>(ERROR_SUCCESS));
}

// The rows use different names, N1 to N7, so no row can meet an object of another. For example, N2
// gives each session its own mutex, while N6 created in session 0 is found from session 1 as
// Global\N6.
INSTANTIATE_TEST_SUITE_P(
    Table, UmNamespaces,
    ::testing::Values(NamespaceCase{"plain name in one session", 1, L"N1", 1, L"N1", true},
                      NamespaceCase{"plain name in two sessions", 1, L"N2", 2, L"N2", false},
                      NamespaceCase{"Global prefix in two sessions", 1, L"Global\\N3", 2, L"Global\\N3", true},
                      NamespaceCase{"Global and plain differ in session 1", 1, L"Global\\N4", 1, L"N4", false},
                      NamespaceCase{"Local is the plain name", 1, L"Local\\N5", 1, L"N5", true},
                      NamespaceCase{"session 0 local is global", 0, L"N6", 1, L"Global\\N6", true},
                      NamespaceCase{"names are case-sensitive", 1, L"N7", 1, L"n7", false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "plain name
        // in one session" becomes "plain_name_in_one_session". The names must still differ from
        // each other after this.
        std::string s = info.param.what;
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

struct BadName {
    const wchar_t* name;
    DWORD error;
};

TEST(UmNamedObjects, RefuseNamesTheObjectManagerCannotHold) {
    // This is 261 characters, one more than MAX_PATH. The table below keeps a pointer into the
    // string, so the string has to outlive it.
    std::wstring tooLong(MAX_PATH + 1, L'x');
    // A further backslash, or a first part that is no known prefix, is read as a directory that
    // does not exist. A prefix with nothing after it leaves no name at all.
    const BadName cases[] = {
        {L"Global\\a\\b", ERROR_PATH_NOT_FOUND},
        {L"Sessions\\1\\x", ERROR_PATH_NOT_FOUND},
        {L"Global\\", ERROR_INVALID_NAME},
        {tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };
    TestProcess p(L"p.exe");
    for (const auto& c : cases) {
        p.Run([&] {
            EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, c.name), nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        });
    }
}

TEST(UmNamedObjects, NameOfAnotherKindFailsWithInvalidHandle) {
    TestProcess p(L"p.exe");
    p.Run([] {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Tessivo.Test.Kind");
        ASSERT_NE(e, nullptr);
        // Events, mutexes and semaphores share one set of names. While the event is open, its name
        // can neither create nor open an object of another kind.
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Tessivo.Test.Kind"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Tessivo.Test.Kind"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, L"Tessivo.Test.Kind"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        CloseHandle(e);
    });
}

TEST(UmNamedObjects, OpenedHandlesCarryOnlyTheAccessAskedFor) {
    TestProcess owner(L"owner.exe");
    TestProcess other(L"other.exe");
    HANDLE e = owner.Run([] { return CreateEventW(nullptr, TRUE, FALSE, L"Tessivo.Test.Access"); });
    ASSERT_NE(e, nullptr);
    other.Run([] {
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, L"Tessivo.Test.Access");
        ASSERT_NE(waitOnly, nullptr);
        EXPECT_FALSE(SetEvent(waitOnly));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // WAIT_TIMEOUT rather than WAIT_FAILED shows two things: this handle may wait, and the
        // refused SetEvent did not change the event.
        EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_TIMEOUT);

        HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Tessivo.Test.Access");
        ASSERT_NE(modifyOnly, nullptr);
        EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(SetEvent(modifyOnly));
        // Both handles refer to one event, so setting it through one ends the wait on the other.
        // The event is manual-reset and stays set until the ResetEvent below.
        EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(modifyOnly));

        HANDLE all = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Tessivo.Test.Access");
        ASSERT_NE(all, nullptr);
        // PulseEvent sets the event, releases the threads waiting at that moment and resets it.
        // Nobody is waiting here, so the later wait finds it not set.
        EXPECT_TRUE(PulseEvent(all));
        EXPECT_EQ(WaitForSingleObject(all, 0), WAIT_TIMEOUT);
        CloseHandle(all);
        CloseHandle(modifyOnly);
        CloseHandle(waitOnly);
    });
    // Creating without a name gives an unnamed object, but opening has nothing to look up, so a
    // null name is an invalid parameter.
    EXPECT_EQ(other.Run([] { return OpenEventW(SYNCHRONIZE, FALSE, nullptr); }), nullptr);
    EXPECT_EQ(other.Run([] { return GetLastError(); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(UmNamedObjects, EndingAProcessClosesItsHandlesAndFreesTheNames) {
    TestProcess survivor(L"survivor.exe");
    auto* ending = new sim::Process(L"ending.exe");
    // Plain names meet only within one session, so this must be the survivor's session for its
    // OpenMutexW below to succeed.
    sim::UserStateOf(*ending).SetSessionId(1);
    sim::RunInProcess(*ending, [] {
        EXPECT_NE(CreateEventW(nullptr, TRUE, FALSE, L"Tessivo.Test.Ends"), nullptr);
        EXPECT_NE(CreateMutexW(nullptr, FALSE, L"Tessivo.Test.EndsMutex"), nullptr);
    });
    EXPECT_EQ(ending->Handles().Count(), 2u);
    // This has to come before Terminate, because the mutex outlives its creator only through a
    // handle held elsewhere.
    HANDLE m = survivor.Run([] { return OpenMutexW(SYNCHRONIZE, FALSE, L"Tessivo.Test.EndsMutex"); });
    ASSERT_NE(m, nullptr);
    ending->Terminate(3);
    // Terminate itself empties the handle table, before the test gives up its reference with
    // Release.
    EXPECT_EQ(ending->Handles().Count(), 0u);
    ending->Release();
    EXPECT_EQ(survivor.Run([] { return OpenEventW(SYNCHRONIZE, FALSE, L"Tessivo.Test.Ends"); }), nullptr);
    // The survivor's handle keeps the mutex and its name.
    EXPECT_EQ(survivor.Run([&] { return WaitForSingleObject(m, 0); }), WAIT_OBJECT_0);
    EXPECT_TRUE(survivor.Run([&] { return ReleaseMutex(m); }));
    HANDLE again = survivor.Run([] { return OpenMutexW(SYNCHRONIZE, FALSE, L"Tessivo.Test.EndsMutex"); });
    EXPECT_NE(again, nullptr);
    survivor.Run([&] {
        CloseHandle(again);
        CloseHandle(m);
    });
}

TEST(UmNamedObjects, HandlesAreSmallMultiplesOfFourAndReused) {
    TestProcess p(L"p.exe");
    p.Run([] {
        HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE second = CreateSemaphoreW(nullptr, 0, 1, nullptr);
        // A new process hands out 4 first and then 8, so values go up in steps of four from a
        // table that starts empty.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first), 4u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(second), 8u);
        EXPECT_TRUE(CloseHandle(first));
        HANDLE third = CreateMutexW(nullptr, FALSE, nullptr);
        // Closing the first handle freed the value 4, and it is used again before a new value, 12,
        // is handed out. That is why closing 12 fails below.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(third), 4u);
        EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(uintptr_t{12})));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // The value 6 lies between two open handles, 4 and 8. It must be refused rather than
        // rounded to one of them, or a live handle would be closed.
        EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(uintptr_t{6})));
        EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // pseudo handles close as a no-op
        CloseHandle(second);
        CloseHandle(third);
    });
}

TEST(UmNamedObjects, DuplicateHandleCopiesAnEventIntoAnotherProcess) {
    TestProcess a(L"a.exe");
    TestProcess b(L"b.exe");
    // The test's (system) process holds handles to both, as a parent would.
    auto handleTo = [](sim::Process& p) {
        // The entry goes into the table of the process that is current when the lambda is called.
        // Both calls are made outside Run, so the handles are valid for the DuplicateHandle calls
        // made there too.
        return reinterpret_cast<HANDLE>(uintptr_t{sim::Process::Current().Handles().Insert(&p, PROCESS_ALL_ACCESS, false)});
    };
    HANDLE hA = handleTo(a.Process());
    HANDLE hB = handleTo(b.Process());
    HANDLE inA = a.Run([] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); });
    HANDLE waitOnlyInA = a.Run([&] {
        HANDLE h = nullptr;
        // This copy within one process asks for SYNCHRONIZE alone, which gives the test a handle
        // weaker than its source.
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), inA, GetCurrentProcess(), &h, SYNCHRONIZE, FALSE, 0));
        return h;
    });

    HANDLE inB = nullptr;
    // The value inA is looked up in the first process and inB is a value in the second, although
    // the caller is neither. DUPLICATE_SAME_ACCESS makes the access argument of 0 irrelevant, and
    // DUPLICATE_CLOSE_SOURCE closes inA in its own process.
    ASSERT_TRUE(DuplicateHandle(hA, inA, hB, &inB, 0, FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_TRUE(b.Run([&] { return SetEvent(inB); }));
    // The weaker copy still works after its source was closed, because each handle keeps the event
    // alive by itself.
    EXPECT_EQ(a.Run([&] { return WaitForSingleObject(waitOnlyInA, 0); }), WAIT_OBJECT_0);
    EXPECT_FALSE(a.Run([&] { return CloseHandle(inA); }));  // closed by the duplication

    // A duplicate never grants more than its source.
    HANDLE wider = nullptr;
    // The source carries just SYNCHRONIZE, so EVENT_MODIFY_STATE is refused even though the event
    // was created with full access.
    EXPECT_FALSE(DuplicateHandle(hA, waitOnlyInA, hB, &wider, EVENT_MODIFY_STATE, FALSE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(hA);
    CloseHandle(hB);
}

}  // namespace
