// The test adapter driver under the machine's PnP manager: plugged, started, suspended and
// resumed, unplugged with a filter handle open, unloaded.
#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <memory>

#include "PcTestDriver.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/pnp/PnpManager.h"
#include "sim/registry/Registry.h"
#include "sim/usb/GenericIsoDevice.h"

namespace {

using pctest::State;

TEST(PortClsPnpTest, TheAdapterLivesThroughPlugPowerAndUnplugWithAnOpenFilter)
{
    // The driver's state, the registry and the interface list are process-wide, so whatever an
    // earlier test left in them is cleared before the manager exists.
    State().Reset();
    sim::Registry::Instance().Reset();
    sim::io::ResetInterfacesForTest();
    {
        sim::pnp::PnpManager::Options options;
        options.EndpointStore = false;
        // The manager lives in this inner block, and the checks behind the block therefore run
        // after it has been destroyed.
        sim::pnp::PnpManager manager(options);
        sim::pnp::ServiceImage image;
        image.Entry = pctest::TestDriverEntry;
        manager.RegisterService(L"PcTest", image);
        sim::pnp::PlugOptions plug;
        plug.Service = L"PcTest";
        sim::pnp::NodePtr node = manager.Plug(std::make_shared<sim::usb::GenericIsoDevice>(), plug);
        ASSERT_EQ(node->State(), sim::pnp::NodeState::Started);
        EXPECT_EQ(node->StartStatus(), STATUS_SUCCESS);
        EXPECT_TRUE(node->Capabilities().SurpriseRemovalOK);   // from the adapter's power management

        auto ifaces = manager.Interfaces(&KSCATEGORY_AUDIO);
        ASSERT_EQ(ifaces.size(), 1u);
        EXPECT_EQ(ifaces[0].ReferenceString, L"Wave");
        PFILE_OBJECT filter = nullptr;
        // This handle stays open through the rebalance, the power cycle and the unplug. It is what
        // holds back the removal later on.
        ASSERT_EQ(sim::io::CreateFile(ifaces[0].SymbolicLink, GENERIC_READ, &filter), STATUS_SUCCESS);

        // PortCls vetoes a rebalance; the device goes on as it was.
        EXPECT_EQ(manager.Rebalance(node), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(node->State(), sim::pnp::NodeState::Started);
        EXPECT_EQ(manager.Interfaces(&KSCATEGORY_AUDIO).size(), 1u);

        ASSERT_EQ(manager.SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(manager.SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
        auto calls = State().Calls();
        auto has = [&](const char* call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
        // The numbers are DEVICE_POWER_STATE values: D0 is 1 and D3 is 4. Only the presence of the
        // calls is checked here, not their order.
        EXPECT_TRUE(has("QueryPowerChangeState 4"));
        EXPECT_TRUE(has("PowerChangeState 4"));
        EXPECT_TRUE(has("PowerChangeNotify 4"));
        EXPECT_TRUE(has("PowerChangeState 1"));
        EXPECT_EQ(node->DevicePower(), PowerDeviceD0);

        manager.Unplug(node);
        // The interfaces go at once, so no new client can find the filter, while the client that
        // is already there keeps its handle.
        EXPECT_TRUE(manager.Interfaces(&KSCATEGORY_AUDIO).empty());
        // The handle still answers until it is closed; then the device is removed.
        KSP_PIN request = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}, pctest::kRenderPin, 0};
        ULONG flow = 0;
        uint64_t info = 0;
        EXPECT_EQ(sim::io::DeviceControlSync(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &flow, sizeof(flow),
                                             true, &info),
                  STATUS_SUCCESS);
        EXPECT_EQ(flow, (ULONG)KSPIN_DATAFLOW_IN);
        // With a handle still open the node stops at surprise removal; the final removal waits for
        // the close.
        EXPECT_EQ(node->State(), sim::pnp::NodeState::SurpriseRemoved);
        sim::io::CloseFile(filter);
        // Must come after the close: while the handle is open, the removal that is waited for here
        // cannot finish.
        ASSERT_TRUE(manager.WaitForRemoval(node));
        EXPECT_FALSE(node->StackLeftAttached());
        sim::pnp::ServiceStats stats = manager.Stats(L"PcTest");
        // The service's single device is gone, so its driver image is unloaded, once.
        EXPECT_EQ(stats.Unloads, 1u);
        EXPECT_FALSE(stats.LeakedDevices);
    }
    // The driver's own count must agree with the manager's, also after the manager is gone: its
    // destruction must not unload a second time.
    EXPECT_EQ(State().unloadCalls, 1u);
    EXPECT_EQ(State().liveMiniports.load(), 0);
    EXPECT_EQ(State().liveAdapters.load(), 0);
    // Both tags are checked against zero and not against a baseline, because with the driver
    // unloaded nothing of the port may remain.
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(TessivoPoolTag("PcLs")), 0u);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(TessivoPoolTag("PcCr")), 0u);
    sim::io::ResetInterfacesForTest();
}

}  // namespace
