// The test driver's dispatch routines. Kernel-mode code: it sees only the kernel headers.
#include <wdm.h>
#include <ks.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "TestKsDriver.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/Thread.h"

namespace testks {

namespace {

// FsContext of a pin instance's file object.
void* const kPinContext = reinterpret_cast<void*>(static_cast<uintptr_t>(0x50494E));

// Key of the property table. Ids are only meaningful within their set, so both take part in the
// key.
struct PropertyKey {
    GUID set;
    ULONG id;
    // Orders by the raw bytes of the GUID, then by id. The byte order has no meaning of its own,
    // but std::map needs a consistent strict order; two keys with the same set and ids 1 and 2 are
    // told apart by the id alone.
    bool operator<(const PropertyKey& other) const
    {
        int c = std::memcmp(&set, &other.set, sizeof(GUID));
        return c != 0 ? c < 0 : id < other.id;
    }
};

struct DriverState {
    std::mutex lock;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::vector<Request> requests;
    std::deque<Reply> replies;
    std::deque<PIRP> pending;
    uint32_t pendNext = 0;
    std::map<PropertyKey, std::vector<uint8_t>> properties;
    std::map<std::pair<ULONG, ULONG>, std::vector<uint8_t>> pinProperties;
    std::vector<uint32_t> resets;
    std::vector<uint8_t> written;
    NTSTATUS createStatus = STATUS_SUCCESS;
    bool cleanupCancels = true;
    uint32_t filterOpens = 0;
    uint32_t pinCreates = 0;
    uint32_t cleanups = 0;
    uint32_t closes = 0;
    std::vector<uint8_t> lastPinParameters;
};

// Built on first use and never deleted, so the reference stays valid for the life of the process.
DriverState& State()
{
    static DriverState* state = new DriverState;  // completions may run at host exit
    return *state;
}

// Ends an IRP. The status block is filled in before IoCompleteRequest, because the IRP may be gone
// once that call returns; for the same reason the result comes from the parameter and not from
// irp->IoStatus.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Answers an IRP with a scripted reply, either at once from the dispatch routine or later from
// CompleteOldestPending. The copy is cut to the caller's buffer, but status and information are
// passed on as scripted: a 16-byte output sent to a 4-byte buffer copies 4 bytes and still reports
// the reply's own information value.
NTSTATUS ApplyReply(PIRP irp, const Reply& reply)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (irp->UserBuffer != NULL && !reply.output.empty()) {
        size_t bytes = reply.output.size() < outputLength ? reply.output.size() : outputLength;
        std::memcpy(irp->UserBuffer, reply.output.data(), bytes);
    }
    return Complete(irp, reply.status, reply.information);
}

// Cancel routine of a pended IRP. It finishes the IRP even when the list no longer holds it, since
// CompleteOldestPending may have popped it first and left it to this routine.
VOID CancelPending(PDEVICE_OBJECT device, PIRP irp)
{
    // The I/O manager enters a cancel routine with the cancel spin lock held and the old IRQL
    // saved in the IRP. It is released before the state lock is taken, so the two are not held
    // together here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        DriverState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
            if (*it == irp) {
                s.pending.erase(it);
                break;
            }
        }
    }
    Complete(irp, STATUS_CANCELLED, 0);
}

// Called with the state lock held.
NTSTATUS PendLocked(DriverState& s, PIRP irp)
{
    // Once marked pending, the IRP obliges its dispatch routine to return STATUS_PENDING, even if
    // it is cancelled a moment later.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelPending);
    // Exchanging the routine for NULL decides who owns the IRP. A non-NULL result means the cancel
    // routine has not been started and will not be, so this path takes the IRP. NULL means
    // CancelPending is already running; it waits for the state lock, so the IRP is still queued
    // below and CancelPending then finds and removes it.
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        // Cancelled before the routine was in place: complete it here.
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        return STATUS_CANCELLED;
    }
    s.pending.push_back(irp);
    return STATUS_PENDING;
}

