// The PDO's default-pipe side: descriptors, class and vendor requests, configuration and
// interface selection, the bus interface, removal and port cycling.
#include "HostControllerFixture.h"

#include "sim/usb/DescriptorBuilder.h"

namespace sim::usb::test {

// The one definition of the fixture's static counter; a second test file that includes the header
// must not repeat it.
std::atomic<uint64_t> HostControllerFixture::completionOrder_{0};

namespace {

using ControlTest = HostControllerFixture;

TEST_F(ControlTest, DescriptorReadsReturnTheDeviceBytesAndTheirLength) {
    auto dev = Attach();
    DescriptorSet set = dev->Descriptors();
    // asked becomes both the buffer size and wLength, while expect holds what should come back,
    // which may be shorter.
    struct Case { const char* name; uint8_t type; uint8_t index; uint16_t language; size_t asked; std::vector<uint8_t> expect; };
    const Case cases[] = {
        {"device", 1, 0, 0, 18, set.Device},
        {"configuration header", 2, 0, 0, 9, std::vector<uint8_t>(set.Configuration.begin(), set.Configuration.begin() + 9)},
        {"whole configuration", 2, 0, 0, set.Configuration.size(), set.Configuration},
        {"more than there is", 2, 0, 0, 4096, set.Configuration},
        {"language ids, first 4 bytes", 3, 0, 0, 4, {4, 3, 0x09, 0x04}},
        {"product string", 3, 2, 0x0409, 255, set.Strings[2]},
    };
    for (const Case& c : cases) {
        // The filler makes bytes that were not written stand out from real descriptor data.
        std::vector<uint8_t> buffer(c.asked, 0xEE);
        ULONG got = 0;
        EXPECT_EQ(GetDescriptor(c.type, c.index, c.language, buffer, &got), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(lastUsbd_, USBD_STATUS_SUCCESS) << c.name;
        // Fatal, because the comparison below reads as many bytes from the buffer as were
        // expected.
        ASSERT_EQ(got, c.expect.size()) << c.name;
        EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), buffer.begin())) << c.name;
    }
    std::vector<ControlRecord> log = dev->RequestLog();
    // One control request per case: a read is neither split nor repeated, even when 4096 bytes are
    // asked for.
    ASSERT_EQ(log.size(), std::size(cases));
    // Type 0x80 is a standard read from the device and 6 is GET_DESCRIPTOR. wValue holds the type
    // in its high byte and the index in its low byte, so string 2 gives 0x0302.
    EXPECT_EQ(log[0].Setup, (SetupPacket{0x80, 6, 0x0100, 0, 18}));
    EXPECT_EQ(log[1].Setup, (SetupPacket{0x80, 6, 0x0200, 0, 9}));
    EXPECT_EQ(log[5].Setup, (SetupPacket{0x80, 6, 0x0302, 0x0409, 255}));
}

