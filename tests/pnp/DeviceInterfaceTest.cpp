// Device interfaces and device properties of plugged devices: names, aliases, arrival and
// removal, opens through the interface path, and IoGetDeviceProperty / IoOpenDeviceRegistryKey.
#include <mutex>

#include "PnpFixture.h"
#include "UserModeOpen.h"
#include "sim/kernel/OsProfile.h"

namespace pnptest {
namespace {

class DeviceInterfaceTest : public PnpFixture {};

// A link is made of the prefix, the instance ID with '#' in place of its backslashes, the
// interface class GUID and, after a backslash, the reference string. The two links here differ
// only in the GUID, which is what makes them aliases.
const std::wstring kAudioLink =
    L"\\??\\USB#VID_1209&PID_0001#SN1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave";
const std::wstring kRenderLink =
    L"\\??\\USB#VID_1209&PID_0001#SN1#{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\Wave";

// What the listener has seen, in order. The listener and the test may run on different threads, so
// both take the lock before touching the list.
struct Events {
    std::mutex lock;
    std::vector<std::pair<sim::io::InterfaceChange, std::wstring>> seen;
};

TEST_F(DeviceInterfaceTest, InterfacesFollowTheDevice) {
    Events events;
    // Registered before the device is plugged in, so that its arrivals are recorded too.
    uint64_t id = sim::io::AddInterfaceListener([&](sim::io::InterfaceChange c, const sim::io::DeviceInterface& i) {
        std::lock_guard<std::mutex> guard(events.lock);
        events.seen.emplace_back(c, i.SymbolicLink);
    });
    auto node = Plug(u"SN1");
    auto audio = manager_->Interfaces(&KSCATEGORY_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].SymbolicLink, kAudioLink);
    EXPECT_EQ(audio[0].ReferenceString, L"Wave");
    EXPECT_EQ(audio[0].InstanceId, node->InstanceId());
    EXPECT_EQ(audio[0].Pdo, node->Pdo());
    // A null class lists the interfaces of all classes, four for this device.
    EXPECT_EQ(manager_->Interfaces(nullptr).size(), 4u);
    {
        std::lock_guard<std::mutex> guard(events.lock);
        ASSERT_EQ(events.seen.size(), 4u);
        EXPECT_EQ(events.seen[0].first, sim::io::InterfaceChange::Arrival);
        EXPECT_EQ(events.seen[0].second, kAudioLink);
    }

