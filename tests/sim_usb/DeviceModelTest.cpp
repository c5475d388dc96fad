/*
 * Drives a simulated USB device straight through its entry points, with no host controller in
 * between. A test packs a setup packet into a ControlTransfer, hands it to Control, then checks
 * both the returned outcome and the answer bytes left in In; data packets go through OnOutPacket
 * and OnInPacket instead. The device keeps its configuration, alternates, stalls, planned faults,
 * log and stored data from one call to the next, so the order of calls inside a test matters.
 * Tests share nothing, since each builds its own device.
 */
#include <gtest/gtest.h>

#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/DeviceModel.h"
#include "sim/usb/GenericIsoDevice.h"

namespace sim::usb {
namespace {

// The arguments follow the order of the setup packet's fields. Nothing ties `length` to `out`, so
// a caller that sends data must pass a length equal to the number of bytes.
ControlTransfer Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                        std::vector<uint8_t> out = {}) {
    ControlTransfer t;
    t.Setup = SetupPacket{type, request, value, index, length};
    t.Out = std::move(out);
    return t;
}

TEST(DeviceModelTest, StandardDescriptorRequestsAnswerFromTheData) {
    GenericIsoDevice dev;
    // Expected bytes come from the device's own descriptor set, so changing the generic device's
    // descriptors does not break the table; the language list is the one answer spelled out here.
    DescriptorSet set = dev.Descriptors();
    struct Case { const char* name; uint16_t value; uint16_t length; ControlOutcome outcome; std::vector<uint8_t> expect; };
    std::vector<uint8_t> config9(set.Configuration.begin(), set.Configuration.begin() + 9);
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0301 is string
    // 1, 0x0201 the second configuration. A length above what exists gives the whole descriptor, a
    // smaller one cuts it, and a missing descriptor stalls with In left empty. The language list
    // reads as length 4, type 3, then 0x0409 with its low byte first.
    const Case cases[] = {
        {"device", 0x0100, 18, ControlOutcome::Ack, set.Device},
        {"device, 8 asked", 0x0100, 8, ControlOutcome::Ack, std::vector<uint8_t>(set.Device.begin(), set.Device.begin() + 8)},
        {"configuration header", 0x0200, 9, ControlOutcome::Ack, config9},
        {"whole configuration, more asked", 0x0200, 1000, ControlOutcome::Ack, set.Configuration},
        {"second configuration", 0x0201, 9, ControlOutcome::Stall, {}},
        {"languages", 0x0300, 255, ControlOutcome::Ack, {4, 3, 0x09, 0x04}},
        {"manufacturer", 0x0301, 255, ControlOutcome::Ack, set.Strings[1]},
        {"missing string", 0x0309, 255, ControlOutcome::Stall, {}},
        {"device qualifier", 0x0600, 10, ControlOutcome::Stall, {}},
    };
    for (const Case& c : cases) {
        ControlTransfer t = Request(0x80, 6, c.value, 0, c.length);
        EXPECT_EQ(dev.Control(t), c.outcome) << c.name;
        EXPECT_EQ(t.In, c.expect) << c.name;
    }
}

TEST(DeviceModelTest, ConfigurationAndInterfaceStateAreKept) {
    GenericIsoDevice dev;
    // The same packet as `alt` below, alternate 1 of interface 0. Its outcome differs purely
    // because no configuration has been selected yet.
    ControlTransfer badAlt = Request(0x01, 11, 1, 0, 0);
    EXPECT_EQ(dev.Control(badAlt), ControlOutcome::Stall) << "no interface before a configuration";
    ControlTransfer badConfig = Request(0x00, 9, 7, 0, 0);
    EXPECT_EQ(dev.Control(badConfig), ControlOutcome::Stall);
    ControlTransfer set = Request(0x00, 9, 1, 0, 0);
    EXPECT_EQ(dev.Control(set), ControlOutcome::Ack);
    EXPECT_EQ(dev.Configuration(), 1);
    ControlTransfer alt = Request(0x01, 11, 1, 0, 0);
    EXPECT_EQ(dev.Control(alt), ControlOutcome::Ack);
    EXPECT_EQ(dev.AlternateSetting(0), 1);
    // Interface 0 has no alternate 2. The read that follows also shows that the refused request
    // left alternate 1 in place.
    ControlTransfer missing = Request(0x01, 11, 2, 0, 0);
    EXPECT_EQ(dev.Control(missing), ControlOutcome::Stall);
    ControlTransfer getAlt = Request(0x81, 10, 0, 0, 1);
    EXPECT_EQ(dev.Control(getAlt), ControlOutcome::Ack);
    EXPECT_EQ(getAlt.In, std::vector<uint8_t>{1});

    dev.StallEndpoint(0x83);
    // The endpoint status is two bytes, low byte first, with the halt flag in bit 0, so a stalled
    // endpoint answers {1, 0}. Bit 7 of 0x83 marks an IN endpoint.
    ControlTransfer status = Request(0x82, 0, 0, 0x83, 2);
    EXPECT_EQ(dev.Control(status), ControlOutcome::Ack);
    EXPECT_EQ(status.In, (std::vector<uint8_t>{1, 0}));
    // Feature 0 on an endpoint recipient is the halt feature, so this undoes StallEndpoint from
    // the host's side.
    ControlTransfer clear = Request(0x02, 1, 0, 0x83, 0);
    EXPECT_EQ(dev.Control(clear), ControlOutcome::Ack);
    EXPECT_FALSE(dev.IsEndpointStalled(0x83));

    dev.OnBusReset();
    EXPECT_EQ(dev.Configuration(), 0);
    EXPECT_EQ(dev.AlternateSetting(0), 0);
}

TEST(DeviceModelTest, HandlersByRequestThenCatchAllAndTheLogKeepsExactPackets) {
    DeviceModel dev(GenericIsoDevice::BuildDescriptors({}), UsbSpeed::Full);
    int exact = 0, any = 0;
    // The lambdas hold references to the local counters, so Control must not be called on this
    // device once they are out of scope.
    dev.OnRequest(0xA1, 0x81, [&](DeviceModel&, ControlTransfer& t) {
        ++exact;
        // Two bytes more than request `a` asks for, so the cut to wLength has something to do.
        t.In = {1, 2, 3, 4, 5, 6};
        return ControlOutcome::Ack;
    });
    dev.OnAnyRequest([&](DeviceModel&, ControlTransfer& t) {
        ++any;
        return t.Setup.bRequest == 0x55 ? ControlOutcome::Stall : ControlOutcome::Ack;
    });
    // A handler may override a standard request and defer to the default for the rest.
    dev.OnRequest(0x80, 6, [](DeviceModel& d, ControlTransfer& t) {
        // Deferring goes through StandardRequest because Control would find this same handler
        // again and recurse.
        if (t.Setup.wValue == 0x0300) return ControlOutcome::Stall;
        return d.StandardRequest(t);
    });

    ControlTransfer a = Request(0xA1, 0x81, 0x0201, 0x0A00, 4);
    EXPECT_EQ(dev.Control(a), ControlOutcome::Ack);
    EXPECT_EQ(a.In, (std::vector<uint8_t>{1, 2, 3, 4})) << "cut to wLength";
    ControlTransfer b = Request(0x21, 0x01, 0x0100, 0x0A00, 4, {0x44, 0xAC, 0x00, 0x00});
    EXPECT_EQ(dev.Control(b), ControlOutcome::Ack);
    ControlTransfer c = Request(0x41, 0x55, 0, 2, 0);
    EXPECT_EQ(dev.Control(c), ControlOutcome::Stall);
    ControlTransfer s0 = Request(0x80, 6, 0x0300, 0, 4);
    EXPECT_EQ(dev.Control(s0), ControlOutcome::Stall);
    ControlTransfer d = Request(0x80, 6, 0x0100, 0, 18);
    EXPECT_EQ(dev.Control(d), ControlOutcome::Ack);
    // Of the five requests, `a` meets the exact handler, `b` and `c` fall to the catch-all, and
    // `s0` and `d` are taken by the 0x80/6 handler, which touches neither counter.
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(any, 2);

    // Stalled requests are logged too, in the order sent, and answers are logged after the cut:
    // entry 0 holds 4 bytes, not the handler's 6.
    std::vector<ControlRecord> log = dev.RequestLog();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].Setup, (SetupPacket{0xA1, 0x81, 0x0201, 0x0A00, 4}));
    EXPECT_EQ(log[0].In.size(), 4u);
    EXPECT_EQ(log[1].Setup, (SetupPacket{0x21, 0x01, 0x0100, 0x0A00, 4}));
    EXPECT_EQ(log[1].Out, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));
    EXPECT_EQ(log[2].Outcome, ControlOutcome::Stall);
    EXPECT_EQ(log[3].Outcome, ControlOutcome::Stall);
    EXPECT_EQ(log[4].In.size(), 18u);
    dev.ClearRequestLog();
    EXPECT_TRUE(dev.RequestLog().empty());
}

