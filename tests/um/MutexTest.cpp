// Win32 mutexes: owned by threads, recursive for the owner, abandoned when the owner ends.
#include <gtest/gtest.h>
#include <windows.h>

#include "UmTestSupport.h"

namespace {

// A thread that owns a mutex simply acquires it again, so contention has to be observed from a
// second thread. RunProbe fills in a record, ProbeMutex waits and perhaps releases on a new
// thread, and the record comes back by value once that thread has ended. A probe that acquires
// without releasing has therefore abandoned the mutex by the time RunProbe returns, which the
// abandonment tests rely on. The last two tests use simulated processes to look at named mutexes
// and access rights.
struct MutexProbe {
    HANDLE mutex;
    DWORD wait;        // what WaitForSingleObject(mutex, timeout) returned
    DWORD timeout;
    BOOL released;     // whether the thread's ReleaseMutex succeeded (when asked to release)
    DWORD releaseError;
    bool release;
};

// Waits on the mutex (and releases it when asked); leaves it owned otherwise.
DWORD WINAPI ProbeMutex(LPVOID context) {
    auto* p = static_cast<MutexProbe*>(context);
    p->wait = WaitForSingleObject(p->mutex, p->timeout);
    if (p->release) {
        p->released = ReleaseMutex(p->mutex);
        // The last error belongs to the thread, so it has to be read here and carried back in the
        // record. It has a meaning only when released is FALSE.
        p->releaseError = GetLastError();
    }
    return 0;
}

// Runs the probe on a thread of its own and waits for that thread to end.
MutexProbe RunProbe(HANDLE mutex, DWORD timeout, bool release) {
    MutexProbe p{mutex, 0, timeout, FALSE, 0, release};
    HANDLE t = CreateThread(nullptr, 0, ProbeMutex, &p, 0, nullptr);
    EXPECT_NE(t, nullptr);
    // The thread writes into p on this stack frame, so the frame must not go before the thread has
    // ended.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    return p;
}

TEST(UmMutex, OwnerAcquiresRecursivelyAndReleasesAsOften) {
    HANDLE m = CreateMutexExW(nullptr, nullptr, CREATE_MUTEX_INITIAL_OWNER, MUTEX_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second acquisition by the owner
    // With a timeout of 0 the probe only polls. It never acquires the mutex, so the end of its
    // thread abandons nothing.
    EXPECT_EQ(RunProbe(m, 0, false).wait, WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(RunProbe(m, 0, false).wait, WAIT_TIMEOUT);  // still held once
    EXPECT_TRUE(ReleaseMutex(m));
    // Both acquisitions, the initial ownership and the wait, are now undone. The probe is asked to
    // release so that its thread does not end as the owner.
    MutexProbe free = RunProbe(m, 0, true);
    EXPECT_EQ(free.wait, WAIT_OBJECT_0);
    EXPECT_TRUE(free.released);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    CloseHandle(m);
}

TEST(UmMutex, ReleaseByAnotherThreadFailsWithNotOwner) {
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    MutexProbe p{m, 0, 0, FALSE, 0, true};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID c) -> DWORD {
            // This thread releases without waiting first, which ProbeMutex cannot do.
            auto* probe = static_cast<MutexProbe*>(c);
            probe->released = ReleaseMutex(probe->mutex);
            probe->releaseError = GetLastError();
            return 0;
        },
        &p, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(p.released);
    EXPECT_EQ(p.releaseError, static_cast<DWORD>(ERROR_NOT_OWNER));
    // The failed attempt must not have used up the owner's single acquisition.
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(t);
    CloseHandle(m);
}

TEST(UmMutex, OwnerThreadEndingMakesTheNextWaitAbandonedOnce) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(RunProbe(m, INFINITE, false).wait, WAIT_OBJECT_0);  // the thread ends owning it
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);      // counts as acquired
    EXPECT_TRUE(ReleaseMutex(m));
    // The abandoned state was reported by the wait before and is now cleared, so this is an
    // ordinary acquisition.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(UmMutex, AbandonedIndexInWaitForMultipleObjects) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_EQ(RunProbe(m, INFINITE, false).wait, WAIT_OBJECT_0);
    HANDLE both[2] = {e, m};
    // The event at index 0 is not set, so the wait is met by the mutex at index 1, and the index
    // is added to WAIT_ABANDONED_0.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    CloseHandle(e);
}

TEST(UmMutex, OpeningAnExistingMutexIgnoresTheInitialOwnerFlag) {
    umtest::TestProcess a(L"a.exe");
    umtest::TestProcess b(L"b.exe");
    HANDLE inA = a.Run([] { return CreateMutexW(nullptr, FALSE, L"Tessivo.Test.Existing"); });
    ASSERT_NE(inA, nullptr);
    MutexProbe fromB = b.Run([] {
        HANDLE inB = CreateMutexW(nullptr, TRUE, L"Tessivo.Test.Existing");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // Braced initialisers are evaluated from left to right, so GetLastError sees the result of
        // ReleaseMutex. The release fails because the TRUE passed above gave this thread no
        // ownership.
        MutexProbe p{inB, 0, 0, ReleaseMutex(inB), GetLastError(), true};
        CloseHandle(inB);
        return p;
    });
    EXPECT_FALSE(fromB.released);
    EXPECT_EQ(fromB.releaseError, static_cast<DWORD>(ERROR_NOT_OWNER));
    a.Run([&] { CloseHandle(inA); });
}

TEST(UmMutex, OpenMutexHonoursTheRequestedAccess) {
    umtest::TestProcess p(L"p.exe");
    p.Run([] {
        HANDLE m = CreateMutexW(nullptr, FALSE, L"Tessivo.Test.OpenAccess");
        ASSERT_NE(m, nullptr);
        HANDLE modify = OpenMutexW(MUTEX_MODIFY_STATE, FALSE, L"Tessivo.Test.OpenAccess");
        ASSERT_NE(modify, nullptr);
        EXPECT_EQ(WaitForSingleObject(modify, 0), WAIT_FAILED);  // no SYNCHRONIZE
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        HANDLE sync = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, L"Tessivo.Test.OpenAccess");
        // The refused wait acquired nothing, so the mutex is still free for a handle that has
        // SYNCHRONIZE.
        EXPECT_EQ(WaitForSingleObject(sync, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(sync));
        // CREATE_MUTEX_INITIAL_OWNER, which is 1, is the only defined flag, so 0x2 is refused.
        EXPECT_EQ(CreateMutexExW(nullptr, nullptr, 0x2, MUTEX_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(sync);
        CloseHandle(modify);
        CloseHandle(m);
    });
}

}  // namespace
