// The asynchronous completion routine fed with packet tables a bus driver might return, and the
// request count with its two events. Neither needs a device: the routine is called the way the
// I/O manager calls it, at DISPATCH_LEVEL with an IRP from the layer's pool.
#include "BusLayerFixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace usbtest {
namespace {

// One isochronous IN packet as the bus driver hands it back.
struct Packet {
    ULONG offset;
    ULONG length;
};

struct CompactCase {
    const char* name;
    ULONG capacity;                                // the transfer's buffer length
    std::vector<Packet> packets;
    ULONG bytes;                                   // what the callback is told
    std::vector<std::pair<ULONG, ULONG>> result;   // source ranges found at the buffer's start
};

void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.name; }

class IsoInCompletion : public ::testing::TestWithParam<CompactCase> {};

TEST_P(IsoInCompletion, MovesPacketsTogetherWithinTheBuffer) {
    const CompactCase& c = GetParam();
    constexpr ULONG kStorage = 64;
    UCHAR source[kStorage];
    for (ULONG i = 0; i < kStorage; ++i) source[i] = (UCHAR)(0x40 + i);
    UCHAR buffer[kStorage];
    memcpy(buffer, source, kStorage);

    const uint64_t usbaBefore = UsbaBlocks();
    auto owner = std::make_unique<TestBus>();
    TestBus& bus = *owner;
    USBD_PIPE_INFORMATION pipe = {};
    pipe.PipeType = UsbdPipeTypeIsochronous;
    pipe.Interval = 1;
    UsbRequestContext* context = bus.AllocateRequestContext();
    ASSERT_NE(context, nullptr);
    PURB urb = bus.AllocateUrb();
    ASSERT_NE(urb, nullptr);
    urb->UrbHeader.Length = (USHORT)GET_ISO_URB_SIZE(c.packets.size());
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    urb->UrbIsochronousTransfer.TransferBuffer = buffer;
    urb->UrbIsochronousTransfer.TransferBufferLength = c.capacity;
    urb->UrbIsochronousTransfer.NumberOfPackets = (ULONG)c.packets.size();
    for (size_t i = 0; i < c.packets.size(); ++i) {
        urb->UrbIsochronousTransfer.IsoPacket[i].Offset = c.packets[i].offset;
        urb->UrbIsochronousTransfer.IsoPacket[i].Length = c.packets[i].length;
    }
    CallbackRecord record;
    context->Urb = urb;
    context->Pipe = &pipe;
    context->Callback = RecordCallback;
    context->CallbackContext = &record;

    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_SUCCESS;
    bus.AcquireRequest();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS returned = CUSBCL::TransferComplete(nullptr, irp, context);
    KeLowerIrql(old);

    EXPECT_EQ(returned, STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(record.Calls.load(), 1);
    EXPECT_EQ(record.Bytes.load(), c.bytes);
    EXPECT_EQ(record.Frames.load(), (ULONG)c.packets.size());
    EXPECT_EQ(bus.Requests(), 0);
    EXPECT_EQ(bus.PooledIrps(), 1u) << "the IRP went back to the pool";
    std::vector<UCHAR> expected;
    for (const auto& range : c.result) expected.insert(expected.end(), source + range.first, source + range.first + range.second);
    ASSERT_EQ(expected.size(), (size_t)c.bytes);
    EXPECT_EQ(memcmp(buffer, expected.data(), expected.size()), 0);
    for (ULONG i = c.capacity; i < kStorage; ++i) ASSERT_EQ(buffer[i], source[i]) << "byte " << i << " past the buffer";
    owner.reset();
    EXPECT_EQ(UsbaBlocks(), usbaBefore) << "the URB block and the context were returned and freed";
}

const CompactCase kCompactCases[] = {
    {"ContiguousPacketsStay", 30, {{0, 10}, {10, 10}, {20, 5}}, 25, {{0, 25}}},
    {"GapsCloseUp", 30, {{0, 4}, {10, 3}, {20, 5}}, 12, {{0, 4}, {10, 3}, {20, 5}}},
    {"EmptyPacketsAddNothing", 30, {{0, 0}, {10, 6}, {20, 0}}, 6, {{10, 6}}},
    {"APacketPastTheEndIsDropped", 30, {{0, 4}, {28, 5}, {40, 1}}, 4, {{0, 4}}},
    // A bus driver whose packets overlap must not make the running sum outgrow the buffer.
    {"OverlappingPacketsNeverOverrun", 30, {{0, 20}, {0, 20}, {0, 5}}, 25, {{0, 20}, {0, 5}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, IsoInCompletion, ::testing::ValuesIn(kCompactCases),
                         [](const ::testing::TestParamInfo<CompactCase>& info) { return std::string(info.param.name); });

// The count rises and falls with requests; OneRequestEvent follows the step between one and
// two requests, NoRequestEvent the step between none and one (the bus's end waits on it).
TEST(RequestCount, EventsFollowTheTransitions) {
    struct Step {
        bool acquire;
        LONG count;
        LONG one;
        LONG none;
    };
    const Step steps[] = {
        {true, 1, 0, 0},  {true, 2, 0, 0},  {false, 1, 1, 0}, {true, 2, 0, 0},  {true, 3, 0, 0},
        {false, 2, 0, 0}, {false, 1, 1, 0}, {false, 0, 1, 1}, {true, 1, 1, 0},  {true, 2, 0, 0},
        {false, 1, 1, 0}, {false, 0, 1, 1},   // none left: the bus's end does not wait
    };
    TestBus bus;
    EXPECT_EQ(KeReadStateEvent(&bus.OneRequestEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&bus.NoRequestEvent), 0);
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);   // completion routines count at DISPATCH_LEVEL
        if (s.acquire) {
            bus.AcquireRequest();
        } else {
            EXPECT_EQ(bus.ReleaseRequest(), s.count);
        }
        KeLowerIrql(old);
        EXPECT_EQ(bus.Requests(), s.count);
        EXPECT_EQ(KeReadStateEvent(&bus.OneRequestEvent), s.one);
        EXPECT_EQ(KeReadStateEvent(&bus.NoRequestEvent), s.none);
    }
}

}  // namespace
}  // namespace usbtest
