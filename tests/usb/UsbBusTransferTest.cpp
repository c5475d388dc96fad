// Asynchronous transfers of the bus layer end to end through the simulated host controller:
// one callback per accepted submission, none after a refused one, the IRP pool, the request
// count, pipe abort and reset, surprise removal and the port cycle.
#include "BusLayerFixture.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb/EndpointStreams.h"

namespace usbtest {
namespace {

using sim::usb::CounterSource;
using sim::usb::GenericIsoDevice;
using sim::usb::Refusal;
using sim::usb::SubmissionMatch;
using sim::usb::UsbHostController;
using sim::usb::UsbSpeed;

// Equal to the MaximumPacketSize of the isochronous OUT pipe, so a transfer of k * kPacket bytes
// makes k full packets.
constexpr ULONG kPacket = 192;

// Transfers with their own buffers and callback records, all kept until the test ends.
struct Batch {
    // Byte k of buffer i is i * 31 + k modulo 256, so buffer 0 starts at 0, buffer 1 at 31 and
    // buffer 2 at 62. Swapped or repeated buffers therefore show up in the recorded stream.
    // Records and buffers have fixed addresses once the constructor ends, which pending transfers
    // depend on; a batch must outlive them.
    explicit Batch(size_t n, ULONG bytes) : Records(new CallbackRecord[n]), Count(n) {
        for (size_t i = 0; i < n; ++i) {
            Buffers.emplace_back(bytes);
            for (ULONG k = 0; k < bytes; ++k) Buffers[i][k] = (uint8_t)(i * 31 + k);
        }
    }
    // The sum over all records. Tests that need exactly one call for a certain transfer read that
    // transfer's own record instead.
    int TotalCalls() const {
        int calls = 0;
        for (size_t i = 0; i < Count; ++i) calls += Records[i].Calls.load();
        return calls;
    }
    std::unique_ptr<CallbackRecord[]> Records;
    size_t Count;
    std::vector<std::vector<uint8_t>> Buffers;
};

UsbHostController::Options Completion(bool synchronous, unsigned threads = 2) {
    UsbHostController::Options o;
    o.SynchronousCompletion = synchronous;
    o.CompletionThreads = threads;
    return o;
}

class BusTransferTest : public BusFixture {};

// The parameter chooses whether the host controller completes synchronously or later, so one test
// body covers both orders of events.
class BusTransferCompletionMode : public BusFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { BusFixture::SetUp(); }
    void TearDown() override { BusFixture::TearDown(); }
};

TEST_P(BusTransferCompletionMode, EveryAcceptedSubmissionCallsBackOnceAndTheBytesArriveInOrder) {
    // Six transfers meet a pool of two IRPs and, in the later mode, three completion threads, so
    // the single callback also has to hold while the pool grows.
    StartGeneric(UsbSpeed::Full, Completion(GetParam(), 3), 2);
    const size_t n = 6;
    Batch batch(n, 2 * kPacket);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[i].data(), 2 * kPacket, &batch.Records[i], FALSE),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(Bus->Requests(), (LONG)n) << "each transfer counts until its completion routine ends";
    EXPECT_EQ(KeReadStateEvent(&Bus->OneRequestEvent), 0);
    // Six transfers of two packets need 12 frames at one packet a frame; the other four are slack.
    RunFor(2 * n + 4);
    // Completion routines may still be running on other threads when RunFor returns. The records
    // are complete only after the request count has dropped to zero.
    ASSERT_TRUE(WaitForNoRequests());

    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.Records[i].Calls.load(), 1);
        EXPECT_EQ(batch.Records[i].Status.load(), STATUS_SUCCESS);
        EXPECT_EQ(batch.Records[i].Bytes.load(), 2 * kPacket);
        EXPECT_EQ(batch.Records[i].Frames.load(), 2u);
    }
    EXPECT_EQ(Bus->Completed.load(), (int)n) << "the completion hook ran for every transfer";
    EXPECT_EQ(KeReadStateEvent(&Bus->NoRequestEvent), 1);
    EXPECT_EQ(KeReadStateEvent(&Bus->OneRequestEvent), 1);

    // The buffers are joined in the order of submission. The device's recording must match this,
    // whatever order the completion threads ran the callbacks in.
    std::vector<uint8_t> sent;
    for (const auto& b : batch.Buffers) sent.insert(sent.end(), b.begin(), b.end());
    auto sink = Device->Recording(GenericIsoDevice::kIsoOut);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Bytes(), sent);

    // A synchronous request goes the same way in either completion mode.
    UCHAR data[2] = {5, 6};
    EXPECT_EQ(Bus->ControlRequest(0x41, 3, 0, 0, 2, data), STATUS_SUCCESS);
    EXPECT_EQ(Bus->Requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, BusTransferCompletionMode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SynchronousCompletion" : "LaterCompletion");
                         });

