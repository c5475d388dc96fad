/*
 * Checks how the simulated I/O manager carries an IRP down and back up a driver stack, and how it
 * builds device-control requests itself. The first fixture stacks three devices of one driver;
 * their shared dispatch looks up per-device settings and writes each step to a log that the tests
 * compare. The second sends built requests to a single device whose dispatch copies what it was
 * given into a `Seen` record. Dispatch and completion code has no access to the fixtures, so both
 * publish their state through global pointers, set in SetUp and cleared in TearDown. Both compare
 * the number of outstanding IRPs before and after a test.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>
#include <vector>

#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Thread.h"

namespace {

// A stack of three test drivers, top to bottom: "T" over "M" over "B". Each layer behaves as
// the test sets it up: forward with or without a completion routine, complete at once, or keep
// the IRP pending for the test to complete later.
enum class Mode { ForwardWithRoutine, ForwardSkip, Complete, Pend, PendCancelable };

// Settings and live state of one device. Its address is stored in the device extension and passed
// as completion context, so a Layer must stay in place for as long as its device exists.
struct Layer {
    const char* name;
    Mode mode = Mode::ForwardWithRoutine;
    NTSTATUS routineResult = STATUS_SUCCESS;   // what its completion routine returns
    // This and `information` matter only in Mode::Complete, where the dispatch also returns this
    // status.
    NTSTATUS completeStatus = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PDEVICE_OBJECT device = nullptr;
    // Stays null for the bottom device. The default mode forwards, so a test has to give B another
    // mode before an IRP reaches it.
    PDEVICE_OBJECT lower = nullptr;
    // Filled by the two pending modes. Only CancelPending clears it; after an ordinary completion
    // the old pointer remains.
    PIRP pending = nullptr;
};

// Points at the running fixture's log and is null between tests, so the layer routines may run
// only between SetUp and TearDown.
std::vector<std::string>* g_log = nullptr;

// Device extension: leads from the device object, which is all a dispatch routine is given, back
// to the test's settings.
struct Extension {
    Layer* layer;
};

Layer* LayerOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension)->layer; }

// The layer comes from the context and not from the device argument, so the two can be compared:
// the log shows whether the I/O manager passed the device of the driver that set the routine.
NTSTATUS LayerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* layer = static_cast<Layer*>(context);
    g_log->push_back(std::string(layer->name) + (device == layer->device ? " routine(own device)" : " routine(?)") +
                     (irp->PendingReturned ? " pending" : ""));
    // Once a driver sets a routine, the routine itself must carry the pending mark up to its own
    // location; the I/O manager does that only for locations without one. With
    // STATUS_MORE_PROCESSING_REQUIRED the walk stops here and nothing is passed up yet.
    if (irp->PendingReturned && layer->routineResult != STATUS_MORE_PROCESSING_REQUIRED) IoMarkIrpPending(irp);
    return layer->routineResult;
}

// Entered with the cancel spin lock held. It completes the IRP itself, so the completion routines
// above run before IoCancelIrp returns to the test.
VOID CancelPending(PDEVICE_OBJECT device, PIRP irp) {
    Layer* layer = LayerOf(device);
    // The lock goes first, back to the IRQL saved in the IRP, because IoCompleteRequest calls
    // other drivers' routines and must not do so under this lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_log->push_back(std::string(layer->name) + " cancelled");
    // Dropped before completion, since afterwards the IRP no longer belongs to this layer.
    layer->pending = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Serves all three devices and each major function registered in SetUp; only the layer found
// through the extension decides what happens.
NTSTATUS LayerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    Layer* layer = LayerOf(device);
    g_log->push_back(std::string(layer->name) + " dispatch");
    switch (layer->mode) {
    case Mode::ForwardWithRoutine:
        // The copy has to come first: it clears the control flags of the next location, and those
        // flags are where IoSetCompletionRoutine records when to call the routine.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, LayerCompletion, layer, TRUE, TRUE, TRUE);
        return IoCallDriver(layer->lower, irp);
    case Mode::ForwardSkip:
        // The lower driver will run in this same location, so a routine placed there by the layer
        // above stays in force and this layer cannot set one of its own.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(layer->lower, irp);
    case Mode::Complete:
        irp->IoStatus.Status = layer->completeStatus;
        irp->IoStatus.Information = layer->information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Taken from the layer and not from the IRP, which may be gone once it has been completed.
        return layer->completeStatus;
    case Mode::Pend:
    case Mode::PendCancelable:
        // The mark and the STATUS_PENDING return belong together: a driver that does one must do
        // the other.
        IoMarkIrpPending(irp);
        layer->pending = irp;
        // Set last, so that CancelPending finds `pending` already filled in when it clears it.
        if (layer->mode == Mode::PendCancelable) IoSetCancelRoutine(irp, CancelPending);
        return STATUS_PENDING;
    }
    return STATUS_UNSUCCESSFUL;
}

// Builds the stack afresh for each test. A typical test sets the modes, gets an IRP from NewIrp,
// sends it to `t.device`, compares `log` and `originatorStatus`, and frees the IRP.
class IoIrpTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &log;
        driver = sim::io::CreateDriverObject(L"\\Driver\\IrpTest");
        // IRP_MJ_WRITE is left without a handler, and UnsetMajorFunctionIsAnInvalidRequest depends
        // on that.
        for (auto major : {IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_DEVICE_CONTROL, IRP_MJ_READ})
            driver->MajorFunction[major] = LayerDispatch;
        Layer* order[] = {&b, &m, &t};   // bottom first
        PDEVICE_OBJECT below = nullptr;
        for (Layer* layer : order) {
            ASSERT_EQ(IoCreateDevice(driver, sizeof(Extension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &layer->device),
                      STATUS_SUCCESS);
            // Has to be in place before the first IRP, because LayerOf follows this pointer
            // without a check.
            static_cast<Extension*>(layer->device->DeviceExtension)->layer = layer;
            // Attaching returns the device directly underneath, which becomes the forwarding
            // target. It also sets the upper device's StackSize from the lower one, so the order
            // bottom to top is what yields 1, 2, 3.
            if (below != nullptr) layer->lower = IoAttachDeviceToDeviceStack(layer->device, below);
            below = layer->device;
        }
        irpsBefore = sim::io::OutstandingIrps();
    }

    void TearDown() override {
        // Fails if a test leaves an IRP allocated, for instance by not freeing one it got from
        // NewIrp.
        EXPECT_EQ(sim::io::OutstandingIrps(), irpsBefore);
        EXPECT_TRUE(pool.Clean()) << pool.Report();
        // IoDetachDevice takes the lower device and removes what is attached to it: this call
        // parts M from B, the next parts T from M. Only then are the devices deleted.
        IoDetachDevice(b.device);
        IoDetachDevice(m.device);
        for (Layer* layer : {&t, &m, &b}) IoDeleteDevice(layer->device);
        sim::io::DeleteDriverObject(driver);
        g_log = nullptr;
    }

    // The originator's routine, set in the top driver's location.
    static NTSTATUS OriginatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        // The device is NULL here because the originator is no driver in the stack and has no
        // location of its own.
        auto* self = static_cast<IoIrpTest*>(context);
        self->log.push_back(std::string("originator routine") + (device == NULL ? "(no device)" : "(?)"));
        self->originatorStatus = irp->IoStatus.Status;
        // Stops the I/O manager from finishing the IRP, so the test can still inspect it, reuse it
        // and free it after completion.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Returns an IRP ready to send to T, with one location for each device in the stack. The
    // caller owns it and must free it.
    PIRP NewIrp() {
        PIRP irp = IoAllocateIrp(t.device->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        // A new IRP has no current location. The originator fills the next one, which becomes T's
        // when IoCallDriver advances.
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // Just a value that is not null: CompletionRoutineClearsTheLocationBelow checks that
        // completion wipes it.
        sp->Parameters.Others.Argument1 = this;
        IoSetCompletionRoutine(irp, OriginatorCompletion, this, TRUE, TRUE, TRUE);
        return irp;
    }

    sim::PoolLeakCheck pool;
    std::vector<std::string> log;
    PDRIVER_OBJECT driver = nullptr;
    // Only the names are given, so each layer starts out forwarding with a routine.
    Layer t{"T"}, m{"M"}, b{"B"};
    size_t irpsBefore = 0;
    // STATUS_PENDING means that the originator's routine has not run yet.
    NTSTATUS originatorStatus = STATUS_PENDING;
};

// Each attachment makes the upper device one location larger than the device below it, so an IRP
// sized from the top device has room for the whole stack.
TEST_F(IoIrpTest, StackSizesGrowWithAttachment) {
    EXPECT_EQ(b.device->StackSize, 1);
    EXPECT_EQ(m.device->StackSize, 2);
    EXPECT_EQ(t.device->StackSize, 3);
    EXPECT_EQ(IoGetAttachedDevice(b.device), t.device);
    EXPECT_EQ(m.lower, b.device);
}

// A routine is stored in the location of the layer below its setter, yet it is called with the
// setter's device. The log proves both the order and the device.
TEST_F(IoIrpTest, CompletionRoutinesRunBottomUpWithTheSettersDevice) {
    b.mode = Mode::Complete;
    b.completeStatus = STATUS_SUCCESS;
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(t.device, irp), STATUS_SUCCESS);
    const std::vector<std::string> expected = {
        "T dispatch", "M dispatch", "B dispatch", "M routine(own device)", "T routine(own device)",
        "originator routine(no device)",
    };
    EXPECT_EQ(log, expected);
    EXPECT_EQ(originatorStatus, STATUS_SUCCESS);
    // CurrentLocation counts down on the way in and up on the way out. With three locations it
    // starts at 4, is 1 in B, and is back at 4 after the full walk.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
}

// M's routine takes the IRP back, so T's routine and the originator's must stay silent until
// someone completes the IRP again.
TEST_F(IoIrpTest, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
    b.mode = Mode::Complete;
    m.routineResult = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp = NewIrp();
    IoCallDriver(t.device, irp);
    const std::vector<std::string> stopped = {"T dispatch", "M dispatch", "B dispatch", "M routine(own device)"};
    EXPECT_EQ(log, stopped);
    EXPECT_EQ(originatorStatus, STATUS_PENDING);   // not reached
    // M owns the IRP again and finishes it; the walk resumes above M.
    irp->IoStatus.Status = STATUS_DEVICE_DATA_ERROR;
    // The second completion starts from M's location. M's own routine lies below that point and is
    // not called again; T's comes next.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(log.back(), "originator routine(no device)");
    EXPECT_EQ(log[log.size() - 2], "T routine(own device)");
    EXPECT_EQ(originatorStatus, STATUS_DEVICE_DATA_ERROR);
    IoFreeIrp(irp);
}

// A completion routine is called if the flag for the IRP's outcome is set: success, failure or
// cancel. Each case completes one IRP by hand and checks whether the routine ran.
TEST_F(IoIrpTest, InvokeFlagsSelectByOutcome) {
    struct Case {
        const char* name;
        BOOLEAN onSuccess, onError, onCancel;
        // Status and Cancel flag the IRP carries at completion; `called` is the expected result.
        NTSTATUS status;
        bool cancel;
        bool called;
    };
    const Case cases[] = {
        {"success wanted", TRUE, FALSE, FALSE, STATUS_SUCCESS, false, true},
        {"success unwanted", FALSE, TRUE, TRUE, STATUS_SUCCESS, false, false},
        {"warning counts as failure", FALSE, TRUE, FALSE, STATUS_BUFFER_OVERFLOW, false, true},
        {"error unwanted", TRUE, FALSE, FALSE, STATUS_UNSUCCESSFUL, false, false},
        {"cancel wanted", FALSE, FALSE, TRUE, STATUS_CANCELLED, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A one-location IRP straight to B; the routine under test sits in B's location.
        PIRP irp = IoAllocateIrp(1, FALSE);
        struct Seen {
            bool called = false;
        } seen;
        // A lambda without captures converts to the plain function pointer needed here, so the
        // result travels through the context pointer.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                static_cast<Seen*>(context)->called = true;
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &seen, c.onSuccess, c.onError, c.onCancel);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        // Pending leaves the IRP with the test, which can then choose its status and Cancel flag
        // before completing it.
        b.mode = Mode::Pend;
        IoCallDriver(b.device, irp);
        // Set directly and not through IoCancelIrp, since B has no cancel routine here and only
        // the flag matters to the choice.
        irp->Cancel = c.cancel ? TRUE : FALSE;
        irp->IoStatus.Status = c.status;
        // When the routine runs, it returns STATUS_MORE_PROCESSING_REQUIRED and ends the walk.
        // When it is passed over, nothing stops the walk, and the bug check shows up as an
        // exception.
        if (c.called) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        } else {
            // Walking past the last location of an IoAllocateIrp IRP is the originator's bug.
            sim::ScopedBugCheckThrow throwing;
            EXPECT_THROW(IoCompleteRequest(irp, IO_NO_INCREMENT), sim::BugCheckError);
        }
        EXPECT_EQ(seen.called, c.called);
        // Either way the IRP is still allocated at this point.
        IoFreeIrp(irp);
    }
}

// With three locations, T runs in 3 and puts its routine in 2. M skips, so B also runs in 2 and
// sets its pending mark there, next to T's routine. Location 1 stays unused.
TEST_F(IoIrpTest, PendingReturnedPropagatesThroughLayersWithoutRoutines) {
    b.mode = Mode::Pend;
    m.mode = Mode::ForwardSkip;
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(t.device, irp), STATUS_PENDING);
    ASSERT_EQ(b.pending, irp);
    b.pending->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(b.pending, IO_NO_INCREMENT);
    // M skipped its location, so T's routine sits in B's location and sees B's pending mark.
    EXPECT_EQ(log[3], "T routine(own device) pending");
    // Still true after the last step because LayerCompletion marked T's own location; without that
    // mark the originator would see FALSE.
    EXPECT_TRUE(irp->PendingReturned);
    IoFreeIrp(irp);
}

// NewIrp's Argument1 is copied down by T and M, so all three locations held a value that was not
// null. After completion none may keep its routine or its parameters.
TEST_F(IoIrpTest, CompletionRoutineClearsTheLocationBelow) {
    b.mode = Mode::Complete;
    PIRP irp = NewIrp();
    IoCallDriver(t.device, irp);
    // The stack locations follow the IRP header directly in memory: index 0 is B's and index 2 is
    // T's.
    PIO_STACK_LOCATION stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    for (int i = 0; i < irp->StackCount; ++i) {
        EXPECT_EQ(stack[i].CompletionRoutine, nullptr);
        EXPECT_EQ(stack[i].Parameters.Others.Argument1, nullptr);
    }
    IoFreeIrp(irp);
}

TEST_F(IoIrpTest, CancelCallsTheCancelRoutineOnce) {
    b.mode = Mode::PendCancelable;
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(t.device, irp), STATUS_PENDING);
    // Takes the cancel routine out of the IRP and calls it. CancelPending completes the IRP, and
    // the originator's routine keeps it allocated, so the checks below may still read it.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(originatorStatus, STATUS_CANCELLED);
    EXPECT_TRUE(irp->Cancel);
    // Shows that the IRQL raised for the cancel spin lock was restored.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(IoCancelIrp(irp));   // no routine any more
    IoFreeIrp(irp);
}

// An IRP whose originator kept it can be sent again without a new allocation, provided that it is
// reset and its first location is filled in anew.
TEST_F(IoIrpTest, ReuseResetsTheStack) {
    b.mode = Mode::Complete;
    PIRP irp = NewIrp();
    IoCallDriver(t.device, irp);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    // With three locations CurrentLocation is 4 again, so the next location is index 2, the one T
    // will use.
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + irp->StackCount - 1);
    log.clear();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Needed again, because the first pass cleared the location that held it.
    IoSetCompletionRoutine(irp, OriginatorCompletion, this, TRUE, TRUE, TRUE);
    IoCallDriver(t.device, irp);
    // Three dispatches and three routines, as in a first pass.
    EXPECT_EQ(log.size(), 6u);
    IoFreeIrp(irp);
}

// Each wrong use must end in a bug check, which the guard turns into an exception so that the test
// can go on.
TEST_F(IoIrpTest, MisuseIsABugCheck) {
    sim::ScopedBugCheckThrow throwing;
    // Too few stack locations for the stack.
    PIRP irp = IoAllocateIrp(2, FALSE);
    // With two locations, T takes one and M the other, which leaves none for B.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    b.mode = Mode::Complete;
    EXPECT_THROW(IoCallDriver(t.device, irp), sim::BugCheckError);
    IoFreeIrp(irp);
    // Freed twice.
    EXPECT_THROW(IoFreeIrp(irp), sim::BugCheckError);
    // Completing with STATUS_PENDING, and with a cancel routine still set.
    irp = IoAllocateIrp(1, FALSE);
    irp->IoStatus.Status = STATUS_PENDING;
    EXPECT_THROW(IoCompleteRequest(irp, IO_NO_INCREMENT), sim::BugCheckError);
    // The refused completion left the IRP allocated, so it serves for the next case too.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSetCancelRoutine(irp, CancelPending);
    EXPECT_THROW(IoCompleteRequest(irp, IO_NO_INCREMENT), sim::BugCheckError);
    IoSetCancelRoutine(irp, NULL);
    IoFreeIrp(irp);
}

TEST_F(IoIrpTest, IrpAllocationFailureIsInjectable) {
    // Makes one allocation with this tag fail: the first IoAllocateIrp returns null, the second
    // succeeds, and only that one counts as outstanding.
    sim::PoolAccounting::Instance().FailAllocations(TessivoPoolTag("Irp "), 1);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(sim::io::OutstandingIrps(), irpsBefore + 1);
    IoFreeIrp(irp);
    sim::PoolAccounting::Instance().ResetForTest();
}

TEST_F(IoIrpTest, UnsetMajorFunctionIsAnInvalidRequest) {
    PIRP irp = NewIrp();
    // Replaces the major function set by NewIrp. No layer's dispatch runs, yet the IRP is still
    // completed, so the originator sees the same status as the caller.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    EXPECT_EQ(IoCallDriver(t.device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(originatorStatus, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);
}

// ---- requests built by the I/O manager ------------------------------------------------

struct Seen {
    // RecordingDispatch writes the fields from here to `irp`; the test sets the ones after it
    // before sending.
    ULONG code = 0;
    UCHAR major = 0;
    ULONG inLength = 0, outLength = 0;
    // `mdlAddress` holds the system address the MDL maps to, not the MDL itself.
    PVOID systemBuffer = nullptr, userBuffer = nullptr, type3 = nullptr, mdlAddress = nullptr;
    // Set only when the request is kept pending; the test completes it through this pointer.
    PIRP irp = nullptr;
    NTSTATUS complete = STATUS_PENDING;   // STATUS_PENDING: keep it
    ULONG_PTR information = 0;
    const char* reply = nullptr;          // written to the system buffer
};
// Null outside a running IoBuildRequestTest, so RecordingDispatch may be called only within one.
Seen* g_seen = nullptr;

// Copies everything out of the IRP before completing it, since a built request is freed by its
// completion.
NTSTATUS RecordingDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    Seen& s = *g_seen;
    s.major = sp->MajorFunction;
    s.code = sp->Parameters.DeviceIoControl.IoControlCode;
    s.inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    s.outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    s.systemBuffer = irp->AssociatedIrp.SystemBuffer;
    s.userBuffer = irp->UserBuffer;
    s.type3 = sp->Parameters.DeviceIoControl.Type3InputBuffer;
    s.mdlAddress = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
    // Copies without the terminator. The system buffer must exist and hold at least strlen(reply)
    // bytes, so `reply` suits buffered requests only.
    if (s.reply != nullptr) memcpy(irp->AssociatedIrp.SystemBuffer, s.reply, strlen(s.reply));
    if (s.complete == STATUS_PENDING) {
        IoMarkIrpPending(irp);
        s.irp = irp;
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = s.complete;
    irp->IoStatus.Information = s.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s.complete;
}

// One device without an extension is enough here, as RecordingDispatch ignores its device argument
// and works through `g_seen`.
class IoBuildRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = &seen;
        driver = sim::io::CreateDriverObject(L"\\Driver\\BuildTest");
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RecordingDispatch;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = RecordingDispatch;
        ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        // A notification event stays signalled until it is cleared, so a test can read its state
        // more than once.
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        irpsBefore = sim::io::OutstandingIrps();
    }
    void TearDown() override {
        // These tests never call IoFreeIrp: completion has to bring the count back by itself.
        EXPECT_EQ(sim::io::OutstandingIrps(), irpsBefore);
        EXPECT_TRUE(pool.Clean()) << pool.Report();
        IoDeleteDevice(device);
        sim::io::DeleteDriverObject(driver);
        g_seen = nullptr;
    }

    sim::PoolLeakCheck pool;
    Seen seen;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    size_t irpsBefore = 0;
};

// METHOD_NEITHER hands over the caller's own pointers: the input arrives as Type3InputBuffer and
// the output as UserBuffer.
TEST_F(IoBuildRequestTest, PendingRequestSignalsEventFillsStatusAndFreesItself) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
    UCHAR in[4] = {1, 2, 3, 4};
    UCHAR out[8] = {};
    // A value that the request does not produce, so an early write to the status block would show.
    iosb.Status = STATUS_UNSUCCESSFUL;
    // The TRUE argument asks for an internal request, hence IRP_MJ_INTERNAL_DEVICE_CONTROL below.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, sizeof(in), out, sizeof(out), TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(sim::io::OutstandingIrps(), irpsBefore + 1);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    EXPECT_EQ(seen.major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(seen.code, code);
    EXPECT_EQ(seen.type3, in);
    EXPECT_EQ(seen.userBuffer, out);
    EXPECT_EQ(seen.inLength, 4u);
    EXPECT_EQ(seen.outLength, 8u);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_UNSUCCESSFUL);   // untouched while pending

    seen.irp->IoStatus.Status = STATUS_SUCCESS;
    seen.irp->IoStatus.Information = 6;
    // Copies status and information into `iosb`, signals the event and frees the IRP, so the
    // checks that follow must not touch the IRP.
    IoCompleteRequest(seen.irp, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    LARGE_INTEGER poll;
    // A zero timeout polls, so the test cannot hang if the event was not signalled.
    poll.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
}

// On success or a warning, the smaller of `information` and the output length is copied back: 3
// gives three letters, 100 gives only the 8 that fit. An error copies nothing.
TEST_F(IoBuildRequestTest, BufferedOutputIsCopiedBackNeverPastTheCallersBuffer) {
    struct Case {
        const char* name;
        NTSTATUS status;
        ULONG_PTR information;
        const char* expected;
    };
    const Case cases[] = {
        {"success", STATUS_SUCCESS, 3, "abc....."},
        {"warning still copies", STATUS_BUFFER_OVERFLOW, 8, "abcdefgh"},
        {"information past the buffer", STATUS_SUCCESS, 100, "abcdefgh"},
        {"error copies nothing", STATUS_UNSUCCESSFUL, 8, "........"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
        char in[2] = {'x', 'y'};
        // Eight dots and a terminator; a dot left over marks a byte that was not written.
        char out[9] = "........";
        seen = Seen{};
        seen.complete = c.status;
        seen.information = c.information;
        seen.reply = "abcdefgh";   // fills the system buffer: max(in, out) = 8 bytes
        // The event is still signalled from the previous case and would make the last check
        // meaningless.
        KeClearEvent(&event);
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, sizeof(in), out, 8, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(device, irp), c.status);
        EXPECT_EQ(seen.major, IRP_MJ_DEVICE_CONTROL);
        EXPECT_NE(seen.systemBuffer, nullptr);
        // The driver must get a separate buffer, not the caller's memory.
        EXPECT_NE(seen.systemBuffer, (PVOID)out);
        EXPECT_EQ(std::string(out, 8), c.expected);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
    }
}

// The input is copied to a system buffer, while the output is described by an MDL. At 5000 bytes
// it is larger than one 4 KB page.
TEST_F(IoBuildRequestTest, DirectOutputComesAsAnMdlOverTheCallersBuffer) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
    UCHAR in[3] = {9, 8, 7};
    UCHAR out[5000];
    seen.complete = STATUS_SUCCESS;
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, sizeof(in), out, sizeof(out), FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    // The simulated system mapping is the caller's own address.
    EXPECT_EQ(seen.mdlAddress, (PVOID)out);
    ASSERT_NE(seen.systemBuffer, nullptr);
    EXPECT_NE(seen.systemBuffer, (PVOID)in);
    // Completion must also have released the MDL that was built for the request.
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(TessivoPoolTag("Mdl ")), 0u);
}

// One allocation under each tag fails in turn. Both times the caller gets null, and TearDown
// checks that no IRP was left behind.
TEST_F(IoBuildRequestTest, BuildFailsCleanlyWhenMemoryRunsOut) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
    UCHAR buffer[16];
    auto& accounting = sim::PoolAccounting::Instance();
    accounting.FailAllocations(TessivoPoolTag("IoSB"), 1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(code, device, buffer, 16, buffer, 16, FALSE, &event, &iosb), nullptr);
    accounting.FailAllocations(TessivoPoolTag("Irp "), 1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(code, device, buffer, 16, buffer, 16, FALSE, &event, &iosb), nullptr);
    accounting.ResetForTest();
}

}  // namespace
