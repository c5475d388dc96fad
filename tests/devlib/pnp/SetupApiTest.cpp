// SetupAPI over the PnP manager's records: the interface sets, the detail and instance-id size
// protocols, registry properties as stored, aliases and interfaces that come and go.
#include <windows.h>
#include <setupapi.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DevInfo.h"
#include "DeviceListSupport.h"

namespace {

using namespace devtest;

// Checks the SetupAPI calls directly against plugged devices, then runs the device-list classes
// over the same records. The usual path is a set from SetupDiGetClassDevsW, an interface from the
// enumeration, and its detail, which also yields the device data that the instance-id and property
// calls need. Paths walks this route for a whole category, while the other tests keep one set open
// and probe single steps. Every structure needs its cbSize before the call, and each set is
// destroyed at the end.
class SetupApiTest : public DeviceListFixture {
protected:
    std::vector<std::wstring> Paths(const GUID& category, DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
    {
        std::vector<std::wstring> out;
        HDEVINFO set = SetupDiGetClassDevsW(&category, NULL, NULL, flags);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof(iface);
        DWORD index = 0;
        for (; SetupDiEnumDeviceInterfaces(set, NULL, &category, index, &iface); ++index) {
            std::vector<uint8_t> buffer(4096);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            // The size of the fixed structure, not of the buffer behind it; the buffer's size is
            // passed separately.
            detail->cbSize = sizeof(*detail);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, (DWORD)buffer.size(), NULL, NULL));
            out.push_back(detail->DevicePath);
        }
        // Read right after the call that ended the loop. It tells the normal end of the list from
        // an enumeration that broke off for another reason.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return out;
    }
};

std::wstring AudioPath(const std::wstring& serial, const std::wstring& reference = L"Wave")
{
    // The form of an interface path: prefix, instance id with # for its backslashes, the audio
    // category's GUID in lower case, and the reference.
    return L"\\\\?\\USB#VID_1209&PID_0001#" + serial + L"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + reference;
}

TEST_F(SetupApiTest, InterfacesOfPresentDevicesInPlugOrder)
{
    EXPECT_TRUE(Paths(KSCATEGORY_AUDIO).empty());
    Plug(L"OWN1");
    Plug(L"FOREIGN1", WavePins(), kForeignService);
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO), (std::vector<std::wstring>{AudioPath(L"OWN1"), AudioPath(L"FOREIGN1")}));
    // The driver registers the audio and render categories only, so this stays empty although the
    // devices have a capture pin.
    EXPECT_EQ(Paths(KSCATEGORY_CAPTURE).size(), 0u);
    machine_.Unplug(PnpMachine::InstanceIdFor(L"OWN1"));
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO), (std::vector<std::wstring>{AudioPath(L"FOREIGN1")}));
    // Without DIGCF_PRESENT the interface of the unplugged device is still registered.
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO, DIGCF_DEVICEINTERFACE).size(), 2u);
    Plug(L"OWN1");
    // Only the count is checked, so the place of the replugged device in the order is left open.
    EXPECT_EQ(Paths(KSCATEGORY_AUDIO).size(), 2u);
}

