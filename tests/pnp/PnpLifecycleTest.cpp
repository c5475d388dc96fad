// Device lifecycles through the PnP manager with the test function driver: after each one the
// driver is unloaded once its last device has gone, its unload routine ran once, and no pool of
// its tag and no device or driver object is left.
#include <functional>
#include <thread>

#include "PnpFixture.h"

namespace pnptest {
namespace {

using sim::pnp::NodeState;

// One row of the lifecycle table. The run function gets a device that has already started and must
// leave no device behind. The four numbers are the driver's call counts for the whole row,
// including the first start and any device the row plugs in again.
struct LifecycleCase {
    const char* name;
    std::function<void(sim::pnp::PnpManager& pnp, const sim::pnp::NodePtr& node)> run;
    uint32_t starts, stops, surprises, removes;
};

class PnpLifecycleTest : public PnpFixture {};

TEST_F(PnpLifecycleTest, LifecycleTable) {
    const LifecycleCase cases[] = {
        {"plug, start, orderly removal",
         [](sim::pnp::PnpManager& pnp, const sim::pnp::NodePtr& node) {
             EXPECT_EQ(node->State(), NodeState::Started);
             EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
         },
         1, 0, 0, 1},
        {"plug, start, unplugged",
         [](sim::pnp::PnpManager& pnp, const sim::pnp::NodePtr& node) {
             pnp.Unplug(node);
             EXPECT_TRUE(pnp.WaitForRemoval(node));
         },
         1, 0, 1, 1},
        {"rebalance, then removal",
         [](sim::pnp::PnpManager& pnp, const sim::pnp::NodePtr& node) {
             // A rebalance stops the device and starts it again, so this row expects two starts
             // and one stop with a single remove.
             EXPECT_EQ(pnp.Rebalance(node), STATUS_SUCCESS);
             EXPECT_EQ(node->State(), NodeState::Started);
             EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
         },
         2, 1, 0, 1},
        {"vetoed rebalance keeps the device running",
         [](sim::pnp::PnpManager& pnp, const sim::pnp::NodePtr& node) {
             WriteDword(DeviceKey(node->InstanceId()), L"TestVetoQueryStop", 1);
             // The driver read its settings at AddDevice: a new arrival picks the veto up.
             EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
             // The same serial gives the same instance id, and so the same device key that holds
             // the veto. The options are built in place because these functions capture nothing
             // and cannot reach the fixture's Options.
             auto again = pnp.Plug(MakeDevice(u"SN1"), [] {
                 sim::pnp::PlugOptions o;
                 o.Service = kService;
                 return o;
             }());
             // The driver refuses the query, so no stop follows: the row's two starts are the two
             // arrivals, and its stop count stays 0.
             EXPECT_EQ(pnp.Rebalance(again), STATUS_DEVICE_BUSY);
             EXPECT_EQ(again->State(), NodeState::Started);
             EXPECT_EQ(pnp.Remove(again), STATUS_SUCCESS);
         },
         2, 0, 0, 2},
        {"vetoed removal, then unplugged",
         [](sim::pnp::PnpManager& pnp, const sim::pnp::NodePtr& node) {
             WriteDword(DeviceKey(node->InstanceId()), L"TestVetoQueryRemove", 1);
             // The running device read its settings before the veto was written, so only the next
             // arrival will refuse a removal.
             pnp.Unplug(node);
             EXPECT_TRUE(pnp.WaitForRemoval(node));
             auto again = pnp.Plug(MakeDevice(u"SN1"), [] {
                 sim::pnp::PlugOptions o;
                 o.Service = kService;
                 return o;
             }());
             EXPECT_EQ(pnp.Remove(again), STATUS_DEVICE_BUSY);
             EXPECT_EQ(again->State(), NodeState::Started);
             // A veto answers only the query that precedes an orderly removal. Pulling the device
             // sends a surprise removal instead, which the driver cannot refuse, so both arrivals
             // in this row end with one surprise and one remove.
             pnp.Unplug(again);
             EXPECT_TRUE(pnp.WaitForRemoval(again));
         },
         2, 0, 2, 2},
    };
    for (const LifecycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses serial SN1 and the same service key. Without the reset the counters would
        // add up from row to row, for example EntryCalls would be 2 after the second row, and the
        // veto values would stay in force.
        sim::Registry::Instance().Reset();
        StartManager();
        auto node = Plug(u"SN1");
        ASSERT_EQ(node->State(), NodeState::Started);
        EXPECT_TRUE(manager_->Stats(kService).Loaded);
        c.run(*manager_, node);
        // In the rows that plug in again this is the first arrival; the second is covered by the
        // check below that no nodes remain.
        EXPECT_EQ(node->State(), NodeState::Removed);
        sim::pnp::ServiceStats stats = manager_->Stats(kService);
        EXPECT_FALSE(stats.Loaded);
        // The totals are compared with each other, not with 1, because a row that removes its only
        // device and plugs it in again loads the driver twice.
        EXPECT_EQ(stats.Loads, stats.Unloads);
        EXPECT_FALSE(stats.LeakedDevices);
        EXPECT_EQ(ServiceCount(L"EntryCalls"), stats.Loads);
        EXPECT_EQ(ServiceCount(L"UnloadCalls"), stats.Loads);
        EXPECT_EQ(ServiceCount(L"StartCalls"), c.starts);
        EXPECT_EQ(ServiceCount(L"StopCalls"), c.stops);
        EXPECT_EQ(ServiceCount(L"SurpriseCalls"), c.surprises);
        EXPECT_EQ(ServiceCount(L"RemoveCalls"), c.removes);
        EXPECT_TRUE(manager_->Nodes().empty());
        // The clean-up checks run for each row, so a leak is reported under the row that caused
        // it. TearDown then finds no manager to destroy.
        manager_.reset();
        ExpectClean();
    }
}

TEST_F(PnpLifecycleTest, StartFailureRemovesTheStackAndUnloadsTheDriver) {
    const std::wstring id = InstanceIdFor(L"SN-FAIL");
    // Written before the plug because the driver reads it in AddDevice. The status travels as a
    // DWORD and is cast back to NTSTATUS in the driver.
    WriteDword(DeviceKey(id), L"TestFailStart", (uint32_t)STATUS_DEVICE_CONFIGURATION_ERROR);
    auto node = Plug(u"SN-FAIL");
    EXPECT_EQ(node->InstanceId(), id);
    EXPECT_EQ(node->State(), NodeState::StartFailed);
    EXPECT_EQ(node->StartStatus(), STATUS_DEVICE_CONFIGURATION_ERROR);
    // After the failed start the stack still gets a remove request; that is where the driver frees
    // its pool block and deletes its device object.
    EXPECT_EQ(ServiceCount(L"RemoveCalls"), 1u);
    EXPECT_FALSE(manager_->Stats(kService).Loaded);
    EXPECT_EQ(ServiceCount(L"UnloadCalls"), 1u);
    // The driver enables its interfaces only when the start has succeeded.
    EXPECT_TRUE(manager_->Interfaces().empty());
    // The failed device is still there (as Windows shows it with a problem) until it is unplugged.
    EXPECT_EQ(manager_->Nodes().size(), 1u);
    manager_->Unplug(node);
    EXPECT_EQ(node->State(), NodeState::Removed);
    // The driver's device object was already deleted after the failed start, so the unplug has
    // nobody to notify.
    EXPECT_EQ(ServiceCount(L"SurpriseCalls"), 0u);
}

TEST_F(PnpLifecycleTest, MissingServiceImageLeavesTheDeviceWithoutDriver) {
    sim::pnp::ServiceImage image;
    image.ModulePath = "/nonexistent/driver.so";
    manager_->RegisterService(L"Broken", image);
    sim::pnp::PlugOptions o;
    o.Service = L"Broken";
    auto node = manager_->Plug(MakeDevice(u"SN1"), o);
    EXPECT_EQ(node->State(), NodeState::NoDriver);
    EXPECT_EQ(node->StartStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
    // A node that never got a driver can still be removed in the orderly way.
    EXPECT_EQ(manager_->Remove(node), STATUS_SUCCESS);
}

TEST_F(PnpLifecycleTest, ServiceInstalledInTheRegistryOnly) {
    // The service key as an earlier run left it; the manager was never told about the service.
    const std::wstring key = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\KeptDrv";
    std::string host = TESSIVO_PNP_TEST_DRIVER;
    // One extra character of zeros serves as the terminator: a path of 4 characters takes 5 *
    // sizeof(wchar_t) bytes.
    std::vector<uint8_t> path((host.size() + 1) * sizeof(wchar_t), 0);
    for (size_t i = 0; i < host.size(); ++i) {
        // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended into
        // a wrong wide character.
        wchar_t c = (wchar_t)(unsigned char)host[i];
        memcpy(path.data() + i * sizeof(wchar_t), &c, sizeof(c));
    }
    sim::Registry::Instance().WriteValue(key, L"ImagePath", REG_EXPAND_SZ, path);
    sim::pnp::PlugOptions o;
    o.Service = L"KeptDrv";
    auto node = manager_->Plug(MakeDevice(u"SN1"), o);
    EXPECT_EQ(node->State(), NodeState::Started);
    // Read from this service's own key, because ServiceCount looks only at the key of TestDrv.
    EXPECT_EQ(DwordAt(key, L"EntryCalls"), 1u);
    EXPECT_EQ(manager_->Remove(node), STATUS_SUCCESS);
    EXPECT_EQ(DwordAt(key, L"UnloadCalls"), 1u);
}

TEST_F(PnpLifecycleTest, TwoDevicesShareOneLoadOfTheDriver) {
    auto nodes = manager_->PlugTogether({MakeDevice(u"SNA"), MakeDevice(u"SNB")}, {Options(), Options()});
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->State(), NodeState::Started);
    EXPECT_EQ(nodes[1]->State(), NodeState::Started);
    EXPECT_NE(nodes[0]->Port(), nodes[1]->Port());
    EXPECT_EQ(ServiceCount(L"EntryCalls"), 1u);
    EXPECT_EQ(ServiceCount(L"AddDeviceCalls"), 2u);
    // Both AddDevice calls come before the first start.
    std::vector<std::string> order;
    // SetUp cleared the trace, so these lines belong to this test. The text between ": " and "
    // USB" is cut out: in "x: AddDevice USB" they sit at 1 and 12, so 12 - 1 - 2 = 9 characters
    // from position 3 give "AddDevice".
    for (const std::string& line : sim::TraceSink::Instance().Lines()) {
        if (line.find("AddDevice") != std::string::npos || line.find("START_DEVICE") != std::string::npos)
            order.push_back(line.substr(line.find(": ") + 2, line.find(" USB") - line.find(": ") - 2));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"AddDevice", "AddDevice", "START_DEVICE", "START_DEVICE"}));

