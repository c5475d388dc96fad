// CreateThread and the per-thread state: suspended start, exit codes, last error, identities.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "UmTestSupport.h"
#include "sim/process/UserFaultInjection.h"

namespace {

// The tests start threads with CreateThread and judge them from outside: they wait on the handle
// first and read the exit code or the shared data afterwards. CountRun is the routine most of them
// share, and g_runs is global, so a test that checks the count has to reset it. The last two tests
// create their thread inside a umtest::TestProcess, because what they check ends the whole
// process.
std::atomic<int> g_runs{0};

// Returns its argument, cut to 32 bits, as the exit code: the pointer value 17 comes back from
// GetExitCodeThread as 17, and a null argument as 0.
DWORD WINAPI CountRun(LPVOID result) {
    g_runs.fetch_add(1);
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(result));
}

TEST(UmThread, SuspendedThreadRunsOnlyAfterResume) {
    g_runs.store(0);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, CountRun, reinterpret_cast<LPVOID>(uintptr_t{17}), CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    // Asking for the exit code of an unfinished thread succeeds and yields STILL_ACTIVE, so
    // success alone does not mean the thread has ended.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(g_runs.load(), 0);
    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended, and 0 further down, once the thread has ended.
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 17u);
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
}

TEST(UmThread, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // A new thread starts with ERROR_SUCCESS, not with its creator's ERROR_ACCESS_DENIED.
            // Both checks are folded into the exit code, 1 for success, which the test reads after
            // the wait.
            DWORD inherited = GetLastError();
            SetLastError(ERROR_MORE_DATA);
            return inherited == ERROR_SUCCESS && GetLastError() == ERROR_MORE_DATA ? 1 : 0;
        },
        nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 1u);
    // Set again right before CloseHandle, so the check below shows that a successful close leaves
    // the last error alone.
    SetLastError(ERROR_ACCESS_DENIED);
    CloseHandle(t);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(UmThread, IdentitiesAndPseudoHandles) {
    // Lives on the test's stack and is filled by the new thread, so the wait below must finish
    // before the fields are read or the test returns.
    struct Seen {
        DWORD id;
        DWORD process;
        DWORD selfWait;
    } seen{};
    DWORD id = 0;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID c) -> DWORD {
            auto* s = static_cast<Seen*>(c);
            s->id = GetCurrentThreadId();
            s->process = GetCurrentProcessId();
            s->selfWait = WaitForSingleObject(GetCurrentThread(), 0);  // its own thread, still running
            return 0;
        },
        &seen, 0, &id);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen.id, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(seen.process, GetCurrentProcessId());
    EXPECT_EQ(seen.selfWait, WAIT_TIMEOUT);
    // The pseudo handle has the same value as INVALID_HANDLE_VALUE, so that value cannot be taken
    // as a failure of GetCurrentProcess.
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    CloseHandle(t);
}

TEST(UmThread, ExitThreadEndsWithItsCodeAfterUnwinding) {
    // Static, so the lambda can reach it without a capture; a capturing lambda would not convert
    // to the routine pointer CreateThread takes.
    static std::atomic<bool> unwound{false};
    unwound.store(false);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            struct Witness {
                ~Witness() { unwound.store(true); }
            } witness;
            // Does not return, so the witness's destructor runs only if the thread's stack is
            // unwound on the way out.
            ExitThread(33);
        },
        nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 33u);
    EXPECT_TRUE(unwound.load());
    CloseHandle(t);
}

TEST(UmThread, CreationFailures) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Arms a single failure. The same kind of fault surfaces as ERROR_NOT_ENOUGH_MEMORY from
    // CreateThread but as ERROR_NO_SYSTEM_RESOURCES from CreateEventW below.
    sim::FailNextUserObjectCreations(1);
    EXPECT_EQ(CreateThread(nullptr, 0, CountRun, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    HANDLE t = CreateThread(nullptr, 0, CountRun, nullptr, 0, nullptr);  // the fault was used up
    EXPECT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);

    sim::FailNextUserObjectCreations(1);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"Tessivo.Test.Fault"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    sim::ResetUserFaults();
}

TEST(UmThread, PriorityIsKeptPerThread) {
    // Created suspended so that the thread cannot finish while its priority is being changed and
    // read.
    HANDLE t = CreateThread(nullptr, 0, CountRun, nullptr, CREATE_SUSPENDED, nullptr);
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_TIME_CRITICAL);
    // 7 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is no
    // accepted level.
    EXPECT_FALSE(SetThreadPriority(t, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ResumeThread(t);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

TEST(UmThread, AnUnhandledExceptionEndsItsProcess) {
    umtest::TestProcess p(L"crash.exe");
    HANDLE t = p.Run([] {
        return CreateThread(
            nullptr, 0, [](LPVOID) -> DWORD { throw std::runtime_error("not caught by the program"); }, nullptr, 0,
            nullptr);
    });
    ASSERT_NE(t, nullptr);
    // Polls the process for at most about 2000 * 5 ms = 10 seconds of real time, so a process that
    // stays alive fails the test instead of hanging it.
    for (int i = 0; i < 2000 && !p.Process().Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(p.Process().Ended());
    EXPECT_EQ(p.Process().ExitCode(), 0xE06D7363u);
}

TEST(UmThread, ThreadsOfAProcessThatEndsLeaveTheirWaits) {
    umtest::TestProcess p(L"p.exe");
    HANDLE t = p.Run([] {
        // Nothing sets this event, so the thread can leave its infinite wait only because its
        // process ends.
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return CreateThread(
            nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), INFINITE); }, never,
            0, nullptr);
    });
    ASSERT_NE(t, nullptr);
    // A handle in the test's own process: the process's table empties when it ends.
    sim::Object* thread = p.Process().Handles().Reference(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)));
    ASSERT_NE(thread, nullptr);
    HANDLE inTest = reinterpret_cast<HANDLE>(uintptr_t{sim::Process::Current().Handles().Insert(thread, SYNCHRONIZE | THREAD_QUERY_INFORMATION, false)});
    // Gives back the reference taken above; from here on the test reaches the thread through
    // inTest alone.
    thread->Release();
    p.Process().Terminate(5);
    // Bounded, so a thread stuck in its wait fails the test. Its exit code below is the 5 given to
    // Terminate.
    ASSERT_EQ(WaitForSingleObject(inTest, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(inTest, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(inTest);
}

}  // namespace
