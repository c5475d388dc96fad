// The I/O manager's own side: driver objects, files on devices, control requests for the
// user-mode half, counts for leak checks, the user-mapping seam.
#include "IoManager.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "IoInternal.h"
#include "MdlUserMapping.h"
#include "ObjectNamespace.h"
#include "sim/kernel/Thread.h"

namespace sim::io {

namespace {

// Leak-check counters, atomic because files and drivers may come and go on several threads.
// g_openFiles rises only after a create succeeded, so a refused open leaves it unchanged.
std::atomic<size_t> g_driverObjects{0};
std::atomic<size_t> g_openFiles{0};
// Not owned: the pointer is stored and handed out as it is, so whoever installs a mapper keeps it
// alive for as long as it can be fetched.
std::atomic<MdlUserMapper*> g_mapper{nullptr};

// Returns the constant instead of reading irp->IoStatus back, because completing the IRP can free
// it.
NTSTATUS NTAPI DefaultDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Standard layout, so the driver object's address is the block's.
struct DriverBlock {
    // Must stay the first member: DeleteDriverObject casts the driver object's address back to the
    // whole block.
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    WCHAR name[128];
};

// A host-side wait for an IRP the I/O manager sent itself.
struct Waiter {
    // done is set and tested under the lock, so a request that completes inside IoCallDriver,
    // before Wait is reached, is not lost: Wait then sees done and returns at once.
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    IO_STATUS_BLOCK status{};

    void Signal(const IO_STATUS_BLOCK& s) {
        std::lock_guard<std::mutex> guard(lock);
        status = s;
        done = true;
        cv.notify_all();
    }
    IO_STATUS_BLOCK Wait() {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [this] { return done; });
        return status;
    }
};

struct FileBlock {
    FILE_OBJECT object;
    // Bytes rather than characters, because CreateRelatedFile takes a byte count that need not be
    // a multiple of a character.
    std::vector<unsigned char> name;   // FileName's buffer
    PDEVICE_OBJECT referenced;         // the device the file holds a reference on
};

// The I/O manager keeps its record of a file behind FileObjectExtension.
FileBlock* BlockOf(PFILE_OBJECT file) { return static_cast<FileBlock*>(file->FileObjectExtension); }

// Sends an IRP carrying only a major function and the file, and waits for it.
IO_STATUS_BLOCK SendFileRequest(PFILE_OBJECT file, UCHAR major, ACCESS_MASK access, bool* sent) {
    *sent = false;
    PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    IO_STATUS_BLOCK failed{};
    failed.Status = STATUS_INSUFFICIENT_RESOURCES;
    // *sent is still false here, and the caller gets STATUS_INSUFFICIENT_RESOURCES as if the
    // request had ended with it.
    if (irp == NULL) return failed;
    // Lives on this stack frame, which is enough because the function does not return before the
    // IRP has completed.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = file;
    if (major == IRP_MJ_CREATE) sp->Parameters.Create.SecurityContext = &security;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<struct _ETHREAD*>(&sim::Thread::Current().Header);
    // Shared with the finish routine, which may still be leaving Signal on another thread when
    // Wait returns here. Each side's reference keeps the mutex alive until both are through.
    auto waiter = std::make_shared<Waiter>();
    SetIrpFinish(irp, [waiter](PIRP finished) {
        // The status block is part of the IRP, so it is copied out before the IRP is freed.
        IO_STATUS_BLOCK status = finished->IoStatus;
        IoFreeIrp(finished);
        waiter->Signal(status);
    });
    *sent = true;
    // The return value is dropped: the finish routine delivers the final status whether the driver
    // completes at once or returns STATUS_PENDING.
    IoCallDriver(top, irp);
    return waiter->Wait();
}

std::mutex g_closedHookLock;
std::function<void(PDEVICE_OBJECT)> g_closedHook;

// Ends both a closed file and one whose create failed, so the hook runs in both cases. It runs
// after the reference is dropped, so a count taken then no longer includes this file.
void FreeFile(FileBlock* block) {
    PDEVICE_OBJECT device = block->referenced;
    DereferenceDevice(device);
    delete block;
    std::function<void(PDEVICE_OBJECT)> hook;
    {
        // The hook is copied under the lock but called outside it, so it may close another file or
        // replace itself without deadlock. A hook already copied can therefore still run after
        // SetFileClosedHook has replaced it.
        std::lock_guard<std::mutex> guard(g_closedHookLock);
        hook = g_closedHook;
    }
    if (hook) hook(device);
}

// Takes over the device reference its caller acquired: a failed create gives it back through
// FreeFile here, a successful one keeps it until CloseFile.
int32_t OpenOn(PDEVICE_OBJECT device, PFILE_OBJECT related, const void* name, size_t nameBytes,
               uint32_t desiredAccess, _FILE_OBJECT** file) {
    auto* block = new FileBlock{};
    block->referenced = device;
    block->name.assign(static_cast<const unsigned char*>(name), static_cast<const unsigned char*>(name) + nameBytes);
    block->name.resize(nameBytes + sizeof(WCHAR), 0);   // a terminator past Length, as Windows leaves
    PFILE_OBJECT f = &block->object;
    f->FileObjectExtension = block;
    f->Type = IO_TYPE_FILE;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device;
    f->RelatedFileObject = related;
    f->FileName.Buffer = reinterpret_cast<PWSTR>(block->name.data());
    // Both callers cap nameBytes at 65533, so adding the terminator still fits a USHORT. For
    // L"\\wave", five characters, Length is 10 and MaximumLength is 12.
    f->FileName.Length = (USHORT)nameBytes;
    f->FileName.MaximumLength = (USHORT)(nameBytes + sizeof(WCHAR));
    f->ReadAccess = (desiredAccess & 0x80000001u) ? TRUE : FALSE;    // GENERIC_READ / FILE_READ_DATA
    f->WriteAccess = (desiredAccess & 0x40000002u) ? TRUE : FALSE;   // GENERIC_WRITE / FILE_WRITE_DATA
    bool sent = false;
    IO_STATUS_BLOCK status = SendFileRequest(f, IRP_MJ_CREATE, desiredAccess, &sent);
    // A file whose create failed gets no cleanup or close request; its block is just freed, and
    // the caller's *file stays null.
    if (!NT_SUCCESS(status.Status)) {
        FreeFile(block);
        return status.Status;
    }
    f->Flags |= FO_HANDLE_CREATED;
    ++g_openFiles;
    *file = f;
    return status.Status;
}

void ReferenceThunk(void* device) { ReferenceDeviceObject(static_cast<PDEVICE_OBJECT>(device)); }

}  // namespace