    // The second device still uses the driver, so it must stay loaded until that one has gone too.
    EXPECT_EQ(manager_->Remove(nodes[0]), STATUS_SUCCESS);
    EXPECT_TRUE(manager_->Stats(kService).Loaded);
    EXPECT_EQ(ServiceCount(L"UnloadCalls"), 0u);
    manager_->Unplug(nodes[1]);
    EXPECT_TRUE(manager_->WaitForRemoval(nodes[1]));
    EXPECT_FALSE(manager_->Stats(kService).Loaded);
    EXPECT_EQ(ServiceCount(L"UnloadCalls"), 1u);

    // A new arrival loads the driver afresh.
    auto again = Plug(u"SNA");
    EXPECT_EQ(again->State(), NodeState::Started);
    EXPECT_EQ(ServiceCount(L"EntryCalls"), 2u);
    EXPECT_EQ(manager_->Stats(kService).Loads, 2u);
}

TEST_F(PnpLifecycleTest, UnplugWithAnOpenFileRemovesAfterTheLastClose) {
    auto node = Plug(u"SN1");
    // The driver registers four interfaces per device but only one in this class, so a single
    // match is expected. The list is a copy, which keeps the symbolic link at hand after the
    // unplug.
    auto interfaces = manager_->Interfaces(&KSCATEGORY_AUDIO);
    ASSERT_EQ(interfaces.size(), 1u);
    _FILE_OBJECT* file = nullptr;
    ASSERT_EQ(sim::io::CreateFile(interfaces[0].SymbolicLink, kGenericRead, &file), STATUS_SUCCESS);
    manager_->Unplug(node);
    // The open file holds the node between the two steps: the driver has been told of the
    // surprise, but the remove request waits for the last close.
    EXPECT_EQ(node->State(), NodeState::SurpriseRemoved);
    EXPECT_EQ(ServiceCount(L"SurpriseCalls"), 1u);
    EXPECT_EQ(ServiceCount(L"RemoveCalls"), 0u);
    EXPECT_TRUE(manager_->Stats(kService).Loaded);
    // The interface went with the surprise removal: no new open reaches the device.
    _FILE_OBJECT* second = nullptr;
    EXPECT_EQ(sim::io::CreateFile(interfaces[0].SymbolicLink, kGenericRead, &second), STATUS_OBJECT_NAME_NOT_FOUND);
    sim::io::CloseFile(file);
    EXPECT_TRUE(manager_->WaitForRemoval(node));
    EXPECT_EQ(ServiceCount(L"RemoveCalls"), 1u);
    EXPECT_FALSE(manager_->Stats(kService).Loaded);
}

