// The vendor mode request across the streaming interfaces, configuration, alternate selection,
// pipe lookup and the render and capture pipe operations.
#include "UsbAudioFixture.h"

#include "sim/usb/audio/BuiltInAudioDevices.h"

#include <atomic>
#include <optional>
#include <set>

namespace uactest {
namespace {

using sim::usb::ControlRecord;
using sim::usb::audio::AudioBehaviour;
using sim::usb::audio::Uac2Dac;

// The tests share two helpers: AttachThree brings up a device whose chosen interfaces stall the
// vendor request, and VendorRequests picks that request out of the model's log. What the driver
// recorded and what the device received can then be compared separately.
class VendorModeTest : public AudioFixture {
protected:
    // Three streaming interfaces (render 1, capture 2, render 3); `stalled` refuse the request.
    void AttachThree(std::set<uint8_t> stalled) {
        FixtureSpec fixture;
        fixture.Control = DuplexControl;
        fixture.Streams = [](UacDescriptorWriter& w) {
            WriteStreamInterface(w, RenderLayout(w.Version(), 1, 1));
            // Bit 7 of an endpoint address gives the direction: 0x82 is an IN endpoint, which
            // makes interface 2 the capture stream, while 0x03 below is an OUT endpoint and so a
            // second render stream.
            WriteStreamInterface(w, PlainLayout(w.Version(), 2, 7, 0x82));
            WriteStreamInterface(w, PlainLayout(w.Version(), 3, 1, 0x03));
        };
        AudioBehaviour behaviour;
        // The set has to be filled in before the model is built, because the behaviour is handed
        // to its constructor. A later change goes through Model->SetVendorModeAccepted instead.
        behaviour.VendorModeStalledInterfaces = std::move(stalled);
        Attach(std::make_shared<AudioDeviceModel>(BuildFixture(fixture), UsbSpeed::High, behaviour));
        Start();
        // A fatal assertion returns from this helper only, and the calling test carries on. The
        // count of 3 is what makes Stream(1) to Stream(3) usable in the tests.
        ASSERT_EQ(Audio->StreamCount, 3u);
    }

    // Returns copies in the order of the log, so index 0 is the earliest request since the last
    // ClearRequestLog. Clearing the log before the call under test keeps requests from earlier
    // steps out of the count.
    std::vector<ControlRecord> VendorRequests() {
        std::vector<ControlRecord> found;
        for (const ControlRecord& r : Model->RequestLog()) {
            if (r.Setup.bmRequestType == UAC_RT_VENDOR_INTERFACE_OUT) found.push_back(r);
        }
        return found;
    }
};

// The driver walks the interfaces in the order 1, 2, 3 and gives up at the first refusal.
// Interface 1 has then switched, while 2 and 3 keep their old mode both in the driver's records
// and on the device.
TEST_F(VendorModeTest, StopsAtTheInterfaceThatFails) {
    AttachThree({2});
    Model->ClearRequestLog();
    EXPECT_FALSE(NT_SUCCESS(Audio->SetVendorMode(UAC_VENDOR_MODE_DSD_NATIVE)));
    EXPECT_EQ(Stream(1)->VendorMode, 1);
    EXPECT_EQ(Stream(2)->VendorMode, 0);
    EXPECT_EQ(Stream(3)->VendorMode, 0);
    // Reads 1 although only one of three interfaces accepted the mode. After a failed
    // SetVendorMode this value is therefore no proof that every stream has switched.
    EXPECT_EQ(Audio->GetVendorMode(), 1);
    const std::vector<ControlRecord> sent = VendorRequests();
    ASSERT_EQ(sent.size(), 2u) << "the third interface is not asked";
    // 0x41 is the vendor type (0x40) with an interface as recipient (0x01). The mode travels in
    // wValue and the interface number in wIndex, so the two packets differ only in the fourth
    // field, 1 and then 2; there is no data stage.
    EXPECT_EQ(sent[0].Setup, (sim::usb::SetupPacket{0x41, 0, 1, 1, 0}));
    EXPECT_EQ(sent[1].Setup, (sim::usb::SetupPacket{0x41, 0, 1, 2, 0}));
    EXPECT_EQ(Model->VendorMode(1), std::optional<uint16_t>(1));
    // An empty optional means the device never took a mode for this interface, which differs from
    // having been told 0. The last line of this test expects that explicit 0.
    EXPECT_EQ(Model->VendorMode(3), std::nullopt);

    // Restoring sends each interface its own mode, again stopping at the second.
    Model->ClearRequestLog();
    // Restoring reads the per-interface records, not one common mode: interface 1 recorded 1 and
    // interface 2 still holds 0, hence the wValue of 1 and then 0 below. Interface 2 still stalls,
    // so the call fails again and interface 3 gets no request.
    EXPECT_FALSE(NT_SUCCESS(Audio->RestoreVendorMode()));
    const std::vector<ControlRecord> restored = VendorRequests();
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0].Setup.wValue, 1);
    EXPECT_EQ(restored[1].Setup.wValue, 0);