NTSTATUS AnswerProperty(DriverState& s, PIRP irp, const UCHAR* input, ULONG inputLength, PUCHAR output,
                        ULONG outputLength)
{
    if (input == NULL || inputLength < sizeof(KSPROPERTY)) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KSPROPERTY property;
    std::memcpy(&property, input, sizeof(property));
    bool setKnown = false;
    for (const auto& entry : s.properties) {
        if (IsEqualGUID(entry.first.set, property.Set)) setKnown = true;
    }
    if (!setKnown) {
        return Complete(irp, STATUS_PROPSET_NOT_FOUND, 0);
    }
    if (property.Flags & KSPROPERTY_TYPE_SETSUPPORT) {
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    std::vector<uint8_t>* found = nullptr;
    if (IsEqualGUID(property.Set, KSPROPSETID_Pin) && inputLength >= sizeof(KSP_PIN)) {
        KSP_PIN pin;
        std::memcpy(&pin, input, sizeof(pin));
        auto perPin = s.pinProperties.find({pin.PinId, property.Id});
        if (perPin != s.pinProperties.end()) found = &perPin->second;
    }
    if (found == nullptr) {
        auto it = s.properties.find(PropertyKey{property.Set, property.Id});
        if (it == s.properties.end()) {
            return Complete(irp, STATUS_NOT_FOUND, 0);
        }
        found = &it->second;
    }
    std::vector<uint8_t>& value = *found;
    ULONG size = static_cast<ULONG>(value.size());
    if (property.Flags & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (outputLength == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
        if (outputLength < sizeof(ULONG) || output == NULL) return Complete(irp, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG));
        ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
        std::memcpy(output, &access, sizeof(access));
        return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    if (outputLength == 0) {
        return Complete(irp, STATUS_BUFFER_OVERFLOW, size);
    }
    if (outputLength < size || output == NULL) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, size);
    }
    if (property.Flags & KSPROPERTY_TYPE_GET) {
        std::memcpy(output, value.data(), size);
        return Complete(irp, STATUS_SUCCESS, size);
    }
    if (property.Flags & KSPROPERTY_TYPE_SET) {
        value.assign(output, output + outputLength);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const UCHAR* input = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    PUCHAR output = static_cast<PUCHAR>(irp->UserBuffer);

    DriverState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    Request request;
    request.major = IRP_MJ_DEVICE_CONTROL;
    request.code = code;
    if (input != NULL) request.input.assign(input, input + inputLength);
    request.outputLength = outputLength;
    request.hasOutput = output != NULL;
    request.onPin = stack->FileObject != NULL && stack->FileObject->FsContext == kPinContext;
    request.fromUserMode = irp->RequestorMode == UserMode;
    s.requests.push_back(std::move(request));

    if (s.pendNext > 0) {
        --s.pendNext;
        NTSTATUS status = PendLocked(s, irp);
        guard.unlock();
        if (status != STATUS_PENDING) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        return STATUS_PENDING;  // marked pending: reported as pending whatever became of it
    }
    if (!s.replies.empty()) {
        Reply reply = std::move(s.replies.front());
        s.replies.pop_front();
        guard.unlock();
        return ApplyReply(irp, reply);
    }
    if (code == IOCTL_KS_PROPERTY) {
        return AnswerProperty(s, irp, input, inputLength, output, outputLength);
    }
    if (code == IOCTL_KS_RESET_STATE && input != NULL && inputLength == sizeof(ULONG)) {
        ULONG reset = 0;
        std::memcpy(&reset, input, sizeof(reset));
        s.resets.push_back(reset);
        guard.unlock();
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    if ((code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM) && output != NULL &&
        outputLength >= sizeof(KSSTREAM_HEADER)) {
        // The headers lie in the caller's memory (METHOD_NEITHER), each Size bytes long.
        ULONG offset = 0;
        while (outputLength - offset >= sizeof(KSSTREAM_HEADER)) {
            KSSTREAM_HEADER header;
            std::memcpy(&header, output + offset, sizeof(header));
            if (header.Size < sizeof(KSSTREAM_HEADER) || header.Size > outputLength - offset) break;
            auto* data = static_cast<uint8_t*>(header.Data);
            if (code == IOCTL_KS_WRITE_STREAM && data != NULL) {
                s.written.insert(s.written.end(), data, data + header.DataUsed);
            } else if (data != NULL) {
                for (ULONG i = 0; i < header.FrameExtent; ++i) data[i] = static_cast<uint8_t>(i);
                header.DataUsed = header.FrameExtent;
                std::memcpy(output + offset, &header, sizeof(header));
            }
            offset += header.Size;
        }
        guard.unlock();
        return Complete(irp, STATUS_SUCCESS, offset);
    }
    guard.unlock();
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// A file object with a related file is a pin create, one without is a filter open. A scripted
// failure status skips both branches, so neither counter moves.
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    DriverState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    NTSTATUS status = s.createStatus;
    if (NT_SUCCESS(status) && file != NULL && file->RelatedFileObject != NULL) {
        const void* parameters = NULL;
        ULONG parameterBytes = 0;
        // The pin's name carries binary parameters after the object class. They must hold at least
        // a KSPIN_CONNECT; all of them are kept, including any data format that follows it.
        if (!TessivoKsSplitCreateName(file->FileName.Buffer, file->FileName.Length, KSSTRING_Pin, &parameters,
                                      &parameterBytes) ||
            parameterBytes < sizeof(KSPIN_CONNECT)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            const UCHAR* bytes = static_cast<const UCHAR*>(parameters);
            s.lastPinParameters.assign(bytes, bytes + parameterBytes);
            // Marks the file object, so DispatchDeviceControl can report later requests on it as
            // onPin.
            file->FsContext = kPinContext;
            ++s.pinCreates;
        }
    } else if (NT_SUCCESS(status)) {
        ++s.filterOpens;
    }
    guard.unlock();
    return Complete(irp, status, 0);
}

// Runs when the last handle to a file is closed. It collects that file's pended IRPs under the
// lock and completes them after releasing it.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::vector<PIRP> cancelled;
    {
        DriverState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        ++s.cleanups;
        // With cleanupCancels false the loop does not run at all, and the requests stay queued.
        for (auto it = s.pending.begin(); s.cleanupCancels && it != s.pending.end();) {
            PIRP pended = *it;
            // An IRP whose cancel routine is already gone belongs to CancelPending, so it stays in
            // the list for that routine to remove.
            if (IoGetCurrentIrpStackLocation(pended)->FileObject == file && IoSetCancelRoutine(pended, NULL) != NULL) {
                cancelled.push_back(pended);
                it = s.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The handle is gone: what it left pending ends now.
    for (PIRP pended : cancelled) {
        Complete(pended, STATUS_CANCELLED, 0);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    {
        DriverState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        ++s.closes;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

void ResetLocked(DriverState& s)
{
    s.requests.clear();
    s.replies.clear();
    s.pendNext = 0;
    s.properties.clear();
    s.pinProperties.clear();
    s.resets.clear();
    s.written.clear();
    s.createStatus = STATUS_SUCCESS;
    s.cleanupCancels = true;
    s.filterOpens = s.pinCreates = s.cleanups = s.closes = 0;
    s.lastPinParameters.clear();
}

}  // namespace

void Load()
{
    DriverState& s = State();
    PDRIVER_OBJECT driver = sim::io::CreateDriverObject(L"\\Driver\\TessivoTestKs");
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;

    UNICODE_STRING deviceName = RTL_CONSTANT_STRING(L"\\Device\\TessivoTestKs");
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(L"\\??\\TessivoTestKs");
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_KS, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        sim::BugCheck("test driver: IoCreateDevice failed");
    }
    // Outside DriverEntry the I/O manager does not clear this flag itself, and a device that keeps
    // it cannot be opened.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(IoCreateSymbolicLink(&linkName, &deviceName))) {
        sim::BugCheck("test driver: IoCreateSymbolicLink failed");
    }
    std::lock_guard<std::mutex> guard(s.lock);
    ResetLocked(s);
    s.driver = driver;
    s.device = device;
}

// Takes the pointers out of the state under the lock and deletes the objects after releasing it. A
// second call finds a null driver and returns.
void Unload()
{
    DriverState& s = State();
    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        driver = s.driver;
        device = s.device;
        s.driver = nullptr;
        s.device = nullptr;
        ResetLocked(s);
    }
    if (driver == nullptr) return;
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(L"\\??\\TessivoTestKs");
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(device);
    sim::io::DeleteDriverObject(driver);
}

// Replaces the remaining count and does not add to it; 0 stops further pending.
void PendNext(uint32_t count)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().pendNext = count;
}

size_t PendingCount()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().pending.size();
}

// Pops from the front until it wins an IRP from its cancel routine. If the oldest is being
// cancelled, it is dropped from the list and the next one gets the reply.
bool CompleteOldestPending(const Reply& reply)
{
    PIRP irp = NULL;
    {
        DriverState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        while (!s.pending.empty() && irp == NULL) {
            PIRP candidate = s.pending.front();
            s.pending.pop_front();
            // A request whose cancel routine is running already belongs to it.
            if (IoSetCancelRoutine(candidate, NULL) != NULL) irp = candidate;
        }
    }
    if (irp == NULL) return false;
    ApplyReply(irp, reply);
    return true;
}

void QueueReply(const Reply& reply)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().replies.push_back(reply);
}

