// Configuration, alternate selection, pipe lookup and control requests of the bus layer,
// against the simulated host controller and the generic device.
#include "BusLayerFixture.h"

#include <cstring>
#include <string>

#include "sim/usb/DescriptorBuilder.h"

namespace usbtest {
namespace {

using sim::usb::ControlOutcome;
using sim::usb::DescriptorBuilder;
using sim::usb::DeviceModel;
using sim::usb::GenericIsoDevice;
using sim::usb::SetupPacket;
using sim::usb::UsbSpeed;

// Adds nothing to the fixture and only gives these tests a suite of their own. The fixture call
// picks the starting point: after AttachGeneric the bus object must still be initialized and
// configured by hand, while after StartGeneric it is configured and OutPipe and InPipe can be
// used.
class BusConfigTest : public BusFixture {};

TEST_F(BusConfigTest, ConfiguresEveryInterface) {
    StartGeneric();
    EXPECT_TRUE(Hc->IsConfigured());
    EXPECT_EQ(Bus->ConfigurationHandle, Hc->ConfigurationHandle());
    ASSERT_EQ(Bus->InterfaceCount, 2);
    ASSERT_NE(Bus->Interfaces[0], nullptr);
    ASSERT_NE(Bus->Interfaces[1], nullptr);
    EXPECT_EQ(Bus->Interfaces[1]->InterfaceNumber, GenericIsoDevice::kInterruptInterface);
    PUSBD_PIPE_INFORMATION interrupt = Bus->FindPipe(GenericIsoDevice::kInterruptIn);
    ASSERT_NE(interrupt, nullptr);
    EXPECT_EQ(interrupt->PipeType, UsbdPipeTypeInterrupt);
    EXPECT_TRUE(Hc->IsPipeHandleValid(interrupt->PipeHandle));
    EXPECT_EQ(OutPipe->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(OutPipe->MaximumPacketSize, 192);
    EXPECT_TRUE(Hc->IsPipeHandleValid(OutPipe->PipeHandle));
    EXPECT_EQ(Bus->FindPipe(0x7F), nullptr);
}

TEST_F(BusConfigTest, SelectAlternateReplacesTheInterfaceCopyAndItsPipeHandles) {
    StartGeneric();
    // The handle values are copied out first because OutPipe and InPipe point into the interface
    // copy that SelectAlternate replaces. After that call the two pointers must not be followed,
    // so the rest of the test uses the saved values or asks FindPipe again.
    const USBD_PIPE_HANDLE oldOut = OutPipe->PipeHandle;
    const USBD_PIPE_HANDLE oldIn = InPipe->PipeHandle;

    ASSERT_EQ(Bus->SelectAlternate(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Device->AlternateSetting(0), 0);
    PUSBD_INTERFACE_INFORMATION copy = Bus->Interfaces[0];
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->AlternateSetting, 0);
    EXPECT_EQ(copy->NumberOfPipes, 0u);
    // USBD_INTERFACE_INFORMATION already contains one pipe entry, which the macro subtracts again.
    // For zero pipes the length is therefore smaller than sizeof of the structure, and code that
    // took sizeof as the minimum would refuse this valid alternate.
    EXPECT_EQ(copy->Length, GET_USBD_INTERFACE_SIZE(0)) << "an alternate without endpoints has no pipe entries";
    EXPECT_EQ(Bus->FindPipe(GenericIsoDevice::kIsoOut), nullptr);
    EXPECT_FALSE(Hc->IsPipeHandleValid(oldOut));
    EXPECT_FALSE(Hc->IsPipeHandleValid(oldIn));

    ASSERT_EQ(Bus->SelectAlternate(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Device->AlternateSetting(0), 1);
    PUSBD_PIPE_INFORMATION out = Bus->FindPipe(GenericIsoDevice::kIsoOut);
    PUSBD_PIPE_INFORMATION in = Bus->FindPipe(GenericIsoDevice::kIsoIn);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Bus->Interfaces[0]->NumberOfPipes, 2u);
    EXPECT_EQ(Bus->Interfaces[0]->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_TRUE(Hc->IsPipeHandleValid(out->PipeHandle));
    EXPECT_TRUE(Hc->IsPipeHandleValid(in->PipeHandle));
    // The other interface's copy is untouched.
    EXPECT_NE(Bus->FindPipe(GenericIsoDevice::kInterruptIn), nullptr);
}

TEST_F(BusConfigTest, SelectAlternateRefusesWhatTheConfigurationLacksAndChangesNothing) {
    StartGeneric();
    PUSBD_INTERFACE_INFORMATION before = Bus->Interfaces[0];
    const USBD_PIPE_HANDLE handle = OutPipe->PipeHandle;
    // Start-up has sent requests of its own. Emptying the log here makes the last check speak only
    // of the two refused calls.
    Device->ClearRequestLog();

    EXPECT_EQ(Bus->SelectAlternate(5, 0), STATUS_INVALID_PARAMETER) << "no such interface";
    EXPECT_EQ(Bus->SelectAlternate(0, 7), STATUS_INVALID_PARAMETER) << "no such alternate";
    // Comparing addresses rather than contents shows that a refused call does not even swap the
    // copy for an equal one, so pipe pointers that callers hold stay usable.
    EXPECT_EQ(Bus->Interfaces[0], before);
    EXPECT_EQ(Bus->FindPipe(GenericIsoDevice::kIsoOut), OutPipe);
    EXPECT_TRUE(Hc->IsPipeHandleValid(handle));
    EXPECT_EQ(Device->AlternateSetting(0), 1);
    EXPECT_TRUE(Device->RequestLog().empty()) << "nothing was sent";
}

TEST_F(BusConfigTest, SelectAlternateBeforeConfiguration) {
    AttachGeneric();
    // One status covers two stages: first there is no descriptor to look the alternate up in, then
    // Initialize has read one but no ConfigurationRequest has made the interface slots.
    EXPECT_EQ(Bus->SelectAlternate(0, 1), STATUS_UNSUCCESSFUL) << "no configuration descriptor";
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Bus->SelectAlternate(0, 1), STATUS_UNSUCCESSFUL) << "not configured";
    EXPECT_EQ(Bus->FindPipe(GenericIsoDevice::kIsoOut), nullptr);
}

TEST_F(BusConfigTest, AnInterfaceListWithGapsReportsTheEntriesMade) {
    DescriptorBuilder b;
    b.SetDevice({.idVendor = 0x1209, .idProduct = 0x0002});
    // The device announces two interfaces but numbers them 0 and 2. The expected count of 1 means
    // that interface 2 does not stand in for the missing number 1: only entry 0 is made, and the
    // entry after it carries the null end mark.
    b.AddInterface(0, 0, 0xFF, 0, 0);
    b.AddInterface(2, 0, 0xFF, 0, 0);
    b.AddEndpoint(0x81, 0x03, 8, 1);
    Attach(std::make_shared<DeviceModel>(b.Build(), UsbSpeed::Full));
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    ASSERT_EQ(Bus->ConfigurationDescriptor->bNumInterfaces, 2);

    ULONG count = 99;
    PUSBD_INTERFACE_LIST_ENTRY list = Bus->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 1u) << "interface 1 does not exist";
    EXPECT_EQ(list[0].InterfaceDescriptor->bInterfaceNumber, 0);
    EXPECT_EQ(list[1].InterfaceDescriptor, nullptr) << "the list ends after the entries made";
    ASSERT_EQ(Bus->ConfigurationRequest(list, count), STATUS_SUCCESS);
    EXPECT_EQ(Bus->InterfaceCount, 1);
    // The caller owns the list. ConfigurationRequest reads it but does not free it, whether it
    // succeeds or fails, so the tests release it themselves.
    ExFreePool(list);
}

TEST_F(BusConfigTest, ConfigurationRequestMakesSlotsOnlyForRealEntries) {
    AttachGeneric();
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = Bus->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 2u);
    // A count larger than the list must not walk past the list's end.
    ASSERT_EQ(Bus->ConfigurationRequest(list, count + 5), STATUS_SUCCESS);
    // The call asked for seven entries of a list that holds two. The null InterfaceDescriptor
    // after the second entry ends the walk, so the count is 2 and not 7.
    EXPECT_EQ(Bus->InterfaceCount, 2);
    ExFreePool(list);
}

TEST_F(BusConfigTest, SetInterfaceInfoRefusesNullAndSlotsOutOfRange) {
    AttachGeneric();
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    USBD_INTERFACE_INFORMATION info = {};
    // A length for zero pipes makes the structure valid in itself, so the refusals below come from
    // the missing array or the slot number and not from the contents.
    info.Length = GET_USBD_INTERFACE_SIZE(0);
    EXPECT_EQ(Bus->SetInterfaceInfo(0, &info), STATUS_UNSUCCESSFUL) << "no interface array yet";

    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = Bus->CreateInterfaceList(&count);
    ASSERT_EQ(Bus->ConfigurationRequest(list, count), STATUS_SUCCESS);
    ExFreePool(list);
    PUSBD_INTERFACE_INFORMATION slot0 = Bus->Interfaces[0];
    EXPECT_EQ(Bus->SetInterfaceInfo(0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bus->SetInterfaceInfo(2, &info), STATUS_INVALID_PARAMETER);
    // With two interfaces the valid slots are 0 and 1. The value 2 is the first one outside, and
    // 0xFFFFFFFF would be -1 in a signed comparison and so pass a plain upper bound check.
    EXPECT_EQ(Bus->SetInterfaceInfo(0xFFFFFFFF, &info), STATUS_INVALID_PARAMETER);
    info.NumberOfPipes = 3;   // claims pipes its Length does not hold
    // A copy made by Length and later walked by NumberOfPipes would be read past its end, so the
    // mismatch has to be refused before slot 0 is touched.
    EXPECT_EQ(Bus->SetInterfaceInfo(0, &info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bus->Interfaces[0], slot0);
    EXPECT_EQ(Bus->InterfaceCount, 2);
}

// Pool failures inside the configuration request: the first "USBA" block is the slot array,
// the next ones are the interface copies. Any of them failing leaves no interfaces at all.
TEST_F(BusConfigTest, AFailedAllocationLeavesNoInterfaces) {
    // The generic device has two interfaces, so three rounds reach each block of the request: the
    // slot array and two copies. Every round builds its own host controller, device and bus, so no
    // state carries over.
    for (uint64_t nth : {1, 2, 3}) {
        SCOPED_TRACE(nth);
        sim::PoolLeakCheck leaks;
        AttachGeneric();
        ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = Bus->CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        // Armed only once the list exists, so that counting starts with the request itself, and
        // cleared right after it so that teardown and the next round can allocate.
        sim::PoolAccounting::Instance().FailAllocations(UsbPoolTag, nth);
        EXPECT_EQ(Bus->ConfigurationRequest(list, count), STATUS_INSUFFICIENT_RESOURCES);
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(Bus->InterfaceCount, 0);
        EXPECT_EQ(Bus->Interfaces, nullptr);
        EXPECT_EQ(Bus->FindPipe(GenericIsoDevice::kInterruptIn), nullptr);
        ExFreePool(list);
        // The bus object goes before the host controller because it holds a reference to the
        // controller's bus interface until its destructor runs. The leak check comes last, since
        // it was started before either was created.
        DestroyBus();
        Hc.reset();
        EXPECT_TRUE(leaks.Clean()) << leaks.Report();
    }
}

TEST_F(BusConfigTest, ARejectedConfigurationLeavesNoInterfaces) {
    AttachGeneric();
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    // The descriptors have been read by now, so the stall hits the configuration request alone.
    // The slots must be gone again although their allocation could succeed.
    Device->Faults().StallRequest({0x00, USB_REQUEST_SET_CONFIGURATION, std::nullopt, std::nullopt});
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = Bus->CreateInterfaceList(&count);
    EXPECT_FALSE(NT_SUCCESS(Bus->ConfigurationRequest(list, count)));
    EXPECT_EQ(Bus->InterfaceCount, 0);
    EXPECT_EQ(Bus->Interfaces, nullptr);
    ExFreePool(list);
}

// Class and vendor requests: request type and recipient choose the URB function, which the
// bus driver turns back into the bmRequestType the device sees.
struct ControlCase {
    const char* name;
    // Bit 7 is the direction, bits 6 and 5 the type (0 standard, 1 class, 2 vendor, 3 reserved),
    // bits 4 to 0 the recipient. 0xA1 is binary 1 01 00001: an IN class request to an interface.
    UCHAR bmRequestType;
    USHORT wLength;
    bool buffer;
    NTSTATUS expected;   // STATUS_SUCCESS: sent and seen by the device as bmRequestType
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from the GoogleTest test class, so the parameter comes from
// WithParamInterface; TestWithParam would bring in that base a second time.
class ControlRequestTable : public BusFixture, public ::testing::WithParamInterface<ControlCase> {
protected:
    void SetUp() override { BusFixture::SetUp(); }
    void TearDown() override { BusFixture::TearDown(); }
};

TEST_P(ControlRequestTable, SendsOrRefuses) {
    const ControlCase& c = GetParam();
    StartGeneric();
    const USHORT wValue = 0x0102, wIndex = 0x0001;
    UCHAR data[4] = {1, 2, 3, 4};
    const bool in = (c.bmRequestType & 0x80) != 0;
    if (in && c.expected == STATUS_SUCCESS) {
        // The generic device answers an IN request with what the OUT request of the same
        // type, request, value and index stored.
        ASSERT_EQ(Bus->ControlRequest(c.bmRequestType & 0x7F, 9, wValue, wIndex, 4, data), STATUS_SUCCESS);
        memset(data, 0, sizeof(data));
    }
    Device->ClearRequestLog();
    // Starts at a value no case expects, so the zero after a refusal proves that the call wrote
    // the count instead of leaving it alone.
    ULONG got = 77;
    EXPECT_EQ(Bus->ControlRequest(c.bmRequestType, 9, wValue, wIndex, c.wLength, c.buffer ? data : nullptr, &got),
              c.expected);
    const auto log = Device->RequestLog();
    if (c.expected != STATUS_SUCCESS) {
        EXPECT_TRUE(log.empty()) << "a refused request is not sent";
        EXPECT_EQ(got, 0u);
        return;
    }
    ASSERT_EQ(log.size(), 1u);
    const SetupPacket expected{c.bmRequestType, 9, wValue, wIndex, c.wLength};
    EXPECT_EQ(log[0].Setup, expected);
    EXPECT_EQ(got, (ULONG)c.wLength);
    if (in && c.wLength == 4) {
        EXPECT_EQ(data[3], 4);
    }
}

// Recipients 0 to 3 pass and 4 to 31 are refused, tested at both ends: 0x24 is class with
// recipient 4, 0x5F is vendor with recipient 31. Type bits 00 and 11 are refused in both
// directions. A null buffer is accepted only together with a zero length.
const ControlCase kControlCases[] = {
    {"ClassDevice", 0x20, 4, true, STATUS_SUCCESS},
    {"ClassInterface", 0x21, 4, true, STATUS_SUCCESS},
    {"ClassEndpoint", 0x22, 4, true, STATUS_SUCCESS},
    {"ClassOther", 0x23, 4, true, STATUS_SUCCESS},
    {"VendorDevice", 0x40, 4, true, STATUS_SUCCESS},
    {"VendorInterface", 0x41, 4, true, STATUS_SUCCESS},
    {"VendorEndpoint", 0x42, 4, true, STATUS_SUCCESS},
    {"VendorOther", 0x43, 4, true, STATUS_SUCCESS},
    {"ClassInterfaceIn", 0xA1, 4, true, STATUS_SUCCESS},
    {"ClassEndpointIn", 0xA2, 4, true, STATUS_SUCCESS},
    {"VendorDeviceIn", 0xC0, 4, true, STATUS_SUCCESS},
    {"VendorOtherIn", 0xC3, 4, true, STATUS_SUCCESS},
    {"NoDataWithoutBuffer", 0x41, 0, false, STATUS_SUCCESS},
    {"StandardOut", 0x00, 4, true, STATUS_INVALID_PARAMETER},
    {"StandardIn", 0x80, 4, true, STATUS_INVALID_PARAMETER},
    {"ReservedType", 0x60, 4, true, STATUS_INVALID_PARAMETER},
    {"ReservedTypeIn", 0xE1, 4, true, STATUS_INVALID_PARAMETER},
    {"RecipientFour", 0x24, 4, true, STATUS_INVALID_PARAMETER},
    {"RecipientThirtyOne", 0x5F, 4, true, STATUS_INVALID_PARAMETER},
    {"DataWithoutBuffer", 0x21, 4, false, STATUS_INVALID_PARAMETER},
};

INSTANTIATE_TEST_SUITE_P(Cases, ControlRequestTable, ::testing::ValuesIn(kControlCases),
                         [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

TEST_F(BusConfigTest, ControlRequestReportsOnlyTheBytesTheDeviceSent) {
    StartGeneric();
    UCHAR stored[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(Bus->ControlRequest(0x21, 1, 0x0100, 0x0500, sizeof(stored), stored), STATUS_SUCCESS);

    UCHAR answer[8];
    // The fill differs from the stored bytes and from zero, so the five zeros expected after the
    // three answered bytes must have been written during the call.
    memset(answer, 0xCC, sizeof(answer));
    ULONG got = 0;
    ASSERT_EQ(Bus->ControlRequest(0xA1, 1, 0x0100, 0x0500, sizeof(answer), answer, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 3u);
    const UCHAR expected[8] = {0x11, 0x22, 0x33, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(answer, expected, sizeof(answer)), 0) << "the unsent tail is zero, not stale bytes";

    // A stalled IN request: failure, no bytes, and the buffer holds nothing stale.
    memset(answer, 0xCC, sizeof(answer));
    // got still holds 3 from the request before, so the zero below shows that a failing call
    // resets it too.
    EXPECT_FALSE(NT_SUCCESS(Bus->ControlRequest(0xA1, 2, 0, 0, sizeof(answer), answer, &got)));
    EXPECT_EQ(got, 0u);
    for (UCHAR b : answer) EXPECT_EQ(b, 0);
    EXPECT_EQ(Bus->Requests(), 0);
}

}  // namespace
}  // namespace usbtest