_DRIVER_OBJECT* CreateDriverObject(const std::wstring& name) {
    auto* block = new DriverBlock{};
    // Keeps room for a terminator, which comes from the zeroed block: a name of 127 characters
    // fits whole, one of 128 or more is cut to 127.
    size_t count = name.size() < RTL_NUMBER_OF(block->name) ? name.size() : RTL_NUMBER_OF(block->name) - 1;
    wmemcpy(block->name, name.data(), count);
    PDRIVER_OBJECT driver = &block->object;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    driver->DriverName.Buffer = block->name;
    driver->DriverName.Length = (USHORT)(count * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    for (auto& dispatch : driver->MajorFunction) dispatch = DefaultDispatch;
    ++g_driverObjects;
    return driver;
}

void DeleteDriverObject(_DRIVER_OBJECT* driver) {
    if (driver == nullptr) return;
    // DeviceObject heads the driver's list of devices, and those devices point back at the driver
    // object about to be freed.
    if (driver->DeviceObject != NULL) sim::BugCheck("driver object deleted while it still has devices");
    delete reinterpret_cast<DriverBlock*>(driver);
    --g_driverObjects;
}

_DEVICE_OBJECT* ReferenceDeviceByName(const std::wstring& path, std::wstring* remainder) {
    return static_cast<PDEVICE_OBJECT>(ObjectNamespace::Instance().ResolveAndReference(path, remainder, ReferenceThunk));
}

void DereferenceDevice(_DEVICE_OBJECT* device) { DereferenceDeviceObject(device); }

int32_t CreateFile(const std::wstring& path, uint32_t desiredAccess, _FILE_OBJECT** file) {
    if (file == nullptr) return STATUS_INVALID_PARAMETER;
    *file = nullptr;
    std::wstring remainder;
    PDEVICE_OBJECT device = ReferenceDeviceByName(path, &remainder);
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    size_t bytes = remainder.size() * sizeof(WCHAR);
    // The limit is 65533 bytes: 32766 characters (65532 bytes) pass, 32767 (65534 bytes) do not.
    // This exit drops the lookup's reference itself, since OpenOn has not taken it over yet.
    if (bytes > 0xFFFF - sizeof(WCHAR)) {
        DereferenceDevice(device);
        return STATUS_OBJECT_NAME_INVALID;
    }
    return OpenOn(device, nullptr, remainder.data(), bytes, desiredAccess, file);
}

int32_t CreateRelatedFile(_FILE_OBJECT* related, const void* name, uint16_t nameBytes, uint32_t desiredAccess,
                          _FILE_OBJECT** file) {
    if (file == nullptr || related == nullptr || (name == nullptr && nameBytes != 0)) return STATUS_INVALID_PARAMETER;
    *file = nullptr;
    if (nameBytes > 0xFFFF - sizeof(WCHAR)) return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT device = related->DeviceObject;
    // No name lookup took a reference here, so the new file takes its own and holds the device
    // even after `related` is closed.
    ReferenceDeviceObject(device);
    return OpenOn(device, related, name, nameBytes, desiredAccess, file);
}

void SetFileClosedHook(std::function<void(PDEVICE_OBJECT device)> hook) {
    std::lock_guard<std::mutex> guard(g_closedHookLock);
    g_closedHook = std::move(hook);
}

void CloseFile(_FILE_OBJECT* file) {
    if (file == nullptr) return;
    bool sent = false;
    // Each request is waited for, so cleanup has completed before close is sent. Their results are
    // ignored: the file is freed whatever the driver answers.
    SendFileRequest(file, IRP_MJ_CLEANUP, 0, &sent);
    SendFileRequest(file, IRP_MJ_CLOSE, 0, &sent);
    --g_openFiles;
    FreeFile(BlockOf(file));
}

namespace {

// False when the request could not be built; *returned gets what the driver returned.
bool SendDeviceControl(PFILE_OBJECT file, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                       ULONG outputLength, bool userMode, Completion done, NTSTATUS* returned) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
    PIRP irp = BuildDeviceControlIrp(code, top, input, inputLength, output, outputLength, FALSE,
                                     [done = std::move(done)](const IO_STATUS_BLOCK& status) {
                                         if (done) done(status.Status, status.Information);
                                     });
    if (irp == NULL) return false;
    // The file must be in place before IoCallDriver, which makes this next location the top
    // driver's current one.
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->RequestorMode = userMode ? UserMode : KernelMode;
    *returned = IoCallDriver(top, irp);
    // The IRP may already be completed and freed by now, so nothing after the call touches it.
    return true;
}

}  // namespace