TEST(DeviceModelTest, PlannedFaultsStallAndShortenChosenRequests) {
    GenericIsoDevice dev;
    // Stall the second string-0 request only; answer configuration reads with at most 5 bytes.
    dev.Faults().StallRequest({.bmRequestType = 0x80, .bRequest = 6, .wValue = 0x0300}, 1, 1);
    // Pattern fields left out match anything, so this applies to a configuration read whatever its
    // request type or length.
    dev.Faults().ShortenAnswer({.wValue = 0x0200}, 5);
    auto string0 = [&] {
        ControlTransfer t = Request(0x80, 6, 0x0300, 0x0409, 4);
        return dev.Control(t);
    };
    EXPECT_EQ(string0(), ControlOutcome::Ack);
    EXPECT_EQ(string0(), ControlOutcome::Stall);
    EXPECT_EQ(string0(), ControlOutcome::Ack);
    ControlTransfer cfg = Request(0x80, 6, 0x0200, 0, 9);
    EXPECT_EQ(dev.Control(cfg), ControlOutcome::Ack);
    EXPECT_EQ(cfg.In.size(), 5u);
    EXPECT_EQ(dev.RequestLog().back().In.size(), 5u) << "the log shows what the device really sent";

    // The last two arguments are how many times to fail and how many matches to let through first:
    // here one failure after two passes, so the third query for 0x01 is the one that fails. The
    // query for 0x82 in between does not use up a pass.
    dev.Faults().FailTransfer(0x01, {}, 1, 2);
    EXPECT_FALSE(dev.Faults().TakeTransferFault(0x01));
    EXPECT_FALSE(dev.Faults().TakeTransferFault(0x82));
    EXPECT_FALSE(dev.Faults().TakeTransferFault(0x01));
    EXPECT_TRUE(dev.Faults().TakeTransferFault(0x01));
    EXPECT_FALSE(dev.Faults().TakeTransferFault(0x01));

    // The pattern names a function but no endpoint, so 0x01 and 0x82 are both refused, and kAlways
    // keeps the plan standing until Clear.
    dev.Faults().RefuseSubmission({.Function = 0x000A}, {}, kAlways);
    EXPECT_TRUE(dev.Faults().TakeRefusal(0x000A, 0x01));
    EXPECT_TRUE(dev.Faults().TakeRefusal(0x000A, 0x82));
    EXPECT_FALSE(dev.Faults().TakeRefusal(0x0009, 0x83));
    dev.Faults().Clear();
    EXPECT_FALSE(dev.Faults().TakeRefusal(0x000A, 0x01));
}

