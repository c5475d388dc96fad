// Simulated processes: program modules started with CreateProcessW, their own copy of a module's
// globals, and what ending a process does to its threads, handles and mutexes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "UmTestSupport.h"
#include "sim/kernel/Trace.h"
#include "sim/process/UserProcessState.h"

using umtest::CloseProcessInfo;
using umtest::LaunchTestProgram;
using umtest::TestProcess;

namespace {

constexpr DWORD kGenerous = 10000;  // real-time bound for a child to get going; never reached when it works

// GetProcAddress returns an untyped pointer, so this must match the signature of the
// TestProgramIncrement export it is cast to; nothing checks the cast.
typedef int (*IncrementProc)();

// Looks the handle up in the calling process's own table, so it must run in the process that holds
// the handle. The static_cast is unchecked: pass process handles only. Callers balance the
// reference with Release().
sim::Process* ProcessBehind(HANDLE h) {
    sim::Object* obj = sim::Process::Current().Handles().Reference(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)));
    return static_cast<sim::Process*>(obj);
}

// Waits (in host time) until the process has been torn down: every thread it started has left.
bool WaitTornDown(HANDLE hProcess) {
    sim::Process* p = ProcessBehind(hProcess);
    bool done = false;
    // 2000 rounds with a 5 ms sleep give up after roughly ten seconds. The loop ends early as soon
    // as TornDown() reports true, without a last sleep.
    for (int i = 0; i < 2000 && !done; ++i) {
        done = sim::UserStateOf(*p).TornDown();
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Gives back the reference from ProcessBehind, on success and on timeout alike; p must not be
    // used after this.
    p->Release();
    return done;
}

// Both processes load the same file, and the counter behind TestProgramIncrement shows whose
// globals each call touches. The expected numbers depend on the exact order of calls, so inserting
// one shifts the later ones.
TEST(UmProcess, EachProcessGetsItsOwnCopyOfAModulesGlobals) {
    TestProcess a(L"a.exe");
    TestProcess b(L"b.exe");
    // Runs inside whichever process it is handed to. Each call adds one load reference there,
    // which a FreeLibrary in the same process must balance.
    auto load = [] {
        HMODULE m = LoadLibraryW(umtest::TestProgramPath().c_str());
        EXPECT_NE(m, nullptr);
        return m;
    };
    HMODULE inA = a.Run(load);
    HMODULE inB = b.Run(load);
    // A missing export gives -1, which no expectation here accepts, so a failed lookup shows up as
    // a wrong count rather than a call through null.
    auto incrementIn = [](TestProcess& p, HMODULE m) {
        return p.Run([&] {
            auto f = reinterpret_cast<IncrementProc>(reinterpret_cast<void*>(GetProcAddress(m, "TestProgramIncrement")));
            return f != nullptr ? f() : -1;
        });
    };
    EXPECT_EQ(incrementIn(a, inA), 1);
    EXPECT_EQ(incrementIn(a, inA), 2);
    // a has already counted to 2; a counter shared between the processes would give 3 here.
    EXPECT_EQ(incrementIn(b, inB), 1);

    // A second load in one process is the same module; unloading it drops its globals.
    EXPECT_EQ(a.Run(load), inA);
    // a has loaded the module twice, so this first FreeLibrary only takes the count from 2 to 1.
    // The globals survive and the next increment continues from 2 to 3; the second FreeLibrary
    // really unloads.
    EXPECT_TRUE(a.Run([&] { return FreeLibrary(inA); }));
    EXPECT_EQ(incrementIn(a, inA), 3);
    EXPECT_TRUE(a.Run([&] { return FreeLibrary(inA); }));
    EXPECT_EQ(a.Run([] { return GetModuleHandleW(L"nothing-loaded.dll"); }), nullptr);
    // The handle is taken afresh because inA is no longer valid after the last unload. The new
    // copy counts from 1 again, while b's copy, untouched by all this, goes on from 1 to 2.
    HMODULE again = a.Run(load);
    EXPECT_EQ(incrementIn(a, again), 1);
    EXPECT_EQ(incrementIn(b, inB), 2);
}

TEST(UmProcess, ExportsAreTheModulesOwnOnly) {
    TestProcess p(L"p.exe");
    // An ASSERT that fails in here returns from the lambda only, which is why the lambda has to
    // return void.
    p.Run([] {
        HMODULE m = LoadLibraryW(umtest::TestProgramPath().c_str());
        ASSERT_NE(m, nullptr);
        EXPECT_NE(GetProcAddress(m, "TestProgramIncrement"), nullptr);
        // Names the module only imports (the platform's, the C library's) are not its exports.
        EXPECT_EQ(GetProcAddress(m, "GetCurrentProcessId"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        EXPECT_EQ(GetProcAddress(m, "malloc"), nullptr);
        // The export runs on the calling thread, so the id it reports must be that of p, the
        // process that made the call.
        auto pid = reinterpret_cast<DWORD (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "TestProgramProcessId")));
        ASSERT_NE(pid, nullptr);
        EXPECT_EQ(pid(), GetCurrentProcessId());
        EXPECT_TRUE(FreeLibrary(m));
    });
}

TEST(UmProcess, CreateProcessRunsTheEntryAndEndsWithItsResult) {
    for (int run = 0; run < 2; ++run) {  // a fresh process each time: its globals start over
        PROCESS_INFORMATION pi{};
        // The argument fixes the exit code: "count 5" ends with 6, as "count 1" ends with 2 and
        // "count 40" with 41 in other tests. Globals left over from the first run would change the
        // second result.
        ASSERT_TRUE(LaunchTestProgram(L"count 5", &pi));
        // Handle values are multiples of 4, as on Windows, where the two low bits are free for the
        // caller's use.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pi.hProcess) % 4, 0u);
        EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, kGenerous), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 6u);
        // The process and its first thread are separate objects with separate exit codes; here
        // both must carry the entry's result.
        ASSERT_EQ(WaitForSingleObject(pi.hThread, kGenerous), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(pi.hThread, &code));
        EXPECT_EQ(code, 6u);
        // Needs pi.hProcess to look the process up, so it has to come before CloseProcessInfo.
        EXPECT_TRUE(WaitTornDown(pi.hProcess));
        CloseProcessInfo(pi);
    }
}