int32_t DeviceControl(_FILE_OBJECT* file, uint32_t ioControlCode, void* input, uint32_t inputLength, void* output,
                      uint32_t outputLength, bool userMode, Completion done) {
    // This value survives only when the IRP could not be built, so the helper's result needs no
    // check.
    NTSTATUS returned = STATUS_INSUFFICIENT_RESOURCES;
    SendDeviceControl(file, ioControlCode, input, inputLength, output, outputLength, userMode, std::move(done),
                      &returned);
    return returned;
}

int32_t DeviceControlSync(_FILE_OBJECT* file, uint32_t ioControlCode, void* input, uint32_t inputLength, void* output,
                          uint32_t outputLength, bool userMode, uint64_t* information) {
    auto waiter = std::make_shared<Waiter>();
    NTSTATUS returned = STATUS_SUCCESS;
    bool sent = SendDeviceControl(file, ioControlCode, input, inputLength, output, outputLength, userMode,
                                  [waiter](int32_t status, uint64_t info) {
                                      IO_STATUS_BLOCK s{};
                                      s.Status = status;
                                      s.Information = (ULONG_PTR)info;
                                      waiter->Signal(s);
                                  },
                                  &returned);
    if (!sent) {
        if (information != nullptr) *information = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Waits even if the driver returned an error or STATUS_PENDING; the result comes from the
    // completion, not from `returned`. The calling thread must not be the one the completion
    // depends on.
    IO_STATUS_BLOCK status = waiter->Wait();
    if (information != nullptr) *information = status.Information;
    return status.Status;
}

size_t OpenFiles() { return g_openFiles.load(); }

size_t LiveDriverObjects() { return g_driverObjects.load(); }

void SetMdlUserMapper(MdlUserMapper* mapper) { g_mapper.store(mapper); }

MdlUserMapper* GetMdlUserMapper() { return g_mapper.load(); }

}  // namespace sim::io
