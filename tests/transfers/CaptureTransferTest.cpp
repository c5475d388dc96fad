// Capture transfers: the completion moves the received packets together at the start of the
// buffer and reports their bytes; packets the bus reports outside the buffer are skipped. Also
// capture end to end through the bus with the device clock's frames.
#include <cstring>
#include <string>
#include <vector>

#include "TransfersDevices.h"
#include "TransfersFixture.h"

namespace xfertest {
namespace {

// One completed transfer as the bus could leave it, with the result the completion should report
// and the data it should leave in the buffer.
struct CompactionCase {
    const char* Name;
    ULONG BufferBytes;
    std::vector<std::pair<ULONG, ULONG>> Packets;   // (offset, length) as the bus left them
    bool Failed;
    // The sum of the lengths of the packets that are kept, or 0 for a failed transfer.
    ULONG Bytes;
    // (source offset, bytes) in the order they end up at the start of the buffer
    std::vector<std::pair<ULONG, ULONG>> Layout;
};

// Neighbouring packets may share one layout entry: in short_packet_then_full, 100 and 50 bytes lie
// together as {0, 150}, and the packet at 200 moves down to 150. A packet at 250 with 100 bytes
// would end at 350 in a 300-byte buffer and is skipped. 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32
// bits, so a bounds check on the plain sum would let it through.
const CompactionCase kCompaction[] = {
    {"gap_moves_the_later_packet_down", 600, {{0, 10}, {200, 0}, {400, 12}}, false, 22, {{0, 10}, {400, 12}}},
    {"full_packets_stay", 300, {{0, 100}, {100, 100}, {200, 100}}, false, 300, {{0, 300}}},
    {"short_packet_then_full", 300, {{0, 100}, {100, 50}, {200, 100}}, false, 250, {{0, 150}, {200, 100}}},
    {"nothing_received", 300, {{0, 0}, {100, 0}, {200, 0}}, false, 0, {}},
    {"first_empty", 300, {{0, 0}, {100, 100}, {200, 100}}, false, 200, {{100, 200}}},
    {"packet_past_the_buffer_skipped", 300, {{0, 100}, {100, 100}, {250, 100}}, false, 200, {{0, 200}}},
    {"offset_overflow_skipped", 300, {{0, 100}, {0xFFFFFFF0, 0x20}, {200, 50}}, false, 150, {{0, 100}, {200, 50}}},
    {"failed_transfer_moves_nothing", 300, {{0, 10}, {100, 10}}, true, 0, {}},
};

// What the callback was given. Calls is counted, not just flagged, so a second callback for one
// transfer shows.
struct Completed {
    int Calls = 0;
    NTSTATUS Status = 0;
    ULONG Bytes = 0;
    ULONG Frames = 0;
};

// The context must be a Completed that outlives the transfer; it is used without a null check.
VOID RecordCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
    Completed* c = static_cast<Completed*>(context);
    ++c->Calls;
    c->Status = status;
    c->Bytes = bytes;
    c->Frames = frames;
}

class CaptureCompaction : public ::testing::TestWithParam<CompactionCase> {};

// The completion routine on its own, with the packets as a bus driver could leave them.
TEST_P(CaptureCompaction, Compacts) {
    const CompactionCase& c = GetParam();
    // Taken before the layer exists and compared after its scope has ended, when blocks it kept
    // for reuse are gone too.
    const uint64_t usba = sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag);
    {
        CUSBAudioCL audio;
        std::vector<uint8_t> buffer(c.BufferBytes);
        // 13 is odd, so bytes repeat only every 256 positions, and data moved from the wrong
        // offset nearly always shows.
        for (ULONG i = 0; i < c.BufferBytes; ++i) buffer[i] = static_cast<uint8_t>(i * 13 + 1);
        // The completion works in place, so the expected bytes have to come from this copy.
        const std::vector<uint8_t> original = buffer;

        USBD_PIPE_INFORMATION pipe = {};
        pipe.PipeType = UsbdPipeTypeIsochronous;
        pipe.Interval = 1;
        pipe.MaximumPacketSize = 200;
        PURB urb = audio.AllocateUrb();
        ASSERT_NE(urb, nullptr);
        struct _URB_ISOCH_TRANSFER* t = &urb->UrbIsochronousTransfer;
        // An isochronous URB ends in an array with one entry per packet, so its length depends on
        // the packet count.
        t->Hdr.Length = (USHORT)GET_ISO_URB_SIZE(c.Packets.size());
        t->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
        t->TransferBuffer = buffer.data();
        t->TransferBufferLength = c.BufferBytes;
        t->NumberOfPackets = (ULONG)c.Packets.size();
        for (size_t i = 0; i < c.Packets.size(); ++i) {
            t->IsoPacket[i].Offset = c.Packets[i].first;
            // For a capture the bus writes the received byte count here; the offset stays where
            // the packet's slot began.
            t->IsoPacket[i].Length = c.Packets[i].second;
        }
        // May live on the stack, because the callback runs inside the TransferComplete call below.
        Completed done;
        UsbRequestContext* context = audio.AllocateRequestContext();
        ASSERT_NE(context, nullptr);
        context->Urb = urb;
        context->Pipe = &pipe;
        context->Callback = RecordCompletion;
        context->CallbackContext = &done;
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->IoStatus.Status = c.Failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        // Done by hand since no submit function runs here; the completion gives the request back,
        // and RequestCount is checked to be 0 again.
        audio.AcquireRequest();
        // This status stops the I/O manager from completing the IRP any further.
        EXPECT_EQ(CUSBCL::TransferComplete(NULL, irp, context), STATUS_MORE_PROCESSING_REQUIRED);

        EXPECT_EQ(done.Calls, 1);
        EXPECT_EQ(done.Bytes, c.Bytes);
        // Empty and skipped packets count as frames as well, and so do those of a failed transfer.
        EXPECT_EQ(done.Frames, (ULONG)c.Packets.size());
        std::vector<uint8_t> expected;
        for (auto [offset, bytes] : c.Layout) {
            expected.insert(expected.end(), original.begin() + offset, original.begin() + offset + bytes);
        }
        // Only the front of the buffer is compared; what lies behind the moved data is not
        // specified.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + expected.size()), expected);
        if (c.Failed) {
            // The prefix check above compares nothing when the layout is empty, so a failed
            // transfer is checked over the whole buffer.
            EXPECT_EQ(buffer, original);
        }
        EXPECT_EQ(audio.RequestCount, 0);
    }
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag), usba);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CaptureCompaction, ::testing::ValuesIn(kCompaction),
                         [](const auto& info) { return std::string(info.param.Name); });

