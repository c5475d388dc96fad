// The PDO's streaming side: isochronous scheduling on the frame counter, packet lengths and
// statuses, stalls, aborts, interrupt transfers.
#include "HostControllerFixture.h"

#include <chrono>
#include <numeric>
#include <thread>
#include <type_traits>

#include "sim/kernel/Dispatcher.h"

namespace sim::usb::test {
namespace {

using StreamingTest = HostControllerFixture;

// Byte i holds seed + i modulo 256. The period is no multiple of the 192-byte packet, so the four
// packets of a 768-byte buffer start with 0, 192, 128 and 64, and a swapped or repeated packet
// shows up when the bytes are compared.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

TEST_F(StreamingTest, OutTransfersReachTheSinkFrameByFrameAndCompleteAfterTheirLastFrame) {
    auto dev = Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data = Pattern(192 * 4);
    auto urb = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto s = SubmitAsync(urb->Get());
    EXPECT_EQ(s->CallStatus, STATUS_PENDING);
    // Submission writes the chosen StartFrame back into the URB before the call returns, so it can
    // be read while the transfer is still pending.
    const ULONG start = (*urb)->UrbIsochronousTransfer.StartFrame;
    EXPECT_EQ(start, Bus().CurrentFrame() + 1) << "ASAP on an idle pipe: the next frame";

    // With start = now + 1 the packets occupy start to start + 3. Four frames later the counter
    // stands at start + 3, whose frame has only just begun; the fifth step ends it and lets the
    // transfer complete.
    AdvanceFrames(4);
    EXPECT_FALSE(s->Done.load()) << "its last frame has not passed yet";
    AdvanceFrames(1);
    ASSERT_TRUE(s->Done.load());
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    EXPECT_EQ((*urb)->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ((*urb)->UrbIsochronousTransfer.ErrorCount, 0u);
    std::vector<RecordingSink::Packet> got = dev->Recording(0x01)->Packets();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Time.Frame, start + i);
    EXPECT_EQ(dev->Recording(0x01)->Bytes(), data);
    Release(s);
}

TEST_F(StreamingTest, AnMdlDescribesTheBufferWhenTheDriverGivesNoPointer) {
    auto dev = Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data = Pattern(192 * 2, 7);
    // The MDL only describes the memory of data, so both have to stay alive until the transfer has
    // completed. That is why IoFreeMdl comes last.
    PMDL mdl = IoAllocateMdl(data.data(), static_cast<ULONG>(data.size()), FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // The pointer is null and the buffer length is still set; the MDL assigned next is the only
    // way to reach the bytes.
    auto urb = IsoUrb(PipeHandle(0x01), 2, nullptr, static_cast<ULONG>(data.size()), 192);
    (*urb)->UrbIsochronousTransfer.TransferBufferMDL = mdl;
    auto s = SubmitAsync(urb->Get());
    AdvanceFrames(4);
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    EXPECT_EQ(dev->Recording(0x01)->Bytes(), data);
    Release(s);
    IoFreeMdl(mdl);
}

TEST_F(StreamingTest, CompletionsOfDifferentPipesRunConcurrently) {
    Attach();
    ConfigureStreaming();
    std::vector<uint8_t> out(192), in(192);
    std::atomic<bool> inDone{false};
    bool sawOther = false;
    // Both pipes are idle and no time passes between the two submissions, so the single packet of
    // each transfer is due in the same frame and both completions become ready together.
    auto outUrb = IsoUrb(PipeHandle(0x01), 1, out.data(), 192, 192);
    auto inUrb = IsoUrb(PipeHandle(0x82), 1, in.data(), 192, 192);
    // The OUT completion waits (spinning, as code at DISPATCH_LEVEL would) for the IN one, which
    // can only arrive if another completion thread delivers it meanwhile.
    auto so = SubmitAsync(outUrb->Get(), IOCTL_INTERNAL_USB_SUBMIT_URB, [&] {
        // The limit is in host time, so if completions were delivered one after the other the test
        // would fail after 30 seconds and not hang.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!inDone.load() && std::chrono::steady_clock::now() < giveUp) {
        }
        // Records whether the loop ended because the IN completion ran or because time was up. It
        // is a plain bool, so it may be read only once this completion has finished.
        sawOther = inDone.load();
    });
    auto si = SubmitAsync(inUrb->Get(), IOCTL_INTERNAL_USB_SUBMIT_URB, [&] { inDone = true; });
    AdvanceFrames(3);
    EXPECT_TRUE(sawOther);
    EXPECT_NE(so->Thread, si->Thread);
    Release(so);
    Release(si);
}

TEST_F(StreamingTest, OutPacketLengthsComeFromTheOffsetsNotTheLengthFields) {
    auto dev = Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data = Pattern(50);
    // The packet size of 0 is a placeholder, because the loop below overwrites every offset.
    auto urb = IsoUrb(PipeHandle(0x01), 4, data.data(), 50, 0);
    // A packet runs from its own offset to the next one, and the last runs to the end of the
    // 50-byte buffer: 10 - 0 = 10, 10 - 10 = 0, 40 - 10 = 30 and 50 - 40 = 10. Equal neighbours
    // give an empty packet, which still uses up a frame.
    const ULONG offsets[] = {0, 10, 10, 40};
    for (ULONG i = 0; i < 4; ++i) {
        (*urb)->UrbIsochronousTransfer.IsoPacket[i].Offset = offsets[i];
        (*urb)->UrbIsochronousTransfer.IsoPacket[i].Length = 999;  // ignored for OUT
    }
    auto s = SubmitAsync(urb->Get());
    AdvanceFrames(6);
    ASSERT_TRUE(s->Done.load());
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    std::vector<RecordingSink::Packet> got = dev->Recording(0x01)->Packets();
    ASSERT_EQ(got.size(), 4u);
    const size_t lengths[] = {10, 0, 30, 10};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(got[i].Bytes.size(), lengths[i]) << i;
        // The empty packet has no first byte to index.
        if (lengths[i] != 0) {
            EXPECT_EQ(got[i].Bytes[0], data[offsets[i]]) << i;
        }
    }
    Release(s);

