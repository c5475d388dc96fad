// A client's event handed to the kernel by its handle value: the checks of
// ObReferenceObjectByHandle for a user-mode caller, signalling the referenced body from any
// context, and the body's life beyond the client's handle.
#include <gtest/gtest.h>

#include <wdm.h>

#include <thread>

#include "sim/kernel/Handles.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"
#include "UsermapTestSupport.h"

namespace {

using namespace usermaptest;

constexpr ACCESS_MASK kEventAccess = EVENT_MODIFY_STATE | SYNCHRONIZE;
// Pins the combined value: SYNCHRONIZE is 0x100000 and EVENT_MODIFY_STATE is 0x2.
static_assert(kEventAccess == 0x100002);

// Client handles are kept as 32-bit numbers; the value is brought to pointer width first, so the
// cast to HANDLE changes no size.
HANDLE AsHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)); }

using Client = ClientProcess;

// What a driver does with a handle it received in a request from the calling process.
NTSTATUS ReferenceEvent(HANDLE handle, PKEVENT* event, KPROCESSOR_MODE mode = UserMode,
                        ACCESS_MASK access = kEventAccess) {
    // A non-null start value makes the failure rows meaningful: if the call did not write NULL
    // itself, the caller would get 0x1 back and the null check would fail.
    PVOID object = reinterpret_cast<PVOID>(0x1);
    // A user handle is looked up in the table of the process that is current, so callers run this
    // inside Client::Run. On success the caller owns one reference and must give it back with
    // ObDereferenceObject.
    NTSTATUS status = ObReferenceObjectByHandle(handle, access, *ExEventObjectType, mode, &object, NULL);
    *event = static_cast<PKEVENT>(object);
    return status;
}