// Adds or overwrites a value. The first id added also makes its set known to set-support queries.
void SetProperty(const GUID& set, uint32_t id, const std::vector<uint8_t>& value)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().properties[PropertyKey{set, id}] = value;
}

// Returns a copy; an unknown property gives an empty vector, just like a stored empty value.
std::vector<uint8_t> PropertyValue(const GUID& set, uint32_t id)
{
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().properties.find(PropertyKey{set, id});
    return it != State().properties.end() ? it->second : std::vector<uint8_t>();
}

void SetPinProperty(uint32_t pinId, uint32_t id, const std::vector<uint8_t>& value)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().pinProperties[{pinId, id}] = value;
}

std::vector<uint32_t> Resets()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().resets;
}

std::vector<uint8_t> WrittenBytes()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().written;
}

void SetCleanupCancels(bool cancels)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().cleanupCancels = cancels;
}

void SetCreateStatus(int32_t status)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().createStatus = status;
}

// Hands over the recorded requests and leaves the list empty, so the next call returns only later
// ones.
std::vector<Request> TakeRequests()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return std::exchange(State().requests, {});
}

uint32_t FilterOpens()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().filterOpens;
}

uint32_t PinCreates()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().pinCreates;
}

uint32_t Cleanups()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().cleanups;
}

uint32_t Closes()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().closes;
}

std::vector<uint8_t> LastPinCreateParameters()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().lastPinParameters;
}

}  // namespace testks