    // With the stall lifted, the same call gets through all three interfaces. Interface 1 already
    // has mode 1, and asking for it once more is no error.
    Model->SetVendorModeAccepted(2, true);
    ASSERT_EQ(Audio->SetVendorMode(UAC_VENDOR_MODE_DSD_NATIVE), STATUS_SUCCESS);
    // The cast to int makes a failure print the interface number; a UCHAR would be streamed as a
    // character.
    for (UCHAR n : {1, 2, 3}) EXPECT_EQ(Stream(n)->VendorMode, 1) << (int)n;
    ASSERT_EQ(Audio->SetVendorMode(UAC_VENDOR_MODE_PCM), STATUS_SUCCESS);
    EXPECT_EQ(Audio->GetVendorMode(), 0);
    EXPECT_EQ(Model->VendorMode(3), std::optional<uint16_t>(0));
}

// The driver's recorded modes must survive the reset, since they are the only source
// RestoreVendorMode has for what to send. The log is cleared after the reset, so the three
// requests counted are those of the restore.
TEST_F(VendorModeTest, RestoreResendsTheModesAfterABusReset) {
    AttachThree({});
    ASSERT_EQ(Audio->SetVendorMode(UAC_VENDOR_MODE_DSD_NATIVE), STATUS_SUCCESS);
    Model->OnBusReset();
    Model->ClearRequestLog();
    ASSERT_EQ(Audio->RestoreVendorMode(), STATUS_SUCCESS);
    EXPECT_EQ(VendorRequests().size(), 3u);
    for (UCHAR n : {1, 2, 3}) EXPECT_EQ(Model->VendorMode(n), std::optional<uint16_t>(1)) << (int)n;
}

TEST_F(VendorModeTest, ADeviceWithoutStreamingInterfacesSendsNothing) {
    FixtureSpec fixture;
    // A writer that adds nothing leaves the device without any streaming interface. The stream
    // pointers are then null, and both vendor mode calls must succeed as walks over zero
    // interfaces.
    fixture.Streams = [](UacDescriptorWriter&) {};
    AttachSpec(fixture);
    Start();
    EXPECT_EQ(Audio->StreamCount, 0u);
    EXPECT_EQ(Audio->RenderStream, nullptr);
    EXPECT_EQ(Audio->CaptureStream, nullptr);
    Model->ClearRequestLog();
    EXPECT_EQ(Audio->SetVendorMode(UAC_VENDOR_MODE_DSD_NATIVE), STATUS_SUCCESS);
    EXPECT_EQ(Audio->RestoreVendorMode(), STATUS_SUCCESS);
    EXPECT_EQ(Audio->GetVendorMode(), 0);
    EXPECT_TRUE(VendorRequests().empty());
}

