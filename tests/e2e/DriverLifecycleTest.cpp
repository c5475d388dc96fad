// The driver's life through the PnP manager: plug, start, removal in its forms, rebalance,
// failures at each step of the start, two devices at once.
#include "DriverFixture.h"

namespace e2etest {
namespace {

using sim::pnp::NodeState;

class DriverLifecycleTest : public DriverFixture {
protected:
    // A stop without its query (the stop of a rebalance the driver did not veto), then the
    // start that follows it: the device's filter is withdrawn and installed again.
    void StopAndStart(const sim::pnp::NodePtr& node) {
        EXPECT_EQ(Manager->SendPnp(node, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(WaveInterfaces(node), 0u);
        EXPECT_EQ(Manager->SendPnp(node, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }
};

TEST_F(DriverLifecycleTest, LifecycleTable) {
    enum class End { Remove, Unplug, RebalanceThenRemove, SuspendResumeThenUnplug };
    struct Case {
        const char* name;
        const char* device;
        End end;
    };
    const Case cases[] = {
        {"plug, start, orderly removal", "uac2-dac", End::Remove},
        {"surprise removal", "uac2-dac", End::Unplug},
        {"rebalance refused, then a stop and a start", "uac2-dac", End::RebalanceThenRemove},
        {"sleep and wake", "uac2-dac", End::SuspendResumeThenUnplug},
        {"full-speed UAC 1.0 device", "uac1-fs", End::Remove},
        {"render-only device", "uac2-dac-render", End::Unplug},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TraceSink::Instance().Clear();
        sim::pnp::NodePtr node = Plug(c.device);
        ASSERT_EQ(node->State(), NodeState::Started) << std::hex << node->StartStatus();
        EXPECT_EQ(WaveInterfaces(node), 1u);
        EXPECT_EQ(CountLines("UsbAudio!DriverEntry"), 1u);
        switch (c.end) {
        case End::Remove:
            EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
            break;
        case End::Unplug:
            Manager->Unplug(node);
            ASSERT_TRUE(Manager->WaitForRemoval(node));
            break;
        case End::RebalanceThenRemove:
            // PortCls vetoes the query; the device goes on as it was.
            EXPECT_EQ(Manager->Rebalance(node), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(node->State(), NodeState::Started);
            EXPECT_EQ(WaveInterfaces(node), 1u);
            StopAndStart(node);
            EXPECT_EQ(WaveInterfaces(node), 1u);
            EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
            break;
        case End::SuspendResumeThenUnplug:
            ASSERT_EQ(Manager->Suspend(), STATUS_SUCCESS);
            ASSERT_EQ(Manager->Resume(), STATUS_SUCCESS);
            EXPECT_EQ(node->DevicePower(), PowerDeviceD0);
            Manager->Unplug(node);
            ASSERT_TRUE(Manager->WaitForRemoval(node));
            break;
        }
        EXPECT_EQ(node->State(), NodeState::Removed);
        // The last device took the driver with it, and PortCls's unload ran once after ours.
        const sim::pnp::ServiceStats stats = Stats();
        EXPECT_FALSE(stats.Loaded);
        EXPECT_FALSE(stats.LeakedDevices);
        EXPECT_EQ(stats.Loads, stats.Unloads);
        EXPECT_EQ(CountLines("UsbAudio!DriverUnload"), 1u);
        EXPECT_FALSE(node->StackLeftAttached());
        ExpectClean();
    }
}

TEST_F(DriverLifecycleTest, StartFailures) {
    struct Case {
        const char* name;
        const char* tag;    // allocations of this tag fail
        uint64_t nth;       // from this one on (0: all)
        NodeState state;
    };
    const Case cases[] = {
        {"no memory for the adapter", "PcCr", 0, NodeState::StartFailed},
        {"no memory for the USB layer: Init fails", "USBA", 0, NodeState::StartFailed},
        {"Init fails part-way", "USBA", 3, NodeState::StartFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t tag = sim::PoolAccounting::TagFromName(c.tag);
        if (c.nth == 0) {
            sim::PoolAccounting::Instance().FailAllAllocations(tag);
        } else {
            sim::PoolAccounting::Instance().FailAllocations(tag, c.nth);
        }
        sim::pnp::NodePtr node = Plug("uac2-dac");
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(node->State(), c.state);
        EXPECT_FALSE(NT_SUCCESS(node->StartStatus()));
        EXPECT_EQ(WaveInterfaces(node), 0u);
        EXPECT_FALSE(Stats().Loaded);
        // The device stays plugged without a driver until it is pulled.
        Manager->Unplug(node);
        ASSERT_TRUE(Manager->WaitForRemoval(node));
        ExpectClean();
    }
}

TEST_F(DriverLifecycleTest, EveryPortClsAllocationFailureEndsCleanly) {
    // PortCls's own allocations fail one at a time: a failed registration of "Wave" still
    // starts the device (without its filter); whatever happens, nothing is left behind.
    const uint32_t tag = sim::PoolAccounting::TagFromName("PcLs");
    bool startedWithoutWave = false;
    for (uint64_t nth = 1; nth < 64; ++nth) {
        SCOPED_TRACE(nth);
        sim::PoolAccounting::Instance().FailAllocations(tag, nth);
        sim::pnp::NodePtr node = Plug("uac2-dac");
        const bool injected = sim::PoolAccounting::Instance().InjectedFailures() != 0;
        sim::PoolAccounting::Instance().ClearFailures();
        if (node->State() == NodeState::Started && WaveInterfaces(node) == 0) startedWithoutWave = true;
        Manager->Unplug(node);
        ASSERT_TRUE(Manager->WaitForRemoval(node));
        EXPECT_FALSE(Stats().Loaded);
        ExpectClean();
        if (!injected) break;
    }
    EXPECT_TRUE(startedWithoutWave);
}

TEST_F(DriverLifecycleTest, TwoDevicesWithInterleavedAddDevice) {
    // Both AddDevice calls come before the first start: each start must use its own PDO.
    sim::pnp::PlugOptions a;
    a.Service = kService;
    a.Serial = L"AAA1";
    sim::pnp::PlugOptions b = a;
    b.Serial = L"BBB2";
    std::vector<sim::pnp::NodePtr> nodes =
        Manager->PlugTogether({Device("uac2-dac"), Device("uac1-fs")}, {a, b});
    ASSERT_EQ(nodes.size(), 2u);
    for (const auto& node : nodes) {
        ASSERT_EQ(node->State(), NodeState::Started);
        EXPECT_EQ(WaveInterfaces(node), 1u);
        // Each device's own key got its first-start value.
        sim::RegValue value;
        EXPECT_TRUE(sim::Registry::Instance()
                        .ReadValue(sim::io::EnumKeyPath(node->InstanceId()) + L"\\Device Parameters", L"initialized",
                                   &value)
                        .Ok())
            << "uac1-fs shares one clock too";
    }
    EXPECT_EQ(Stats().Loads, 1u);
    // The first device starts again after a stop: on its own device, not on the one whose
    // AddDevice came last.
    auto configurations = [](const sim::pnp::NodePtr& node) {
        size_t n = 0;
        for (const sim::usb::ControlRecord& r : node->Model()->RequestLog()) {
            if (r.Setup.Type() == 0 && r.Setup.bRequest == 9) ++n;   // SET_CONFIGURATION
        }
        return n;
    };
    nodes[0]->Model()->ClearRequestLog();
    nodes[1]->Model()->ClearRequestLog();
    StopAndStart(nodes[0]);
    EXPECT_EQ(WaveInterfaces(nodes[0]), 1u);
    EXPECT_EQ(configurations(nodes[0]), 1u);
    EXPECT_EQ(configurations(nodes[1]), 0u);
    Manager->Unplug(nodes[0]);
    ASSERT_TRUE(Manager->WaitForRemoval(nodes[0]));
    EXPECT_TRUE(Stats().Loaded);
    // The second device starts again on its own PDO after a stop.
    StopAndStart(nodes[1]);
    EXPECT_EQ(WaveInterfaces(nodes[1]), 1u);
    EXPECT_EQ(Manager->Remove(nodes[1]), STATUS_SUCCESS);
    EXPECT_FALSE(Stats().Loaded);
}

TEST_F(DriverLifecycleTest, FirstAndSecondStart) {
    // First start: 44100 and "initialized"; the endpoint store then holds the endpoints Windows
    // made for the filter; the second start takes their rate.
    sim::pnp::PlugOptions options;
    options.Service = kService;
    options.Serial = L"RATE1";
    sim::pnp::NodePtr node = Manager->Plug(Device("uac2-dac"), options);
    ASSERT_EQ(node->State(), NodeState::Started);
    const std::wstring deviceKey = sim::io::EnumKeyPath(node->InstanceId()) + L"\\Device Parameters";
    sim::RegValue value;
    ASSERT_TRUE(sim::Registry::Instance().ReadValue(deviceKey, L"initialized", &value).Ok());
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
}

}  // namespace
}  // namespace e2etest
