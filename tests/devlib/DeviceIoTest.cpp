// Device I/O of the user-mode platform against the test driver: opening and closing, the status
// table, overlapped requests, METHOD_NEITHER buffers, pin creation, and a process that ends
// with a request in flight.
#include "KsTestSupport.h"

#include "KsUserLibrary.h"
#include "ProcessSupport.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "sim/process/UserThread.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using kstest::Bytes;
using kstest::DriverFixture;
using kstest::OpenTarget;
using kstest::KSPROPSETID_DevlibTest;

using DeviceIoTest = DriverFixture;

// The fixture already holds one open filter in filter_, so the counts start at 1 and the test's
// own open makes 2. One close must bring exactly one cleanup and one close. The second CloseHandle
// on the same value has to fail, which shows that the handle left the table at the first.
TEST_F(DeviceIoTest, OpenSendsCreateAndLastCloseSendsCleanupAndClose)
{
    EXPECT_EQ(testks::FilterOpens(), 1u);
    HANDLE handle = kstest::OpenTestFilter(0);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testks::FilterOpens(), 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 4, 0u) << "handles are multiples of 4";
    // User-mode handles fit in 32 bits even in a 64-bit process, so code that stores one in a
    // 32-bit field loses nothing.
    EXPECT_LT(reinterpret_cast<uintptr_t>(handle), uintptr_t(0x100000000));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(testks::Cleanups(), 1u);
    EXPECT_EQ(testks::Closes(), 1u);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceIoTest, OpenFailures)
{
    // Each row fails while the path is being resolved. An unknown device name gives "file not
    // found", while a path outside the device namespace and the bare prefix give "path not found".
    const struct {
        const wchar_t* path;
        DWORD error;
    } cases[] = {
        {L"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
        {L"C:\\Windows\\notepad.exe", ERROR_PATH_NOT_FOUND},
        {L"\\\\.\\", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Clears the last error so that a value left by the previous row cannot satisfy the check.
        SetLastError(0);
        HANDLE handle = CreateFileW(c.path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // From here the driver itself refuses the open, and its NTSTATUS must come back translated to
    // a Win32 error.
    testks::SetCreateStatus(STATUS_ACCESS_DENIED);
    EXPECT_EQ(kstest::OpenTestFilter(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // A creation disposition of 0 is no valid value. The refusing status is still set, so
    // ERROR_INVALID_PARAMETER instead of ERROR_ACCESS_DENIED shows that the argument check comes
    // before the driver's answer.
    EXPECT_EQ(CreateFileW(testks::kUserPath, GENERIC_READ, 0, NULL, 0, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// The final statuses a driver gives, as DeviceIoControl reports them.
TEST_F(DeviceIoTest, StatusTable)
{
    // STATUS_BUFFER_OVERFLOW is only a warning, yet DeviceIoControl returns FALSE for it as it
    // does for errors. The last row is a status that has no mapping of its own, and it falls back
    // to ERROR_GEN_FAILURE. The error of the success row is not compared.
    const struct {
        NTSTATUS status;
        BOOL result;
        DWORD error;
    } cases[] = {
        {STATUS_SUCCESS, TRUE, 0},
        {STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA},
        {STATUS_BUFFER_TOO_SMALL, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_INVALID_DEVICE_REQUEST, FALSE, ERROR_INVALID_FUNCTION},
        {STATUS_NOT_FOUND, FALSE, ERROR_NOT_FOUND},
        {STATUS_PROPSET_NOT_FOUND, FALSE, ERROR_SET_NOT_FOUND},
        {STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER},
        {STATUS_NOT_SUPPORTED, FALSE, ERROR_NOT_SUPPORTED},
        {STATUS_DEVICE_NOT_CONNECTED, FALSE, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_NO_SUCH_DEVICE, FALSE, ERROR_FILE_NOT_FOUND},
        {STATUS_DEVICE_REMOVED, FALSE, ERROR_DEVICE_REMOVED},
        {STATUS_CANCELLED, FALSE, ERROR_OPERATION_ABORTED},
        {STATUS_INSUFFICIENT_RESOURCES, FALSE, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_UNSUCCESSFUL, FALSE, ERROR_GEN_FAILURE},
        {static_cast<NTSTATUS>(0xC0FFEE01), FALSE, ERROR_GEN_FAILURE},
    };
    HANDLE handle = kstest::OpenTestFilter(0);  // synchronous handle
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (const auto& c : cases) {
        // The reply claims 24 bytes but carries no data, so the count checked below can only come
        // from the reply's information field. It stays within the 32-byte output.
        testks::QueueReply({c.status, 24, {}});
        UCHAR output[32];
        // Starts at a value no reply gives, so the check for 24 proves that the count was written,
        // on failures as well.
        DWORD bytes = 0xFFFF;
        SetLastError(0);
        // Without an OVERLAPPED the call returns only once the request is finished, so the result,
        // the last error and the count are all final here.
        BOOL ok = DeviceIoControl(handle, IOCTL_KS_PROPERTY, NULL, 0, output, sizeof(output), &bytes, NULL);
        EXPECT_EQ(ok, c.result) << std::hex << c.status;
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        }
        EXPECT_EQ(bytes, 24u) << "the byte count comes back for failures too";
    }
    CloseHandle(handle);
}

// METHOD_NEITHER hands the driver the caller's own pointers and lengths. The test therefore looks
// at both sides: what the driver recorded as input and output length, and what landed in the
// caller's array.
TEST_F(DeviceIoTest, MethodNeitherPassesTheCallersBuffers)
{
    UCHAR input[5] = {1, 2, 3, 4, 5};
    UCHAR output[7] = {};
    // Nine data bytes are offered for a 7-byte output. The copy must stop after 9, 8, 7, 6, 5, 4,
    // 3, so output[6] is 3 and the 2 and 1 are dropped.
    testks::QueueReply({STATUS_SUCCESS, 7, {9, 8, 7, 6, 5, 4, 3, 2, 1}});
    DWORD bytes = 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    // An overlapped call whose request finishes at once returns TRUE and fills in the byte count
    // directly. ERROR_IO_PENDING appears only when the driver keeps the request.
    EXPECT_TRUE(DeviceIoControl(filter_.GetHandle(), IOCTL_KS_PROPERTY, input, sizeof(input), output, sizeof(output),
                                &bytes, &overlapped));
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(output[6], 3) << "at most the output length is written";
    CloseHandle(overlapped.hEvent);
    std::vector<testks::Request> requests = testks::TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].input, std::vector<uint8_t>(input, input + 5));
    EXPECT_EQ(requests[0].outputLength, 7u);
}

TEST_F(DeviceIoTest, OverlappedRequestPendsAndCompletes)
{
    // An auto-reset event: one successful wait consumes the signal, so the waits below each tell
    // the state at that moment.
    HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
    OVERLAPPED overlapped = {};
    // A set low bit in hEvent is a Win32 convention that keeps the completion from being queued to
    // a completion port. The platform has to strip the bit before it uses the handle, or it would
    // signal the wrong value.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    UCHAR output[4] = {};
    DWORD bytes = 0;
    testks::PendNext(1);
    EXPECT_FALSE(DeviceIoControl(filter_.GetHandle(), IOCTL_KS_PROPERTY, NULL, 0, output, sizeof(output), &bytes,
                                 &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    // With bWait FALSE a request still in flight is reported as ERROR_IO_INCOMPLETE instead of
    // blocking this thread, which is also the one that completes the request below.
    EXPECT_FALSE(GetOverlappedResult(filter_.GetHandle(), &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));

    ASSERT_TRUE(testks::CompleteOldestPending({STATUS_SUCCESS, 3, {5, 6, 7}}));
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    // The request is already finished, so bWait TRUE has nothing to wait for. It must not consume
    // the auto-reset signal either, because the wait below still expects it.
    EXPECT_TRUE(GetOverlappedResult(filter_.GetHandle(), &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(output[2], 7);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the event (its low bit cleared) was set";
    CloseHandle(event);
}

TEST_F(DeviceIoTest, GetOverlappedResultWaitsAndReportsFailure)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD bytes = 0;
    // Both results start at values that the checks reject, so they must have been set by the call.
    BOOL ok = TRUE;
    DWORD error = 0;
    // The call blocks in GetOverlappedResult until the reply given as the second argument finishes
    // the request.
    kstest::RunPended(
        [&] {
            EXPECT_FALSE(DeviceIoControl(filter_.GetHandle(), IOCTL_KS_PROPERTY, NULL, 0, NULL, 0, &bytes, &overlapped));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            ok = GetOverlappedResult(filter_.GetHandle(), &overlapped, &bytes, TRUE);
            // The last error belongs to the thread and later calls may replace it, so it is saved
            // right after the call that set it.
            error = GetLastError();
        },
        {STATUS_BUFFER_OVERFLOW, 40, {}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, DWORD(ERROR_MORE_DATA));
    // The failure still delivers its count: 40 is the size the driver reports, although no output
    // buffer was passed.
    EXPECT_EQ(bytes, 40u);
    CloseHandle(overlapped.hEvent);
}

TEST_F(DeviceIoTest, ClosingTheHandleEndsWhatItLeftPending)
{
    HANDLE handle = kstest::OpenTestFilter();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD bytes = 0;
    testks::PendNext(1);
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_KS_PROPERTY, NULL, 0, NULL, 0, &bytes, &overlapped));
    EXPECT_EQ(testks::PendingCount(), 1u);
    // Closing the last handle sends the cleanup, and the driver cancels what is pending there. The
    // count must be 0 by the time CloseHandle returns.
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(testks::PendingCount(), 0u);
    // The handle is already closed, but the outcome stands in the OVERLAPPED, so it can still be
    // read. STATUS_CANCELLED arrives as ERROR_OPERATION_ABORTED, as in StatusTable. The OVERLAPPED
    // and its event must therefore outlive the handle.
    EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(overlapped.hEvent);
}

TEST_F(DeviceIoTest, BadHandlesAndArguments)
{
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(NULL, IOCTL_KS_PROPERTY, NULL, 0, NULL, 0, &bytes, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    EXPECT_FALSE(DeviceIoControl(event, IOCTL_KS_PROPERTY, NULL, 0, NULL, 0, &bytes, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << "an event is no device";
    CloseHandle(event);
    // The byte count may be NULL only together with an OVERLAPPED. Here both are NULL, so the call
    // is refused although the handle is good.
    EXPECT_FALSE(DeviceIoControl(filter_.GetHandle(), IOCTL_KS_PROPERTY, NULL, 0, NULL, 0, NULL, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "a synchronous call needs its byte count";
    // All three calls were turned down before the driver saw a request.
    EXPECT_TRUE(testks::TakeRequests().empty());
}

// A handle opened without read access cannot send a request that needs it.
TEST_F(DeviceIoTest, ControlCodeAccessIsChecked)
{
    HANDLE handle = CreateFileW(testks::kUserPath, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    // The access a request needs is encoded in its control code, and IOCTL_KS_READ_STREAM asks for
    // read access. The check compares it with the access granted at open, so the driver receives
    // nothing.
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_KS_READ_STREAM, NULL, 0, NULL, 0, &bytes, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(testks::TakeRequests().empty());
    CloseHandle(handle);
}

// The connect request of a pin, with a WAVEFORMATEX-sized format behind its KSDATAFORMAT.
struct PinConnectBuffer {
    KSPIN_CONNECT connect;
    // Stands where KSDATAFORMAT has its FormatSize, directly behind the KSPIN_CONNECT. With the 15
    // ULONGs after it, it makes up the 64 bytes: 4 + 60.
    ULONG formatSize;
    ULONG formatRest[15];   // rest of the 64-byte KSDATAFORMAT
    UCHAR waveFormat[18];
};

PinConnectBuffer MakeConnect(ULONG pinId)
{
    PinConnectBuffer buffer;
    // Zeroes whatever is not set below, such as PinToHandle and the format's GUIDs.
    memset(&buffer, 0, sizeof(buffer));
    buffer.connect.Interface.Set = KSINTERFACESETID_Standard;
    buffer.connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    buffer.connect.Medium.Set = KSMEDIUMSETID_Standard;
    buffer.connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    buffer.connect.PinId = pinId;
    buffer.connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    buffer.connect.Priority.PrioritySubClass = 1;
    // Counts the whole format, header and wave format together: 82 bytes. The pin creation takes
    // the length of the variable part from this field.
    buffer.formatSize = 64 + 18;
    // Distinct bytes 0x40 to 0x51, so a shifted or shortened copy shows in the comparison.
    for (int i = 0; i < 18; ++i) buffer.waveFormat[i] = static_cast<UCHAR>(0x40 + i);
    return buffer;
}

TEST_F(DeviceIoTest, PinCreateCarriesTheConnectRequest)
{
    PinConnectBuffer connect = MakeConnect(1);
    HANDLE pin = INVALID_HANDLE_VALUE;
    // DynKsCreatePin returns the Win32 error as its value, so GetLastError is not consulted here.
    ASSERT_EQ(DynKsCreatePin(filter_.GetHandle(), &connect.connect, &pin), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(testks::PinCreates(), 1u);
    // The sum is used instead of sizeof(PinConnectBuffer), because the 18-byte tail leaves padding
    // at the end of the struct that is not part of the request.
    const size_t connectBytes = sizeof(KSPIN_CONNECT) + 64 + 18;
    std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(&connect),
                                  reinterpret_cast<const uint8_t*>(&connect) + connectBytes);
    EXPECT_EQ(testks::LastPinCreateParameters(), expected);

    // Requests on the pin handle reach the driver on the pin's file object.
    OpenTarget pinTarget;
    pinTarget.SetHandle(pin);
    // The property must exist in the driver before it can be set. It starts at KSSTATE_STOP so
    // that the change to KSSTATE_PAUSE is visible.
    testks::SetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, kstest::U32Value(KSSTATE_STOP));
    KSSTATE state = KSSTATE_PAUSE;
    EXPECT_EQ(pinTarget.SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &state, sizeof(state)),
              S_OK);
    std::vector<testks::Request> requests = testks::TakeRequests();
    // Only the property request is listed. The pin's creation is an open and is counted by
    // PinCreates instead.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].onPin);
    EXPECT_EQ(testks::PropertyValue(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE),
              kstest::U32Value(KSSTATE_PAUSE));

    uint32_t cleanups = testks::Cleanups();
    // The target closes the pin handle it was given, so the test must not close pin again.
    EXPECT_TRUE(pinTarget.Close());
    EXPECT_EQ(testks::Cleanups(), cleanups + 1);
}

TEST_F(DeviceIoTest, PinCreateFailuresAreWin32Errors)
{
    PinConnectBuffer connect = MakeConnect(0);
    HANDLE pin = INVALID_HANDLE_VALUE;
    testks::SetCreateStatus(STATUS_NO_MATCH);
    EXPECT_EQ(DynKsCreatePin(filter_.GetHandle(), &connect.connect, &pin), DWORD(1169));  // ERROR_NO_MATCH
    testks::SetCreateStatus(STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DynKsCreatePin(filter_.GetHandle(), &connect.connect, &pin), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(pin, INVALID_HANDLE_VALUE);
    // Lets the driver accept creations again, so the two failures below can only come from the
    // checks on the handle and the format size.
    testks::SetCreateStatus(STATUS_SUCCESS);
    EXPECT_EQ(DynKsCreatePin(NULL, &connect.connect, &pin), DWORD(ERROR_INVALID_HANDLE));
    connect.formatSize = 10;  // shorter than a KSDATAFORMAT
    EXPECT_EQ(DynKsCreatePin(filter_.GetHandle(), &connect.connect, &pin), DWORD(ERROR_INVALID_PARAMETER));
    // None of the four attempts may count as a created pin, neither those the driver refused nor
    // those stopped earlier.
    EXPECT_EQ(testks::PinCreates(), 0u);
}

// A process that ends while one of its threads waits in SyncIoctl: the thread leaves only after
// its request has finished, so the driver never writes into a stack that is gone. The driver
// here completes the request only some time after the process's end closed the handle.
TEST_F(DeviceIoTest, ProcessEndingWithARequestInFlight)
{
    // With true the driver cancels the request during cleanup. With false it keeps the request
    // beyond the closing of the handle, and the test has to complete it.
    for (bool cleanupCancels : {true, false}) {
        testks::SetCleanupCancels(cleanupCancels);
        proctest::TestProcess host(L"host.exe");
        // Opened inside the host process, so the handle belongs to that process and is closed when
        // it ends.
        HANDLE handle = host.Run([] { return kstest::OpenTestFilter(); });
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);

        testks::PendNext(1);
        std::atomic<bool> returned{false};
        auto* requester = new proctest::ProcessThread(host.Get(), "requester", [&] {
            // The request writes into this stack array, so the thread's stack must stay alive
            // until the driver is done with it.
            UCHAR output[64];
            ULONG count = 0;
            CKsIrpTarget::SyncIoctl(handle, IOCTL_KS_PROPERTY, NULL, 0, output, sizeof(output), &count);
            returned = true;
        });
        ASSERT_TRUE(requester->Started());
        // Terminate may only come once the request is in the driver, otherwise there would be
        // nothing in flight to test.
        ASSERT_TRUE(kstest::WaitUntil([] { return testks::PendingCount() == 1; }));

        uint32_t cleanups = testks::Cleanups();
        // Must return without waiting for the requester: when cleanup does not cancel, this same
        // thread completes the request only afterwards.
        host.Get().Terminate(3);
        EXPECT_EQ(testks::Cleanups(), cleanups + 1) << "the process's end closed the handle";
        if (!cleanupCancels) {
            // Gives the requester time to leave too early. The completion below then fills all 64
            // bytes of its output, so a stack already gone would be written to.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(testks::PendingCount(), 1u);
            // The request still references the caller's buffers: write into them now.
            EXPECT_TRUE(testks::CompleteOldestPending({STATUS_SUCCESS, 64, std::vector<uint8_t>(64, 0x5A)}));
        }
        EXPECT_TRUE(requester->Join());
        delete requester;
        // The flag is set right after SyncIoctl, so false means that the call never returned to
        // the lambda, even though its request succeeded in the second round.
        EXPECT_FALSE(returned) << "the thread unwound";
        EXPECT_EQ(testks::PendingCount(), 0u);
    }
}

}  // namespace