TEST_F(ControlTest, StalledAndShortenedDescriptorsReachTheDriverAsSuch) {
    auto dev = Attach();
    // Matches on wValue alone, here string descriptor 0, and stays in force until the faults are
    // cleared.
    dev->Faults().StallRequest({.wValue = 0x0300});
    // Cuts the answer to 5 bytes once; the second configuration read below gets all 9 again.
    dev->Faults().ShortenAnswer({.wValue = 0x0200}, 5, 1);
    std::vector<uint8_t> buffer(9);
    // Starts at 99 so that a 0 after the stall shows the length was really written back.
    ULONG got = 99;
    EXPECT_EQ(GetDescriptor(3, 0, 0, buffer, &got), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(GetDescriptor(2, 0, 0, buffer, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(GetDescriptor(2, 0, 0, buffer, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 9u);

    // String descriptor 0 shorter than its own header.
    DescriptorSet set = dev->Descriptors();
    // A single byte cannot hold even length and type. The controller passes it on with length 1
    // and leaves the judgement to the driver.
    set.Strings[0] = {1};
    dev->SetDescriptors(set);
    // New descriptors do not lift the fault, which is checked before the shortened string can be
    // read.
    EXPECT_EQ(GetDescriptor(3, 0, 0, buffer, &got), STATUS_UNSUCCESSFUL) << "still stalled";
    dev->Faults().Clear();
    EXPECT_EQ(GetDescriptor(3, 0, 0, buffer, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 1u);
}

TEST_F(ControlTest, ClassAndVendorFunctionsBecomeExactSetupPackets) {
    auto dev = Attach();
    struct Case { USHORT function; bool in; uint8_t bmRequestType; };
    // bmRequestType is put together from direction (0x80 for in), kind (0x20 class, 0x40 vendor)
    // and recipient (0 device, 1 interface, 2 endpoint, 3 other). A class read from an interface
    // is 0x80 + 0x20 + 1 = 0xA1.
    const Case cases[] = {
        {URB_FUNCTION_CLASS_DEVICE, false, 0x20},    {URB_FUNCTION_CLASS_INTERFACE, true, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, false, 0x22},  {URB_FUNCTION_CLASS_OTHER, true, 0xA3},
        {URB_FUNCTION_VENDOR_DEVICE, true, 0xC0},    {URB_FUNCTION_VENDOR_INTERFACE, false, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, true, 0xC2},  {URB_FUNCTION_VENDOR_OTHER, false, 0x43},
    };
    for (const Case& c : cases) {
        // Emptied for each case so that exactly one record can be expected.
        dev->ClearRequestLog();
        std::vector<uint8_t> buffer = {1, 2, 3};
        ULONG got = 0;
        // The status is ignored on purpose, since the check is about the packet the device saw and
        // not about its answer.
        VendorOrClass(c.function, c.in, 0x5A, 0x1234, 0x0A01, buffer, &got);
        std::vector<ControlRecord> log = dev->RequestLog();
        ASSERT_EQ(log.size(), 1u) << c.function;
        EXPECT_EQ(log[0].Setup, (SetupPacket{c.bmRequestType, 0x5A, 0x1234, 0x0A01, 3})) << c.function;
        if (!c.in) {
            EXPECT_EQ(log[0].Out, (std::vector<uint8_t>{1, 2, 3})) << c.function;
        }
    }
}

TEST_F(ControlTest, InLengthIsWhatTheDeviceAnsweredAndAStallFailsTheRequest) {
    auto dev = Attach();
    // Answers 2 bytes where the request below asks for 12. A short control read counts as success,
    // and the returned length tells how much arrived.
    dev->OnRequest(0xA1, 0x02, [](DeviceModel&, ControlTransfer& t) {
        t.In = {0x10, 0x20};
        return ControlOutcome::Ack;
    });
    std::vector<uint8_t> buffer(12, 0xEE);
    ULONG got = 0;
    EXPECT_EQ(VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0200, 0x0A00, buffer, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[2], 0xEE) << "the rest of the buffer is not touched";
    // Request 0x03 has no handler, so the device stalls it and the length drops to 0.
    EXPECT_EQ(VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, true, 0x03, 0, 0, buffer, &got), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lastUsbd_, USBD_STATUS_STALL_PID);
    EXPECT_EQ(got, 0u);
    std::vector<uint8_t> none;
    EXPECT_EQ(VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, false, 0, 1, 2, none, &got), STATUS_SUCCESS)
        << "no data stage";
}

TEST_F(ControlTest, SelectConfigurationHandsOutPipesForTheRequestedAlternates) {
    auto dev = Attach();
    ASSERT_EQ(Configure(1), STATUS_SUCCESS);
    EXPECT_TRUE(Bus().IsConfigured());
    EXPECT_EQ(configHandle_, Bus().ConfigurationHandle());
    EXPECT_EQ(dev->Configuration(), 1);
    EXPECT_EQ(dev->AlternateSetting(0), 1);
    // Two pipes come from interface 0 at alternate 1, the third from the other interface, where
    // Configure may fall back to alternate 0.
    ASSERT_EQ(pipes_.size(), 3u);
    const USBD_PIPE_INFORMATION* out = PipeInfo(0x01);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(out->MaximumPacketSize, 192);
    EXPECT_EQ(out->Interval, 1);
    EXPECT_EQ(PipeInfo(0x83)->PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(Bus().OpenPipeCount(), 3u);

    std::vector<ControlRecord> log = dev->RequestLog();
    // Two descriptor reads, SET_CONFIGURATION and one SET_INTERFACE make four, which also makes
    // the indexing from the end valid.
    ASSERT_GE(log.size(), 4u);
    // Request 9 carries the configuration value in wValue. Request 11 below carries the alternate
    // in wValue and the interface in wIndex.
    EXPECT_EQ(log[log.size() - 2].Setup, (SetupPacket{0x00, 9, 1, 0, 0}));
    EXPECT_EQ(log.back().Setup, (SetupPacket{0x01, 11, 1, 0, 0})) << "SET_INTERFACE for the non-zero alternate";

    // A NULL descriptor un-configures: every handle dies.
    UrbBlock off(sizeof(struct _URB_SELECT_CONFIGURATION));
    // The block starts zeroed, so leaving ConfigurationDescriptor alone is what makes it NULL.
    off->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(SubmitSync(off.Get()), STATUS_SUCCESS);
    EXPECT_FALSE(Bus().IsConfigured());
    EXPECT_EQ(Bus().OpenPipeCount(), 0u);
    // The pointer still works because this URB went out directly and the fixture's pipe list was
    // not touched; what died is the handle on the bus.
    EXPECT_FALSE(Bus().IsPipeHandleValid(out->PipeHandle));
    EXPECT_EQ(dev->Configuration(), 0);
}

TEST_F(ControlTest, SelectInterfaceReplacesPipesAndOldHandlesAreRefused) {
    Attach();
    ASSERT_EQ(Configure(0), STATUS_SUCCESS);
    EXPECT_EQ(PipeHandle(0x01), nullptr) << "alternate 0 has no endpoints";
    ASSERT_EQ(SelectAlternate(0, 1, 2), STATUS_SUCCESS);
    USBD_PIPE_HANDLE first = PipeHandle(0x01);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lastInterface_.NumberOfPipes, 2u);
    // Selecting the alternate that is already active still counts as a new selection, so the first
    // handle goes stale.
    ASSERT_EQ(SelectAlternate(0, 1, 2), STATUS_SUCCESS);
    USBD_PIPE_HANDLE second = PipeHandle(0x01);
    EXPECT_NE(first, second) << "a new selection gives new handles";

    std::vector<uint8_t> data(192);
    // The request is well formed apart from its handle, so the refusal can come from nothing else.
    auto stale = IsoUrb(first, 1, data.data(), 192, 192);
    EXPECT_EQ(SubmitSync(stale->Get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ((*stale)->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    struct Case { const char* name; uint8_t iface; uint8_t alt; ULONG room; USBD_STATUS usbd; };
    // The alternate has two pipes, so room for one is too little. The other two cases name an
    // alternate and an interface that the descriptors do not contain.
    const Case cases[] = {
        {"alternate the interface lacks", 0, 5, 2, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"interface the configuration lacks", 7, 0, 2, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no room for the pipes", 0, 1, 1, USBD_STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(NT_SUCCESS(SelectAlternate(c.iface, c.alt, c.room))) << c.name;
        EXPECT_EQ(lastUsbd_, c.usbd) << c.name;
    }
    // The second handle must survive all three refusals, so a request has to be checked in full
    // before the old pipes are closed.
    EXPECT_TRUE(Bus().IsPipeHandleValid(second)) << "failed selections change nothing";
}

TEST_F(ControlTest, MalformedSelectConfigurationRequestsAreRefusedWithoutHarm) {
    Attach();
    ASSERT_EQ(Configure(0), STATUS_SUCCESS);
    // Points into the bytes that Configure read, so the descriptor itself is valid and the fault
    // lies in the interface record.
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    struct Case { const char* name; USHORT recordLength; USHORT urbLength; uint8_t alt; USBD_STATUS usbd; };
    // Size of a request with one interface and two pipes, which is what alternate 1 needs.
    const USHORT one = GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2);
    // Each case breaks one thing. A record for 4 pipes runs past a URB sized for 2. A record for 1
    // pipe plus 4 bytes still fits in the URB, so its odd length is the cause. With room for 1
    // pipe the lengths agree with each other, but the alternate has 2.
    const Case cases[] = {
        {"record longer than the URB", static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(4)), one, 1, USBD_STATUS_INVALID_PARAMETER},
        {"record shorter than its header", 8, one, 1, USBD_STATUS_INVALID_PARAMETER},
        {"misaligned record", static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1) + 4), one, 1, USBD_STATUS_INVALID_PARAMETER},
        {"room for fewer pipes", GET_USBD_INTERFACE_SIZE(1), GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1), 1,
         USBD_STATUS_BUFFER_TOO_SMALL},
        {"unknown alternate", GET_USBD_INTERFACE_SIZE(2), one, 9, USBD_STATUS_INTERFACE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // The URB's Length follows from the block size, and InterfaceNumber stays 0 from the
        // zeroed memory.
        UrbBlock urb(c.urbLength);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb->UrbSelectConfiguration.ConfigurationDescriptor = cd;
        urb->UrbSelectConfiguration.Interface.Length = c.recordLength;
        urb->UrbSelectConfiguration.Interface.AlternateSetting = c.alt;
        // The NT status is the same in all five cases; the USBD status is what tells them apart.
        EXPECT_EQ(SubmitSync(urb.Get()), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd) << c.name;
    }
    EXPECT_TRUE(Bus().IsConfigured()) << "the earlier configuration stands";
}

TEST_F(ControlTest, BusInterfaceVersionsModesAndReferenceBalance) {
    struct Case {
        const char* name;
        bool highSpeed;
        UsbHostController::BusInterfaceMode mode;
        USHORT version;
        NTSTATUS status;
        bool hasSpeedRoutine;
    };
    // The speed routine arrived with version 1 of the interface. A version 0 answer must leave
    // that member alone, and it stays null because the structure was zeroed.
    const Case cases[] = {
        {"version 1, full speed", false, UsbHostController::BusInterfaceMode::Normal, 1, STATUS_SUCCESS, true},
        {"version 1, high speed", true, UsbHostController::BusInterfaceMode::Normal, 1, STATUS_SUCCESS, true},
        {"version 0", true, UsbHostController::BusInterfaceMode::Normal, 0, STATUS_SUCCESS, false},
        {"version 2 is not offered", true, UsbHostController::BusInterfaceMode::Normal, 2, STATUS_NOT_SUPPORTED, false},
        {"no IsDeviceHighSpeed", true, UsbHostController::BusInterfaceMode::NoIsDeviceHighSpeed, 1, STATUS_SUCCESS, false},
        {"failing query", true, UsbHostController::BusInterfaceMode::Fail, 1, STATUS_INSUFFICIENT_RESOURCES, false},
    };
    for (const Case& c : cases) {
        GenericIsoDevice::Options o;
        o.Speed = c.highSpeed ? UsbSpeed::High : UsbSpeed::Full;
        // A new bus for each case, so the query and reference counts start from zero.
        Attach(o);
        // The status argument matters in the Fail case, where the query is expected to return it.
        Bus().SetBusInterfaceMode(c.mode, STATUS_INSUFFICIENT_RESOURCES);
        USB_BUS_INTERFACE_USBDI_V1 bi{};
        PIRP irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
        // PnP requests start with this status, so a driver that does not handle one can pass it on
        // unchanged and the sender can tell.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        // The full version 1 size is given in the version 0 case too, so that case turns on the
        // version and not on missing room.
        next->Parameters.QueryInterface.Size = sizeof(bi);
        next->Parameters.QueryInterface.Version = c.version;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bi);
        // Keeps the IRP alive after completion, so that its status can be read below before it is
        // freed here.
        IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
                               nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(Pdo(), irp), c.status) << c.name << ": PnP queries complete inside the call";
        EXPECT_EQ(irp->IoStatus.Status, c.status) << c.name;
        IoFreeIrp(irp);
        EXPECT_EQ(Bus().BusInterfaceQueries(), 1u) << c.name;
        EXPECT_EQ(bi.IsDeviceHighSpeed != nullptr, c.hasSpeedRoutine) << c.name;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(Bus().BusInterfaceReferences(), 1) << c.name << ": handed out referenced";
            // The preset value must be overwritten. The clock has not been stepped since the bus
            // was made, so the bus time is 0.
            ULONG frame = 1234;
            EXPECT_EQ(bi.QueryBusTime(bi.BusContext, &frame), STATUS_SUCCESS);
            EXPECT_EQ(frame, 0u);
            if (bi.IsDeviceHighSpeed) {
                EXPECT_EQ(bi.IsDeviceHighSpeed(bi.BusContext), c.highSpeed ? TRUE : FALSE);
            }
            // The caller owns the reference it was given and has to drop it. After this the count
            // is back at 0, as it is when the query fails.
            bi.InterfaceDereference(bi.BusContext);
        }
        EXPECT_EQ(Bus().BusInterfaceReferences(), 0) << c.name;
    }
}