    struct Case { const char* name; std::vector<ULONG> offsets; ULONG length; };
    // Each row breaks one rule on offsets. In the first, packet 1 would have 50 - 100 bytes; in
    // the second, the last packet would start 100 bytes behind the end of the buffer; in the
    // third, packet 0 is 193 bytes long, one more than the endpoint takes, while packet 1 with 107
    // would fit.
    const Case bad[] = {
        {"offsets going back", {0, 100, 50}, 150},
        {"offset past the buffer", {0, 300}, 200},
        {"packet larger than the endpoint", {0, 193}, 300},
    };
    for (const Case& c : bad) {
        std::vector<uint8_t> buf(c.length);
        auto u = IsoUrb(PipeHandle(0x01), static_cast<ULONG>(c.offsets.size()), buf.data(), c.length, 0);
        for (size_t i = 0; i < c.offsets.size(); ++i) (*u)->UrbIsochronousTransfer.IsoPacket[i].Offset = c.offsets[i];
        // The refusal comes from checking the URB at submission, so no bus time has to pass for
        // it.
        EXPECT_EQ(SubmitSync(u->Get()), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ((*u)->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER) << c.name;
    }
}

// A source that answers each packet with a length and status from a table.
class TableSource : public InSource {
public:
    // The length is what the source would like to send and may exceed what the endpoint can carry;
    // Produce cuts it down.
    struct Entry { uint32_t length; int32_t status; };
    explicit TableSource(std::vector<Entry> e) : entries_(std::move(e)) {}
    // Entries are used in order, one per call, starting over after the last. The table must not be
    // empty, since the index is taken modulo its size.
    InPacket Produce(const BusTime&, uint8_t* buffer, uint32_t capacity) override {
        Entry e = entries_[next_++ % entries_.size()];
        // The caller's buffer has room for capacity bytes only. An entry of 500 with a capacity of
        // 192 writes and reports 192.
        uint32_t n = std::min(e.length, capacity);
        for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
        // The last member is false even for length 0, which makes that a real empty packet.
        // GateSource sets it to true to say that there is no data yet.
        return InPacket{n, e.status, false};
    }

private:
    std::vector<Entry> entries_;
    size_t next_ = 0;
};

TEST_F(StreamingTest, InPacketsGetTheirLengthsAndStatusesWrittenBack) {
    auto dev = Attach();
    ConfigureStreaming();
    // Four entries for four packets, so packet i gets entry i.
    dev->SetInSource(0x82, std::make_shared<TableSource>(std::vector<TableSource::Entry>{
                               {10, USBD_STATUS_SUCCESS}, {0, USBD_STATUS_SUCCESS}, {500, USBD_STATUS_SUCCESS},
                               {4, USBD_STATUS_CRC}}));
    // Slots are 200 bytes apart while the endpoint sends at most 192, which leaves 8 filler bytes
    // after even the longest packet. An overrun into them would be seen as a changed 0xEE.
    std::vector<uint8_t> data(4 * 200, 0xEE);
    auto urb = IsoUrb(PipeHandle(0x82), 4, data.data(), static_cast<ULONG>(data.size()), 200);
    (*urb)->UrbIsochronousTransfer.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    auto s = SubmitAsync(urb->Get());
    AdvanceFrames(6);
    ASSERT_TRUE(s->Done.load());
    // One bad packet does not fail the transfer. The CRC error shows only in that packet's status
    // and in ErrorCount.
    EXPECT_EQ(s->Status, STATUS_SUCCESS) << "some packets arrived";
    auto& r = (*urb)->UrbIsochronousTransfer;
    const ULONG lengths[] = {10, 0, 192, 4};  // the third is capped at the endpoint's size
    for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(r.IsoPacket[i].Length, lengths[i]) << i;
    EXPECT_EQ(r.IsoPacket[3].Status, USBD_STATUS_CRC);
    EXPECT_EQ(r.ErrorCount, 1u);
    // Packet 2 starts at 2 * 200 = 400 and holds 192 bytes, so 591 is its last byte and 592 the
    // first that must be untouched. A 193rd byte from the source would be 0x60 there, not the
    // filler.
    EXPECT_EQ(data[400], 0xA0);
    EXPECT_EQ(data[400 + 192], 0xEE) << "nothing written past the packet";
    Release(s);
}

TEST_F(StreamingTest, AsapTransfersFollowEachOtherAndAnIdlePipeStartsAfresh) {
    Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data(192 * 4);
    std::vector<std::unique_ptr<UrbBlock>> urbs;
    std::vector<std::unique_ptr<Submission>> subs;
    // Moves the counter off its initial 0, so that the expected start of 4 is the current frame 3
    // plus one and not a fixed value.
    AdvanceFrames(3);
    for (int i = 0; i < 3; ++i) {
        urbs.push_back(IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192));
        subs.push_back(SubmitAsync(urbs.back()->Get()));
    }
    const ULONG first = (*urbs[0])->UrbIsochronousTransfer.StartFrame;
    EXPECT_EQ(first, 4u);
    EXPECT_EQ((*urbs[1])->UrbIsochronousTransfer.StartFrame, first + 4);
    EXPECT_EQ((*urbs[2])->UrbIsochronousTransfer.StartFrame, first + 8);
    EXPECT_EQ(Bus().PendingTransfers(0x01), 3u);
    // The counter goes from 3 to 12. The transfers hold frames 4 to 7, 8 to 11 and 12 to 15, so
    // the first two are over and the third has just begun.
    AdvanceFrames(9);
    EXPECT_TRUE(subs[0]->Done.load());
    EXPECT_TRUE(subs[1]->Done.load());
    EXPECT_FALSE(subs[2]->Done.load());
    // Resubmitting from the schedule's end keeps continuity while transfers are queued.
    urbs.push_back(IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192));
    subs.push_back(SubmitAsync(urbs.back()->Get()));
    // The third transfer ends with frame 15, so the new one starts at 4 + 12 = 16, although the
    // next frame from now would be 13.
    EXPECT_EQ((*urbs[3])->UrbIsochronousTransfer.StartFrame, first + 12);
    AdvanceFrames(40);
    for (auto& s : subs) {
        EXPECT_EQ(s->Status, STATUS_SUCCESS);
        Release(s);
    }
    EXPECT_EQ(Bus().PendingTransfers(0x01), 0u);
    // Idle: the next one starts at the next frame, not at the old schedule's end.
    auto again = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto s = SubmitAsync(again->Get());
    EXPECT_EQ((*again)->UrbIsochronousTransfer.StartFrame, Bus().CurrentFrame() + 1);
    AdvanceFrames(6);
    Release(s);
}

