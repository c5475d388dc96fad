// The device list over the simulated computer: which devices it keeps, what it says about them,
// selection, devices that come and go, long ids and paths, and pins open across a rebuild.
#include <windows.h>
#include <setupapi.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <string>

#include "DevInfo.h"
#include "DeviceListSupport.h"

namespace {

using namespace devtest;

// Builds a CDevInfo over simulated devices and checks which ones it lists, how it describes and
// selects them, and when it lets go of their handles. Plug first hands the pins to the test driver
// and then plugs the device, so a device is fully described before the list looks at it. The tests
// call makeActiveDeviceList again after a plug or unplug, since that call takes up the change. The
// driver's own counters, read through kspnp, show from the other side which files the list holds
// open.
class DevInfoTest : public DeviceListFixture {
protected:
    std::vector<std::wstring> Listed(CDevInfo& info)
    {
        std::vector<std::wstring> ids;
        // Ids come back in list order, so comparing with a vector checks the order as well as the
        // members. The index stays below the count, which is why the pointer is used without a
        // null check.
        for (int i = 0; i < info.getActiveDeviceCount(); ++i) ids.push_back(info.getActiveDevice(i)->hwid);
        return ids;
    }
};

TEST_F(DevInfoTest, KeepsOnlyThisPackagesStreamingDevices)
{
    TestPin bridge;
    bridge.communication = KSPIN_COMMUNICATION_BRIDGE;
    const std::wstring first = Plug(L"OWN1", WavePins(), kOwnService, L"Tessivo One");
    Plug(L"FOREIGN1", WavePins(), kForeignService);
    // Runs under kOwnService, the default of Plug, so only the lack of a streaming pin can keep it
    // out. FOREIGN1 is the reverse case: good pins under another service.
    Plug(L"BRIDGES", {bridge, bridge});
    const std::wstring second = Plug(L"OWN2", {StreamPin(KSPIN_DATAFLOW_IN, {Range(8, 16, 32, 32000, 384000)})});

    // Starts as a failure so that S_OK can only come from the constructor.
    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(info.makeActiveDeviceList());
    EXPECT_EQ(Listed(info), (std::vector<std::wstring>{first, second}));

    const ActiveDevice* one = info.getActiveDevice(0);
    EXPECT_STREQ(one->devName, L"Tessivo One");
    // The summaries combine every range the driver reports for the direction.
    EXPECT_EQ(one->renderRange.MaximumChannels, 2u);
    // Each limit is taken on its own: 16 bits comes from the first render range (16 to 24 bits, up
    // to 96000), while 32 bits and 192000 come from the second.
    EXPECT_EQ(one->renderRange.MinimumBitsPerSample, 16u);
    EXPECT_EQ(one->renderRange.MaximumBitsPerSample, 32u);
    EXPECT_EQ(one->renderRange.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(one->renderRange.MaximumSampleFrequency, 192000u);
    EXPECT_EQ(one->captureRange.MaximumChannels, 2u);
    EXPECT_EQ(one->captureRange.MinimumBitsPerSample, 24u);
    EXPECT_EQ(one->captureRange.MaximumSampleFrequency, 48000u);
    EXPECT_EQ(one->CurrentSelect, FALSE);
    EXPECT_NE(one->filter, nullptr);
    const ActiveDevice* two = info.getActiveDevice(1);
    EXPECT_EQ(two->captureRange.MaximumChannels, 0u) << "no capture pin: zeros";
    EXPECT_EQ(two->renderRange.MaximumSampleFrequency, 384000u);

    EXPECT_EQ(info.getActiveDevice(-1), nullptr);
    EXPECT_EQ(info.getActiveDevice(2), nullptr);
    // 7 is a marker: a failed query must leave the caller's variable as it was.
    int index = 7;
    EXPECT_FALSE(info.getCurrentSelectedIndex(&index));
    EXPECT_EQ(index, 7);
    EXPECT_EQ(info.getCurrentSelected(), nullptr);
}

TEST_F(DevInfoTest, NoDeviceGivesFalse)
{
    Plug(L"FOREIGN1", WavePins(), kForeignService);
    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    EXPECT_FALSE(info.EnumFilters());
    // An empty list still counts as success here, although EnumFilters returns false for the same
    // computer. Callers have to ask hasActiveDevices to learn whether there is anything to use.
    EXPECT_TRUE(info.makeActiveDeviceList());
    EXPECT_FALSE(info.hasActiveDevices());
}

TEST_F(DevInfoTest, SelectionComparisons)
{
    const std::wstring first = Plug(L"SerialA");
    const std::wstring second = Plug(L"SerialB");
    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    info.makeActiveDeviceList();
    ASSERT_EQ(info.getActiveDeviceCount(), 2);

    // The lower-case letters in the serial make this copy differ from the real id. With a serial
    // all in capitals the exact and the caseless comparison could not be told apart.
    std::wstring upper = second;
    for (wchar_t& c : upper) c = (wchar_t)towupper(c);
    EXPECT_FALSE(info.setCurrentSelectedByHwid(upper.c_str())) << "exact comparison";
    EXPECT_TRUE(info.setCurrentSelectedByDeviceInstanceId(upper.c_str())) << "comparison without case";
    EXPECT_EQ(info.getCurrentSelected(), info.getActiveDevice(1)->filter);
    int index = -1;
    ASSERT_TRUE(info.getCurrentSelectedIndex(&index));
    EXPECT_EQ(index, 1);
    BOOL found = FALSE, selected = FALSE;
    EXPECT_TRUE(info.findActiveDevice(second.c_str(), &found, &selected));
    EXPECT_TRUE(found && selected);
    // This lookup is exact too. found still holds TRUE from the call before, so the FALSE checked
    // next has to be written by this call.
    EXPECT_FALSE(info.findActiveDevice(upper.c_str(), &found, &selected));
    EXPECT_FALSE(found);

    WCHAR buffer[KS_INSTANCE_ID_CHARS] = {};
    info.getCurrentSelectedDeviceInstanceId(buffer, KS_INSTANCE_ID_CHARS);
    EXPECT_EQ(std::wstring(buffer), second);

    // No match: nothing is selected, but the current filter stays.
    EXPECT_FALSE(info.setCurrentSelectedByDeviceInstanceId(L"USB\\VID_0000&PID_0000\\NONE"));
    EXPECT_FALSE(info.getCurrentSelectedIndex(&index));
    EXPECT_EQ(info.getCurrentSelected(), info.getActiveDevice(1)->filter);
    EXPECT_FALSE(info.setCurrentSelectedByDeviceInstanceId(nullptr));
    // With two devices the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_FALSE(info.setCurrentSelectedByIndex(2));
    EXPECT_TRUE(info.setCurrentSelectedByHwid(first.c_str()));
    EXPECT_EQ(info.getCurrentSelectedActiveDevice(), info.getActiveDevice(0));
    EXPECT_TRUE(info.setCurrentSelectedFirst());
}

TEST_F(DevInfoTest, DeviceUnpluggedAndPluggedAgainIsFoundAgain)
{
    const std::wstring id = Plug(L"OWN1");
    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    info.makeActiveDeviceList();
    EXPECT_EQ(Listed(info), (std::vector<std::wstring>{id}));
    // Unplugged, the interface is gone at once; the node goes when the list lets go of its filter.
    ASSERT_TRUE(machine_.Unplug(id, false));
    info.makeActiveDeviceList();
    EXPECT_TRUE(Listed(info).empty());
    // The wait must follow the rebuild: until then the list holds the filter open and the node
    // cannot go.
    ASSERT_TRUE(machine_.WaitForRemoval(id));
    // The same serial gives the same instance id, so the id saved at the start must match again.
    Plug(L"OWN1");
    info.makeActiveDeviceList();
    EXPECT_EQ(Listed(info), (std::vector<std::wstring>{id}));
    EXPECT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
}

// Instance ids of 200 characters and paths of 260 fit their buffers; one more does not, and such
// a device is left out rather than kept under a cut name that matches nothing.
TEST_F(DevInfoTest, LongInstanceIdsAndPaths)
{
    const std::wstring prefix = PnpMachine::InstanceIdFor(L"");
    auto referenceFor = [](const std::wstring& serial, size_t pathChars) {
        // A path is the 4 characters of its prefix, the instance id, a separator, a braced GUID of
        // 38, another separator and the reference. An id of 200 in a path of 260 leaves 260 - 244
        // = 16 characters to fill. The id must not exceed pathChars - 44, or the unsigned
        // subtraction wraps.
        return std::wstring(pathChars - (4 + PnpMachine::InstanceIdFor(serial).size() + 1 + 38 + 1), L'W');
    };
    // A path of 260 characters.
    const std::wstring pathSerial = L"PATH" + std::wstring(100, L'P');
    // Set before the plug, because the driver reads the reference when the device starts and
    // registers its interfaces with it.
    kspnp::SetReference(PnpMachine::InstanceIdFor(pathSerial), referenceFor(pathSerial, 260));
    const std::wstring longPath = Plug(pathSerial);
    // One of 261.
    const std::wstring overSerial = L"OVER" + std::wstring(100, L'O');
    // The instance id is well under 200 characters here, so the path alone is too long.
    kspnp::SetReference(PnpMachine::InstanceIdFor(overSerial), referenceFor(overSerial, 261));
    Plug(overSerial);
    std::vector<std::wstring> expected = {longPath};
    std::wstring longId;
    {
        // An instance id of 200 characters with a path of 260, and one of 201.
        const std::wstring longSerial(200 - prefix.size(), L'S');
        kspnp::SetReference(PnpMachine::InstanceIdFor(longSerial), referenceFor(longSerial, 260));
        longId = Plug(longSerial);
        EXPECT_EQ(longId.size(), 200u);
        // Keeps the default reference, giving a path of 4 + 201 + 1 + 38 + 1 + 4 = 249 characters.
        // That fits, so only the id can exclude this device.
        Plug(std::wstring(201 - prefix.size(), L'T'));
        expected.push_back(longId);
    }

    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    info.makeActiveDeviceList();
    ASSERT_EQ(Listed(info), expected);
    for (int i = 0; i < info.getActiveDeviceCount(); ++i) {
        CKsAudFilter2* filter = info.getActiveDevice(i)->filter;
        EXPECT_EQ(std::wstring(filter->GetDevicePath()).size(), 260u);
        EXPECT_EQ(std::wstring(filter->GetDeviceInstanceId()), expected[i]);
    }
    const std::wstring& selected = expected.back();
    EXPECT_TRUE(info.setCurrentSelectedByHwid(selected.c_str()));
    // Left uninitialised, like the small buffer below, so the terminator has to come from the call
    // itself.
    WCHAR buffer[KS_INSTANCE_ID_CHARS];
    info.getCurrentSelectedDeviceInstanceId(buffer, KS_INSTANCE_ID_CHARS);
    EXPECT_EQ(std::wstring(buffer), selected);
    WCHAR small[8];
    info.getCurrentSelectedDeviceInstanceId(small, 8);
    EXPECT_EQ(std::wstring(small), selected.substr(0, 7)) << "bounded by the destination, terminated";
}

TEST_F(DevInfoTest, DescriptionAndServiceWithoutTerminators)
{
    const std::wstring id = Plug(L"OWN1");
    // The last argument false stores the text without its terminating null, so a reader has to add
    // its own.
    machine_.WriteEnumText(id, L"Service", kOwnService, false);
    machine_.WriteEnumText(id, L"DeviceDesc", L"Unterminated", false);
    const std::wstring near = Plug(L"NEAR");
    // NEAR was plugged under kOwnService; this rewritten value alone keeps it off the list, so it
    // must be in place before the list is built.
    machine_.WriteEnumText(near, L"Service", L"Aurvik_Tessivo2", true);
    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    info.makeActiveDeviceList();
    ASSERT_EQ(Listed(info), (std::vector<std::wstring>{id}));
    EXPECT_STREQ(info.getActiveDevice(0)->devName, L"Unterminated");
}

// A user process lists the device, selects it and opens its render and capture pins; a rebuild
// of the list with the pins open closes them first.
TEST_F(DevInfoTest, SelectOpenPinsAndRebuild)
{
    const std::wstring id = Plug(L"OWN1");
    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    info.makeActiveDeviceList();
    ASSERT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
    CKsAudFilter2* filter = info.getCurrentSelected();
    ASSERT_NE(filter, nullptr);
    // Both formats lie inside the ranges of WavePins: 24 bits at 96000 in the first render range,
    // 24 bits at 48000 in the capture range.
    WAVEFORMATEX render = kstest::Pcm(2, 24, 96000);
    WAVEFORMATEX capture = kstest::Pcm(2, 24, 48000);
    CKsAudPin* out = filter->CreateRenderPin(&render);
    CKsAudPin* in = filter->CreateCapturePin(&capture);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    // PinCreates counts creations and does not fall when a pin closes; OpenFiles counts what is
    // open now.
    EXPECT_EQ(kspnp::PinCreates(id), 2u);
    EXPECT_EQ(out->SetState(KSSTATE_RUN), S_OK);
    EXPECT_EQ(kspnp::OpenFiles(id), 3u) << "the filter and two pins";

    // filter, out and in belong to the old list and must not be used after this call. The count
    // goes from 3 down by two pins and one filter, then up by the new filter.
    info.makeActiveDeviceList();
    EXPECT_EQ(kspnp::OpenFiles(id), 1u) << "old pins and filter closed, the new filter open";
    EXPECT_EQ(info.getCurrentSelected(), nullptr);
    // The rebuild dropped the selection, so the device is selected and its filter fetched afresh
    // before a pin is opened again.
    ASSERT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
    EXPECT_NE(info.getCurrentSelected()->CreateRenderPin(&render), nullptr);
}

}  // namespace