TEST_F(BusTransferTest, MoreTransfersThanPooledIrpsGrowThePool) {
    StartGeneric(UsbSpeed::Full, {}, 2);
    ASSERT_EQ(Bus->PooledIrps(), 2u);
    const size_t n = 7;
    Batch batch(n, kPacket);
    // The first two submissions empty the pool and the other five each need a new IRP. All seven
    // go back to the pool on completion, which is why it holds seven afterwards and not two.
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[i].data(), kPacket, &batch.Records[i], FALSE), STATUS_SUCCESS);
    }
    EXPECT_EQ(Bus->PooledIrps(), 0u);
    RunFor(n + 4);
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(batch.TotalCalls(), (int)n);
    EXPECT_EQ(Bus->PooledIrps(), n) << "the pool keeps the IRPs it had to add";

    // The grown pool serves the next burst without new IRPs.
    const uint64_t irps = sim::PoolAccounting::Instance().TotalAllocations(sim::PoolAccounting::TagFromName("Irp "));
    Batch again(n, kPacket);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(SubmitIso(*Bus, OutPipe, again.Buffers[i].data(), kPacket, &again.Records[i], FALSE), STATUS_SUCCESS);
    }
    RunFor(n + 4);
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(again.TotalCalls(), (int)n);
    // This is the running total of allocations, not the number outstanding, so an IRP allocated
    // and freed again during the second burst would be noticed.
    EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(sim::PoolAccounting::TagFromName("Irp ")), irps);
}

TEST_F(BusTransferTest, SteadyStreamingTakesNothingFromPool) {
    StartGeneric(UsbSpeed::Full, {}, 13);
    // Sends transfers 0 and 2 out and transfer 1 in. A fatal assertion inside the lambda leaves
    // only that round, not the whole test. The batch uses the C++ heap, so it does not disturb the
    // pool counts compared below.
    auto round = [&] {
        Batch batch(3, 4 * kPacket);
        for (size_t i = 0; i < 3; ++i) {
            PUSBD_PIPE_INFORMATION pipe = i == 1 ? InPipe : OutPipe;
            ASSERT_EQ(SubmitIso(*Bus, pipe, batch.Buffers[i].data(), 4 * kPacket, &batch.Records[i], i == 1),
                      STATUS_SUCCESS);
        }
        RunFor(10);
        ASSERT_TRUE(WaitForNoRequests());
        EXPECT_EQ(batch.TotalCalls(), 3);
    };
    round();   // the lookaside lists fill on first use
    sim::PoolAccounting& pool = sim::PoolAccounting::Instance();
    const uint64_t usba = pool.TotalAllocations(UsbPoolTag);
    const uint64_t irps = pool.TotalAllocations(sim::PoolAccounting::TagFromName("Irp "));
    // Ten rounds make 30 transfers in both directions, so even one allocation per round would move
    // the totals.
    for (int i = 0; i < 10; ++i) round();
    EXPECT_EQ(pool.TotalAllocations(UsbPoolTag), usba) << "contexts and URB blocks come from the lookaside lists";
    EXPECT_EQ(pool.TotalAllocations(sim::PoolAccounting::TagFromName("Irp ")), irps) << "IRPs are reused";
}

