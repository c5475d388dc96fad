// Start-up of the bus layer against the simulated host controller: descriptors, bus interface,
// speed, IRP pool, and every way a device's descriptors can make the start fail.
#include "BusLayerFixture.h"

#include <cstring>
#include <functional>
#include <string>

#include "common/Trace.h"
#include "sim/kernel/Trace.h"

namespace usbtest {
namespace {

using sim::usb::ControlOutcome;
using sim::usb::ControlTransfer;
using sim::usb::DescriptorSet;
using sim::usb::DeviceModel;
using sim::usb::GenericIsoDevice;
using sim::usb::RequestMatch;
using sim::usb::UsbHostController;
using sim::usb::UsbSpeed;

constexpr uint8_t kGetDescriptor = USB_REQUEST_GET_DESCRIPTOR;
// Matches a standard IN request for descriptor index 0 of the given type. wValue carries the type
// in its high byte, so type 2 gives 0x0200. The last field is left open and matches whatever the
// request carries there.
RequestMatch DescriptorRequest(uint8_t type) {
    return RequestMatch{0x80, kGetDescriptor, (uint16_t)(type << 8), std::nullopt};
}

// Counts the IRPs outstanding in the whole process, not those of one bus object, so callers
// compare it with a value taken beforehand. Pool tags have four characters, hence the blank in the
// name.
uint64_t Irps() { return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName("Irp ")); }

class BusInitTest : public BusFixture {};

TEST_F(BusInitTest, ReadsTheDescriptorsOfAFullAndAHighSpeedDevice) {
    for (UsbSpeed speed : {UsbSpeed::Full, UsbSpeed::High}) {
        SCOPED_TRACE(speed == UsbSpeed::High ? "high speed" : "full speed");
        sim::PoolLeakCheck leaks;
        AttachGeneric(speed);
        ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
        EXPECT_EQ(Bus->HighSpeed, speed == UsbSpeed::High);
        EXPECT_EQ((int)Bus->DeviceDescriptor.idVendor, GenericIsoDevice::kVendorId);
        EXPECT_EQ((int)Bus->DeviceDescriptor.idProduct, GenericIsoDevice::kProductId);
        const DescriptorSet set = Device->Descriptors();
        ASSERT_NE(Bus->ConfigurationDescriptor, nullptr);
        ASSERT_EQ((size_t)Bus->ConfigurationDescriptor->wTotalLength, set.Configuration.size());
        // The length was asserted just before, so this comparison stays inside both blocks.
        EXPECT_EQ(memcmp(Bus->ConfigurationDescriptor, set.Configuration.data(), set.Configuration.size()), 0);
        ASSERT_NE(Bus->LanguageIds, nullptr);
        EXPECT_EQ(Bus->LanguageIds->bLength, 4);
        const PUCHAR ids = (PUCHAR)Bus->LanguageIds;
        // The first two bytes are length and type, then the ids follow with the low byte first:
        // 0x09 and 0x04 give 0x0409. One id therefore makes the bLength of 4 checked above.
        EXPECT_EQ(ids[2] | ids[3] << 8, 0x0409);
        EXPECT_EQ(Hc->BusInterfaceReferences(), 1) << "the bus layer keeps one reference while it lives";
        EXPECT_EQ(Bus->Requests(), 0);
        DestroyBus();
        EXPECT_EQ(Hc->BusInterfaceReferences(), 0) << "the destructor drops the reference";
        EXPECT_TRUE(leaks.Clean()) << leaks.Report();
        Hc.reset();
    }
}

TEST_F(BusInitTest, PreallocatesTheIrpPool) {
    // Zero asks for the default of ten. Other values are taken as they are, and even 1 is not
    // raised to a minimum.
    struct { ULONG asked; ULONG pooled; } cases[] = {{0, 10}, {13, 13}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        AttachGeneric();
        const uint64_t before = Irps();
        ASSERT_EQ(Bus->Initialize(Hc->Pdo(), c.asked), STATUS_SUCCESS);
        EXPECT_EQ(Bus->PooledIrps(), c.pooled);
        // The exact difference also shows that the IRPs used to read the descriptors during the
        // start are gone again; only the pooled ones remain.
        EXPECT_EQ(Irps() - before, c.pooled);
        DestroyBus();
        EXPECT_EQ(Irps(), before);
        Hc.reset();
    }
}

TEST_F(BusInitTest, ABusInterfaceWithoutTheSpeedQueryMeansFullSpeed) {
    // The device really runs at high speed, so a false HighSpeed can only come from the missing
    // query function.
    AttachGeneric(UsbSpeed::High);
    Hc->SetBusInterfaceMode(UsbHostController::BusInterfaceMode::NoIsDeviceHighSpeed);
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    EXPECT_FALSE(Bus->HighSpeed);
    // Two queries were made, yet one reference is left. A reference kept for each query would make
    // the destructor's single release too few.
    EXPECT_EQ(Hc->BusInterfaceQueries(), 2u);
    EXPECT_EQ(Hc->BusInterfaceReferences(), 1);
    DestroyBus();
    EXPECT_EQ(Hc->BusInterfaceReferences(), 0);
}

TEST_F(BusInitTest, ReportsTheBusFrameNumberAcrossTheWrap) {
    UsbHostController::Options options;
    // Sixteen frames before the wrap: 0xFFFFFFF0 plus 32 is 0x10 in 32 bits. The bound of 0x100
    // used below leaves room for frames that pass at other times.
    options.InitialFrame = 0xFFFFFFF0;
    AttachGeneric(UsbSpeed::Full, options);
    ULONG frame = 0;
    EXPECT_EQ(Bus->GetCurrentFrame(&frame), STATUS_UNSUCCESSFUL) << "no bus interface yet";
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    ASSERT_EQ(Bus->GetCurrentFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, Hc->CurrentFrame());
    RunFor(32);
    ASSERT_EQ(Bus->GetCurrentFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, Hc->CurrentFrame());
    EXPECT_LT(frame, 0x100u) << "the 32-bit frame number wrapped";
    EXPECT_EQ(Bus->GetCurrentFrame(nullptr), STATUS_INVALID_PARAMETER);
}

// Every way the descriptors of a device can fail the start, as one table. Each case prepares a
// generic device; the start must fail with the status, leave nothing of the layer's pool behind
// once the object is gone, and balance the bus interface references.
struct DescriptorFailure {
    const char* name;
    // Runs after the device is attached and before Initialize, so it can change the device's
    // descriptors, its faults or the host controller.
    std::function<void(DeviceModel&, UsbHostController&)> prepare;
    NTSTATUS expected;
};

void PrintTo(const DescriptorFailure& c, std::ostream* os) { *os << c.name; }

// Edits a copy of the descriptor set and puts the whole set back. Nothing recomputes wTotalLength
// after the edit, and the table relies on that: cutting five bytes off the block leaves a header
// that still announces the old size.
void EditConfiguration(DeviceModel& device, const std::function<void(std::vector<uint8_t>&)>& edit) {
    DescriptorSet set = device.Descriptors();
    edit(set.Configuration);
    device.SetDescriptors(set);
}

// Replaces string descriptor zero byte for byte. The first byte is the bLength the device claims
// and may differ from the number of bytes given, as in the tests with 0 or 8 in front of four
// bytes.
void SetLanguageBytes(DeviceModel& device, std::vector<uint8_t> bytes) {
    DescriptorSet set = device.Descriptors();
    set.Strings[0] = std::move(bytes);
    device.SetDescriptors(set);
}

// The device answers the second configuration read with a block that claims a larger
// wTotalLength than the first read announced.
void ChangeBetweenReads(DeviceModel& device, UsbHostController&) {
    // The handler outlives this function and std::function may copy it, so the counter is shared
    // on the heap and not a local variable.
    auto reads = std::make_shared<int>(0);
    device.OnRequest(0x80, kGetDescriptor, [reads](DeviceModel& d, ControlTransfer& t) {
        const ControlOutcome outcome = d.StandardRequest(t);
        // The order of the conditions matters: the counter moves only for configuration reads, and
        // it moves even if the answer is too short to patch. Only the second answer is changed;
        // the descriptors stored in the device stay as they were.
        if ((t.Setup.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE && ++*reads == 2 && t.In.size() >= 4) {
            // The total length has its low byte first. A length of 0x00F0 would grow to 0x0130 and
            // go back as 0x30, 0x01, which is why both bytes are rewritten.
            const uint16_t grown = (uint16_t)(t.In[2] | (t.In[3] << 8)) + 64;
            t.In[2] = (uint8_t)grown;
            t.In[3] = (uint8_t)(grown >> 8);
        }
        return outcome;
    });
}

// The statuses follow a pattern: a stalled read gives STATUS_UNSUCCESSFUL, while an answer that is
// short or contradicts itself gives STATUS_NOT_SUPPORTED. A configuration header has nine bytes,
// so a total of 8 cannot even cover the header. A language descriptor of two bytes has a header
// but no id.
const DescriptorFailure kDescriptorFailures[] = {
    {"BusInterfaceRefused",
     [](DeviceModel&, UsbHostController& hc) {
         hc.SetBusInterfaceMode(UsbHostController::BusInterfaceMode::Fail, STATUS_NOT_SUPPORTED);
     },
     STATUS_NOT_SUPPORTED},
    {"DeviceDescriptorStalled",
     [](DeviceModel& d, UsbHostController&) { d.Faults().StallRequest(DescriptorRequest(1)); },
     STATUS_UNSUCCESSFUL},
    {"DeviceDescriptorShort",
     [](DeviceModel& d, UsbHostController&) { d.Faults().ShortenAnswer(DescriptorRequest(1), 8); },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationHeaderShort",
     [](DeviceModel& d, UsbHostController&) { d.Faults().ShortenAnswer(DescriptorRequest(2), 5); },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationStalled",
     [](DeviceModel& d, UsbHostController&) { d.Faults().StallRequest(DescriptorRequest(2)); },
     STATUS_UNSUCCESSFUL},
    {"TotalLengthZero",
     [](DeviceModel& d, UsbHostController&) { EditConfiguration(d, [](auto& c) { c[2] = 0; c[3] = 0; }); },
     STATUS_NOT_SUPPORTED},
    {"TotalLengthBelowHeader",
     [](DeviceModel& d, UsbHostController&) { EditConfiguration(d, [](auto& c) { c[2] = 8; c[3] = 0; }); },
     STATUS_NOT_SUPPORTED},
    {"ConfigurationShorterThanTotal",
     [](DeviceModel& d, UsbHostController&) { EditConfiguration(d, [](auto& c) { c.resize(c.size() - 5); }); },
     STATUS_NOT_SUPPORTED},
    {"SecondReadShort",
     [](DeviceModel& d, UsbHostController&) { d.Faults().ShortenAnswer(DescriptorRequest(2), 20, 1, 1); },
     STATUS_NOT_SUPPORTED},
    {"SecondReadChangedTotalLength", ChangeBetweenReads, STATUS_NOT_SUPPORTED},
    {"LanguageIdsStalled",
     [](DeviceModel& d, UsbHostController&) { d.Faults().StallRequest(DescriptorRequest(3)); },
     STATUS_UNSUCCESSFUL},
    {"LanguageIdsShorterThanFour",
     [](DeviceModel& d, UsbHostController&) { SetLanguageBytes(d, {2, USB_STRING_DESCRIPTOR_TYPE}); },
     STATUS_NOT_SUPPORTED},
};

class DescriptorFailureTest : public BusFixture, public ::testing::WithParamInterface<DescriptorFailure> {
protected:
    void SetUp() override { BusFixture::SetUp(); }
    void TearDown() override { BusFixture::TearDown(); }
};

TEST_P(DescriptorFailureTest, FailsTheStart) {
    const DescriptorFailure& c = GetParam();
    sim::PoolLeakCheck leaks;
    AttachGeneric();
    c.prepare(*Device, *Hc);
    EXPECT_EQ(Bus->Initialize(Hc->Pdo(), 4), c.expected);
    EXPECT_EQ(Bus->Requests(), 0);
    // The destructor has to cope with a start that stopped at any of these points. The references
    // are read before the host controller goes, because it keeps the count.
    DestroyBus();
    EXPECT_EQ(Hc->BusInterfaceReferences(), 0);
    Hc.reset();
    EXPECT_TRUE(leaks.Clean()) << leaks.Report();
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorFailureTest, ::testing::ValuesIn(kDescriptorFailures),
                         [](const ::testing::TestParamInfo<DescriptorFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BusInitTest, ACorruptConfigurationIsNotKept) {
    AttachGeneric();
    ChangeBetweenReads(*Device, *Hc);
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Bus->ConfigurationDescriptor, nullptr) << "a block whose length cannot be trusted is dropped";
    // A nonzero start value shows that the count is written even when no list is made.
    ULONG count = 7;
    EXPECT_EQ(Bus->CreateInterfaceList(&count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(BusInitTest, StringDescriptorZeroWithoutLanguages) {
    AttachGeneric();
    // A claimed length of zero counts as having no languages and the start goes on, unlike the
    // length of 2 in the failure table.
    SetLanguageBytes(*Device, {0, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04});
    ASSERT_EQ(Bus->Initialize(Hc->Pdo(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Bus->LanguageIds, nullptr);
}

TEST_F(BusInitTest, TracesOnlyTheLanguageIdsTheDeviceSent) {
    AttachGeneric();
    // bLength claims three ids, the device holds one.
    SetLanguageBytes(*Device, {8, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04});
    sim::TraceSink::Instance().Clear();
    const ULONG flags = DriverTraceFlags;
    DriverTraceFlags |= TRACE_FLAG_VERBOSE;
    const NTSTATUS status = Bus->Initialize(Hc->Pdo(), 0);
    // The flags are global, so they are put back before the assertion: a fatal failure leaves the
    // test at once and would keep verbose tracing on for later tests.
    DriverTraceFlags = flags;
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(Bus->LanguageIds, nullptr);
    int traced = 0;
    for (const std::string& line : sim::TraceSink::Instance().Lines()) {
        if (line.find("language id") != std::string::npos) {
            ++traced;
            EXPECT_NE(line.find("0x0409"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(traced, 1);
    const PUCHAR ids = (PUCHAR)Bus->LanguageIds;
    // The claimed length of 8 means (8 - 2) / 2 = 3 ids. Bytes 4 and 5 are the place of the second
    // one, which the device never filled.
    EXPECT_EQ(ids[4] | ids[5] << 8, 0) << "bytes the device did not send read as zero";
}

TEST_F(BusInitTest, RefusesAMissingLowerDevice) {
    // Built directly, since there is no host controller to attach to. Resetting it afterwards also
    // runs the destructor on an object whose start was refused.
    Bus = std::make_unique<TestBus>();
    EXPECT_EQ(Bus->Initialize(nullptr, 0), STATUS_INVALID_PARAMETER);
    Bus.reset();
}

}  // namespace
}  // namespace usbtest