TEST_F(ControlTest, OtherInterfaceQueriesKeepTheStatusTheyCameWith) {
    Attach();
    // A GUID other than the USB bus interface, so the PDO has nothing to offer for it.
    static const GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    INTERFACE any{};
    PIRP irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
    // The value to find again afterwards: the PDO completes the request without changing its
    // status and without counting it as a bus interface query.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &other;
    next->Parameters.QueryInterface.Size = sizeof(any);
    next->Parameters.QueryInterface.Interface = &any;
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
                           nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(Pdo(), irp), STATUS_NOT_SUPPORTED);
    IoFreeIrp(irp);
    EXPECT_EQ(Bus().BusInterfaceQueries(), 0u);
}

TEST_F(ControlTest, CompletionsArriveLaterOnAnotherThreadAtDispatchLevel) {
    Attach();
    std::vector<uint8_t> buffer(18);
    UrbBlock urb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer.data();
    urb->UrbControlDescriptorRequest.TransferBufferLength = 18;
    urb->UrbControlDescriptorRequest.DescriptorType = 1;
    // Holding completions makes the test repeatable. Otherwise the other thread could finish
    // before IoCallDriver returned, and the checks on Done and CompletedInsideCall would depend on
    // timing.
    Bus().HoldCompletions(true);
    auto s = SubmitAsync(urb.Get());
    EXPECT_EQ(s->CallStatus, STATUS_PENDING);
    EXPECT_FALSE(s->Done.load()) << "never inside the call";
    Bus().HoldCompletions(false);
    // Must come before Done is read, since lifting the hold does not itself wait for the
    // completion to arrive.
    ASSERT_TRUE(Bus().WaitForIdle());
    ASSERT_TRUE(s->Done.load());
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    EXPECT_EQ(s->Irql, DISPATCH_LEVEL);
    EXPECT_NE(s->Thread, sim::Thread::Current().Id);
    EXPECT_FALSE(s->CompletedInsideCall);
    // Can still be read because the completion routine kept the IRP; Release frees it next.
    EXPECT_TRUE(s->Irp->PendingReturned);
    Release(s);

    // The test switch: complete inside the call, on the caller's thread and IRQL.
    Bus().SetSynchronousCompletion(true);
    // The URB can be sent again because the first submission has completed and been released; a
    // URB in flight belongs to the bus.
    auto now = SubmitAsync(urb.Get());
    EXPECT_EQ(now->CallStatus, STATUS_SUCCESS);
    ASSERT_TRUE(now->Done.load());
    EXPECT_TRUE(now->CompletedInsideCall);
    EXPECT_EQ(now->Thread, sim::Thread::Current().Id);
    // The calling thread runs at passive level, and a completion inside the call inherits that
    // instead of being raised to dispatch level.
    EXPECT_EQ(now->Irql, PASSIVE_LEVEL);
    Release(now);
}