TEST(UmProcess, SuspendedProcessStartsOnResume) {
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(LaunchTestProgram(L"count 1", &pi, CREATE_SUSPENDED));
    DWORD code = 0;
    // The query succeeds on a process that has not ended, and reports STILL_ACTIVE in place of a
    // code.
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A zero timeout only polls: the process object is unsignalled while its first thread is held
    // back.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    // ResumeThread returns the previous suspend count. 1 means that this single call brings it to
    // 0 and lets the thread run.
    EXPECT_EQ(ResumeThread(pi.hThread), 1u);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kGenerous), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 2u);
    CloseProcessInfo(pi);
}

TEST(UmProcess, EndingWhileOwningAMutexMakesTheOthersWaitAbandoned) {
    umtest::OpenToEveryone everyone;
    // Manual-reset and created before the launch, so the event already exists when the child looks
    // for it by name, and stays set however late the test waits.
    HANDLE ready = CreateEventW(everyone.get(), TRUE, FALSE, L"Global\\Tessivo.Test.HoldReady");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(LaunchTestProgram(L"hold Global\\Tessivo.Test.Held Global\\Tessivo.Test.HoldReady Never", &pi));
    // The child must own the mutex before the test goes on. Without this wait the open below could
    // come before the child has made it.
    ASSERT_EQ(WaitForSingleObject(ready, kGenerous), WAIT_OBJECT_0);
    HANDLE m = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, L"Global\\Tessivo.Test.Held");
    ASSERT_NE(m, nullptr);
    // The timeout proves that somebody else owns the mutex; otherwise the abandoned result below
    // would show nothing.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
    EXPECT_EQ(WaitForSingleObject(m, kGenerous), WAIT_ABANDONED_0);  // acquired
    // WAIT_ABANDONED_0 still makes the waiter the owner, so this release must succeed and is
    // needed to leave the mutex free.
    EXPECT_TRUE(ReleaseMutex(m));
    // The child's thread, blocked in its wait, left it and ended with the process's code.
    ASSERT_EQ(WaitForSingleObject(pi.hThread, kGenerous), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(pi.hThread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // An ended process cannot be terminated again and keeps its first code.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 43));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // The open handle keeps the process object alive after its end, so its handle table can still
    // be inspected.
    sim::Process* child = ProcessBehind(pi.hProcess);
    EXPECT_EQ(child->Handles().Count(), 0u);  // its handles went with it
    child->Release();
    EXPECT_TRUE(WaitTornDown(pi.hProcess));
    CloseHandle(m);
    CloseHandle(ready);
    CloseProcessInfo(pi);
}

TEST(UmProcess, ThreadsOfAnEndedProcessUnwindThroughTheirDestructors) {
    // The sink is shared between tests, and the next test looks for the same two lines. Without
    // clearing, an earlier run's lines could satisfy the checks.
    sim::TraceSink::Instance().Clear();
    umtest::OpenToEveryone everyone;
    HANDLE ready = CreateEventW(everyone.get(), TRUE, FALSE, L"Global\\Tessivo.Test.UnwindReady");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(LaunchTestProgram(L"unwind Global\\Tessivo.Test.UnwindReady", &pi));
    // Terminating before the child has signalled could catch it before its threads hold anything
    // to unwind.
    ASSERT_EQ(WaitForSingleObject(ready, kGenerous), WAIT_OBJECT_0);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    // The trace lines are written while the threads unwind, so they are read only after teardown
    // has finished.
    EXPECT_TRUE(WaitTornDown(pi.hProcess));
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("TestProgram: main thread unwound"));
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("TestProgram: second thread unwound"));
    CloseHandle(ready);
    CloseProcessInfo(pi);
}