TEST(EventByHandleTest, UserModeChecksOfTheHandleTypeAndAccess) {
    Client client(L"host.exe"), other(L"other.exe");
    uint32_t otherHandle = 0;
    other.Run([&] {
        // The client below creates or opens five handles. Eight here push the last value past all
        // of them, so it cannot happen to name something in the client's own table.
        for (int i = 0; i < 8; ++i) otherHandle = CreateClientEvent(false);
    });
    uint32_t event = 0, closed = 0, semaphore = 0, narrow = 0, enough = 0;
    void* kernelHandle = nullptr;
    client.Run([&] {
        event = CreateClientEvent(false, L"UsermapTestEvent");
        semaphore = CreateClientSemaphore();
        narrow = OpenClientEvent(SYNCHRONIZE, L"UsermapTestEvent");
        enough = OpenClientEvent(kEventAccess, L"UsermapTestEvent");
        closed = CreateClientEvent(false);  // last: its value stays free
        ASSERT_TRUE(CloseClientHandle(closed));
        // The kernel handle is made for the same event object. The reference taken here is only
        // needed until InsertKernelHandle returns and is released right after.
        sim::Object* obj = sim::ReferenceHandle(AsHandle(event), true, nullptr);
        ASSERT_NE(obj, nullptr);
        kernelHandle = sim::InsertKernelHandle(obj, 0);
        obj->Release();
    });
    // An assertion failing inside the lambda leaves only the lambda, so the handles are checked
    // again here before the table uses them.
    ASSERT_TRUE(event && semaphore && narrow && enough && kernelHandle);
    ASSERT_GT(otherHandle, closed);  // not a handle value of the client

    // The same narrow handle appears twice to separate the modes: it lacks EVENT_MODIFY_STATE,
    // which is refused for UserMode and ignored for KernelMode. The semaphore and the current
    // process are valid handles to objects of another type, hence a mismatch and not an invalid
    // handle.
    struct Row {
        const char* name;
        HANDLE handle;
        KPROCESSOR_MODE mode;
        ACCESS_MASK access;
        NTSTATUS status;
    } rows[] = {
        {"own event", AsHandle(event), UserMode, kEventAccess, STATUS_SUCCESS},
        {"opened with enough access", AsHandle(enough), UserMode, kEventAccess, STATUS_SUCCESS},
        {"opened for waiting only", AsHandle(narrow), UserMode, kEventAccess, STATUS_ACCESS_DENIED},
        {"kernel access is not checked", AsHandle(narrow), KernelMode, kEventAccess, STATUS_SUCCESS},
        {"zero", NULL, UserMode, kEventAccess, STATUS_INVALID_HANDLE},
        {"closed", AsHandle(closed), UserMode, kEventAccess, STATUS_INVALID_HANDLE},
        {"another process's handle", AsHandle(otherHandle), UserMode, kEventAccess, STATUS_INVALID_HANDLE},
        {"kernel handle from user mode", kernelHandle, UserMode, kEventAccess, STATUS_INVALID_HANDLE},
        {"kernel handle from kernel mode", kernelHandle, KernelMode, kEventAccess, STATUS_SUCCESS},
        {"semaphore", AsHandle(semaphore), UserMode, kEventAccess, STATUS_OBJECT_TYPE_MISMATCH},
        {"current process", NtCurrentProcess(), UserMode, kEventAccess, STATUS_OBJECT_TYPE_MISMATCH},
        {"arbitrary value", AsHandle(0x7FFFFFFC), UserMode, kEventAccess, STATUS_INVALID_HANDLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client.Run([&] {
            PKEVENT referenced = NULL;
            NTSTATUS status = ReferenceEvent(row.handle, &referenced, row.mode, row.access);
            EXPECT_EQ(status, row.status);
            if (NT_SUCCESS(status)) {
                ASSERT_NE(referenced, nullptr);
                ObDereferenceObject(referenced);
            } else {
                EXPECT_EQ(referenced, nullptr);
            }
        });
    }
    ZwClose(kernelHandle);
}

TEST(EventByHandleTest, KernelSignalAtDispatchLevelWakesTheClientsWaiter) {
    Client client(L"host.exe");
    uint32_t handle = 0;
    PKEVENT event = NULL;
    client.Run([&] {
        handle = CreateClientEvent(false);
        ASSERT_EQ(ReferenceEvent(AsHandle(handle), &event), STATUS_SUCCESS);
    });
    ASSERT_NE(event, nullptr);
    bool woke = false;
    // The signal may come before this thread starts waiting. That is harmless, since the event
    // stays signalled until a wait takes it; the time limit turns a lost signal into a failed test
    // instead of a hang.
    std::thread waiter([&] { client.Run([&] { woke = WaitClientHandle(handle, 10000); }); });
    // A completion routine signals at DISPATCH_LEVEL, in whatever process it runs.
    AtDispatchLevel([&] { KeSetEvent(event, EVENT_INCREMENT, FALSE); });
    // woke is a plain bool written by the other thread, so it may be read only after the join.
    waiter.join();
    EXPECT_TRUE(woke);
    ObDereferenceObject(event);
    client.Run([&] { EXPECT_TRUE(CloseClientHandle(handle)); });
}

TEST(EventByHandleTest, ReferencedEventOutlivesTheClientsHandleAndProcess) {
    // Declared outside the block, so the pointer is still at hand when the Client has been
    // destroyed.
    PKEVENT event = NULL;
    {
        Client client(L"host.exe");
        uint32_t handle = 0;
        client.Run([&] {
            handle = CreateClientEvent(true);
            ASSERT_EQ(ReferenceEvent(AsHandle(handle), &event), STATUS_SUCCESS);
            ASSERT_TRUE(CloseClientHandle(handle));
            // The value no longer names it, the reference still holds it.
            PKEVENT again = NULL;
            EXPECT_EQ(ReferenceEvent(AsHandle(handle), &again), STATUS_INVALID_HANDLE);
        });
        KeSetEvent(event, EVENT_INCREMENT, FALSE);
        EXPECT_EQ(KeReadStateEvent(event), 1);
    }
    // The process is gone too; the body is still there until the last dereference.
    KeResetEvent(event);
    AtDispatchLevel([&] { KeSetEvent(event, EVENT_INCREMENT, FALSE); });
    // The event was reset just before, so this 1 comes from the second signal and not from the one
    // sent while the process was alive.
    EXPECT_EQ(KeReadStateEvent(event), 1);
    ObDereferenceObject(event);
}

TEST(EventByHandleTest, ReferencingAbovePassiveLevelStopsTheMachine) {
    Client client(L"host.exe");
    client.Run([&] {
        uint32_t handle = CreateClientEvent(false);
        sim::ScopedBugCheckThrow throwing;
        PKEVENT event = NULL;
        // ObReferenceObjectByHandle needs passive level, while KeSetEvent does not. A driver
        // therefore takes the reference while handling the request and keeps the pointer for later
        // signals. The exception is caught inside the lambda, before it could leave
        // AtDispatchLevel.
        AtDispatchLevel([&] { EXPECT_THROW(ReferenceEvent(AsHandle(handle), &event), sim::BugCheckError); });
    });
}

}  // namespace