TEST_F(PnpLifecycleTest, PlugsFromSeveralThreadsLoadTheDriverOnce) {
    // Each thread writes its own variable and both are read only after the joins, so no lock is
    // needed here.
    sim::pnp::NodePtr a, b;
    std::thread ta([&] { a = Plug(u"SNA"); });
    std::thread tb([&] { b = Plug(u"SNB"); });
    ta.join();
    tb.join();
    EXPECT_EQ(a->State(), NodeState::Started);
    EXPECT_EQ(b->State(), NodeState::Started);
    EXPECT_EQ(ServiceCount(L"EntryCalls"), 1u);
    EXPECT_EQ(manager_->Interfaces(&KSCATEGORY_AUDIO).size(), 2u);
    // A removal with a file open is refused; the device goes on working.
    _FILE_OBJECT* file = nullptr;
    ASSERT_EQ(sim::io::CreateFile(manager_->Interfaces(&KSCATEGORY_AUDIO)[0].SymbolicLink, kGenericRead, &file),
              STATUS_SUCCESS);
    // Which device comes first in the list depends on how the threads ran, so the owner is looked
    // up by its instance id.
    auto owner = manager_->FindNode(manager_->Interfaces(&KSCATEGORY_AUDIO)[0].InstanceId);
    ASSERT_NE(owner, nullptr);
    // No veto value is set in this test, so the refusal is due to the open file and not to the
    // driver.
    EXPECT_EQ(manager_->Remove(owner), STATUS_DEVICE_BUSY);
    EXPECT_EQ(owner->State(), NodeState::Started);
    sim::io::CloseFile(file);
    // The other device stays plugged in; destroying the manager in TearDown has to take it down
    // for the final checks to pass.
    EXPECT_EQ(manager_->Remove(owner), STATUS_SUCCESS);
}