TEST_F(SetupApiTest, DetailSizeProtocol)
{
    Plug(L"OWN1");
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA iface{};
    // One byte off is enough for the call to refuse the structure.
    iface.cbSize = sizeof(iface) + 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, 0, &iface));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, 0, &iface));
    EXPECT_TRUE(IsEqualGUID(iface.InterfaceClassGuid, KSCATEGORY_AUDIO));
    EXPECT_EQ(iface.Flags, (DWORD)SPINT_ACTIVE);

    const std::wstring path = AudioPath(L"OWN1");
    // Bytes, counted from where DevicePath begins, since the structure already contains its first
    // character. The path has 74 characters, so the size is 4 + 75 * 2 = 154.
    const DWORD expected = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    DWORD required = 0;
    // Clears any earlier error so that the code checked next must come from this call.
    SetLastError(0);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, 0, &required, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expected);

    std::vector<uint8_t> buffer(expected);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, expected, &required, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER) << "a size without a buffer";
    detail->cbSize = (DWORD)buffer.size();
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, expected, &required, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER) << "cbSize is the structure's size";
    detail->cbSize = sizeof(*detail);
    // One byte short of the required size, now with a correct cbSize, so only the length can be at
    // fault.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, expected - 1, &required, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The successful detail call fills this in with the device behind the interface; the
    // instance-id calls below take it as input.
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, expected, NULL, &device));
    EXPECT_EQ(std::wstring(detail->DevicePath), path);

    // The instance id: the size in characters, terminator included.
    const std::wstring id = PnpMachine::InstanceIdFor(L"OWN1");
    DWORD chars = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &device, NULL, 0, &chars));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The id has 26 characters, so 27 are asked for. The detail call above counts bytes instead,
    // so the two sizes must not be mixed.
    EXPECT_EQ(chars, (DWORD)id.size() + 1);
    std::vector<WCHAR> text(chars);
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &device, text.data(), chars - 1, NULL));
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, text.data(), chars, NULL));
    EXPECT_EQ(std::wstring(text.data()), id);

    // One device gives one audio interface, so index 1 is already past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, 1, &iface));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The first call ended the set, so its handle no longer names anything.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, RegistryPropertiesComeBackAsStored)
{
    const std::wstring id = Plug(L"OWN1", WavePins(), kOwnService, L"Tessivo Desk");
    machine_.WriteEnumText(id, L"Service", kOwnService, false);
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, 0, &iface));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    DWORD required = 0;
    // Fails for want of a buffer, yet still fills in device, which is all that is needed here; the
    // result is therefore not checked.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, 0, &required, &device);

    DWORD type = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, &type, NULL, 0, &required));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // sizeof the literal includes the terminator: 13 characters, 26 bytes.
    EXPECT_EQ(required, (DWORD)(sizeof(L"Tessivo Desk")));
    std::vector<uint8_t> data(required);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, &type, data.data(), required, NULL));
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(data.data()), L"Tessivo Desk");

    // Stored without its terminator: exactly the characters come back.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type, NULL, 0, &required));
    EXPECT_EQ(required, (DWORD)(wcslen(kOwnService) * sizeof(WCHAR)));
    // Nothing was stored under this property. That gives a different error from a buffer that is
    // too small, so a caller can tell a missing value from a long one.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &type, NULL, 0, &required));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);

    // The device list reads both with a terminator of its own.
    HRESULT hr = E_FAIL;
    // No list is built; the object only lends its two reading methods, which work on the set
    // opened above.
    CDevInfo info(&hr);
    EXPECT_TRUE(info.isOwnDriverService(set, &device));
    LPWSTR description = NULL;
    ASSERT_TRUE(info.getDeviceDesc(set, &device, &description));
    EXPECT_STREQ(description, L"Tessivo Desk");
    // The description is allocated by getDeviceDesc and belongs to the caller, who frees it with
    // KsHeapFree.
    KsHeapFree(description);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, AliasesAndRemovedInterfaces)
{
    Plug(L"OWN1");
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, 0, &iface));
    SP_DEVICE_INTERFACE_DATA alias{};
    alias.cbSize = sizeof(alias);
    // An alias is the interface of another category on the same device with the same reference.
    // The driver registers audio and render under one reference, so this one exists.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceAlias(set, &iface, &KSCATEGORY_RENDER, &alias));
    EXPECT_EQ(alias.Flags, (DWORD)SPINT_ACTIVE);
    EXPECT_TRUE(IsEqualGUID(alias.InterfaceClassGuid, KSCATEGORY_RENDER));
    EXPECT_FALSE(SetupDiGetDeviceInterfaceAlias(set, &iface, &KSCATEGORY_CAPTURE, &alias));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SUCH_INTERFACE_DEVICE);

    // The generic enumeration takes an interface only when its aliases are there and not removed.
    HRESULT hr = E_FAIL;
    CKsEnumFilters filters(&hr);
    const GUID renderAudio[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
    EXPECT_EQ(filters.EnumFilters(0, renderAudio, 2, FALSE, FALSE, TRUE), S_OK);
    EXPECT_EQ(filters.GetFilters().GetCount(), 1u);
    const GUID captureAudio[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
    // A failed enumeration also drops the filter found by the call before: the count goes from 1
    // to 0.
    EXPECT_EQ(filters.EnumFilters(0, captureAudio, 2, FALSE, FALSE, TRUE), E_FAIL);
    EXPECT_EQ(filters.GetFilters().GetCount(), 0u);

    machine_.Unplug(PnpMachine::InstanceIdFor(L"OWN1"));
    // The set still holds the interface it was made with; its alias now reads as removed.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceAlias(set, &iface, &KSCATEGORY_RENDER, &alias));
    // The alias call itself still succeeds, so a caller has to look at the flags to notice that
    // the device has gone.
    EXPECT_NE(alias.Flags & SPINT_REMOVED, 0u);
    EXPECT_EQ(alias.Flags & SPINT_ACTIVE, 0u);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(filters.EnumFilters(0, renderAudio, 2, FALSE, FALSE, TRUE), E_FAIL);
}

}  // namespace