TEST_F(BusTransferTest, AFailedSubmissionNeverCallsBack) {
    StartGeneric(UsbSpeed::Full, {}, 1);
    Batch batch(2, kPacket);
    // Takes the only pooled IRP and keeps it, as no frame runs before the next submission.
    ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[0].data(), kPacket, &batch.Records[0], FALSE), STATUS_SUCCESS);
    // The pool is empty now and no new IRP can be had.
    sim::PoolAccounting::Instance().FailAllAllocations(sim::PoolAccounting::TagFromName("Irp "));
    // This failure happens before anything is sent. The caller learns of it from the return value
    // alone, and its buffer and record are not used by a later callback.
    EXPECT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[1].data(), kPacket, &batch.Records[1], FALSE),
              STATUS_INSUFFICIENT_RESOURCES);
    sim::PoolAccounting::Instance().ClearFailures();
    EXPECT_EQ(Bus->Requests(), 1) << "the failed submission was not counted";
    RunFor(4);
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(batch.Records[0].Calls.load(), 1);
    EXPECT_EQ(batch.Records[1].Calls.load(), 0);
    EXPECT_EQ(Bus->Completed.load(), 1);

    UsbRequestContext* context = Bus->AllocateRequestContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Bus, Bus.get());
    EXPECT_EQ(Bus->SubmitUrbAsync(nullptr, context), STATUS_INVALID_PARAMETER);
    // A submission refused for its arguments leaves the context with the caller, who has to free
    // it. If SubmitUrbAsync released it as well, this call would free it twice.
    Bus->FreeRequestContext(context);
}

TEST_F(BusTransferTest, ASubmissionTheBusRefusesAtOnceStillCallsBackOnce) {
    StartGeneric();
    // The counterpart of the failed allocation: here the IRP does reach the bus driver, which
    // refuses it. The rule for callers is that a success status means one callback with the real
    // outcome, and a failure status means none.
    Device->Faults().RefuseSubmission(SubmissionMatch{URB_FUNCTION_ISOCH_TRANSFER, GenericIsoDevice::kIsoOut},
                                      Refusal{STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES});
    Batch batch(1, kPacket);
    ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[0].data(), kPacket, &batch.Records[0], FALSE), STATUS_SUCCESS)
        << "once sent, the outcome is reported through the callback";
    // No frame has run and nothing was waited for, so the callback must have happened before the
    // submission returned. Callers have to be ready for that, for instance while holding a lock.
    EXPECT_EQ(batch.Records[0].Calls.load(), 1) << "completed inside the call";
    EXPECT_EQ(batch.Records[0].Status.load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(batch.Records[0].Bytes.load(), 0u);
    EXPECT_EQ(Bus->Requests(), 0);
}