TEST_F(ControlTest, ARefusedSubmissionFailsInsideTheCall) {
    auto dev = Attach();
    // Picks requests by URB function and gives both statuses: the first is returned by
    // IoCallDriver, the second is written into the URB header.
    dev->Faults().RefuseSubmission({.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
                                   {STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES});
    std::vector<uint8_t> buffer(18);
    UrbBlock urb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer.data();
    urb->UrbControlDescriptorRequest.TransferBufferLength = 18;
    urb->UrbControlDescriptorRequest.DescriptorType = 1;
    auto s = SubmitAsync(urb.Get());
    EXPECT_EQ(s->CallStatus, STATUS_INSUFFICIENT_RESOURCES);
    // A refused request still completes its IRP, so a driver must expect its completion routine to
    // run even when the call fails.
    EXPECT_TRUE(s->CompletedInsideCall);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(dev->RequestLog().empty()) << "the device never saw it";
    Release(s);
    // The same URB passes the second time, so the fault is used up by one match.
    auto again = SubmitAsync(urb.Get());
    EXPECT_EQ(again->CallStatus, STATUS_PENDING) << "refused once only";
    ASSERT_TRUE(Bus().WaitForIdle());
    Release(again);
}

TEST_F(ControlTest, SurpriseRemovalFailsPendingAndNewRequestsWithTheChosenStatus) {
    const NTSTATUS statuses[] = {STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED, STATUS_DELETE_PENDING};
    // A removed bus does not come back, so each status gets a new device and a new configuration.
    for (NTSTATUS removal : statuses) {
        Attach();
        ConfigureStreaming();
        std::vector<uint8_t> data(192 * 4);
        // Four packets of 192 bytes. The clock stands still, so the transfer is sure to be in
        // flight when the device goes.
        auto urb = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
        UrbBlock interruptUrb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        std::vector<uint8_t> small(8);
        interruptUrb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        interruptUrb->UrbBulkOrInterruptTransfer.PipeHandle = PipeHandle(0x83);
        interruptUrb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        interruptUrb->UrbBulkOrInterruptTransfer.TransferBuffer = small.data();
        interruptUrb->UrbBulkOrInterruptTransfer.TransferBufferLength = 8;
        auto pendingIso = SubmitAsync(urb->Get());
        // Gives the interrupt endpoint data to send, so the request is pending because bus time
        // stands still and not because the source is missing.
        Bus().Device().SetInSource(0x83, std::make_shared<CounterSource>());
        auto pendingInterrupt = SubmitAsync(interruptUrb.Get());
        Bus().SurpriseRemove(removal);
        ASSERT_TRUE(Bus().WaitForIdle());
        ASSERT_TRUE(pendingIso->Done.load());
        // The IRP ends with the status chosen for the removal, while the URB reports the device as
        // gone in each round.
        EXPECT_EQ(pendingIso->Status, removal);
        EXPECT_EQ((*urb)->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        ASSERT_TRUE(pendingInterrupt->Done.load());
        EXPECT_EQ(pendingInterrupt->Status, removal);
        Release(pendingIso);
        Release(pendingInterrupt);

        // From here on new requests are sent to the removed device. A descriptor read, a transfer
        // and a port cycle must all fail with the same status.
        std::vector<uint8_t> buffer(18);
        ULONG got = 0;
        EXPECT_EQ(GetDescriptor(1, 0, 0, buffer, &got), removal);
        EXPECT_EQ(lastUsbd_, USBD_STATUS_DEVICE_GONE);
        // Uses the handle from before the removal: the answer is the removal status and not an
        // invalid handle, so removal is checked first.
        auto late = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
        EXPECT_EQ(SubmitSync(late->Get()), removal);
        EXPECT_EQ(Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), removal);
    }
}

TEST_F(ControlTest, CyclePortEnumeratesTheDeviceAgain) {
    auto dev = Attach();
    ConfigureStreaming();
    int hooked = 0;
    // Counts the calls, to show that one cycle runs the hook once.
    Bus().SetReenumerationHook([&] { ++hooked; });
    USBD_PIPE_HANDLE out = PipeHandle(0x01);
    std::vector<uint8_t> data(192 * 4);
    auto urb = IsoUrb(out, 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto pending = SubmitAsync(urb->Get());
    // Waits for the cycle to finish. The isochronous request must be done by then although the
    // clock was not advanced, so it was cancelled and did not run out.
    EXPECT_EQ(Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(pending->Done.load()) << "what was in flight ended before the cycle completed";
    EXPECT_EQ(pending->Status, STATUS_CANCELLED);
    Release(pending);
    EXPECT_EQ(Bus().ReenumerationCount(), 1u);
    EXPECT_EQ(hooked, 1);
    EXPECT_FALSE(Bus().IsConfigured());
    EXPECT_FALSE(Bus().IsPipeHandleValid(out));
    EXPECT_EQ(dev->Configuration(), 0);
    // Sends the same URB again with its old handle. The cycle dropped the configuration, so the
    // handle is refused even though the device is back.
    EXPECT_EQ(SubmitSync(urb->Get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ((*urb)->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The device has to be configured again like a new one, and this replaces the fixture's dead
    // handles.
    ConfigureStreaming();
    EXPECT_TRUE(Bus().IsConfigured());
}

TEST_F(ControlTest, UnknownRequestsAreRefusedLater) {
    Attach();
    // Just the header, which is enough for the controller to read the function code and write a
    // status back.
    UrbBlock urb(sizeof(struct _URB_HEADER));
    urb->UrbHeader.Function = 0x7F;
    EXPECT_EQ(SubmitSync(urb.Get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
    // With no URB there is no place for a USBD status, so the IRP status is the whole answer.
    EXPECT_EQ(SubmitSync(nullptr), STATUS_INVALID_PARAMETER);
    // Length says 4, but UrbBlock allocates the full union, so setting Function stays inside the
    // memory.
    UrbBlock tiny(4);
    tiny->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    EXPECT_EQ(SubmitSync(tiny.Get()), STATUS_INVALID_PARAMETER) << "a URB shorter than its header";
    // The header is complete but the body is 8 bytes short, which tests the length check of the
    // function and not the one for the header.
    UrbBlock shortDescriptor(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) - 8);
    shortDescriptor->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    EXPECT_EQ(SubmitSync(shortDescriptor.Get()), STATUS_INVALID_PARAMETER);
    // An unknown control code fails with a different status from a bad URB, so a caller can tell
    // the two apart.
    EXPECT_EQ(Ioctl(CTL_CODE(FILE_DEVICE_USB, 99, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace sim::usb::test