TEST(UmProcess, WaitOnAProcessReturnsOnlyOnceItsThreadsAreGone) {
    sim::TraceSink::Instance().Clear();
    umtest::OpenToEveryone everyone;
    HANDLE ready = CreateEventW(everyone.get(), TRUE, FALSE, L"Global\\Tessivo.Test.GoneReady");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(LaunchTestProgram(L"unwind Global\\Tessivo.Test.GoneReady", &pi));
    ASSERT_EQ(WaitForSingleObject(ready, kGenerous), WAIT_OBJECT_0);
    HANDLE both[2] = {pi.hProcess, pi.hThread};
    // With bWaitAll FALSE one signalled handle would be enough, so the timeout shows that neither
    // the process nor its thread has ended yet.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    // With bWaitAll TRUE the call returns only when both handles are signalled. Unlike the
    // previous test, nothing here calls WaitTornDown: the checks below must hold at once.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kGenerous), WAIT_OBJECT_0);
    // Nothing of the process is left running once the wait returns: both threads unwound and its
    // modules are unloaded, without polling.
    sim::Process* child = ProcessBehind(pi.hProcess);
    EXPECT_EQ(child->ThreadCount(), 0u);
    EXPECT_TRUE(sim::UserStateOf(*child).TornDown());
    child->Release();
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("TestProgram: main thread unwound"));
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("TestProgram: second thread unwound"));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(pi.hThread, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(ready);
    CloseProcessInfo(pi);
}

TEST(UmProcess, InheritableHandlesReachTheChildUnderTheSameValue) {
    // One row per combination under test. The child needs both the handle marked inheritable and
    // bInheritHandles set; the last two rows each leave one of them out.
    struct Case {
        const char* name;
        bool inheritableHandle;
        BOOL inheritHandles;
        DWORD childResult;  // 8: the child set the event through the value, 9: no such handle there
    };
    const Case cases[] = {
        {"inheritable handle, bInheritHandles", true, TRUE, 8},
        {"inheritable handle, no inheritance", true, FALSE, 9},
        {"plain handle, bInheritHandles", false, TRUE, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, c.inheritableHandle ? TRUE : FALSE};
        HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        // The handle travels as a plain decimal number in the command line. The child uses that
        // number in its own table, so it works only if inheritance kept the value. The quotes keep
        // a path with spaces in one argument.
        std::wstring line = L"\"" + umtest::TestProgramPath() + L"\" signal " +
                            std::to_wstring(reinterpret_cast<uintptr_t>(event));
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // The command line goes in through data() because CreateProcessW takes a writable buffer,
        // not a constant string.
        ASSERT_TRUE(CreateProcessW(umtest::TestProgramPath().c_str(), line.data(), nullptr, nullptr, c.inheritHandles,
                                   0, nullptr, nullptr, &si, &pi));
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, kGenerous), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.childResult);
        // Checks the parent's side as well: code 8 must come with the event really set, and code 9
        // with it still unset. The event is unnamed, so the child can reach it by value alone.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.childResult == 8 ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        CloseProcessInfo(pi);
        CloseHandle(event);
    }
}

