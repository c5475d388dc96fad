/*
 * Drives the simulated kernel's system threads, handles and dispatcher objects through the same
 * WDM calls a driver makes. A typical test creates a thread, turns its handle into a referenced
 * object pointer, waits on that pointer until the thread has ended, and then drops the reference.
 * Context structures live on the test's stack and are shared with the new thread, so a test has to
 * finish that wait before it returns. The later tests run code inside a simulated user process to
 * show how handle kind, access mode, object type and granted rights decide whether a lookup
 * succeeds.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>

#include "sim/kernel/Clock.h"
#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/Handles.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

// Repeats the definition in PsNoExceptionsFrameTest.cpp. The address crosses between the two files
// as a PVOID, so the compiler cannot notice a mismatch: fields must keep the same order and types
// in both.
struct NoExceptionsFrameContext {
    volatile LONG reachedEnd;
    volatile LONG cleanupRan;
    KEVENT started;
};
VOID NoExceptionsDriverThread(PVOID StartContext);

namespace {

// Creation faults are counts that outlive a test. They are cleared before and after, so a test
// that stops at a failed ASSERT cannot make a thread creation fail in a later one.
class PsThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().ResetForTest();
        sim::ResetCreationFaults();
    }
    void TearDown() override { sim::ResetCreationFaults(); }
};

// Written by the new thread and read by the test. The starting values differ from what a running
// thread records, such as -1 for the IRQL, so a thread that never ran fails the checks.
struct ThreadProbe {
    KEVENT go;
    std::atomic<int> irql{-1};
    std::atomic<ULONG_PTR> processId{0};
    std::atomic<PVOID> self{nullptr};
    std::atomic<int> afterTerminate{0};
};

// Records its surroundings first and then blocks on the event, which lets the test observe a
// thread that is certainly still alive.
VOID ProbeThread(PVOID StartContext) {
    auto* p = static_cast<ThreadProbe*>(StartContext);
    p->irql = KeGetCurrentIrql();
    p->processId = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
    p->self = PsGetCurrentThread();
    KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, NULL);
    PsTerminateSystemThread(STATUS_DEVICE_REMOVED);
    // Reached only if PsTerminateSystemThread returns; the test expects this field to stay 0.
    p->afterTerminate = 1;
}

// The caller owns the reference taken here and must give it back with ObDereferenceObject. EXPECT
// is used because a fatal ASSERT cannot appear in a function that returns a value.
PVOID ReferenceThread(HANDLE handle) {
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, NULL), STATUS_SUCCESS);
    return object;
}

TEST_F(PsThreadTest, SystemThreadRunsAtPassiveLevelAndItsObjectIsWaitable) {
    ThreadProbe probe;
    KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    CLIENT_ID id{};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, &id, ProbeThread, &probe),
              STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    // The reference must be taken while the handle is still open. Afterwards the pointer no longer
    // depends on the handle, which the two closes below show: the second finds nothing left to
    // close.
    PVOID thread = ReferenceThread(handle);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);

    LARGE_INTEGER poll;
    // A timeout of zero polls without blocking. The thread is held at its event, which is not set
    // yet, so the poll has to time out.
    poll.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // The object pointer is the address of the thread's dispatcher header, and FromHeader gets
    // from there to the simulator's own thread. Use simThread only before the dereference below,
    // which gives up the reference that protects it.
    sim::Thread* simThread = sim::Thread::FromHeader(static_cast<DISPATCHER_HEADER*>(thread));
    ASSERT_NE(simThread, nullptr);
    EXPECT_EQ(simThread->ExitCode(), sim::Thread::kStillActive);
    KeSetEvent(&probe.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    // The status given to PsTerminateSystemThread is the thread's exit code.
    EXPECT_EQ(simThread->ExitCode(), static_cast<uint32_t>(STATUS_DEVICE_REMOVED));
    ObDereferenceObject(thread);

    // The thread has ended by now, so the recorded values are final.
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    // 4 is the id of the System process, where system threads run. The thread itself and the
    // CLIENT_ID filled in by the creator must agree on it.
    EXPECT_EQ(probe.processId, 4u);
    EXPECT_EQ(probe.self.load(), thread);
    EXPECT_EQ(probe.afterTerminate, 0);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(id.UniqueProcess), 4u);
    EXPECT_NE(id.UniqueThread, nullptr);
}

// The thread ends two calls deep, inside Deeper. Neither that function nor its caller may go on to
// set reachedEnd.
TEST_F(PsThreadTest, TerminateUnwindsThroughFramesBuiltWithoutExceptions) {
    NoExceptionsFrameContext context{};
    KeInitializeEvent(&context.started, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, NoExceptionsDriverThread, &context),
              STATUS_SUCCESS);
    PVOID thread = ReferenceThread(handle);
    ZwClose(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(context.reachedEnd, 0);
    EXPECT_EQ(context.cleanupRan, 0);  // the frame really has no handlers: nothing in it ran
    // Shows that Deeper was really entered. Without this check a thread that never ran would also
    // leave both fields above at 0.
    EXPECT_EQ(KeReadStateEvent(&context.started), 1);
}

// The test's own thread did not come from PsCreateSystemThread, so the call must return an error
// instead of ending it.
TEST_F(PsThreadTest, TerminateFromANonSystemThreadIsRefused) {
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

// Ends its thread by returning, without calling PsTerminateSystemThread.
VOID Nothing(PVOID) {}

TEST_F(PsThreadTest, CreationFailureCanBeInjected) {
    sim::FailNextThreadCreations(2);
    // Starts as a non-null value to show that a failed creation overwrites the handle with null.
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Nothing, NULL),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Nothing, NULL),
              STATUS_INSUFFICIENT_RESOURCES);
    // The injected count of 2 is used up by the two calls above, so the third creation succeeds.
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Nothing, NULL), STATUS_SUCCESS);
    PVOID thread = ReferenceThread(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(PsThreadTest, KernelHandleWorksInAUserProcessContextButNotFromUserMode) {
    HANDLE handle = nullptr;
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, TRUE);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Nothing, NULL), STATUS_SUCCESS);
    auto* process = new sim::Process(L"host.exe");
    sim::RunInProcess(*process, [&] {
        PVOID object = nullptr;
        // The handle was created outside this process. A lookup in UserMode must refuse it and
        // leave object null, while the same value works in KernelMode just below.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, UserMode, &object, NULL),
                  STATUS_INVALID_HANDLE);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, NULL),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
        ObDereferenceObject(object);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    });
    process->Terminate(0);
    process->Release();
}

// A user process creates an event and passes its handle down, as an application hands a driver
// its notification event.
TEST_F(PsThreadTest, UserModeEventHandleReachesTheDispatcherObject) {
    auto* process = new sim::Process(L"app.exe");
    auto* event = new sim::DispatcherObject(sim::ObjectKind::Event);
    KeInitializeEvent(reinterpret_cast<PRKEVENT>(&event->Header), SynchronizationEvent, FALSE);
    sim::RunInProcess(*process, [&] {
        HANDLE user = sim::InsertProcessHandle(event, EVENT_MODIFY_STATE | SYNCHRONIZE, false);
        HANDLE readOnly = sim::InsertProcessHandle(event, SYNCHRONIZE, false);
        // Drops the creator's reference, which must wait until both handles exist. From here the
        // handles keep the event alive.
        event->Release();
        ASSERT_NE(user, nullptr);
        EXPECT_FALSE(sim::IsKernelHandle(user));

        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION info{};
        ASSERT_EQ(ObReferenceObjectByHandle(user, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, &info),
                  STATUS_SUCCESS);
        // Drivers receive the address of the dispatcher header, not of the simulator object around
        // it.
        EXPECT_EQ(object, static_cast<PVOID>(&event->Header));
        // GrantedAccess reports the rights the handle carries, not those requested: the call asked
        // for EVENT_MODIFY_STATE alone and still sees SYNCHRONIZE.
        EXPECT_EQ(info.GrantedAccess, static_cast<ACCESS_MASK>(EVENT_MODIFY_STATE | SYNCHRONIZE));
        KeSetEvent(static_cast<PRKEVENT>(object), IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeReadStateEvent(static_cast<PRKEVENT>(object)), 1);

        // Three lookups fail for different reasons: wrong object type, a right the handle lacks,
        // and a value that is no handle. None of them may write to other.
        PVOID other = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(user, SYNCHRONIZE, *PsThreadType, UserMode, &other, NULL),
                  STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(ObReferenceObjectByHandle(readOnly, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &other, NULL),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(400), 0, NULL, UserMode, &other, NULL),
                  STATUS_INVALID_HANDLE);
        EXPECT_EQ(other, nullptr);

        // The reference keeps the event alive after the process closes its handles.
        process->Terminate(0);
        // Reading the state does not consume the signal, so this auto-reset event is still set.
        EXPECT_EQ(KeReadStateEvent(static_cast<PRKEVENT>(object)), 1);
        // With handles and creator's reference gone, the count goes from 1 to 2, back to 1, then
        // to 0. The object must not be touched after the last call.
        ObReferenceObject(object);
        ObDereferenceObject(object);
        ObDereferenceObject(object);
    });
    process->Release();
}

// Pseudo handles are constants and are not closed, but the reference obtained through one is real
// and has to be dropped.
TEST_F(PsThreadTest, PseudoHandlesNameTheCurrentThreadAndProcess) {
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(NtCurrentThread(), SYNCHRONIZE, *PsThreadType, KernelMode, &object, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<PVOID>(KeGetCurrentThread()));
    ObDereferenceObject(object);
    ASSERT_EQ(ObReferenceObjectByHandle(NtCurrentProcess(), SYNCHRONIZE, *PsProcessType, KernelMode, &object, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<PVOID>(PsGetCurrentProcess()));
    ObDereferenceObject(object);
}

}  // namespace