// A source that answers with chosen packet lengths, filling each with its packet number.
class ChosenLengths : public sim::usb::InSource {
public:
    explicit ChosenLengths(std::vector<uint32_t> lengths) : lengths_(std::move(lengths)) {}
    sim::usb::InPacket Produce(const sim::usb::BusTime&, uint8_t* buffer, uint32_t capacity) override {
        sim::usb::InPacket p;
        const size_t i = next_++;
        // Never more than the bus has room for; once the list is used up, packets are empty.
        p.Length = i < lengths_.size() ? std::min(lengths_[i], capacity) : 0;
        // Packet 0 is filled with 0xA0, packet 1 with 0xA1 and so on, which shows where each
        // received byte came from.
        if (buffer != nullptr) std::memset(buffer, static_cast<int>(0xA0 + i), p.Length);
        return p;
    }

private:
    std::vector<uint32_t> lengths_;
    size_t next_ = 0;
};

TEST_F(TransfersFixture, CaptureThroughTheBusIsCompacted) {
    AttachBuiltIn("uac1-fs");
    Start();
    ASSERT_EQ(SelectFormat(TRUE, 48000, 2, 16), STATUS_SUCCESS);
    const PUSBD_PIPE_INFORMATION pipe = Audio->CaptureStream->DataPipe;
    ASSERT_NE(pipe, nullptr);
    const ULONG m = pipe->MaximumPacketSize;
    // The source can be set only after SelectFormat, which provides the data pipe and its endpoint
    // address.
    Model->SetInSource(pipe->EndpointAddress, std::make_shared<ChosenLengths>(std::vector<uint32_t>{10, 0, 12}));

    // One slot of m bytes per packet. The 0xEE filling differs from all the packet bytes, so a gap
    // left in the data would show.
    std::vector<uint8_t> buffer(3 * m, 0xEE);
    Completed done;
    ASSERT_EQ(Audio->SubmitCapture(buffer.data(), 3 * m, 3, RecordCompletion, &done, 0), STATUS_SUCCESS);
    RunFor(5);
    ASSERT_EQ(done.Calls, 1);
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Bytes, 22u);
    EXPECT_EQ(done.Frames, 3u);
    std::vector<uint8_t> expected(10, 0xA0);
    // 10 bytes of packet 0 are followed directly by 12 of packet 2; the empty packet 1 leaves no
    // trace, which gives the 22 bytes.
    expected.insert(expected.end(), 12, 0xA2);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 22), expected);
}