TEST(UmProcess, CreateProcessFailures) {
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    EXPECT_FALSE(CreateProcessW(L"C:\\Program Files\\Nowhere\\none.exe", nullptr, nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The process id in the name keeps test runs going on at the same time from sharing or
    // deleting each other's file.
    std::string notAModule = std::string(TESSIVO_TEST_PROGRAM) + "." + std::to_string(getpid()) + ".not-a-module.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // CreateProcessW reads the file.
    std::ofstream(notAModule) << "plain text\n";
    std::wstring path = sim::FromHostString(notAModule);
    EXPECT_FALSE(CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    std::remove(notAModule.c_str());

    // The program itself is valid here; only the missing PROCESS_INFORMATION makes the call fail.
    EXPECT_FALSE(CreateProcessW(umtest::TestProgramPath().c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &si, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(UmProcess, MappedWindowsPathStartsTheModuleAndNamesIt) {
    const std::wstring windowsPath = L"C:\\Program Files\\Aurvik\\TessivoTest.exe";
    sim::MapProgramFile(windowsPath, TESSIVO_TEST_PROGRAM);
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    si.cb = 68;  // what a 32-bit caller passes; the size is not checked
    // Written in lower case while the mapping uses mixed case, so the lookup has to ignore case.
    // The quotes are needed because the path contains a space.
    std::wstring line = L"\"c:\\program files\\aurvik\\tessivotest.exe\" count 40";
    // With no application name, the program is taken from the first quoted part of the command
    // line.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                               nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kGenerous), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 41u);
    CloseProcessInfo(pi);

    TestProcess p(L"p.exe");
    p.Run([&] {
        HMODULE m = LoadLibraryW(windowsPath.c_str());
        ASSERT_NE(m, nullptr);
        wchar_t name[MAX_PATH];
        // The result counts characters without the terminating null, so it equals the length of
        // the path.
        EXPECT_EQ(GetModuleFileNameW(m, name, MAX_PATH), windowsPath.size());
        EXPECT_EQ(std::wstring(name), windowsPath);
        wchar_t shortBuffer[8];
        EXPECT_EQ(GetModuleFileNameW(m, shortBuffer, 8), 8u);  // truncated and terminated
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // A buffer of 8 holds 7 characters and the null, here "C:\Prog", although the call returns
        // 8.
        EXPECT_EQ(std::wstring(shortBuffer), windowsPath.substr(0, 7));
        // The bare file name is enough to find a loaded module, in any case. It adds no load
        // reference, so the single FreeLibrary below unloads the module.
        EXPECT_EQ(GetModuleHandleW(L"TESSIVOTEST.EXE"), m);
        EXPECT_TRUE(FreeLibrary(m));
        EXPECT_EQ(GetModuleHandleW(L"TessivoTest.exe"), nullptr);
    });
    // Nothing undoes the mapping by itself, so it is removed here to keep it from later tests.
    sim::UnmapProgramFile(windowsPath);
}

TEST(UmProcess, HeapAccountingShowsWhatAProcessLeaks) {
    TestProcess p(L"p.exe");
    // Refers to state inside p, so it is valid only while p lives. It is read from outside Run,
    // between the calls that change the heap.
    sim::UserProcessState& state = sim::UserStateOf(p.Process());
    void* kept = nullptr;
    p.Run([&] {
        auto* zeroed = static_cast<BYTE*>(LocalAlloc(LPTR, 100));
        ASSERT_NE(zeroed, nullptr);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(zeroed[i], 0);
        kept = HeapAlloc(GetProcessHeap(), 0, 24);
        EXPECT_NE(kept, nullptr);
        // LocalFree returns null on success and the handle on failure.
        EXPECT_EQ(LocalFree(zeroed), nullptr);
        EXPECT_FALSE(HeapFree(reinterpret_cast<HANDLE>(uintptr_t{1}), 0, kept));  // not this process's heap
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
    // Of the two blocks, 100 and 24 bytes, the first was freed. The refused HeapFree must have
    // left the second alone, so one block of 24 bytes remains.
    EXPECT_EQ(state.HeapBlocks(), 1u);
    EXPECT_EQ(state.HeapBytes(), 24u);
    p.Run([&] { HeapFree(GetProcessHeap(), 0, kept); });
    EXPECT_EQ(state.HeapBlocks(), 0u);
}

}  // namespace
