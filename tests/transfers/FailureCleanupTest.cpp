// Every way a submission can fail: it returns its status, never calls back, leaves the request
// count balanced and the running render state where it was, and leaves nothing of its pool tags
// behind once the layer is gone. Submissions that cannot fit a URB are refused before anything is allocated.
#include <string>
#include <vector>

#include "TransfersDevices.h"
#include "TransfersFixture.h"

namespace xfertest {
namespace {

enum class Kind { Render, Capture, Feedback };

struct FailureCase {
    const char* Name;
    const char* BuiltIn;     // a built-in device, or the HS feedback device when empty
    Kind What;
    const char* Tag;         // the pool tag whose allocation fails
    uint64_t Nth;            // which allocation of it (1 = the next)
};

const FailureCase kFailures[] = {
    {"render_request_context", "uac1-fs", Kind::Render, "USBA", 1},
    {"render_urb", "uac1-fs", Kind::Render, "USBA", 2},
    {"render_bounce_buffer", "quirk-1686-00dd", Kind::Render, "BPMT", 1},
    {"render_urb_after_the_bounce_buffer", "quirk-1686-00dd", Kind::Render, "USBA", 2},
    {"explicit_render_urb", "", Kind::Render, "USBA", 2},
    {"capture_request_context", "uac1-fs", Kind::Capture, "USBA", 1},
    {"capture_urb", "uac1-fs", Kind::Capture, "USBA", 2},
    {"feedback_request_context", "", Kind::Feedback, "USBA", 1},
    {"feedback_urb", "", Kind::Feedback, "USBA", 2},
};

struct Calls {
    std::atomic<int> Count{0};
};

VOID Count(NTSTATUS, ULONG, PVOID context, ULONG) { static_cast<Calls*>(context)->Count.fetch_add(1); }

class FailureCleanup : public TransfersFixture, public ::testing::WithParamInterface<FailureCase> {
protected:
    void StartCase(const FailureCase& c) {
        if (std::string(c.BuiltIn).empty()) {
            RenderDeviceSpec spec;
            spec.Feedback = true;
            Attach(MakeRenderDevice(spec));
        } else {
            AttachBuiltIn(c.BuiltIn);
        }
        Start();
        ASSERT_EQ(SelectFormat(c.What == Kind::Capture, 48000, 2, 16), STATUS_SUCCESS);
        if (c.What != Kind::Capture) {
            Audio->LatchFeedbackValue();
            // Move the running state off its start so that a change would show.
            std::vector<uint8_t> warmup(Audio->BytesForFrames(1, Audio->GetFeedbackValue()));
            Calls none;
            ASSERT_EQ(Audio->SubmitRender(warmup.data(), NULL, (ULONG)warmup.size(), 1, Count, &none), STATUS_SUCCESS);
            RunFor(3);
        }
    }

    // Lookaside lists keep a few freed blocks; taking more than they keep makes the next
    // allocations come from pool, where the planned failure strikes.
    void HoldLookasideBlocks() {
        for (int i = 0; i < 16; ++i) {
            heldContexts_.push_back(Audio->AllocateRequestContext());
            heldUrbs_.push_back(Audio->AllocateUrb());
        }
    }
    void ReleaseLookasideBlocks() {
        for (UsbRequestContext* c : heldContexts_) Audio->FreeRequestContext(c);
        for (PURB u : heldUrbs_) {
            // A block never made into a URB goes back as an isochronous one.
            u->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
            Audio->FreeUrb(u);
        }
        heldContexts_.clear();
        heldUrbs_.clear();
    }

    NTSTATUS Submit(Kind what, std::vector<uint8_t>& buffer, Calls* calls) {
        switch (what) {
            case Kind::Render:
                buffer.resize(Audio->BytesForFrames(3, Audio->GetFeedbackValue()));
                return Audio->SubmitRender(buffer.data(), NULL, (ULONG)buffer.size(), 3, Count, calls);
            case Kind::Capture:
                buffer.resize(3 * Audio->CaptureStream->DataPipe->MaximumPacketSize);
                return Audio->SubmitCapture(buffer.data(), (ULONG)buffer.size(), 3, Count, calls, 0);
            case Kind::Feedback:
                buffer.resize(Audio->GetFeedbackTransferSize());
                return Audio->RecvFeedback(buffer.data(), (ULONG)buffer.size(), Count, calls);
        }
        return STATUS_UNSUCCESSFUL;
    }

private:
    std::vector<UsbRequestContext*> heldContexts_;
    std::vector<PURB> heldUrbs_;
};

TEST_P(FailureCleanup, ReturnsTheStatusAndLeavesNothing) {
    const FailureCase& c = GetParam();
    StartCase(c);
    const ULONG position = Audio->PatternPosition;
    const ULONG accumulator = Audio->RenderStream != nullptr ? Audio->RenderStream->FeedbackAccumulator : 0;
    HoldLookasideBlocks();
    const uint64_t bounce = sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag);

    std::vector<uint8_t> buffer;
    Calls calls;
    sim::PoolAccounting::Instance().FailAllocations(sim::PoolAccounting::TagFromName(c.Tag), c.Nth);
    EXPECT_EQ(Submit(c.What, buffer, &calls), STATUS_INSUFFICIENT_RESOURCES);
    sim::PoolAccounting::Instance().ClearFailures();
    EXPECT_GT(sim::PoolAccounting::Instance().InjectedFailures(), 0u);

