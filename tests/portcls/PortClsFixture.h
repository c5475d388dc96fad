// The fixture of the PortCls stand-in's tests: a bus PDO with a device node, the test adapter
// driver on it, filter handles opened as user mode opens them, and property requests.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PcTestDriver.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"

namespace pcfixture {


using pctest::State;

// Gives each test a fresh driver stack and checks on the way out that nothing was left behind.
// SetUp creates a bus driver with a PDO and runs the test driver's entry; a test then calls Start,
// opens the filter and sends property, PnP or power requests. Request builders produce the byte
// layouts that Property passes on. TearDown closes handles, removes the device, unloads the driver
// and only then checks pool and object counts. The added_, removed_ and files_ members tell it
// what is still to be undone.
inline const ULONG kPcTag = TessivoPoolTag("PcLs");
inline const ULONG kAdapterTag = TessivoPoolTag("PcCr");

inline NTSTATUS BusComplete(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Read into a local because the IRP may no longer exist after IoCompleteRequest. A request the
    // bus does not handle keeps the status it came with, such as the STATUS_NOT_SUPPORTED that
    // Send puts in.
    NTSTATUS status = irp->IoStatus.Status;
    if (sp->MajorFunction == IRP_MJ_POWER ||
        (sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS)) {
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here, so the IRP stays with Send, which still reads its status and frees
    // it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline std::vector<UCHAR> Bytes(const void* p, size_t n)
{
    const UCHAR* b = static_cast<const UCHAR*>(p);
    return std::vector<UCHAR>(b, b + n);
}

// Copies the object's raw memory, so it suits plain structs and arrays: a ULONG[2] gives 8 bytes.
// A vector passed here would give its internals, not its elements.
template <class T>
std::vector<UCHAR> Bytes(const T& v)
{
    return Bytes(&v, sizeof(T));
}

// A property request as user mode builds it: the KSPROPERTY, then any instance bytes.
inline std::vector<UCHAR> Request(const GUID& set, ULONG id, ULONG flags, std::vector<UCHAR> instance = {})
{
    KSPROPERTY p = {set, id, flags};
    std::vector<UCHAR> out = Bytes(p);
    out.insert(out.end(), instance.begin(), instance.end());
    return out;
}

inline std::vector<UCHAR> PinRequest(ULONG id, ULONG pin, ULONG flags = KSPROPERTY_TYPE_GET)
{
    // The pin id and a reserved zero follow the 24-byte KSPROPERTY, as in KSP_PIN, for 32 bytes in
    // total.
    ULONG tail[2] = {pin, 0};
    return Request(KSPROPSETID_Pin, id, flags, Bytes(tail));
}

inline std::vector<UCHAR> NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG node, std::vector<UCHAR> instance = {})
{
    ULONG tail[2] = {node, 0};
    // The topology flag is added here, so callers pass only the verb. Extra instance bytes start
    // after the node id and its reserved field, at offset 32.
    std::vector<UCHAR> out = Request(set, id, flags | KSPROPERTY_TYPE_TOPOLOGY, Bytes(tail));
    out.insert(out.end(), instance.begin(), instance.end());
    return out;
}

class PortClsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        State().Reset();
        sim::io::ResetInterfacesForTest();
        bus_ = sim::io::CreateDriverObject(L"\\Driver\\PcTestBus");
        // The bound is inclusive because the dispatch table has IRP_MJ_MAXIMUM_FUNCTION + 1
        // entries.
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) bus_->MajorFunction[i] = BusComplete;
        UNICODE_STRING pdoName = RTL_CONSTANT_STRING(L"\\Device\\PcTestPdo");
        ASSERT_EQ(IoCreateDevice(bus_, 0, &pdoName, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        // A device created outside a DriverEntry keeps this flag until it is cleared by hand, and
        // nothing can attach above it while it is set.
        pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
        sim::io::DeviceNodeInfo node;
        node.InstanceId = L"USB\\VID_1209&PID_0001\\PC0001";
        node.HardwareIds = {L"USB\\VID_1209&PID_0001"};
        node.Enumerator = L"USB";
        sim::io::RegisterDeviceNode(pdo_, node);

        driver_ = sim::io::CreateDriverObject(L"\\Driver\\PcTestAdapter");
        UNICODE_STRING path = RTL_CONSTANT_STRING(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PcTest");
        ASSERT_EQ(pctest::TestDriverEntry(driver_, &path), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Handles go first, so that streams and filter objects are closed before the device under
        // them is removed.
        for (PFILE_OBJECT f : files_) sim::io::CloseFile(f);
        files_.clear();
        // Covers a test that failed halfway: the removal is sent only if AddDevice succeeded and
        // the test has not sent it already.
        if (added_ && !removed_) {
            EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        }
        driver_->DriverUnload(driver_);
        EXPECT_EQ(State().unloadCalls, 1u);
        sim::io::UnregisterDeviceNode(pdo_);
        IoDeleteDevice(pdo_);
        sim::io::DeleteDriverObject(driver_);
        sim::io::DeleteDriverObject(bus_);
        sim::io::ResetInterfacesForTest();
        // Nothing of PortCls's own or of the adapter's objects is left.
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kPcTag), 0u);
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kAdapterTag), 0u);
        EXPECT_EQ(State().liveMiniports.load(), 0);
        EXPECT_EQ(State().liveAdapters.load(), 0);
    }

    // AddDevice and the start IRP.
    void Start()
    {
        ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo_), STATUS_SUCCESS);
        // Set before the start IRP, so a device that fails to start is still removed in TearDown.
        added_ = true;
        ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        ASSERT_EQ(State().startStatus, STATUS_SUCCESS);
    }

    // An IRP to the top of the device's stack, as the PnP and power managers send them.
    NTSTATUS Send(UCHAR major, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, void*) = nullptr, void* arg = nullptr)
    {
        PDEVICE_OBJECT top = IoGetAttachedDevice(pdo_);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        // PnP and power IRPs must start out with this status, so that a request no driver handles
        // is reported as unsupported.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = major;
        sp->MinorFunction = minor;
        if (fill) fill(sp, arg);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The three TRUE values cover success, error and cancellation. Were one missing, that
        // outcome would not signal the event and the wait below would not end.
        IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }
    NTSTATUS Pnp(UCHAR minor)
    {
        // Set before sending, so TearDown does not send a second removal even if this one fails.
        if (minor == IRP_MN_REMOVE_DEVICE) removed_ = true;
        return Send(IRP_MJ_PNP, minor);
    }
    NTSTATUS Power(UCHAR minor, DEVICE_POWER_STATE state)
    {
        // A lambda without captures converts to the plain function pointer Send takes, so the
        // state travels through arg. Its address stays valid because Send waits for completion.
        return Send(
            IRP_MJ_POWER, minor,
            [](PIO_STACK_LOCATION sp, void* arg) {
                sp->Parameters.Power.Type = DevicePowerState;
                sp->Parameters.Power.State.DeviceState = *static_cast<DEVICE_POWER_STATE*>(arg);
            },
            &state);
    }

    std::vector<sim::io::DeviceInterface> Interfaces(const GUID* category = nullptr)
    {
        return sim::io::ListInterfaces(category, true);
    }

    // Opens the filter the way CreateFileW on the interface path does.
    PFILE_OBJECT Open()
    {
        auto ifaces = Interfaces(&KSCATEGORY_AUDIO);
        EXPECT_EQ(ifaces.size(), 1u);
        // EXPECT_EQ does not stop the test, so an empty list has to be caught before the first
        // element is used.
        if (ifaces.empty()) return nullptr;
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::io::CreateFile(ifaces[0].SymbolicLink, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
        if (file != nullptr) files_.push_back(file);
        return file;
    }
    void Close(PFILE_OBJECT file)
    {
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (*it == file) {
                // Taken off the list before closing, or TearDown would close the same handle
                // again.
                files_.erase(it);
                break;
            }
        }
        sim::io::CloseFile(file);
    }

    // IOCTL_KS_PROPERTY from a user-mode caller.
    NTSTATUS Property(PFILE_OBJECT file, std::vector<UCHAR> request, std::vector<UCHAR>* value, ULONG valueSize,
                      uint64_t* information = nullptr)
    {
        // Bytes the driver leaves untouched stay 0xEE and can be told from written ones. A shorter
        // input value is padded with it, and a longer one is cut to valueSize.
        std::vector<UCHAR> buffer(valueSize, 0xEE);
        if (value != nullptr && !value->empty()) {
            std::memcpy(buffer.data(), value->data(), std::min<size_t>(value->size(), valueSize));
        }
        uint64_t info = 0;
        NTSTATUS status =
            sim::io::DeviceControlSync(file, IOCTL_KS_PROPERTY, request.data(), (uint32_t)request.size(),
                                       valueSize ? buffer.data() : nullptr, valueSize, true, &info);
        if (information) *information = info;
        if (value) {
            // On success value shrinks to what was returned: 8 reported bytes in a 16-byte buffer
            // leave 8. On failure it becomes empty, and STATUS_BUFFER_OVERFLOW counts as failure
            // here, so the answer to a size query is read through information.
            buffer.resize(NT_SUCCESS(status) ? (size_t)std::min<uint64_t>(info, valueSize) : 0);
            *value = buffer;
        }
        return status;
    }

    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool added_ = false;
    bool removed_ = false;
    std::vector<PFILE_OBJECT> files_;
};

}  // namespace pcfixture