TEST_F(VendorModeTest, ADeviceOfAnotherMakerStallsTheRequest) {
    AttachBuiltIn("quirk-20b1-0002");
    Start();
    // The mode asked for is 0, which is also what GetVendorMode reports afterwards. The refusal
    // therefore shows only in the returned status, and a caller has to check it.
    EXPECT_FALSE(NT_SUCCESS(Audio->SetVendorMode(UAC_VENDOR_MODE_PCM)));
    EXPECT_EQ(Audio->GetVendorMode(), 0);
}

// ---------------------------------------------------------------------------------------------
// Alternates and pipes

class PipesTest : public AudioFixture {};

// Changing an alternate and finding its pipes are two steps. SelectStreamAlternate switches the
// device and the record, and LookupPipes then fills DataPipe and FeedbackPipe for the alternates
// now current, so the pointers are to be read only after a lookup that follows the last select.
TEST_F(PipesTest, PipesFollowTheCurrentAlternate) {
    AttachBuiltIn("uac2-dac");
    Start();
    StreamInterfaceInfo* render = Audio->RenderStream;
    StreamInterfaceInfo* capture = Audio->CaptureStream;

    // No pipes yet: the render abort has nothing to do, the others have no pipe to work on.
    Model->ClearRequestLog();
    EXPECT_EQ(Audio->RenderPipeAbort(), STATUS_SUCCESS);
    EXPECT_EQ(Audio->ResetRenderPipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->AbortCapturePipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->ResetCapturePipe(), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(Audio->SelectStreamAlternate(render, 2), STATUS_SUCCESS);
    ASSERT_EQ(Audio->SelectStreamAlternate(capture, 1), STATUS_SUCCESS);
    EXPECT_EQ(Model->AlternateSetting(Uac2Dac::kRenderInterface), 2);
    // One lookup serves both streams, which is why it comes after both selects.
    ASSERT_EQ(Audio->LookupPipes(), STATUS_SUCCESS);
    ASSERT_NE(render->DataPipe, nullptr);
    ASSERT_NE(render->FeedbackPipe, nullptr);
    ASSERT_NE(capture->DataPipe, nullptr);
    // A missing feedback pipe is a normal result for an alternate that has only a data endpoint,
    // so code using FeedbackPipe has to allow for null.
    EXPECT_EQ(capture->FeedbackPipe, nullptr);
    EXPECT_EQ(render->DataPipe->EndpointAddress, Uac2Dac::kRenderEndpoint);
    EXPECT_EQ(render->FeedbackPipe->EndpointAddress, Uac2Dac::kFeedbackEndpoint);
    EXPECT_EQ(render->FeedbackPeriod, 4u);
    // 1 to 4 is the range NormalizePipeInterval leaves on a high-speed isochronous pipe;
    // PipeIntervalRule below shows 5 becoming 4 and 0 becoming 1.
    EXPECT_GE(render->DataPipe->Interval, 1);
    EXPECT_LE(render->DataPipe->Interval, 4);

    EXPECT_EQ(Audio->RenderPipeAbort(), STATUS_SUCCESS);
    EXPECT_EQ(Audio->ResetRenderPipe(), STATUS_SUCCESS);
    EXPECT_EQ(Audio->AbortCapturePipe(), STATUS_SUCCESS);
    EXPECT_EQ(Audio->ResetCapturePipe(), STATUS_SUCCESS);

    // The same alternate again sends nothing; one the interface lacks is refused.
    Model->ClearRequestLog();
    EXPECT_EQ(Audio->SelectStreamAlternate(render, 2), STATUS_SUCCESS);
    EXPECT_EQ(Audio->SelectStreamAlternate(render, 9), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Model->RequestLog().empty());
    // The refused alternate 9 must not reach the record. With no request sent either, driver and
    // device still agree on 2.
    EXPECT_EQ(render->CurrentAlt, 2u);

    // Back to alternate 0 releases the pipes.
    ASSERT_EQ(Audio->SelectStreamAlternate(render, 0), STATUS_SUCCESS);
    // A stream at alternate 0 has nothing to find, and the lookup counts that as success. It fails
    // only when the current alternate names an endpoint that has no pipe, as
    // AnEndpointWithoutAPipeFailsTheLookupButTheWalkGoesOn shows.
    ASSERT_EQ(Audio->LookupPipes(), STATUS_SUCCESS);
    EXPECT_EQ(render->DataPipe, nullptr);
    EXPECT_EQ(render->FeedbackPipe, nullptr);
    EXPECT_EQ(Audio->RenderPipeAbort(), STATUS_SUCCESS);
}

// With a feedback pipe the render abort cancels what is queued on both pipes in one call.
TEST_F(PipesTest, RenderAbortCancelsTheDataAndTheFeedbackPipe) {
    AttachBuiltIn("uac2-dac");
    Start();
    StreamInterfaceInfo* render = Audio->RenderStream;
    ASSERT_EQ(Audio->SelectStreamAlternate(render, 1), STATUS_SUCCESS);
    ASSERT_EQ(Audio->LookupPipes(), STATUS_SUCCESS);
    ASSERT_NE(render->DataPipe, nullptr);
    ASSERT_NE(render->FeedbackPipe, nullptr);

    // Completions arrive on the controller's threads.
    struct Outcome {
        std::atomic<int> Calls{0};
        // Starts as STATUS_SUCCESS, so the STATUS_CANCELLED checked at the end can only have come
        // from the callback.
        std::atomic<NTSTATUS> Status{STATUS_SUCCESS};
    };
    // The lambda captures nothing and finds its Outcome through the context pointer given at
    // submission. Each Outcome must therefore stay alive until its transfer has completed.
    const TransferCallback record = [](NTSTATUS status, ULONG, PVOID context, ULONG) {
        auto* o = static_cast<Outcome*>(context);
        ++o->Calls;
        o->Status = status;
    };
    // Room for eight packets of the largest size on each pipe. Like the outcomes, the buffers
    // belong to the test and must outlive the queued transfers.
    std::vector<UCHAR> data(8 * render->DataPipe->MaximumPacketSize);
    std::vector<UCHAR> feedback(8 * render->FeedbackPipe->MaximumPacketSize);
    Outcome dataOutcome, feedbackOutcome;
    ASSERT_EQ(Audio->SubmitTransfer(render->DataPipe, data.data(), (ULONG)data.size(), USBD_START_ISO_TRANSFER_ASAP,
                                    record, &dataOutcome, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(Audio->SubmitIsoIn(render->FeedbackPipe, feedback.data(), (ULONG)feedback.size(), record,
                                 &feedbackOutcome, 0),
              STATUS_SUCCESS);
    // Both transfers have to be pending before the abort; otherwise the zero counts after it would
    // prove nothing.
    EXPECT_EQ(Hc->PendingTransfers(Uac2Dac::kRenderEndpoint), 1u);
    EXPECT_EQ(Hc->PendingTransfers(Uac2Dac::kFeedbackEndpoint), 1u);

    EXPECT_EQ(Audio->RenderPipeAbort(), STATUS_SUCCESS);
    // The callbacks run on other threads, so the outcomes are read only once the controller is
    // idle.
    ASSERT_TRUE(Hc->WaitForIdle());
    EXPECT_EQ(Hc->PendingTransfers(Uac2Dac::kRenderEndpoint), 0u);
    EXPECT_EQ(Hc->PendingTransfers(Uac2Dac::kFeedbackEndpoint), 0u);
    // Exactly one call: a cancelled transfer is neither lost nor completed twice.
    EXPECT_EQ(dataOutcome.Calls, 1);
    EXPECT_EQ(dataOutcome.Status, STATUS_CANCELLED);
    EXPECT_EQ(feedbackOutcome.Calls, 1);
    EXPECT_EQ(feedbackOutcome.Status, STATUS_CANCELLED);
}

// A refused abort is reported, while the other pipe's abort still goes out; above passive level
// nothing is sent. Every abort is counted while it runs and the count is back to 0 afterwards.
TEST_F(PipesTest, RenderAbortReportsTheFailureOfEitherPipe) {
    enum class Fault { DataRefused, FeedbackRefused, AtDispatch };
    // The last two columns say which transfer the first abort cancels. For "data abort refused"
    // the data transfer stays queued (1 pending), the feedback transfer is cancelled (0 pending),
    // and the call returns the status of the refusal.
    struct {
        const char* Name;
        Fault Kind;
        NTSTATUS Status;
        bool DataCancelled;
        bool FeedbackCancelled;
    } cases[] = {
        {"data abort refused", Fault::DataRefused, STATUS_DEVICE_NOT_CONNECTED, false, true},
        {"feedback abort refused", Fault::FeedbackRefused, STATUS_DEVICE_NOT_CONNECTED, true, false},
        {"above passive level", Fault::AtDispatch, STATUS_UNSUCCESSFUL, false, false},
    };
    struct Outcome {
        std::atomic<int> Calls{0};
        std::atomic<NTSTATUS> Status{STATUS_SUCCESS};
    };
    const TransferCallback record = [](NTSTATUS status, ULONG, PVOID context, ULONG) {
        auto* o = static_cast<Outcome*>(context);
        ++o->Calls;
        o->Status = status;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The device is attached and started again for each row, so a row begins with empty queues
        // and without the previous row's fault.
        AttachBuiltIn("uac2-dac");
        Start();
        StreamInterfaceInfo* render = Audio->RenderStream;
        ASSERT_EQ(Audio->SelectStreamAlternate(render, 1), STATUS_SUCCESS);
        ASSERT_EQ(Audio->LookupPipes(), STATUS_SUCCESS);
        std::vector<UCHAR> data(8 * render->DataPipe->MaximumPacketSize);
        std::vector<UCHAR> feedback(8 * render->FeedbackPipe->MaximumPacketSize);
        Outcome dataOutcome, feedbackOutcome;
        ASSERT_EQ(Audio->SubmitTransfer(render->DataPipe, data.data(), (ULONG)data.size(),
                                        USBD_START_ISO_TRANSFER_ASAP, record, &dataOutcome, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(Audio->SubmitIsoIn(render->FeedbackPipe, feedback.data(), (ULONG)feedback.size(), record,
                                     &feedbackOutcome, 0),
                  STATUS_SUCCESS);

        // The first member is the status RenderPipeAbort must hand back unchanged, so it matches
        // the Status column of the two refused rows.
        const sim::usb::Refusal refusal{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        if (c.Kind == Fault::DataRefused) {
            // The fault is matched by URB function and endpoint, so it hits one of the two aborts
            // and lets the other through. Nothing clears it before the second abort below, which
            // must succeed: the refusal is spent after one submission.
            Model->Faults().RefuseSubmission({URB_FUNCTION_ABORT_PIPE, Uac2Dac::kRenderEndpoint}, refusal);
        } else if (c.Kind == Fault::FeedbackRefused) {
            Model->Faults().RefuseSubmission({URB_FUNCTION_ABORT_PIPE, Uac2Dac::kFeedbackEndpoint}, refusal);
        }
        if (c.Kind == Fault::AtDispatch) {
            KIRQL old;
            // The raised level covers this one call only. It has to be lowered again before the
            // second abort, which could not send anything either above passive level.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            EXPECT_EQ(Audio->RenderPipeAbort(), c.Status);
            KeLowerIrql(old);
        } else {
            EXPECT_EQ(Audio->RenderPipeAbort(), c.Status);
        }
        // Read without waiting for idle, so a cancelled transfer must have left the queue by the
        // time the abort returns. In the dispatch row both counts stay at 1.
        EXPECT_EQ(Hc->PendingTransfers(Uac2Dac::kRenderEndpoint), c.DataCancelled ? 0u : 1u);
        EXPECT_EQ(Hc->PendingTransfers(Uac2Dac::kFeedbackEndpoint), c.FeedbackCancelled ? 0u : 1u);

        // A second abort ends what the first one left queued.
        EXPECT_EQ(Audio->RenderPipeAbort(), STATUS_SUCCESS);
        // Also needed for lifetime: the buffers and outcomes go out of scope at the end of each
        // round, so no completion may still be on its way.
        ASSERT_TRUE(Hc->WaitForIdle());
        // Still one call each, so the transfer the first abort cancelled is not completed again by
        // the second.
        EXPECT_EQ(dataOutcome.Calls, 1);
        EXPECT_EQ(feedbackOutcome.Calls, 1);
        EXPECT_EQ(dataOutcome.Status, STATUS_CANCELLED);
        EXPECT_EQ(feedbackOutcome.Status, STATUS_CANCELLED);
        EXPECT_EQ(Audio->RequestCount, 0) << "no abort left counted";
    }
}

TEST_F(PipesTest, AnEndpointWithoutAPipeFailsTheLookupButTheWalkGoesOn) {
    AttachBuiltIn("uac2-dac");
    Start();
    ASSERT_EQ(Audio->SelectStreamAlternate(Audio->CaptureStream, 1), STATUS_SUCCESS);
    // The record claims alternate 1 of the render interface without the device knowing.
    Audio->RenderStream->CurrentAlt = 1;
    // Writing CurrentAlt directly bypasses SelectStreamAlternate, so the lookup searches for an
    // endpoint whose pipe was never opened. The render stream's failure sets the result, but the
    // capture stream must still get its pipe.
    EXPECT_EQ(Audio->LookupPipes(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Audio->RenderStream->DataPipe, nullptr);
    EXPECT_NE(Audio->CaptureStream->DataPipe, nullptr);
}

TEST_F(PipesTest, Uac1IntervalsAreNormalisedAndSynchPeriodsFollowRefresh) {
    struct Case {
        uint8_t Interval;
        uint8_t Refresh;
        ULONG Period;
    };
    // The period is 2 to the power of bRefresh, held between 4 and 1024: 5 gives 32, 1 gives 2 and
    // is raised to 4, 0 gives 1 and is raised to 4, 12 gives 4096 and is cut to 1024.
    const Case cases[] = {{1, 5, 32}, {1, 1, 4}, {4, 0, 4}, {1, 12, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bInterval " << (int)c.Interval << " bRefresh " << (int)c.Refresh);
        FixtureSpec fixture;
        fixture.Version = UacVersion::Uac1;
        fixture.Streams = [&](UacDescriptorWriter& w) {
            w.StreamInterface(1, 0);
            w.StreamInterface(1, 1);
            w.General(1, UAC1_FORMAT_PCM, 2, 0x3);
            w.FormatTypeI(2, 16, 2, {48000});
            // The last argument, 0x81, names the synch endpoint that belongs to this data
            // endpoint. It must match the address of the endpoint written last, whose own final
            // argument carries the bRefresh under test.
            w.Endpoint(0x01, 0x05, 200, c.Interval, 0, 0x81);
            w.EndpointGeneral(0x01);
            w.Endpoint(0x81, 0x01, 3, 1, c.Refresh);
        };
        AttachSpec(fixture);
        Start();
        StreamInterfaceInfo* render = Audio->RenderStream;
        ASSERT_EQ(Audio->SelectStreamAlternate(render, 1), STATUS_SUCCESS);
        ASSERT_EQ(Audio->LookupPipes(), STATUS_SUCCESS);
        ASSERT_NE(render->DataPipe, nullptr);
        ASSERT_NE(render->FeedbackPipe, nullptr);
        // The third row declares bInterval 4; the lookup still succeeds and the pipe ends up with
        // 1.
        EXPECT_EQ(render->DataPipe->Interval, 1) << "full-speed pipes run every frame";
        EXPECT_EQ(render->FeedbackPeriod, c.Period);
        ASSERT_NE(render->Alts[1].EndpointGeneral, nullptr);
    }
}

// The rule both repairs the interval and reports whether it had to. High speed allows 1 to 4 and
// full speed only 1; a value outside is moved to the nearest limit and answered with
// STATUS_UNSUCCESSFUL, so that status comes with a usable interval.
TEST_F(PipesTest, PipeIntervalRule) {
    struct Case {
        BOOLEAN HighSpeed;
        UCHAR Interval;
        UCHAR After;
        NTSTATUS Status;
    };
    const Case cases[] = {{TRUE, 1, 1, STATUS_SUCCESS},       {TRUE, 4, 4, STATUS_SUCCESS},
                          {TRUE, 5, 4, STATUS_UNSUCCESSFUL},  {TRUE, 0, 1, STATUS_UNSUCCESSFUL},
                          {FALSE, 1, 1, STATUS_SUCCESS},      {FALSE, 2, 1, STATUS_UNSUCCESSFUL},
                          {FALSE, 0, 1, STATUS_UNSUCCESSFUL}};
    // No device is attached: the rule needs only HighSpeed, which each row sets anew on the same
    // object.
    CUSBAudioCL audio;
    for (const Case& c : cases) {
        audio.HighSpeed = c.HighSpeed;
        USBD_PIPE_INFORMATION pipe = {};
        pipe.PipeType = UsbdPipeTypeIsochronous;
        pipe.Interval = c.Interval;
        EXPECT_EQ(audio.NormalizePipeInterval(&pipe), c.Status);
        EXPECT_EQ(pipe.Interval, c.After);
    }
    // Only isochronous pipes are adjusted. A bulk pipe keeps its 9, which would be out of range
    // above, and a null pipe is accepted as nothing to do.
    USBD_PIPE_INFORMATION bulk = {};
    bulk.PipeType = UsbdPipeTypeBulk;
    bulk.Interval = 9;
    EXPECT_EQ(audio.NormalizePipeInterval(&bulk), STATUS_SUCCESS);
    EXPECT_EQ(bulk.Interval, 9);
    EXPECT_EQ(audio.NormalizePipeInterval(nullptr), STATUS_SUCCESS);
}

TEST_F(PipesTest, AllInterfacesDevicesConfigureEveryInterface) {
    AttachBuiltIn("quirk-20b1-0002");
    Start();
    // SelectAlternate takes an interface number rather than a stream record, so it can address an
    // interface that carries no audio stream.
    EXPECT_EQ(Audio->SelectAlternate(sim::usb::audio::Quirk20B10002::kHidInterface, 0), STATUS_SUCCESS);
    AttachBuiltIn("uac2-dac");
    Start();
    EXPECT_EQ(Audio->InterfaceCount, 3);
}

TEST_F(PipesTest, SelectConfigurationFailures) {
    AttachBuiltIn("uac2-dac");
    // Init is called without Start, so that the test makes each SelectConfiguration call itself
    // and sees its status.
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // The configuration request refused by the device.
    Model->Faults().StallRequest(sim::usb::RequestMatch{0x00, USB_REQUEST_SET_CONFIGURATION});
    EXPECT_FALSE(NT_SUCCESS(Audio->SelectConfiguration()));
    // Each fault is removed before the next is set; a stall left in place would make the following
    // call fail for the wrong reason.
    Model->Faults().Clear();
    // Alternate 0 of the first streaming interface refused.
    Model->Faults().StallRequest(sim::usb::RequestMatch{0x01, USB_REQUEST_SET_INTERFACE, 0, 1});
    // The match reads as a standard request to an interface (0x01) with wValue 0, the alternate,
    // and wIndex 1, the interface. The configuration request itself passes this time and the
    // failure comes one step later.
    EXPECT_FALSE(NT_SUCCESS(Audio->SelectConfiguration()));
    Model->Faults().Clear();
    // No memory for the interface list.
    sim::PoolAccounting::Instance().FailAllocations(UsbPoolTag, 1);
    EXPECT_EQ(Audio->SelectConfiguration(), STATUS_INSUFFICIENT_RESOURCES);
    // Only one allocation was set to fail, so the repeated call succeeds. It also shows that three
    // failed attempts leave nothing behind that blocks a retry.
    EXPECT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace uactest