    RunFor(6);
    EXPECT_EQ(calls.Count.load(), 0) << "a failed submission never calls back";
    EXPECT_EQ(Requests(), 0);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag), bounce);
    EXPECT_EQ(Audio->PatternPosition, position);
    if (Audio->RenderStream != nullptr) {
        EXPECT_EQ(Audio->RenderStream->FeedbackAccumulator, accumulator);
    }
    ReleaseLookasideBlocks();

    // The same submission goes through once memory is back.
    EXPECT_EQ(Submit(c.What, buffer, &calls), STATUS_SUCCESS);
    RunFor(6);
    EXPECT_EQ(calls.Count.load(), 1);
    // Request contexts and URBs freed on the failure may wait in their lookaside lists; once
    // the lists are gone nothing of the tag may be left (checked as the fixture tears down).
    Destroy();
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureCleanup, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.Name); });

// With every pooled IRP in flight and no memory for another, the bus layer cannot send the
// transfer: its URB, context and bounce buffer go back and the running state stays.
TEST_F(TransfersFixture, NoIrpForTheTransfer) {
    AttachBuiltIn("quirk-1686-00dd");
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 44100, 2, 16), STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> buffers;
    Calls calls;
    sim::PoolAccounting::Instance().FailAllAllocations(sim::PoolAccounting::TagFromName("Irp "));
    NTSTATUS status = STATUS_SUCCESS;
    int accepted = 0;
    ULONG position = 0;
    while (accepted < 64) {
        position = Audio->PatternPosition;
        buffers.emplace_back(Audio->BytesForFrames(1, 0));
        status = Audio->SubmitRender(buffers.back().data(), NULL, (ULONG)buffers.back().size(), 1, Count, &calls);
        if (!NT_SUCCESS(status)) break;
        ++accepted;
    }
    sim::PoolAccounting::Instance().ClearFailures();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(accepted, 13) << "the adapter's IRP pool";
    EXPECT_EQ(Audio->PatternPosition, position);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag), 13u);
    RunFor(20);
    EXPECT_EQ(calls.Count.load(), 13);
    EXPECT_EQ(Requests(), 0);
}

TEST_F(TransfersFixture, OversizedTransfersAreRefusedBeforeAnythingIsAllocated) {
    AttachBuiltIn("uac1-fs");
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
    ASSERT_EQ(SelectFormat(TRUE, 48000, 2, 16), STATUS_SUCCESS);
    const uint64_t before = sim::PoolAccounting::Instance().TotalAllocations(UsbPoolTag);
    Calls calls;
    std::vector<uint8_t> big(65 * 196 + 1);
    const ULONG m = Audio->CaptureStream->DataPipe->MaximumPacketSize;
    USBD_PIPE_INFORMATION broken = *Audio->CaptureStream->DataPipe;
    broken.MaximumPacketSize = 0;
    EXPECT_EQ(Audio->SubmitRender(big.data(), NULL, 65 * 192, 65, Count, &calls), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->SubmitCapture(big.data(), 64 * m + 1, 65, Count, &calls, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->SubmitRender(NULL, NULL, 192, 1, Count, &calls), STATUS_INVALID_PARAMETER) << "no data";
    EXPECT_EQ(Audio->SubmitIsoIn(&broken, big.data(), 100, Count, &calls, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->SubmitIsoIn(NULL, big.data(), 100, Count, &calls, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(UsbPoolTag), before) << "nothing allocated";
    EXPECT_EQ(Requests(), 0);

    EXPECT_EQ(Audio->SubmitCapture(big.data(), 64 * m, 64, Count, &calls, 0), STATUS_SUCCESS) << "64 packets fit";
    RunFor(70);
    EXPECT_EQ(calls.Count.load(), 1);
}

TEST_F(TransfersFixture, RenderWithoutRecordPipeOrFormat) {
    AttachBuiltIn("uac1-fs");
    Start();
    Calls calls;
    std::vector<uint8_t> buffer(192);
    EXPECT_EQ(Audio->SubmitRender(buffer.data(), NULL, 192, 1, Count, &calls), STATUS_NOT_SUPPORTED)
        << "alternate 0: no data pipe";
    EXPECT_EQ(Audio->BytesForFrames(1, 0), 0u) << "no pattern row before a format";

    Attach(sim::usb::audio::CreateAudioDevice("uac2-dac"));
    Start();
    ASSERT_EQ(SelectFormat(TRUE, 48000, 2, 16), STATUS_SUCCESS);
    StreamInterfaceInfo* render = Audio->RenderStream;
    Audio->RenderStream = nullptr;
    EXPECT_EQ(Audio->SubmitRender(buffer.data(), NULL, 192, 1, Count, &calls), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->BytesForFrames(1, 0), 0u);
    EXPECT_EQ(Audio->GetSamplesPerFrameFixed(FALSE), 0u);
    Audio->RenderStream = render;
    RunFor(3);
    EXPECT_EQ(calls.Count.load(), 0);
}

}  // namespace
}  // namespace xfertest
