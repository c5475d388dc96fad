// The driver's outer shell with the driver libraries linked in: driver entry and unload around
// PortCls's own, and the subdevice installation's refusals.
#include "AdapterFixture.h"

#include "adapter/DriverEntry.h"
#include "sim/kernel/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace adaptertest {
namespace {

uint64_t PcLsBlocks() {
    return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName("PcLs"));
}

struct FakeDriver {
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};
    FakeDriver() {
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
    }
};

TEST(DriverEntryTest, TracingRunsOnlyBetweenASuccessfulEntryAndTheUnload) {
    const uint64_t pcls = PcLsBlocks();
    {
        // PortCls cannot keep its driver record: the entry fails and starts no tracing.
        FakeDriver driver;
        sim::PoolAccounting::Instance().FailAllocations(sim::PoolAccounting::TagFromName("PcLs"), 1);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Aurvik_Tessivo");
        EXPECT_EQ(DriverEntry(&driver.object, &path), STATUS_INSUFFICIENT_RESOURCES);
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_FALSE(DriverTracingActive);
        EXPECT_EQ(driver.object.DriverUnload, DriverUnload);
        EXPECT_EQ(PortClsDriverUnload, nullptr);
        EXPECT_EQ(PcLsBlocks(), pcls);
    }
    {
        FakeDriver driver;
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Aurvik_Tessivo");
        sim::TraceSink::Instance().Clear();
        ASSERT_EQ(DriverEntry(&driver.object, &path), STATUS_SUCCESS);
        EXPECT_TRUE(sim::TraceSink::Instance().Contains("UsbAudio!DriverEntry"));
        EXPECT_TRUE(DriverTracingActive);
        EXPECT_EQ(driver.object.DriverUnload, DriverUnload);
        ASSERT_NE(PortClsDriverUnload, nullptr);
        EXPECT_GT(PcLsBlocks(), pcls);
        driver.object.DriverUnload(&driver.object);
        EXPECT_TRUE(sim::TraceSink::Instance().Contains("UsbAudio!DriverUnload"));
        EXPECT_FALSE(DriverTracingActive);
        // PortCls's unload ran: its record of the driver is gone.
        EXPECT_EQ(PcLsBlocks(), pcls);
        EXPECT_EQ(PortClsDriverUnload, nullptr);
    }
}

NTSTATUS FactoryWithoutObject(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    *unknown = NULL;
    return STATUS_SUCCESS;
}

class InstallSubdeviceTest : public AdapterFixture {};

TEST_F(InstallSubdeviceTest, RefusalsReleaseEverything) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const uint64_t pcls = PcLsBlocks();
    DEVICE_OBJECT notPortCls{};
    PUNKNOWN port = reinterpret_cast<PUNKNOWN>(0x1);
    PUNKNOWN miniport = reinterpret_cast<PUNKNOWN>(0x1);
    // A factory that reports success without an object installed nothing.
    EXPECT_EQ(InstallSubdevice(&notPortCls, NULL, (PWSTR)L"Wave", CLSID_PortWaveCyclic, FactoryWithoutObject,
                               PUNKNOWN(Interface), &port, &miniport),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(miniport, nullptr);
    // PortCls has no miniport of its own.
    EXPECT_FALSE(NT_SUCCESS(InstallSubdevice(&notPortCls, NULL, (PWSTR)L"Wave", CLSID_PortWaveCyclic, NULL,
                                             PUNKNOWN(Interface), NULL, NULL)));
    EXPECT_EQ(PcLsBlocks(), pcls);
}

TEST_F(InstallSubdeviceTest, AFailedRegistrationLeavesNoMiniportBehind) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // A device object PortCls does not know: the miniport binds and hands the adapter its
    // interface, then the registration fails and the miniport goes.
    DEVICE_OBJECT notPortCls{};
    sim::TraceSink::Instance().Clear();
    EXPECT_FALSE(NT_SUCCESS(InstallWaveSubdevice(&notPortCls, PUNKNOWN(Interface))));
    EXPECT_TRUE(sim::TraceSink::Instance().Contains("subdevice Wave not registered"));
    EXPECT_EQ(Adapter->MiniportInterface, nullptr);
    // So a rate change finds no miniport rather than a freed one.
    EXPECT_EQ(Interface->SetDefaultSampleRate(48000), STATUS_DEVICE_NOT_READY);
}

}  // namespace
}  // namespace adaptertest