TEST(DeviceModelTest, GenericDeviceRemembersClassAndVendorData) {
    GenericIsoDevice dev;
    ControlTransfer unset = Request(0xC1, 0x01, 0x0001, 0x0000, 2);
    EXPECT_EQ(dev.Control(unset), ControlOutcome::Stall);
    // Stored under 0x41 and read back under 0xC1, which is the same request type with the
    // direction bit 0x80 set. Before this write the read stalls.
    ControlTransfer put = Request(0x41, 0x01, 0x0001, 0x0000, 3, {7, 8, 9});
    EXPECT_EQ(dev.Control(put), ControlOutcome::Ack);
    ControlTransfer get = Request(0xC1, 0x01, 0x0001, 0x0000, 2);
    EXPECT_EQ(dev.Control(get), ControlOutcome::Ack);
    EXPECT_EQ(get.In, (std::vector<uint8_t>{7, 8})) << "no more than wLength";
}

TEST(DeviceModelTest, DefaultSinksRecordAndSourcesCount) {
    GenericIsoDevice dev;
    uint8_t data[3] = {1, 2, 3};
    dev.OnOutPacket(0x01, BusTime{16, 2, 0}, data, 3);
    // A zero-length packet may come with a null pointer. It still counts as a packet, but adds
    // nothing to the joined bytes.
    dev.OnOutPacket(0x01, BusTime{24, 3, 0}, nullptr, 0);
    auto rec = dev.Recording(0x01);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->Packets().size(), 2u);
    EXPECT_EQ(rec->Packets()[0].Time.Frame, 2u);
    EXPECT_EQ(rec->Packets()[1].Bytes.size(), 0u);
    EXPECT_EQ(rec->Bytes(), (std::vector<uint8_t>{1, 2, 3}));

    uint8_t in[4] = {};
    InPacket p = dev.OnInPacket(0x82, BusTime{}, in, 4);
    EXPECT_EQ(p.Length, 4u);
    EXPECT_EQ(in[3], 3);
    // The first packet took counter values 0 to 3, so this one starts at 4.
    p = dev.OnInPacket(0x82, BusTime{}, in, 2);
    EXPECT_EQ(in[0], 4) << "the counter runs on across packets";

    // Recording looks at the sink now installed, so the bytes gathered by the replaced one no
    // longer show.
    dev.SetOutSink(0x01, std::make_shared<RecordingSink>());
    EXPECT_EQ(dev.Recording(0x01)->TotalBytes(), 0u);
}

}  // namespace
}  // namespace sim::usb