TEST_F(BusTransferTest, IsochronousInMovesThePacketsTogether) {
    StartGeneric();
    // Each packet brings 10 bytes of a possible 192, so the packets land at offsets 0, 192 and
    // 384. The layer moves them to 0, 10 and 20, and the caller sees 30 bytes in a row. Without
    // the move, byte 10 would not continue the count.
    Device->SetInSource(GenericIsoDevice::kIsoIn, std::make_shared<CounterSource>(10));
    std::vector<uint8_t> buffer(3 * kPacket, 0xEE);
    CallbackRecord record;
    ASSERT_EQ(SubmitIso(*Bus, InPipe, buffer.data(), (ULONG)buffer.size(), &record, TRUE), STATUS_SUCCESS);
    RunFor(5);
    ASSERT_TRUE(WaitForNoRequests());
    ASSERT_EQ(record.Calls.load(), 1);
    EXPECT_EQ(record.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(record.Bytes.load(), 30u);
    EXPECT_EQ(record.Frames.load(), 3u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(buffer[i], i) << i;
}

TEST_F(BusTransferTest, InterruptTransferReportsTheBusDriversLength) {
    StartGeneric();
    PUSBD_PIPE_INFORMATION pipe = Bus->FindPipe(GenericIsoDevice::kInterruptIn);
    ASSERT_NE(pipe, nullptr);
    UCHAR buffer[8] = {};
    CallbackRecord record;
    ASSERT_EQ(SubmitInterruptIn(*Bus, pipe, buffer, sizeof(buffer), &record), STATUS_SUCCESS);
    RunFor(4);
    ASSERT_TRUE(WaitForNoRequests());
    ASSERT_EQ(record.Calls.load(), 1);
    EXPECT_EQ(record.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(record.Bytes.load(), 8u);
    EXPECT_EQ(record.Frames.load(), 0u) << "only isochronous transfers span frames";
}

TEST_F(BusTransferTest, AbortCompletesEveryPendingTransferAsCancelledBeforeItReturns) {
    StartGeneric();
    const size_t n = 4;
    // Eight packets each and no RunFor before the abort, so all four transfers are still pending
    // when it is called.
    Batch batch(n, 8 * kPacket);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[i].data(), 8 * kPacket, &batch.Records[i], FALSE),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(Hc->PendingTransfers(GenericIsoDevice::kIsoOut), n);

    ASSERT_EQ(Bus->AbortPipe(OutPipe), STATUS_SUCCESS);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // Read without waiting on purpose: once AbortPipe returns, a caller may reuse its buffers.
        // The wait comes only after this loop because the request count drops when a completion
        // routine ends, which is after the callback.
        EXPECT_EQ(batch.Records[i].Calls.load(), 1) << "called back before the abort returned";
        EXPECT_EQ(batch.Records[i].Status.load(), STATUS_CANCELLED);
        EXPECT_EQ(batch.Records[i].Bytes.load(), 0u);
    }
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(Hc->PendingTransfers(GenericIsoDevice::kIsoOut), 0u);

    // The pipe carries data again afterwards.
    Batch next(1, kPacket);
    // The same pipe handle is used without a reset in between, so an abort alone leaves the pipe
    // usable.
    ASSERT_EQ(SubmitIso(*Bus, OutPipe, next.Buffers[0].data(), kPacket, &next.Records[0], FALSE), STATUS_SUCCESS);
    RunFor(4);
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(next.Records[0].Calls.load(), 1);
    EXPECT_EQ(next.Records[0].Status.load(), STATUS_SUCCESS);
}

TEST_F(BusTransferTest, ResetClearsAStalledEndpoint) {
    StartGeneric();
    Device->StallEndpoint(GenericIsoDevice::kIsoOut);
    Batch batch(2, kPacket);
    // The stall does not refuse the submission. It shows only when the packet reaches the
    // endpoint, so the failure arrives through the callback.
    ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[0].data(), kPacket, &batch.Records[0], FALSE), STATUS_SUCCESS);
    RunFor(4);
    ASSERT_TRUE(WaitForNoRequests());
    ASSERT_EQ(batch.Records[0].Calls.load(), 1);
    EXPECT_FALSE(NT_SUCCESS(batch.Records[0].Status.load()));
    EXPECT_EQ(batch.Records[0].Bytes.load(), 0u);

    ASSERT_EQ(Bus->ResetPipe(OutPipe), STATUS_SUCCESS);
    // The reset reaches the device as well as the host side. If the endpoint stayed stalled, the
    // second transfer would fail like the first.
    EXPECT_FALSE(Device->IsEndpointStalled(GenericIsoDevice::kIsoOut));
    ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[1].data(), kPacket, &batch.Records[1], FALSE), STATUS_SUCCESS);
    RunFor(4);
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(batch.Records[1].Calls.load(), 1);
    EXPECT_EQ(batch.Records[1].Status.load(), STATUS_SUCCESS);
}