TEST_F(PnpLifecycleTest, UnplugFromAnotherThreadWhileRunning) {
    auto node = Plug(u"SN1");
    std::thread t([&] { manager_->Unplug(node); });
    t.join();
    EXPECT_TRUE(manager_->WaitForRemoval(node));
    EXPECT_FALSE(manager_->Stats(kService).Loaded);
}

TEST_F(PnpLifecycleTest, CapabilitiesComeFromTheBus) {
    auto node = Plug(u"SN1");
    DEVICE_CAPABILITIES caps = node->Capabilities();
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    // UniqueID follows the serial number: 1 with a serial here, 0 for the device without one
    // below.
    EXPECT_EQ(caps.UniqueID, 1u);
    EXPECT_EQ(caps.Address, node->Port());
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    auto noSerial = Plug(u"");
    EXPECT_EQ(noSerial->Capabilities().UniqueID, 0u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // Without a serial the last part of the id is generated, and just its beginning is checked.
    EXPECT_EQ(noSerial->InstanceId().rfind(L"USB\\VID_1209&PID_0001\\5&", 0), 0u) << noSerial->InstanceId().size();
}

// One row of the suspend table: whether the driver refuses the sleep query, what Suspend then
// returns, and the device power state expected until Resume.
struct PowerCase {
    const char* name;
    bool vetoSleep;
    NTSTATUS suspend;
    DEVICE_POWER_STATE whileAsleep;
};

TEST_F(PnpLifecycleTest, SuspendAndResumeTable) {
    const PowerCase cases[] = {
        {"sleep and wake", false, STATUS_SUCCESS, PowerDeviceD3},
        {"sleep vetoed", true, STATUS_UNSUCCESSFUL, PowerDeviceD0},
    };
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before each plug, since the driver reads it in AddDevice, and written as 0 as well,
        // so that no row depends on what an earlier one left in the registry.
        WriteDword(DeviceKey(InstanceIdFor(L"SNP")), L"TestVetoSleep", c.vetoSleep ? 1 : 0);
        auto node = Plug(u"SNP");
        const std::wstring key = DeviceKey(node->InstanceId());
        EXPECT_EQ(manager_->Suspend(PowerSystemSleeping3), c.suspend);
        EXPECT_EQ(node->DevicePower(), c.whileAsleep);
        // The vetoed row expects a record of 0 and not PowerDeviceD0, whose value is 1. The row
        // that sleeps expects PowerDeviceD3, which is 4.
        EXPECT_EQ(sim::io::RecordedDevicePowerState(node->Pdo()),
                  c.whileAsleep == PowerDeviceD0 ? 0u : (uint32_t)c.whileAsleep);
        EXPECT_EQ(manager_->Resume(), STATUS_SUCCESS);
        EXPECT_EQ(node->DevicePower(), PowerDeviceD0);
        // The registry is not reset between rows, so after a vetoed sleep this value could be left
        // from the row before and would prove nothing about the resume.
        if (!c.vetoSleep) {
            EXPECT_EQ(DwordAt(key, L"LastDevicePower"), (uint32_t)PowerDeviceD0);
        }
        // Device power states on their own.
        for (DEVICE_POWER_STATE d : {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD0}) {
            EXPECT_EQ(manager_->SetDevicePower(node, d), STATUS_SUCCESS);
            EXPECT_EQ(DwordAt(key, L"LastDevicePower"), (uint32_t)d);
        }
        EXPECT_GT(sim::io::StartNextPowerIrpCalls(), 0u);
        EXPECT_EQ(manager_->Remove(node), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace pnptest

namespace pnptest {
namespace {

// Filled in by OnPowerDone. The initial status and state differ from the results the test expects,
// so a callback that never ran cannot pass, and the counter shows a second call.
struct PowerCompletion {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
};

VOID OnPowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status) {
    auto* c = static_cast<PowerCompletion*>(context);
    c->calls++;
    c->status = status->Status;
    c->state = state.DeviceState;
}

TEST_F(PnpLifecycleTest, DriverRequestedDevicePowerIrp) {
    auto node = Plug(u"SN1");
    PowerCompletion done;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    // The request names the physical device object, yet the function driver above it records the
    // new state, so the IRP passes through the whole stack. STATUS_PENDING is the normal return
    // for an accepted request, not an error.
    EXPECT_EQ(PoRequestPowerIrp(node->Pdo(), IRP_MN_SET_POWER, d2, OnPowerDone, &done, NULL), STATUS_PENDING);
    // Checked without waiting: the test expects the callback to have run before the request
    // returned. The context is a local variable, so it must not be used after this test ends.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.state, PowerDeviceD2);
    EXPECT_EQ(DwordAt(DeviceKey(node->InstanceId()), L"LastDevicePower"), (uint32_t)PowerDeviceD2);
    EXPECT_EQ(sim::io::RecordedDevicePowerState(node->Pdo()), (uint32_t)PowerDeviceD2);
    EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
}

}  // namespace
}  // namespace pnptest
