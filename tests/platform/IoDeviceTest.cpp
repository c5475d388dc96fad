/*
 * Checks how the simulated I/O manager creates, names, links, opens, stacks and deletes device
 * objects. The fixture owns one driver whose dispatch routines write what they receive into a
 * Record, reached through the global g_record because a dispatch routine gets no context argument.
 * A test creates devices, sends opens, controls and closes through sim::io, then compares the
 * record with the order and values it expects. TearDown deletes the remaining devices and checks
 * the device, file and pool accounting, so a test has to close its files and remove its links
 * before it ends.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>
#include <vector>

#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Thread.h"

namespace {

// A named device whose dispatch routines record what reaches them.
struct Record {
    std::vector<std::string> majors;
    std::wstring fileName;
    PFILE_OBJECT related = nullptr;
    ACCESS_MASK access = 0;
    KPROCESSOR_MODE mode = KernelMode;
    // An input, unlike the fields above: RecordCreate completes the open with this status, so a
    // test changes it to make an open fail.
    NTSTATUS createStatus = STATUS_SUCCESS;
};
Record* g_record = nullptr;

// Returns the status it was given instead of reading it back, because the IRP may already be freed
// once IoCompleteRequest has run.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RecordCreate(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    g_record->majors.push_back("create");
    // Length counts bytes and the buffer need not be terminated. An odd length loses its last byte
    // here: with two-byte WCHARs the 9-byte pin name gives 4 characters, so that test compares the
    // raw bytes in the file object instead.
    g_record->fileName.assign(sp->FileObject->FileName.Buffer, sp->FileObject->FileName.Length / sizeof(WCHAR));
    g_record->related = sp->FileObject->RelatedFileObject;
    g_record->access = sp->Parameters.Create.SecurityContext->DesiredAccess;
    return Complete(irp, g_record->createStatus, 0);
}

NTSTATUS RecordOther(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // SetUp installs this routine for cleanup and close alone, so whatever is not a cleanup is a
    // close.
    g_record->majors.push_back(sp->MajorFunction == IRP_MJ_CLEANUP ? "cleanup" : "close");
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Echoes a METHOD_BUFFERED request: output = input reversed.
NTSTATUS RecordControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    g_record->majors.push_back("control");
    g_record->mode = irp->RequestorMode;
    ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    // The request is already recorded by now, so a rejected one still appears as "control" in
    // majors.
    if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // Input and output share the system buffer, so the bytes are swapped in place from both ends.
    // For in = 5 the loop swaps 0 with 4 and 1 with 3 and leaves index 2 alone: 1 2 3 4 5 becomes
    // 5 4 3 2 1.
    for (ULONG i = 0; i < in / 2; ++i) {
        UCHAR t = b[i];
        b[i] = b[in - 1 - i];
        b[in - 1 - i] = t;
    }
    return Complete(irp, STATUS_SUCCESS, in);
}

class IoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_record = &record;
        driver = sim::io::CreateDriverObject(L"\\Driver\\DeviceTest");
        driver->MajorFunction[IRP_MJ_CREATE] = RecordCreate;
        driver->MajorFunction[IRP_MJ_CLEANUP] = RecordOther;
        driver->MajorFunction[IRP_MJ_CLOSE] = RecordOther;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RecordControl;
        // Taken before the test creates a device; later counts are compared with this value, not
        // with zero.
        devicesBefore = sim::io::LiveDevices();
    }
    // The loop ends because IoDeleteDevice unlinks the head of the driver's list, and it does
    // nothing if the test has deleted its own devices. A device attached on top of another has to
    // be detached before this point, since deleting it while attached is a bug check.
    void TearDown() override {
        while (driver->DeviceObject != NULL) IoDeleteDevice(driver->DeviceObject);
        sim::io::DeleteDriverObject(driver);
        EXPECT_EQ(sim::io::LiveDevices(), devicesBefore);
        EXPECT_EQ(sim::io::OpenFiles(), 0u);
        EXPECT_TRUE(pool.Clean()) << pool.Report();
        g_record = nullptr;
    }

    // A null name is passed on as NULL, which makes an unnamed device, not as an empty string. A
    // failure is reported without ending the test, because gtest's ASSERT macros need a void
    // function; device starts null for that case.
    PDEVICE_OBJECT Create(const wchar_t* name, ULONG characteristics = 0) {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 16, name ? &n : NULL, FILE_DEVICE_KS, characteristics, FALSE, &device),
                  STATUS_SUCCESS);
        return device;
    }

    NTSTATUS Link(const wchar_t* link, const wchar_t* target) {
        UNICODE_STRING l, t;
        RtlInitUnicodeString(&l, link);
        RtlInitUnicodeString(&t, target);
        return IoCreateSymbolicLink(&l, &t);
    }

    sim::PoolLeakCheck pool;
    Record record;
    PDRIVER_OBJECT driver = nullptr;
    size_t devicesBefore = 0;
};

TEST_F(IoDeviceTest, NewDeviceHasItsDocumentedInitialState) {
    PDEVICE_OBJECT device = Create(L"\\Device\\TessivoInit");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_EQ(device->DriverObject, driver);
    EXPECT_EQ(driver->DeviceObject, device);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(device->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_EQ(device->DeviceType, (DEVICE_TYPE)FILE_DEVICE_KS);
    ASSERT_NE(device->DeviceExtension, nullptr);
    EXPECT_EQ((ULONG_PTR)device->DeviceExtension % 16, 0u);
    const UCHAR zeros[16] = {};
    EXPECT_EQ(memcmp(device->DeviceExtension, zeros, 16), 0);
    // New devices go in at the head of the driver's list, so the second one becomes
    // driver->DeviceObject and points to the first through NextDevice.
    PDEVICE_OBJECT second = Create(NULL);
    EXPECT_EQ(driver->DeviceObject, second);
    EXPECT_EQ(second->NextDevice, device);
    EXPECT_EQ(sim::io::LiveDevices(), devicesBefore + 2);
}

TEST_F(IoDeviceTest, NamesCollideAndLinksResolveCaseInsensitively) {
    PDEVICE_OBJECT device = Create(L"\\Device\\TessivoNames");
    UNICODE_STRING same;
    RtlInitUnicodeString(&same, L"\\DEVICE\\tessivonames");
    PDEVICE_OBJECT dup = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &same, FILE_DEVICE_KS, 0, FALSE, &dup), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(dup, nullptr);

    EXPECT_EQ(Link(L"\\DosDevices\\TessivoLink", L"\\Device\\TessivoNames"), STATUS_SUCCESS);
    EXPECT_EQ(Link(L"\\??\\TessivoLink", L"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);

    struct Case {
        const wchar_t* path;
        bool found;
        const wchar_t* remainder;
    };
    const Case cases[] = {
        {L"\\Device\\TessivoNames", true, L""},
        {L"\\device\\TESSIVONAMES\\wave", true, L"\\wave"},
        {L"\\\\.\\TessivoLink", true, L""},
        {L"\\??\\tessivolink\\pin\\x", true, L"\\pin\\x"},
        {L"\\GLOBAL??\\TessivoLink", true, L""},
        {L"\\Device\\TessivoNam", false, L""},
        {L"\\\\.\\Nothing", false, L""},
    };
    for (const auto& c : cases) {
        std::wstring rest;
        PDEVICE_OBJECT found = sim::io::ReferenceDeviceByName(c.path, &rest);
        EXPECT_EQ(found != nullptr, c.found);
        if (found != nullptr) {
            EXPECT_EQ(found, device);
            EXPECT_EQ(rest, c.remainder);
            // Pairs with the successful lookup above; a reference left over would keep the device
            // from going away when it is deleted.
            sim::io::DereferenceDevice(found);
        }
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\??\\TessivoLink");
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::io::ReferenceDeviceByName(L"\\\\.\\TessivoLink"), nullptr);

    IoDeleteDevice(device);
    EXPECT_EQ(sim::io::ReferenceDeviceByName(L"\\Device\\TessivoNames"), nullptr);
}

TEST_F(IoDeviceTest, AutogeneratedNamesAreUnique) {
    PDEVICE_OBJECT a = Create(NULL, FILE_AUTOGENERATED_DEVICE_NAME);
    PDEVICE_OBJECT b = Create(NULL, FILE_AUTOGENERATED_DEVICE_NAME);
    EXPECT_TRUE(a->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_NE(a, b);
    // The flag is a request to IoCreateDevice and is not kept in the device's characteristics.
    EXPECT_EQ(a->Characteristics & FILE_AUTOGENERATED_DEVICE_NAME, 0u);
}

TEST_F(IoDeviceTest, OpenSendsCreateToTheTopOfTheStackAndCloseSendsCleanupAndClose) {
    PDEVICE_OBJECT device = Create(L"\\Device\\TessivoOpen");
    // The link's target runs on past the device name. Opening the bare link therefore reaches the
    // device with "\\wave" as the file name, though the opened path has no tail of its own.
    ASSERT_EQ(Link(L"\\??\\TessivoOpen", L"\\Device\\TessivoOpen\\wave"), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::io::CreateFile(L"\\\\.\\TessivoOpen", 0xC0000000u, &file), STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(record.fileName, L"\\wave");
    EXPECT_EQ(record.access, 0xC0000000u);
    EXPECT_EQ(file->DeviceObject, device);
    EXPECT_EQ(sim::io::OpenFiles(), 1u);

    // A pin-style open relative to the filter's file, with a binary name.
    const UCHAR name[] = {'{', 0, 0, 0, 1, 2, 3, 4, 0xFF};
    PFILE_OBJECT pin = nullptr;
    // The length is in bytes. The name has an odd size and zeros inside, so it survives only if it
    // is carried as counted bytes and not as a terminated string.
    ASSERT_EQ(sim::io::CreateRelatedFile(file, name, sizeof(name), 0x40000000u, &pin), STATUS_SUCCESS);
    EXPECT_EQ(record.related, file);
    EXPECT_EQ(pin->FileName.Length, sizeof(name));
    EXPECT_EQ(memcmp(pin->FileName.Buffer, name, sizeof(name)), 0);

    UCHAR data[8] = {1, 2, 3, 4, 5};
    UCHAR out[8] = {};
    uint64_t information = 0;
    const ULONG code = CTL_CODE(FILE_DEVICE_KS, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_EQ(sim::io::DeviceControlSync(pin, code, data, 5, out, sizeof(out), true, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 5u);
    const UCHAR reversed[8] = {5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(out, reversed, 8), 0);
    // Read before the next call, which passes false and records its own mode.
    EXPECT_EQ(record.mode, UserMode);
    EXPECT_EQ(sim::io::DeviceControlSync(pin, code, data, 5, out, 4, false, &information), STATUS_BUFFER_TOO_SMALL);

    sim::io::CloseFile(pin);
    sim::io::CloseFile(file);
    // Two opens, then two controls with the refused one included, then cleanup before close for
    // the pin and the same pair for the file.
    const std::vector<std::string> expected = {"create", "create", "control", "control",
                                               "cleanup", "close", "cleanup", "close"};
    EXPECT_EQ(record.majors, expected);
    // TearDown deletes devices but not links, so the test removes its own.
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\??\\TessivoOpen");
    IoDeleteSymbolicLink(&link);
}

TEST_F(IoDeviceTest, FailedCreateLeavesNoFile) {
    Create(L"\\Device\\TessivoRefuse");
    record.createStatus = STATUS_ACCESS_DENIED;
    PFILE_OBJECT file = nullptr;
    // The create reaches the driver and is refused there, so no file object may be handed out or
    // stay counted as open.
    EXPECT_EQ(sim::io::CreateFile(L"\\Device\\TessivoRefuse", 0, &file), STATUS_ACCESS_DENIED);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(sim::io::CreateFile(L"\\Device\\Missing", 0, &file), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoDeviceTest, DeletedDeviceLivesUntilItsLastFileCloses) {
    PDEVICE_OBJECT device = Create(L"\\Device\\TessivoGone");
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::io::CreateFile(L"\\Device\\TessivoGone", 0, &file), STATUS_SUCCESS);
    // Deleting takes the name away at once, but the open file keeps the device object alive. The
    // live count stays one above the start until CloseFile, after which the device pointer must
    // not be used.
    IoDeleteDevice(device);
    EXPECT_EQ(sim::io::ReferenceDeviceByName(L"\\Device\\TessivoGone"), nullptr);
    EXPECT_EQ(sim::io::LiveDevices(), devicesBefore + 1);
    sim::io::CloseFile(file);   // the device's dispatch routines still run
    EXPECT_EQ(record.majors.back(), "close");
    EXPECT_EQ(sim::io::LiveDevices(), devicesBefore);
}

TEST_F(IoDeviceTest, AttachDetachAndDeleteOrder) {
    PDEVICE_OBJECT pdo = Create(NULL);
    PDEVICE_OBJECT fdo = Create(NULL);
    // The return value is the device directly below the new one. The upper stack size is the lower
    // one plus one: 1 + 1 = 2.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(fdo->StackSize, 2);
    {
        sim::ScopedBugCheckThrow throwing;
        EXPECT_THROW(IoDeleteDevice(fdo), sim::BugCheckError);   // still attached
    }
    // Takes the lower device, not the one being removed from the stack. Once detached, both can be
    // deleted.
    IoDetachDevice(pdo);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    IoDeleteDevice(fdo);
    IoDeleteDevice(pdo);
    EXPECT_EQ(driver->DeviceObject, nullptr);
}

}  // namespace