    // A user-mode path and the kernel name both reach the driver, with the reference string as
    // the file name.
    for (const std::wstring& path : {std::wstring(L"\\\\?\\") + kAudioLink.substr(4), kAudioLink}) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        _FILE_OBJECT* file = nullptr;
        ASSERT_EQ(sim::io::CreateFile(path, kGenericRead, &file), STATUS_SUCCESS);
        // The value in the device's key shows which file name arrived with the open: the part of
        // the path after the GUID.
        EXPECT_EQ(TextAt(DeviceKey(node->InstanceId()), L"LastCreateName"), L"\\Wave");
        // Each open is closed again before the next, so no handle is left to hold up the removal
        // further down.
        sim::io::CloseFile(file);
    }
    // And from a user-mode program.
    sim::KeyRef deviceKey;
    ASSERT_TRUE(
        sim::Registry::Instance().Open(nullptr, DeviceKey(node->InstanceId()), sim::RegView::Native64, &deviceKey).Ok());
    // The kernel opens above left the same text here. Without deleting it, the check after the
    // user-mode open would pass even if that open never reached the driver.
    sim::Registry::Instance().DeleteValue(*deviceKey, L"LastCreateName");
    UserOpenResult user = OpenFromUserProcess(L"\\\\?\\" + kAudioLink.substr(4));
    EXPECT_TRUE(user.Opened) << user.Error;
    EXPECT_EQ(TextAt(DeviceKey(node->InstanceId()), L"LastCreateName"), L"\\Wave");
    auto topology = manager_->Interfaces(&KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(topology.size(), 1u);
    _FILE_OBJECT* file = nullptr;
    // The topology interface has a different reference string, which proves that the name comes
    // from the opened link and is not fixed.
    ASSERT_EQ(sim::io::CreateFile(topology[0].SymbolicLink, kGenericRead, &file), STATUS_SUCCESS);
    EXPECT_EQ(TextAt(DeviceKey(node->InstanceId()), L"LastCreateName"), L"\\Topology");
    sim::io::CloseFile(file);

    manager_->Unplug(node);
    // The checks below hold only once the removal has finished, so the test waits for it and stops
    // here if it never does.
    ASSERT_TRUE(manager_->WaitForRemoval(node));
    // With true as the second argument only enabled interfaces are listed; with false, disabled
    // registrations count as well.
    EXPECT_TRUE(manager_->Interfaces(nullptr, true).empty());
    // Registrations stay with the instance; they come back when the device does.
    EXPECT_EQ(manager_->Interfaces(nullptr, false).size(), 4u);
    EXPECT_EQ(sim::io::CreateFile(kAudioLink, kGenericRead, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    user = OpenFromUserProcess(L"\\\\?\\" + kAudioLink.substr(4));
    EXPECT_FALSE(user.Opened);
    EXPECT_EQ(user.Error, 2u);   // ERROR_FILE_NOT_FOUND
    {
        std::lock_guard<std::mutex> guard(events.lock);
        // Four arrivals and then four removals, so index 4 is the first removal.
        ASSERT_EQ(events.seen.size(), 8u);
        EXPECT_EQ(events.seen[4].first, sim::io::InterfaceChange::Removal);
    }
    auto again = Plug(u"SN1");
    audio = manager_->Interfaces(&KSCATEGORY_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].SymbolicLink, kAudioLink);
    // The link is the same as before, but it now leads to the PDO of the new arrival.
    EXPECT_EQ(audio[0].Pdo, again->Pdo());
    sim::io::RemoveInterfaceListener(id);
}

TEST_F(DeviceInterfaceTest, KernelRoutinesOnInterfaces) {
    auto node = Plug(u"SN1");
    UNICODE_STRING audio;
    RtlInitUnicodeString(&audio, kAudioLink.c_str());
    UNICODE_STRING alias{};
    // An alias is an interface of the same device with the same reference string in another class.
    ASSERT_EQ(IoGetDeviceInterfaceAlias(&audio, &KSCATEGORY_RENDER, &alias), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(alias.Buffer, alias.Length / sizeof(WCHAR)), kRenderLink);
    // The call allocated the buffer of the returned string, and the caller has to free it.
    RtlFreeUnicodeString(&alias);
    // No topology interface carries the reference string "Wave".
    EXPECT_EQ(IoGetDeviceInterfaceAlias(&audio, &KSCATEGORY_TOPOLOGY, &alias), STATUS_OBJECT_NAME_NOT_FOUND);

    // Enabling twice and disabling twice change nothing the second time.
    EXPECT_EQ(IoSetDeviceInterfaceState(&audio, TRUE), STATUS_OBJECT_NAME_EXISTS);
    // Plugging in the device had already enabled the interface, so the call above was the second
    // enabling. This is the first disabling, and the next line is the second.
    EXPECT_EQ(IoSetDeviceInterfaceState(&audio, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&audio, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    // The disabled interface is no longer listed and no longer opens.
    EXPECT_TRUE(manager_->Interfaces(&KSCATEGORY_AUDIO).empty());
    _FILE_OBJECT* file = nullptr;
    EXPECT_EQ(sim::io::CreateFile(kAudioLink, kGenericRead, &file), STATUS_OBJECT_NAME_NOT_FOUND);
    // Enabling works again without a new registration, because disabling leaves the registration
    // in place.
    EXPECT_EQ(IoSetDeviceInterfaceState(&audio, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(sim::io::CreateFile(kAudioLink, kGenericRead, &file), STATUS_SUCCESS);
    sim::io::CloseFile(file);

    // The link is well formed, but no device registered it.
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(L"\\??\\USB#VID_0000&PID_0000#X#{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    // A reference string with a path separator is refused; a PDO the PnP manager does not know too.
    UNICODE_STRING bad = RTL_CONSTANT_STRING(L"a\\b");
    // Zeroed so that the check after the refused call can tell that no buffer was handed out.
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(node->Pdo(), &KSCATEGORY_AUDIO, &bad, &link), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(link.Buffer, nullptr);
    // A device object created directly by a driver is no PDO from the PnP manager, so it has
    // neither interfaces nor a device key.
    DRIVER_OBJECT* other = sim::io::CreateDriverObject(L"\\Driver\\Other");
    PDEVICE_OBJECT stranger = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &stranger), STATUS_SUCCESS);
    EXPECT_EQ(IoRegisterDeviceInterface(stranger, &KSCATEGORY_AUDIO, NULL, &link), STATUS_INVALID_DEVICE_REQUEST);
    HANDLE key = NULL;
    EXPECT_EQ(IoOpenDeviceRegistryKey(stranger, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    // The device object goes first, because it belongs to the driver object deleted next.
    IoDeleteDevice(stranger);
    sim::io::DeleteDriverObject(other);
}

// Multi-string helpers for the property checks.
std::vector<std::wstring> SplitMulti(const std::vector<UCHAR>& data) {
    // Splits a REG_MULTI_SZ value into its strings and stops at the empty string that ends the
    // list, or at the end of the data. Each string must have its terminator inside the data. For
    // "A\0BC\0\0" the index goes 0, 2, 5, and the zero at 5 ends the loop.
    std::vector<std::wstring> out;
    const WCHAR* p = reinterpret_cast<const WCHAR*>(data.data());
    size_t count = data.size() / sizeof(WCHAR);
    size_t i = 0;
    while (i < count && p[i] != L'\0') {
        std::wstring s(p + i);
        out.push_back(s);
        i += s.size() + 1;
    }
    return out;
}

TEST_F(DeviceInterfaceTest, DevicePropertiesAndKeys) {
    auto node = Plug(u"SN1");
    PDEVICE_OBJECT pdo = node->Pdo();
    ULONG needed = 0;
    // A size query, then the read.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, NULL, &needed), STATUS_BUFFER_TOO_SMALL);
    // Sized from the failed query, which stores the number of bytes needed.
    std::vector<UCHAR> ids(needed);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed - 1, ids.data(), &needed),
              STATUS_BUFFER_TOO_SMALL);
    // needed went through another refused call just before, so this read works only if that
    // refusal stored the full size again.
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed, ids.data(), &needed), STATUS_SUCCESS);
    EXPECT_EQ(SplitMulti(ids),
              (std::vector<std::wstring>{L"USB\\VID_1209&PID_0001&REV_0100", L"USB\\VID_1209&PID_0001"}));
    // The list ends with an empty string: two terminators.
    EXPECT_EQ(needed % sizeof(WCHAR), 0u);
    EXPECT_EQ(reinterpret_cast<WCHAR*>(ids.data())[needed / sizeof(WCHAR) - 2], L'\0');

    WCHAR container[39] = {};   // 78 bytes, as the driver reads it
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyContainerID, sizeof(container), container, &needed),
              STATUS_SUCCESS);
    // A GUID in braces has 38 characters, and the terminator makes 39. The size is in bytes and
    // includes the terminator.
    EXPECT_EQ(needed, 39 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(container), node->Info().ContainerId);
    EXPECT_EQ(TextAt(sim::io::EnumKeyPath(node->InstanceId()), L"ContainerID"), node->Info().ContainerId);
    {
        // The container ID property exists from Windows 7 on, so under Vista the property number
        // itself is the invalid parameter. The profile ends with this block, and the later checks
        // run under the previous one.
        sim::ScopedOsProfile vista(sim::OsVersion::Vista);
        EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyContainerID, sizeof(container), container, &needed),
                  STATUS_INVALID_PARAMETER_2);
    }
    WCHAR text[100];
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDeviceDescription, sizeof(text), text, &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(text), L"Test Audio");
    // No friendly name is set for this device, and a missing value is reported differently from a
    // buffer that is too small.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof(text), text, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG address = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof(address), &address, &needed), STATUS_SUCCESS);
    // For a USB device the address is the hub port it is plugged into.
    EXPECT_EQ(address, node->Port());

    // The device key is "Device Parameters" under the instance key, and keeps its values across
    // arrivals of the same instance.
    HANDLE key = NULL;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UCHAR nameBuffer[512];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, nameBuffer, sizeof(nameBuffer), &length), STATUS_SUCCESS);
    auto* name = reinterpret_cast<PKEY_NAME_INFORMATION>(nameBuffer);
    // KeyNameInformation gives a length in bytes and no terminator, so the string has to be built
    // from both pointer and length.
    EXPECT_EQ(std::wstring(name->Name, name->NameLength / sizeof(WCHAR)),
              L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_0001\\SN1\\Device Parameters");
    ULONG value = 0;
    UNICODE_STRING initialized = RTL_CONSTANT_STRING(L"initialized");
    ASSERT_EQ(ZwSetValueKey(key, &initialized, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    // Closed before the device is removed; the value has to survive in the registry and not
    // through an open handle.
    ZwClose(key);
    EXPECT_EQ(manager_->Remove(node), STATUS_SUCCESS);
    auto again = Plug(u"SN1");
    sim::RegValue kept;
    EXPECT_TRUE(sim::Registry::Instance().ReadValue(DeviceKey(again->InstanceId()), L"initialized", &kept).Ok());
    // The same instance gets its old driver key back instead of a newly numbered one.
    EXPECT_EQ(again->Info().DriverKey, node->Info().DriverKey);
}

}  // namespace
}  // namespace pnptest