TEST_F(BusTransferTest, PipeRequestsCheckTheirArgumentsAndTheIrql) {
    StartGeneric();
    // A copy with the handle cleared; the real entry in the interface copy stays intact for the
    // IRQL checks further down.
    USBD_PIPE_INFORMATION noHandle = *OutPipe;
    noHandle.PipeHandle = nullptr;
    EXPECT_EQ(Bus->ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bus->AbortPipe(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bus->ResetPipe(&noHandle), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bus->AbortPipe(&noHandle), STATUS_INVALID_PARAMETER);

    KIRQL old;
    // Both calls wait for their request to finish, and a thread must not block at DISPATCH_LEVEL,
    // so they have to refuse. The results are kept and checked after the level is lowered, so that
    // no test reporting runs at raised IRQL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS reset = Bus->ResetPipe(OutPipe);
    const NTSTATUS abort = Bus->AbortPipe(OutPipe);
    KeLowerIrql(old);
    EXPECT_EQ(reset, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(abort, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Bus->Requests(), 0);
}

// Without an IRP nothing is sent, nothing stays counted, and each request says so its own way.
TEST_F(BusTransferTest, RequestsWithoutAnIrpFailWithTheirOwnStatus) {
    StartGeneric();
    Device->ClearRequestLog();
    UCHAR data[2] = {};
    struct Case {
        const char* name;
        // Held as a function so that the request is made inside the loop, after the allocation
        // failure has been armed.
        std::function<NTSTATUS()> request;
        NTSTATUS expected;
    };
    // CyclePort is the odd one out: it reports STATUS_UNSUCCESSFUL where the other five report the
    // missing resources.
    const Case cases[] = {
        {"ControlRequest", [&] { return Bus->ControlRequest(0x41, 1, 0, 0, 2, data); }, STATUS_INSUFFICIENT_RESOURCES},
        {"ResetPipe", [&] { return Bus->ResetPipe(OutPipe); }, STATUS_INSUFFICIENT_RESOURCES},
        {"AbortPipe", [&] { return Bus->AbortPipe(OutPipe); }, STATUS_INSUFFICIENT_RESOURCES},
        {"SelectAlternate", [&] { return Bus->SelectAlternate(0, 0); }, STATUS_INSUFFICIENT_RESOURCES},
        {"CyclePort", [&] { return Bus->CyclePort(); }, STATUS_UNSUCCESSFUL},
        {"QueryHighSpeed", [&] { return Bus->QueryHighSpeed(); }, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PoolAccounting::Instance().FailAllAllocations(sim::PoolAccounting::TagFromName("Irp "));
        const NTSTATUS status = c.request();
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(Bus->Requests(), 0);
    }
    EXPECT_TRUE(Device->RequestLog().empty());
    EXPECT_EQ(Hc->ReenumerationCount(), 0u);
    // SelectAlternate was one of the failed requests. The device must still be in alternate 1 and
    // the old interface copy in place, so OutPipe remains a good pointer.
    EXPECT_EQ(Device->AlternateSetting(0), 1);
    EXPECT_EQ(Bus->FindPipe(GenericIsoDevice::kIsoOut), OutPipe);
}

TEST_F(BusTransferTest, CyclePortEnumeratesTheDeviceAgain) {
    StartGeneric();
    EXPECT_EQ(Bus->CyclePort(), STATUS_SUCCESS);
    EXPECT_EQ(Hc->ReenumerationCount(), 1u);
}

// Surprise removal while transfers are in flight, with each status the bus driver may use.
struct RemovalCase {
    const char* name;
    // Used twice: the host controller completes requests with it after the removal, and the test
    // expects the same value back unchanged.
    NTSTATUS status;
    bool synchronous;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class BusRemovalTest : public BusFixture, public ::testing::WithParamInterface<RemovalCase> {
protected:
    void SetUp() override { BusFixture::SetUp(); }
    void TearDown() override { BusFixture::TearDown(); }
};

TEST_P(BusRemovalTest, PendingAndLaterRequestsFailOnceEach) {
    const RemovalCase& c = GetParam();
    sim::PoolLeakCheck leaks;
    StartGeneric(UsbSpeed::High, Completion(c.synchronous));
    const size_t n = 5;
    // The extra entry is for the transfer submitted after the removal. With eight microframes to a
    // frame and at most one packet in each, 32 packets need at least four frames, so the single
    // frame run below finishes none of them.
    Batch batch(n + 1, 32 * kPacket);
    for (size_t i = 0; i < n; ++i) {
        PUSBD_PIPE_INFORMATION pipe = i % 2 ? InPipe : OutPipe;
        ASSERT_EQ(SubmitIso(*Bus, pipe, batch.Buffers[i].data(), 32 * kPacket, &batch.Records[i], i % 2 == 1),
                  STATUS_SUCCESS);
    }
    RunFor(1);   // the first ones are under way
    Hc->SurpriseRemove(c.status);
    // The order follows the completions: first the host controller has to finish handing them out,
    // then the bus layer's own routines have to end. The records are read only after both.
    ASSERT_TRUE(Hc->WaitForIdle());
    ASSERT_TRUE(WaitForNoRequests());
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.Records[i].Calls.load(), 1);
        EXPECT_EQ(batch.Records[i].Status.load(), c.status);
        // Zero is expected even for the transfers that had already moved some packets; a failed
        // transfer reports no partial length.
        EXPECT_EQ(batch.Records[i].Bytes.load(), 0u);
    }

    // Everything after the removal fails with the same status, still exactly once.
    ASSERT_EQ(SubmitIso(*Bus, OutPipe, batch.Buffers[n].data(), kPacket, &batch.Records[n], FALSE), STATUS_SUCCESS);
    UCHAR data[2] = {};
    // Synchronous requests return the removal status directly, whereas the transfer submitted
    // above returned success and gets the same status through its callback.
    EXPECT_EQ(Bus->ControlRequest(0xC1, 1, 0, 0, 2, data), c.status);
    EXPECT_EQ(Bus->AbortPipe(OutPipe), c.status);
    EXPECT_EQ(Bus->CyclePort(), c.status) << "a port cycle that fails reports its final status";
    ASSERT_TRUE(Hc->WaitForIdle());
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(batch.Records[n].Calls.load(), 1);
    EXPECT_EQ(batch.Records[n].Status.load(), c.status);
    // Five transfers from before the removal and one after it. The control request, the abort and
    // the port cycle do not run this hook.
    EXPECT_EQ(Bus->Completed.load(), (int)n + 1);

    DestroyBus();
    EXPECT_EQ(UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
    Hc.reset();
    EXPECT_TRUE(leaks.Clean()) << leaks.Report();
}

// The last case repeats a status with synchronous completion, where requests made after the
// removal complete inside the submitting call.
INSTANTIATE_TEST_SUITE_P(Statuses, BusRemovalTest,
                         ::testing::Values(RemovalCase{"NoSuchDevice", STATUS_NO_SUCH_DEVICE, false},
                                           RemovalCase{"DeviceNotConnected", STATUS_DEVICE_NOT_CONNECTED, false},
                                           RemovalCase{"DeletePending", STATUS_DELETE_PENDING, false},
                                           RemovalCase{"NotConnectedSynchronous", STATUS_DEVICE_NOT_CONNECTED, true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

TEST_F(BusTransferTest, DestructionLeavesNothingOfTheLayersPool) {
    sim::PoolLeakCheck leaks;
    // Three pooled IRPs for seven transfers, so the teardown has to release IRPs added later as
    // well as those made at the start.
    StartGeneric(UsbSpeed::High, {}, 3);
    Batch batch(6, 8 * kPacket);
    for (size_t i = 0; i < 6; ++i) {
        PUSBD_PIPE_INFORMATION pipe = i % 2 ? InPipe : OutPipe;
        ASSERT_EQ(SubmitIso(*Bus, pipe, batch.Buffers[i].data(), 8 * kPacket, &batch.Records[i], i % 2 == 1),
                  STATUS_SUCCESS);
    }
    UCHAR interruptBuffer[8];
    CallbackRecord interruptRecord;
    ASSERT_EQ(SubmitInterruptIn(*Bus, Bus->FindPipe(GenericIsoDevice::kInterruptIn), interruptBuffer,
                                sizeof(interruptBuffer), &interruptRecord),
              STATUS_SUCCESS);
    RunFor(12);
    ASSERT_TRUE(WaitForNoRequests());
    EXPECT_EQ(batch.TotalCalls(), 6);
    EXPECT_EQ(interruptRecord.Calls.load(), 1);
    // Replaces the first interface copy before the teardown, so both the old copy and the new one
    // have to be released. OutPipe and InPipe are no longer usable from here on.
    ASSERT_EQ(Bus->SelectAlternate(0, 0), STATUS_SUCCESS);
    // Shows that the counter does see the layer's blocks while the bus lives, which gives the zero
    // after its destruction a meaning.
    EXPECT_GT(UsbaBlocks(), 0u);

    DestroyBus();
    EXPECT_EQ(UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
    EXPECT_EQ(Hc->BusInterfaceReferences(), 0);
    Hc.reset();
    EXPECT_TRUE(leaks.Clean()) << leaks.Report();
}

}  // namespace
}  // namespace usbtest