// The device clock's frames arrive whole and in order, one packet per millisecond.
TEST_F(TransfersFixture, CaptureCarriesTheDeviceFrames) {
    AttachBuiltIn("uac1-fs");
    Start();
    ASSERT_EQ(SelectFormat(TRUE, 44100, 2, 16), STATUS_SUCCESS);
    const ULONG m = Audio->CaptureStream->DataPipe->MaximumPacketSize;
    std::vector<uint8_t> buffer(10 * m);
    Completed done;
    ASSERT_EQ(Audio->SubmitCapture(buffer.data(), 10 * m, 10, RecordCompletion, &done, 0), STATUS_SUCCESS);
    RunFor(12);
    ASSERT_EQ(done.Calls, 1);
    ASSERT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(done.Bytes, 441u * 4) << "44.1 frames per millisecond, 10 ms";
    // The frame number the capture began with; the checks below count on from it.
    const uint64_t first = Parts.Capture->GetStats().FirstFrame;
    for (ULONG f = 0; f < done.Bytes / 4; ++f) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            // Two channels of 2 bytes make a 4-byte frame, low byte first. The shift binds tighter
            // than the or, so only the second byte is shifted.
            const uint32_t sample = buffer[f * 4 + ch * 2] | buffer[f * 4 + ch * 2 + 1] << 8;
            ASSERT_EQ(sim::usb::audio::StreamSource::ChannelOf(sample, 2), ch) << f;
            // A 16-bit sample has no room for an unlimited frame number, so the expected number is
            // wrapped the same way.
            ASSERT_EQ(sim::usb::audio::StreamSource::FrameOf(sample, 2),
                      (first + f) % sim::usb::audio::StreamSource::FrameCounterModulus(2))
                << "frame " << f;
        }
    }
}

// Two states with different answers: a device without a capture interface, and one whose interface
// has no data pipe yet. The null context relies on the callback not running, as RecordCompletion
// would write through it.
TEST_F(TransfersFixture, CaptureWithoutInterfaceOrPipe) {
    Attach(MakeRenderDevice({}));
    Start();
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(Audio->SubmitCapture(buffer.data(), 64, 1, RecordCompletion, nullptr, 0), STATUS_INVALID_PARAMETER);

    AttachBuiltIn("uac1-fs");
    Start();
    // Alternate 0 after configuration: no data pipe yet.
    EXPECT_EQ(Audio->SubmitCapture(buffer.data(), 64, 1, RecordCompletion, nullptr, 0), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace xfertest