TEST_F(StreamingTest, ExplicitStartFramesOutsideTheWindowAreBadStartFrames) {
    Attach();
    ConfigureStreaming();
    // Goes far enough from frame 0 that now - 1500 is still a positive frame number, which keeps
    // wrap-around out of this test.
    AdvanceFrames(2000);
    const ULONG now = Bus().CurrentFrame();
    std::vector<uint8_t> data(192 * 2);
    struct Case { const char* name; ULONG frame; NTSTATUS status; USBD_STATUS usbd; };
    // The accepted rows are in rising frame order and do not overlap: the first uses now + 7 and
    // now + 8, the second now + 1024 and now + 1025. The rows at 1024 and 1025 pin down the far
    // edge of the window.
    const Case cases[] = {
        {"one frame back", now - 1, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"far back", now - 1500, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"more than 1024 ahead", now + 1025, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"a few frames ahead", now + 7, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"1024 ahead", now + 1024, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    std::vector<std::unique_ptr<UrbBlock>> urbs;
    std::vector<std::unique_ptr<Submission>> subs;
    for (const Case& c : cases) {
        // Passing false and a frame number asks for that exact start frame where the other tests
        // let the bus choose.
        urbs.push_back(IsoUrb(PipeHandle(0x01), 2, data.data(), static_cast<ULONG>(data.size()), 192, false, c.frame));
        subs.push_back(SubmitAsync(urbs.back()->Get()));
    }
    // The farthest transfer is over when frame now + 1026 begins, so 1100 frames finish every
    // accepted row.
    AdvanceFrames(1100);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(subs[i]->Done.load()) << cases[i].name;
        EXPECT_EQ(subs[i]->Status, cases[i].status) << cases[i].name;
        EXPECT_EQ((*urbs[i])->UrbHeader.Status, cases[i].usbd) << cases[i].name;
        Release(subs[i]);
    }
}

TEST_F(StreamingTest, PacketsWhoseFramesHavePassedAreLate) {
    auto dev = Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data(192 * 4);
    // The first transfer's completion is held back, so the pipe still counts as busy when the
    // second is queued behind a schedule that time has overtaken.
    Bus().HoldCompletions(true);
    // Takes frames 1 to 4, which puts the end of the pipe's schedule at frame 5.
    auto a = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto sa = SubmitAsync(a->Get());
    // Time now stands in microframe 2 of frame 6. The next transfer is queued for frames 5 to 8,
    // of which 5 has gone by and 6 is under way, so two packets are late and two can still be
    // sent.
    MachineClock::Instance().Advance(6 * FrameCounter::kFrame100ns + 2 * FrameCounter::kMicroframe100ns);
    auto b = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto sb = SubmitAsync(b->Get());
    // Follows in frames 9 to 12, all of them ahead, so the delay of the transfer before it costs
    // this one nothing.
    auto c = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto sc = SubmitAsync(c->Get());
    Bus().HoldCompletions(false);
    AdvanceFrames(12);
    auto& rb = (*b)->UrbIsochronousTransfer;
    EXPECT_EQ(rb.StartFrame, 5u);
    EXPECT_EQ(rb.IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    EXPECT_EQ(rb.IsoPacket[1].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE) << "frame 6 had begun";
    EXPECT_EQ(rb.IsoPacket[2].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(rb.ErrorCount, 2u);
    // Two of the four packets went out, and that is enough for the transfer as a whole to succeed.
    EXPECT_EQ(sb->Status, STATUS_SUCCESS);
    EXPECT_EQ((*c)->UrbIsochronousTransfer.ErrorCount, 0u);
    EXPECT_EQ(dev->Recording(0x01)->Packets().size(), 4u + 2 + 4) << "late packets never reach the device";
    Release(sa);
    Release(sb);
    Release(sc);

    // Nothing of a transfer left to send: it fails as a whole, at once.
    Bus().HoldCompletions(true);
    auto d = IsoUrb(PipeHandle(0x01), 2, data.data(), 384, 192);
    auto sd = SubmitAsync(d->Get());
    AdvanceMicroframes(0);
    // If n is the current frame, the first transfer takes n + 1 and n + 2 and the second is queued
    // for n + 3 and n + 4. At n + 10 both of its frames are gone.
    MachineClock::Instance().Advance(10 * FrameCounter::kFrame100ns);
    auto e = IsoUrb(PipeHandle(0x01), 2, data.data(), 384, 192);
    auto se = SubmitAsync(e->Get());
    Bus().HoldCompletions(false);
    // No time is advanced after the submission, so the failure has to arrive without any further
    // frame.
    ASSERT_TRUE(Bus().WaitForIdle());
    ASSERT_TRUE(se->Done.load());
    EXPECT_EQ(se->Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ((*e)->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    Release(sd);
    Release(se);
}

// On the paced clock a driver thread that queues ASAP IN transfers one after another loses no
// packet however long the host keeps it from running between two submissions: machine time
// waits for it, so the second transfer follows the first and every packet is read.
TEST_F(StreamingTest, PacedAsapInTransfersHeldUpBetweenSubmissionsLoseNoPacket) {
    Attach();
    ConfigureStreaming();
    using Self = std::remove_pointer_t<decltype(this)>;
    // Everything the submitting thread and this one share. The thread function captures nothing
    // and gets this struct through its context pointer, and the buffers and URBs live here because
    // they must outlast the loop pass that submits them.
    struct Burst {
        USBD_PIPE_HANDLE Pipe = nullptr;
        Self* Fixture = nullptr;
        std::vector<uint8_t> Data[2];
        std::unique_ptr<UrbBlock> Urbs[2];
        std::unique_ptr<Submission> Subs[2];
        // Set after both Subs entries are filled. Other threads must see it true before they touch
        // Subs.
        std::atomic<bool> Submitted{false};
    } burst;
    burst.Pipe = PipeHandle(GenericIsoDevice::kIsoIn);
    burst.Fixture = this;
    // This thread watches in host time and holds nothing.
    sim::NoteThreadIdle();
    MachineClock::Instance().SetPaced(1.0);
    sim::Thread* submitter = sim::StartThread("capture submitter", nullptr, [](void* context) {
        Burst& b = *static_cast<Burst*>(context);
        for (int i = 0; i < 2; ++i) {
            // The host holds the thread up for 5 frames' worth before its second submission.
            if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The first transfer covers only two frames, so a clock that ran on during the 5 ms
            // pause would have left the second one's place in the schedule behind.
            b.Data[i].assign(192 * 2, 0xEE);
            b.Urbs[i] = b.Fixture->IsoUrb(b.Pipe, 2, b.Data[i].data(), 192 * 2, 192);
            (*b.Urbs[i])->UrbIsochronousTransfer.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
            b.Subs[i] = b.Fixture->SubmitAsync(b.Urbs[i]->Get());
        }
        b.Submitted = true;
    }, &burst);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The order of the tests matters: Submitted comes first, and the short circuit keeps the Subs
    // pointers from being read while the other thread may still be assigning them.
    auto done = [&] { return burst.Submitted && burst.Subs[0]->Done && burst.Subs[1]->Done; };
    while (!done() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DISPATCHER_HEADER* end[] = {&submitter->Header};
    // The thread works on burst, which lies on this stack frame, so it has to end before the test
    // can return, also when the assertion below fails. The reference is dropped only after the
    // wait has used its header.
    sim::Wait(end, 1, false, nullptr);
    submitter->Release();
    ASSERT_TRUE(done());
    const auto& a = (*burst.Urbs[0])->UrbIsochronousTransfer;
    const auto& b = (*burst.Urbs[1])->UrbIsochronousTransfer;
    EXPECT_EQ(b.StartFrame, a.StartFrame + 2) << "the second transfer follows the first";
    for (int i = 0; i < 2; ++i) {
        const auto& r = (*burst.Urbs[i])->UrbIsochronousTransfer;
        EXPECT_EQ(burst.Subs[i]->Status, STATUS_SUCCESS) << i;
        EXPECT_EQ(r.ErrorCount, 0u) << i;
        for (ULONG p = 0; p < 2; ++p) {
            EXPECT_EQ(r.IsoPacket[p].Status, USBD_STATUS_SUCCESS) << i << " " << p;
            EXPECT_EQ(r.IsoPacket[p].Length, 192u) << i << " " << p;
        }
        Release(burst.Subs[i]);
    }
}

TEST_F(StreamingTest, HighSpeedIntervalsSpacePacketsInMicroframes) {
    GenericIsoDevice::Options o;
    o.Speed = UsbSpeed::High;
    o.OutMaxPacket = 48;
    // A frame has 8 microframes, so an interval of 2 gives 4 packets per frame, and the 8 packets
    // below take two frames.
    o.Interval = 2;  // every second microframe
    auto dev = Attach(o);
    ConfigureStreaming();
    std::vector<uint8_t> data = Pattern(48 * 8);
    auto urb = IsoUrb(PipeHandle(0x01), 8, data.data(), static_cast<ULONG>(data.size()), 48);
    auto s = SubmitAsync(urb->Get());
    const ULONG start = (*urb)->UrbIsochronousTransfer.StartFrame;
    // The transfer starts 8 microframes from now, and its last packet is due in microframe 6 of
    // the frame after that: 8 + 8 + 6 = 22. At 22 that microframe has only begun, and one more
    // step ends it.
    AdvanceMicroframes(8 + 14);
    EXPECT_FALSE(s->Done.load()) << "the last packet goes in microframe 6 of the second frame";
    AdvanceMicroframes(1);
    ASSERT_TRUE(s->Done.load());
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    std::vector<RecordingSink::Packet> got = dev->Recording(0x01)->Packets();
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        // Packet 5, for example, belongs in frame start + 1 (5 / 4 = 1), microframe 2 (5 % 4 = 1,
        // times 2).
        EXPECT_EQ(got[i].Time.Frame, start + i / 4) << i;
        EXPECT_EQ(got[i].Time.Microframe, (i % 4) * 2) << i;
    }
    Release(s);

    // Packet counts must fill whole frames: 4 per frame at this interval.
    auto odd = IsoUrb(PipeHandle(0x01), 6, data.data(), 6 * 48, 48);
    EXPECT_EQ(SubmitSync(odd->Get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ((*odd)->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(StreamingTest, AStallLastsUntilThePipeIsReset) {
    auto dev = Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data(192 * 2);
    dev->StallEndpoint(0x01);
    // The second round shows that failing a transfer does not lift the stall.
    for (int i = 0; i < 2; ++i) {
        auto urb = IsoUrb(PipeHandle(0x01), 2, data.data(), 384, 192);
        auto s = SubmitAsync(urb->Get());
        AdvanceFrames(4);
        ASSERT_TRUE(s->Done.load());
        EXPECT_EQ(s->Status, STATUS_UNSUCCESSFUL) << i;
        EXPECT_EQ((*urb)->UrbHeader.Status, USBD_STATUS_STALL_PID) << i;
        Release(s);
    }
    // Empties the log of the requests made while configuring, so that what it holds afterwards
    // comes from the reset alone.
    dev->ClearRequestLog();
    auto reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, PipeHandle(0x01));
    EXPECT_EQ(SubmitSync(reset->Get()), STATUS_SUCCESS);
    EXPECT_TRUE(dev->RequestLog().empty()) << "an isochronous endpoint has no halt feature to clear";
    auto urb = IsoUrb(PipeHandle(0x01), 2, data.data(), 384, 192);
    auto s = SubmitAsync(urb->Get());
    AdvanceFrames(4);
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    Release(s);

    // An interrupt endpoint's reset clears the halt on the device.
    dev->StallEndpoint(0x83);
    auto resetInterrupt = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, PipeHandle(0x83));
    EXPECT_EQ(SubmitSync(resetInterrupt->Get()), STATUS_SUCCESS);
    ASSERT_EQ(dev->RequestLog().size(), 1u);
    // The standard CLEAR_FEATURE request to an endpoint: feature 0 is ENDPOINT_HALT, the index is
    // the endpoint address 0x83, and there is no data stage.
    EXPECT_EQ(dev->RequestLog()[0].Setup, (SetupPacket{0x02, 1, 0, 0x83, 0}));
    EXPECT_FALSE(dev->IsEndpointStalled(0x83));
}

TEST_F(StreamingTest, AbortCompletesEveryPendingTransferAsCancelledBeforeItself) {
    auto dev = Attach();
    ConfigureStreaming();
    std::vector<uint8_t> data(192 * 4);
    std::vector<std::unique_ptr<UrbBlock>> urbs;
    std::vector<std::unique_ptr<Submission>> subs;
    for (int i = 0; i < 3; ++i) {
        urbs.push_back(IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192));
        subs.push_back(SubmitAsync(urbs.back()->Get()));
    }
    AdvanceFrames(3);  // two packets of the first transfer have gone out
    auto abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, PipeHandle(0x01));
    auto sa = SubmitAsync(abort->Get());
    // Waiting without advancing time shows that an abort needs no bus time, neither for itself nor
    // for the transfers it cancels.
    ASSERT_TRUE(Bus().WaitForIdle());
    ASSERT_TRUE(sa->Done.load());
    EXPECT_EQ(sa->Status, STATUS_SUCCESS);
    for (size_t i = 0; i < subs.size(); ++i) {
        ASSERT_TRUE(subs[i]->Done.load()) << i;
        EXPECT_EQ(subs[i]->Status, STATUS_CANCELLED) << i;
        EXPECT_EQ((*urbs[i])->UrbHeader.Status, USBD_STATUS_CANCELED) << i;
        // Order ranks the completions. The abort must come last, so that a driver that sees it
        // complete knows that no transfer of the pipe is still outstanding.
        EXPECT_LT(subs[i]->Order, sa->Order) << i << " completed after the abort";
        if (i > 0) {
            EXPECT_LT(subs[i - 1]->Order, subs[i]->Order) << "one pipe completes in order";
        }
    }
    for (auto& s : subs) Release(s);
    // The first transfer held frames 1 to 4 and the abort came in frame 3. Packets 0 and 1 keep
    // their success although the URB as a whole is cancelled, and packet 2 is the first to be
    // marked cancelled.
    EXPECT_EQ((*urbs[0])->UrbIsochronousTransfer.IsoPacket[1].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ((*urbs[0])->UrbIsochronousTransfer.IsoPacket[2].Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(dev->Recording(0x01)->Packets().size(), 2u) << "what went out before the abort stays sent";
    Release(sa);
    EXPECT_EQ(Bus().PendingTransfers(0x01), 0u);

    // After the abort the pipe is idle again: ASAP starts at the next frame.
    auto next = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto sn = SubmitAsync(next->Get());
    EXPECT_EQ((*next)->UrbIsochronousTransfer.StartFrame, Bus().CurrentFrame() + 1);
    AdvanceFrames(6);
    Release(sn);
}

TEST_F(StreamingTest, AbortStaysBehindCompletionsStillQueuedWithSynchronousCompletion) {
    Attach();
    ConfigureStreaming();
    // In this mode the abort could complete inside its own call, which would put it ahead of the
    // cancelled transfer if that one were still waiting in the queue.
    Bus().SetSynchronousCompletion(true);
    std::vector<uint8_t> data(192);
    auto urb = IsoUrb(PipeHandle(0x01), 1, data.data(), 192, 192);
    auto s = SubmitAsync(urb->Get());
    EXPECT_EQ(s->CallStatus, STATUS_PENDING) << "bus time is needed even in synchronous mode";
    auto abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, PipeHandle(0x01));
    auto sa = SubmitAsync(abort->Get());
    ASSERT_TRUE(Bus().WaitForIdle());
    EXPECT_EQ(s->Status, STATUS_CANCELLED);
    EXPECT_LT(s->Order, sa->Order);
    Release(s);
    Release(sa);
}

TEST_F(StreamingTest, AChosenTransferFailsWithTheChosenStatus) {
    auto dev = Attach();
    ConfigureStreaming();
    // The two final arguments pick out the second transfer alone: the first passes, the next
    // fails, and the third passes again.
    dev->Faults().FailTransfer(0x01, {STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR}, 1, 1);
    std::vector<uint8_t> data(192 * 2);
    std::vector<std::unique_ptr<UrbBlock>> urbs;
    std::vector<std::unique_ptr<Submission>> subs;
    for (int i = 0; i < 3; ++i) {
        urbs.push_back(IsoUrb(PipeHandle(0x01), 2, data.data(), 384, 192));
        subs.push_back(SubmitAsync(urbs.back()->Get()));
    }
    // Three transfers of two frames each take frames 1 to 6, so ten frames finish them all.
    AdvanceFrames(10);
    const NTSTATUS expect[] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_SUCCESS};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(subs[i]->Status, expect[i]) << i;
        Release(subs[i]);
    }
    EXPECT_EQ((*urbs[1])->UrbHeader.Status, USBD_STATUS_XACT_ERROR);
    // Two packets each from the first and third transfers and none from the second.
    EXPECT_EQ(dev->Recording(0x01)->Packets().size(), 4u) << "the failed transfer moved nothing";
}

// A source with nothing to say until told.
class GateSource : public InSource {
public:
    // The test opens the gate and reads Polls while a transfer is pending, and Produce may run on
    // another thread, hence the atomics.
    std::atomic<bool> Open{false};
    std::atomic<int> Polls{0};
    InPacket Produce(const BusTime&, uint8_t* buffer, uint32_t capacity) override {
        ++Polls;
        // The true flag means no data yet, which keeps the transfer pending. A length of 0 with
        // false would be an empty packet and would complete it.
        if (!Open) return InPacket{0, 0, true};
        buffer[0] = 0x42;
        return InPacket{1, 0, false};
    }
};

TEST_F(StreamingTest, InterruptInCompletesWhenTheDeviceHasData) {
    auto dev = Attach();
    ConfigureStreaming();
    auto gate = std::make_shared<GateSource>();
    dev->SetInSource(0x83, gate);
    std::vector<uint8_t> buffer(8);
    UrbBlock urb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    // This is a reference into the URB, so the checks below see what the bus writes back.
    auto& r = urb->UrbBulkOrInterruptTransfer;
    r.PipeHandle = PipeHandle(0x83);
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    r.TransferBuffer = buffer.data();
    r.TransferBufferLength = 8;
    auto s = SubmitAsync(urb.Get());
    AdvanceFrames(5);
    EXPECT_FALSE(s->Done.load());
    EXPECT_EQ(gate->Polls.load(), 5) << "polled once per interval";
    gate->Open = true;
    // One more frame brings one more poll, the first to find the gate open.
    AdvanceFrames(1);
    ASSERT_TRUE(s->Done.load());
    EXPECT_EQ(s->Status, STATUS_SUCCESS);
    // The field went in as the buffer's size, 8, and comes back as the number of bytes received.
    EXPECT_EQ(r.TransferBufferLength, 1u);
    EXPECT_EQ(buffer[0], 0x42);
    Release(s);

    urb->UrbBulkOrInterruptTransfer.PipeHandle = PipeHandle(0x01);
    EXPECT_EQ(SubmitSync(urb.Get()), STATUS_INVALID_PARAMETER) << "not a bulk or interrupt pipe";
}

TEST_F(StreamingTest, TheFrameCounterWrapsAndSchedulingFollowsIt) {
    UsbHostController::Options options;
    // Sixteen frames before the 32-bit counter wraps to 0.
    options.InitialFrame = 0xFFFFFFF0u;
    auto dev = Attach({}, options);
    ConfigureStreaming();
    EXPECT_EQ(Bus().CurrentFrame(), 0xFFFFFFF0u);
    AdvanceFrames(14);
    EXPECT_EQ(Bus().CurrentFrame(), 0xFFFFFFFEu);
    std::vector<uint8_t> data = Pattern(192 * 4);
    auto asap = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto s1 = SubmitAsync(asap->Get());
    // The four packets then fall in frames 0xFFFFFFFF, 0, 1 and 2.
    EXPECT_EQ((*asap)->UrbIsochronousTransfer.StartFrame, 0xFFFFFFFFu);
    // From 0xFFFFFFFE to 2 is 4 frames in 32-bit unsigned arithmetic. A plain comparison would
    // take frame 2 to be far in the past and refuse it.
    auto explicitStart = IsoUrb(PipeHandle(0x82), 2, data.data(), 384, 192, false, 2);
    (*explicitStart)->UrbIsochronousTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    auto s2 = SubmitAsync(explicitStart->Get());
    AdvanceFrames(10);
    EXPECT_EQ(Bus().CurrentFrame(), 8u);
    EXPECT_EQ(s1->Status, STATUS_SUCCESS);
    EXPECT_EQ(s2->Status, STATUS_SUCCESS) << "frame 2 lies 4 frames ahead across the wrap";
    std::vector<RecordingSink::Packet> got = dev->Recording(0x01)->Packets();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Time.Frame, 0xFFFFFFFFu);
    EXPECT_EQ(got[1].Time.Frame, 0u);
    Release(s1);
    Release(s2);

    UrbBlock frameUrb(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER));
    frameUrb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(SubmitSync(frameUrb.Get()), STATUS_SUCCESS);
    EXPECT_EQ(frameUrb->UrbGetCurrentFrameNumber.FrameNumber, 8u);
}

TEST_F(StreamingTest, UrbsThatClaimMoreThanTheyHoldAreRefused) {
    Attach();
    ConfigureStreaming();
    // There is room for eight packets, so the buffer is not what makes the first URB too large;
    // the descriptor count is.
    std::vector<uint8_t> data(192 * 8);
    auto urb = IsoUrb(PipeHandle(0x01), 2, data.data(), static_cast<ULONG>(data.size()), 192);
    (*urb)->UrbIsochronousTransfer.NumberOfPackets = 8;  // the URB holds two descriptors
    EXPECT_EQ(SubmitSync(urb->Get()), STATUS_INVALID_PARAMETER);
    // Here neither a pointer nor an MDL is given, though the length says 384 bytes.
    auto noBuffer = IsoUrb(PipeHandle(0x01), 2, nullptr, 384, 192);
    EXPECT_EQ(SubmitSync(noBuffer->Get()), STATUS_INVALID_PARAMETER);
    // A transfer of no packets has no last frame after which it could complete, and it is refused
    // as well.
    auto none = IsoUrb(PipeHandle(0x01), 0, data.data(), 0, 192);
    EXPECT_EQ(SubmitSync(none->Get()), STATUS_INVALID_PARAMETER);
}

// A sink that pulls the plug in the middle of a transfer.
class UnplugSink : public OutSink {
public:
    explicit UnplugSink(UsbHostController* bus) : bus_(bus) {}
    void Receive(const BusTime&, const uint8_t*, uint32_t) override {
        // The removal is called from inside the delivery of a packet, so the bus is re-entered
        // while it is still working on the transfer. Comparing with == makes it happen once only.
        if (++packets_ == 2) bus_->SurpriseRemove(STATUS_DELETE_PENDING);
    }
    int packets_ = 0;

private:
    // Not owned; the controller has to outlive the sink.
    UsbHostController* bus_;
};

TEST_F(StreamingTest, RemovalInTheMiddleOfATransfer) {
    auto dev = Attach();
    ConfigureStreaming();
    auto sink = std::make_shared<UnplugSink>(&Bus());
    dev->SetOutSink(0x01, sink);
    std::vector<uint8_t> data(192 * 4);
    auto a = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto b = IsoUrb(PipeHandle(0x01), 4, data.data(), static_cast<ULONG>(data.size()), 192);
    auto sa = SubmitAsync(a->Get());
    auto sb = SubmitAsync(b->Get());
    // The two transfers would need frames 1 to 8, so after twelve frames any packet still being
    // delivered would have been counted.
    AdvanceFrames(12);
    EXPECT_EQ(sink->packets_, 2) << "nothing more reached a device that is gone";
    // The half-sent transfer and the one that never started both end with the status passed to
    // SurpriseRemove.
    EXPECT_EQ(sa->Status, STATUS_DELETE_PENDING);
    EXPECT_EQ(sb->Status, STATUS_DELETE_PENDING);
    EXPECT_EQ((*b)->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    Release(sa);
    Release(sb);
}

}  // namespace
}  // namespace sim::usb::test
