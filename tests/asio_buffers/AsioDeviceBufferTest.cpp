// The shared ASIO block: request checks (nothing allocated, nothing mapped for a refused one),
// layout, half switching, block copies across channels, allocation failures at each step, and
// unmapping in the owner's process.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProcessSupport.h"
#include "sim/io/MdlUserMapping.h"
#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "sim/process/UserMappings.h"
#include "wave/AsioDeviceBuffer.h"

namespace {

// Both tags index the pool accounting: kUsba covers the block and its channel array, kMdl the MDL
// that describes the block. The tests compare their outstanding and total counts.
const ULONG kUsba = sim::PoolAccounting::TagFromName("USBA");
const ULONG kMdl = sim::PoolAccounting::TagFromName("Mdl ");

// Records every user mapping and the process each is made and removed in. User addresses are
// handed out below 4 GB (or straddling it on request); the driver never touches them.
class RecordingMapper : public sim::io::MdlUserMapper {
public:
    // Installs this recorder as the process-wide mapper and keeps the one it replaces, which the
    // destructor puts back. Recorders must therefore be destroyed in the reverse order of their
    // creation.
    RecordingMapper() : previous_(sim::io::GetMdlUserMapper()) { sim::io::SetMdlUserMapper(this); }
    ~RecordingMapper() override { sim::io::SetMdlUserMapper(previous_); }

    // Notes the arguments and the calling process before deciding the outcome, so a call that is
    // made to fail still counts in maps. Tests that balance maps against unmaps have to subtract
    // it.
    void* Map(void* systemAddress, size_t bytes, uint32_t priority, int cacheType) override {
        ++maps;
        lastBytes = bytes;
        lastKernel = systemAddress;
        lastPriority = priority;
        lastCache = cacheType;
        mapProcess = sim::Process::Current().Id();
        if (fail) return nullptr;
        // The address is 0xFFFFF000, which itself fits in 32 bits. An 8192-byte block placed there
        // ends past 4 GB, so a check of the start address alone would accept it.
        if (high) return reinterpret_cast<void*>(0x100000000ull - 4096);   // the view crosses 4 GB
        // The first view is at 0x10100000 and later ones follow 1 MB apart, so each mapping has
        // its own address and lastUnmapped tells them apart.
        return reinterpret_cast<void*>(0x10000000ull + 0x100000ull * maps);
    }
    bool Unmap(void* userAddress) override {
        ++unmaps;
        unmapProcess = sim::Process::Current().Id();
        lastUnmapped = userAddress;
        return true;
    }

    bool fail = false;
    bool high = false;
    int maps = 0;
    int unmaps = 0;
    size_t lastBytes = 0;
    void* lastKernel = nullptr;
    void* lastUnmapped = nullptr;
    uint32_t lastPriority = 0;
    int lastCache = -1;
    uint32_t mapProcess = 0;
    uint32_t unmapProcess = 0;

private:
    sim::io::MdlUserMapper* previous_;
};

// A request in the wire layout: header and entries.
struct Request {
    std::vector<UCHAR> bytes;
    // Each pair is a sample type followed by a device channel index. The position in the list
    // becomes the block's own channel number, which need not equal the device channel.
    Request(ULONG samples, std::initializer_list<std::pair<ULONG, ULONG>> channels) {
        // The buffer must be sized before Get() is used to fill it. Header and entries take 8
        // bytes each, so two channels give 8 + 2 x 8 = 24 bytes.
        bytes.resize(ASIO_BUFFER_REQUEST_HEADER_BYTES + channels.size() * sizeof(AsioBufferChannel));
        Get()->ChannelCount = (ULONG)channels.size();
        Get()->BufferSamples = samples;
        ULONG i = 0;
        for (const auto& c : channels) {
            Get()->Channels[i].AsioSampleType = c.first;
            Get()->Channels[i].DeviceChannelIndex = c.second;
            ++i;
        }
    }
    // The pointer is taken from the vector on each call, so a copied or moved Request still reads
    // its own bytes. That matters for the case tables below, which hold requests by value.
    AsioBufferRequest* Get() { return reinterpret_cast<AsioBufferRequest*>(bytes.data()); }
    ULONG Size() const { return (ULONG)bytes.size(); }
};

// Two 32-bit channels at 48 kHz with a 100 ms cyclic buffer.
constexpr ASIO_STREAM_LIMITS kStereo32 = {2, 8, 38400};

// Blocks are locals of the test bodies, so they are destroyed before TearDown looks for leaks,
// while the mapper member is still installed for any unmapping their destructors do.
class AsioDeviceBufferTest : public ::testing::Test {
protected:
    void SetUp() override { sim::PoolAccounting::Instance().ClearFailures(); }
    void TearDown() override {
        // Failures that a test armed but did not use are dropped here, so they cannot reach the
        // next test.
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_TRUE(pool.Clean()) << pool.Report();
    }
    sim::PoolLeakCheck pool;
    RecordingMapper mapper;
};

// Checks the layout against hand-computed offsets: a 16-byte status block, then both halves of
// channel 0, then both halves of channel 1, with kernel and user addresses at equal offsets from
// their bases.
TEST_F(AsioDeviceBufferTest, BlockLayoutAndMapEntries) {
    CAsioDeviceBuffer block;
    Request request(512, {{18, 0}, {18, 1}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    ASSERT_TRUE(block.HasBlock());
    EXPECT_EQ(block.GetBlockBytes(), 8192u);   // 16 + 2 x 4 x 512 = 4112, rounded up
    EXPECT_EQ(mapper.lastBytes, 8192u);
    EXPECT_EQ(mapper.lastKernel, (void*)block.GetStatusBlock());
    EXPECT_EQ(mapper.lastCache, (int)MmCached);
    EXPECT_EQ(block.GetChannelCount(), 2u);
    // The request's 512 samples span both halves, so one half is 256. For PCM the half size in
    // device frames is the same number; for DSD the two differ.
    EXPECT_EQ(block.GetHalfSamples(), 256u);
    EXPECT_EQ(block.GetHalfSize(), 256u);
    EXPECT_FALSE(block.IsDsd());
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kUsba), 2u) << "the block and its channels";

    PUCHAR kernel = (PUCHAR)block.GetStatusBlock();
    PUCHAR user = (PUCHAR)block.GetUserBlock();
    // One half is 256 samples x 4 bytes = 1024 bytes. Channel 0 starts at 16 and 16 + 1024 = 1040;
    // channel 1 at 16 + 2048 = 2064 and 2064 + 1024 = 3088.
    const ULONG offsets[2][2] = {{16, 1040}, {2064, 3088}};
    for (ULONG i = 0; i < 2; ++i) {
        CAsioBuffer* channel = block.GetChannel(i);
        ASSERT_NE(channel, nullptr);
        for (ULONG h = 0; h < 2; ++h) {
            EXPECT_EQ(channel->GetKernelHalf(h), kernel + offsets[i][h]) << "channel " << i << " half " << h;
            EXPECT_EQ(channel->GetUserHalf(h), user + offsets[i][h]) << "channel " << i << " half " << h;
        }
        AsioBufferMapEntry entry;
        channel->FillMapEntry(&entry);
        EXPECT_EQ(entry.DeviceChannelIndex, i);
        EXPECT_EQ(entry.AsioSampleType, 18u);
        EXPECT_EQ(entry.HalfSamples, 256u);
        // The map entry carries user addresses as 32-bit values, which is why a view reaching past
        // 4 GB has to be refused: the cast would drop the upper bits.
        EXPECT_EQ(entry.UserHalf0, (ULONG)(ULONG_PTR)(user + offsets[i][0]));
        EXPECT_EQ(entry.UserHalf1, (ULONG)(ULONG_PTR)(user + offsets[i][1]));
        // The client finds the block 16 bytes before the first half.
    }
    // Valid channel numbers are 0 and 1 here; the first number past the end yields null rather
    // than a pointer beyond the array.
    EXPECT_EQ(block.GetChannel(2), nullptr);
    // Covers the whole rounded size, including the bytes from 4112 to 8191 that no channel uses,
    // because the client can see the full 8192 bytes through its view.
    for (ULONG b = 0; b < block.GetBlockBytes(); ++b) ASSERT_EQ(kernel[b], 0) << "byte " << b;
    const AsioStatusBlock* status = block.GetStatusBlock();
    // The OR of the four fields is zero only if each of them is zero.
    EXPECT_EQ(status->CurrentHalf | status->SwitchCount | status->DeviceStatus | status->Reserved, 0u);

    block.Free();
    EXPECT_FALSE(block.HasBlock());
    EXPECT_EQ(block.GetStatusBlock(), nullptr);
    EXPECT_EQ(block.GetUserBlock(), nullptr);
    EXPECT_EQ(mapper.unmaps, 1);
    // The user address was saved before Free, since GetUserBlock returns null afterwards.
    EXPECT_EQ(mapper.lastUnmapped, (void*)user);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kUsba), 0u);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kMdl), 0u);
}

// A DSD half of 512 samples takes 512 bytes per channel, and each device frame takes four of them,
// so the half lasts 512 / 4 = 128 device frames.
TEST_F(AsioDeviceBufferTest, DsdBlockCountsFourBytesPerDeviceFrame) {
    CAsioDeviceBuffer block;
    Request request(1024, {{ASIO_SAMPLE_DSD_INT8_MSB1, 0}, {ASIO_SAMPLE_DSD_INT8_MSB1, 1}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    EXPECT_EQ(block.GetHalfSamples(), 512u);
    EXPECT_EQ(block.GetHalfSize(), 128u);
    EXPECT_TRUE(block.IsDsd());
    // The halves start silent, in DSD silence.
    PUCHAR half = block.GetChannel(1)->GetKernelHalf(1);
    for (ULONG b = 0; b < 512; ++b) ASSERT_EQ(half[b], ASIO_DSD_SILENCE_BYTE);

    // Rendering reads the half that is not current, while capture writes the current one. With
    // index 1, CopyFromAsio reads half 0 and CopyToAsio writes half 1.
    block.SetBufferIndex(1);   // the client now fills half 0
    for (ULONG i = 0; i < 2; ++i) {
        PUCHAR h0 = block.GetChannel(i)->GetKernelHalf(0);
        // The 7 x i offset makes the channels differ, so swapped channels would show up. Values
        // wrap at 256 because they are stored as bytes.
        for (ULONG b = 0; b < 512; ++b) h0[b] = (UCHAR)(b + 7 * i);
    }
    std::vector<UCHAR> device(128 * 8, 0);
    // The arguments after the pointer are the frame count, the bytes per device frame and the bits
    // per device sample: 128 frames of 8 bytes with 32-bit samples.
    block.CopyFromAsio(device.data(), 128, 8, 32);
    EXPECT_EQ(block.GetPositionInHalf(), 0u) << "a whole half moved";
    for (ULONG f = 0; f < 128; ++f) {
        for (ULONG i = 0; i < 2; ++i) {
            // Four consecutive DSD bytes go into one device word in unchanged order. For frame 1,
            // channel 1, byte 2 the device offset is 8 + 4 + 2 = 14 and the value is 4 + 2 + 7 =
            // 13.
            for (ULONG b = 0; b < 4; ++b)
                ASSERT_EQ(device[f * 8 + 4 * i + b], (UCHAR)(4 * f + b + 7 * i)) << "frame " << f << " channel " << i;
        }
    }
    // Rendering leaves silence in the half it has read, so a client that does not refill it in
    // time is heard as silence, not as a repeat.
    for (ULONG b = 0; b < 512; ++b) ASSERT_EQ(block.GetChannel(0)->GetKernelHalf(0)[b], ASIO_DSD_SILENCE_BYTE);

    // Capture writes the current half (1) and leaves DSD silence in the device words it read.
    block.CopyToAsio(device.data(), 64, 8, 32);
    EXPECT_EQ(block.GetPositionInHalf(), 64u);
    // Byte 4 of channel 1 is the first byte of frame 1. It came from device offset 8 + 4 = 12,
    // where the render above had put 4 + 7 = 11.
    EXPECT_EQ(block.GetChannel(1)->GetKernelHalf(1)[4], (UCHAR)(4 + 7));
    EXPECT_EQ(device[8 + 4], ASIO_DSD_SILENCE_BYTE);
    // Frame 64 is the first one outside the 64-frame capture, so it keeps its rendered value,
    // (UCHAR)256 = 0 for channel 0.
    EXPECT_EQ(device[64 * 8], (UCHAR)(4 * 64)) << "frames not copied stay";
}

TEST_F(AsioDeviceBufferTest, HalfChangesArePublished) {
    CAsioDeviceBuffer block;
    block.SetBufferIndex(1);   // without a block: only the kernel's own half
    EXPECT_EQ(block.GetCurrentHalf(), 1u);
    // Goes back to half 0 before the block exists, so the switch to 1 further down is a real
    // change and the count starts from a known half.
    block.SetBufferIndex(0);
    Request request(64, {{16, 0}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    AsioStatusBlock* status = block.GetStatusBlock();

    block.SetBufferIndex(1);
    EXPECT_EQ(status->CurrentHalf, 1u);
    EXPECT_EQ(status->SwitchCount, 1u);

    std::vector<UCHAR> device(64 * 8, 0);
    block.CopyToAsio(device.data(), 10, 8, 32);
    EXPECT_EQ(block.GetPositionInHalf(), 10u);
    // Setting the current half again must not reset the position: the 10 frames already captured
    // would be overwritten by the next copy. The switch count stays too, so the client sees no
    // extra switch.
    block.SetBufferIndex(1);   // the same half: nothing changes
    EXPECT_EQ(block.GetPositionInHalf(), 10u);
    EXPECT_EQ(status->SwitchCount, 1u);
    // Only 0 and 1 name a half. The refused index leaves the half and the count as they were.
    block.SetBufferIndex(7);   // refused
    EXPECT_EQ(block.GetCurrentHalf(), 1u);
    EXPECT_EQ(status->SwitchCount, 1u);

    // Returns the new half, not the old one. It also restarts the position at 0 and publishes both
    // the half and the count, as an actual change through SetBufferIndex does.
    EXPECT_EQ(block.ToggleBufferIndex(), 0u);
    EXPECT_EQ(block.GetPositionInHalf(), 0u);
    EXPECT_EQ(status->CurrentHalf, 0u);
    EXPECT_EQ(status->SwitchCount, 2u);
    // The client's writes to the status block do not steer the kernel.
    status->CurrentHalf = 5;
    // The next half is derived from the kernel's own value, 0, and so becomes 1. The 5 written
    // into the shared block is overwritten by the publication.
    EXPECT_EQ(block.ToggleBufferIndex(), 1u);
    EXPECT_EQ(status->CurrentHalf, 1u);
    EXPECT_EQ(status->SwitchCount, 3u);
}

// The order of the request differs from the order in the device frame, and the sample sizes differ
// too: block channel 0 is 16-bit for device channel 2, block channel 1 is 32-bit for device
// channel 0.
TEST_F(AsioDeviceBufferTest, BlockCopiesReachEachChannelsPlaceInTheFrame) {
    // Three device channels of 4 bytes; the client asked for device channels 2 and 0.
    const ASIO_STREAM_LIMITS limits = {3, 12, 48000};
    CAsioDeviceBuffer block;
    Request request(16, {{16, 2}, {18, 0}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &limits), STATUS_SUCCESS);
    block.SetBufferIndex(1);
    auto* a = (USHORT*)block.GetChannel(0)->GetKernelHalf(0);
    auto* b = (ULONG*)block.GetChannel(1)->GetKernelHalf(0);
    for (ULONG i = 0; i < 8; ++i) {
        a[i] = (USHORT)(0x1000 + i);
        b[i] = 0xA0000000u + i;
    }
    // The fill value marks what must stay untouched: device channel 1, which nobody requested, and
    // the two frames after the 8-frame half.
    std::vector<ULONG> device(3 * 10, 0xCCCCCCCCu);   // two frames of room beyond the half
    block.CopyFromAsio((PUCHAR)device.data(), 5, 12, 32);
    EXPECT_EQ(block.GetPositionInHalf(), 5u);
    // The caller advances the device pointer itself; the block only tracks its position in the
    // half. Five frames are requested at position 5, three are moved, and the position wraps to 0.
    block.CopyFromAsio((PUCHAR)device.data() + 5 * 12, 5, 12, 32);   // 3 left in the half: clamped
    EXPECT_EQ(block.GetPositionInHalf(), 0u);
    for (ULONG f = 0; f < 8; ++f) {
        // A 16-bit sample lands in the upper bits of the 32-bit device word, so 0x1003 in frame 3
        // becomes 0x10030000.
        EXPECT_EQ(device[3 * f + 2], (0x1000u + f) << 16) << "frame " << f;
        EXPECT_EQ(device[3 * f + 0], 0xA0000000u + f) << "frame " << f;
        EXPECT_EQ(device[3 * f + 1], 0xCCCCCCCCu) << "device channel 1 untouched, frame " << f;
    }
    for (ULONG f = 8; f < 10; ++f)
        for (ULONG c = 0; c < 3; ++c) EXPECT_EQ(device[3 * f + c], 0xCCCCCCCCu) << "beyond the half";
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(a[i], 0);
        EXPECT_EQ(b[i], 0u);
    }
    // A frame that cannot hold device channel 2 moves nothing.
    std::vector<ULONG> small(2 * 8, 0x11111111u);
    // An 8-byte frame has room for two 32-bit samples, while device channel 2 would lie at bytes 8
    // to 11. The copy is refused as a whole, so the position stays 0 and the next capture starts
    // cleanly.
    block.CopyToAsio((PUCHAR)small.data(), 4, 8, 32);
    EXPECT_EQ(block.GetPositionInHalf(), 0u);
    // Capture into the current half (1), 16-bit device samples.
    std::vector<USHORT> device16(3 * 8);
    for (ULONG f = 0; f < 8; ++f)
        for (ULONG c = 0; c < 3; ++c) device16[3 * f + c] = (USHORT)(0x100 * c + f);
    // Three 16-bit samples make a 6-byte frame, so device channel 2 lies at byte 4 and now fits.
    block.CopyToAsio((PUCHAR)device16.data(), 8, 6, 16);
    EXPECT_EQ(block.GetPositionInHalf(), 0u) << "a capture that completes the half starts the next at 0";
    auto* a1 = (USHORT*)block.GetChannel(0)->GetKernelHalf(1);
    auto* b1 = (ULONG*)block.GetChannel(1)->GetKernelHalf(1);
    for (ULONG f = 0; f < 8; ++f) {
        EXPECT_EQ(a1[f], 0x200 + f);
        // Device channel 0 holds the plain frame number, and widening from 16 to 32 bits moves it
        // into the upper half of the word: 3 becomes 0x30000.
        EXPECT_EQ(b1[f], (ULONG)f << 16);
    }
}

TEST_F(AsioDeviceBufferTest, WholeFrameCopiesFollowThePositionInTheHalf) {
    // Four Int16LSB channels filling the device frame in order: the block copies whole frames.
    const ASIO_STREAM_LIMITS limits = {4, 16, 48000};
    CAsioDeviceBuffer block;
    Request request(32, {{16, 0}, {16, 1}, {16, 2}, {16, 3}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &limits), STATUS_SUCCESS);
    block.SetBufferIndex(1);
    for (ULONG c = 0; c < 4; ++c) {
        auto* h0 = (USHORT*)block.GetChannel(c)->GetKernelHalf(0);
        // The top digit is the channel plus one and the low digits the frame, so a sample in the
        // wrong place identifies where it came from: 0x3005 is channel 2, frame 5.
        for (ULONG f = 0; f < 16; ++f) h0[f] = (USHORT)(0x1000 * (c + 1) + f);
    }
    std::vector<ULONG> device(4 * 18, 0xCCCCCCCCu);   // two frames of room beyond the half
    block.CopyFromAsio((PUCHAR)device.data(), 5, 16, 32);
    EXPECT_EQ(block.GetPositionInHalf(), 5u);
    // Starting at position 5 exercises the per-channel offset into the half as well as the clamp:
    // 16 - 5 = 11 of the 13 frames are moved.
    block.CopyFromAsio((PUCHAR)device.data() + 5 * 16, 13, 16, 32);   // 11 left in the half: clamped
    EXPECT_EQ(block.GetPositionInHalf(), 0u);
    for (ULONG f = 0; f < 16; ++f)
        for (ULONG c = 0; c < 4; ++c)
            ASSERT_EQ(device[4 * f + c], (0x1000u * (c + 1) + f) << 16) << "frame " << f << " channel " << c;
    for (ULONG i = 4 * 16; i < device.size(); ++i) EXPECT_EQ(device[i], 0xCCCCCCCCu) << "beyond the half";
    for (ULONG c = 0; c < 4; ++c) {
        auto* h0 = (USHORT*)block.GetChannel(c)->GetKernelHalf(0);
        for (ULONG f = 0; f < 16; ++f) ASSERT_EQ(h0[f], 0) << "render silences what it read";
    }
    // Capture from 16-bit device samples into the current half (1), in two copies.
    std::vector<USHORT> device16(4 * 16);
    for (ULONG f = 0; f < 16; ++f)
        for (ULONG c = 0; c < 4; ++c) device16[4 * f + c] = (USHORT)(0x100 * c + f);
    block.CopyToAsio((PUCHAR)device16.data(), 7, 8, 16);
    EXPECT_EQ(block.GetPositionInHalf(), 7u);
    // The second capture has to continue at frame 7 of each channel's half. Together 7 + 9 = 16
    // frames complete it, and the position returns to 0.
    block.CopyToAsio((PUCHAR)device16.data() + 7 * 8, 9, 8, 16);
    EXPECT_EQ(block.GetPositionInHalf(), 0u);
    for (ULONG c = 0; c < 4; ++c) {
        auto* h1 = (USHORT*)block.GetChannel(c)->GetKernelHalf(1);
        for (ULONG f = 0; f < 16; ++f) ASSERT_EQ(h1[f], 0x100 * c + f) << "frame " << f << " channel " << c;
    }
}

// Only the three statuses in the loop below are passed on to the client. Others return false and
// leave the field alone, as does a call without a block.
TEST_F(AsioDeviceBufferTest, DeviceGoneStatusesReachTheStatusBlock) {
    CAsioDeviceBuffer block;
    EXPECT_FALSE(block.SetDeviceStatus(STATUS_NO_SUCH_DEVICE)) << "no block";
    Request request(64, {{18, 0}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    EXPECT_FALSE(block.SetDeviceStatus(STATUS_IO_DEVICE_ERROR));
    EXPECT_EQ(block.GetStatusBlock()->DeviceStatus, 0u);
    for (NTSTATUS s : {STATUS_NO_SUCH_DEVICE, STATUS_DELETE_PENDING, STATUS_DEVICE_NOT_CONNECTED}) {
        EXPECT_TRUE(block.SetDeviceStatus(s));
        EXPECT_EQ(block.GetStatusBlock()->DeviceStatus, (ULONG)s);
    }
}

TEST_F(AsioDeviceBufferTest, ASecondRequestKeepsTheFirstBlock) {
    CAsioDeviceBuffer block;
    Request request(64, {{18, 0}});
    ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    PVOID user = block.GetUserBlock();
    // The total count is compared, not the outstanding one, because it also reveals an allocation
    // that was made and then freed before the refusal.
    uint64_t allocations = sim::PoolAccounting::Instance().TotalAllocations(kUsba);
    // This request was accepted a moment ago, so the refusal comes from the block already held.
    // Replacing it would pull the view away from a client still using it.
    EXPECT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(block.GetUserBlock(), user);
    EXPECT_EQ(mapper.maps, 1);
    EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(kUsba), allocations);
}

TEST_F(AsioDeviceBufferTest, MalformedRequestsAllocateAndMapNothing) {
    struct Case {
        const char* name;
        Request request;
        ULONG bytes;   // 0: the request's own size
        ASIO_STREAM_LIMITS limits;
    };
    // With the limits at their maximum, the stream's bounds cannot refuse the row first, and the
    // refusal has to come from the arithmetic checks on sizes.
    const ASIO_STREAM_LIMITS any = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // The rows are ordered: the fifth is changed by index below. In the last one, three halves of
    // 1601 frames at 8 bytes are 38424 bytes, over the 38400 available. The 64-bit float row needs
    // 0x80000000 x 8 bytes, which would wrap to 0 in 32 bits.
    Case cases[] = {
        {"shorter than the header", Request(64, {{18, 0}}), 7, kStereo32},
        {"no channel", Request(64, {}), 0, kStereo32},
        {"more channels than the stream", Request(64, {{18, 0}, {18, 1}, {18, 1}}), 0, kStereo32},
        {"entries beyond the request", Request(64, {{18, 0}, {18, 1}}), 16, kStereo32},
        {"entry count wrapping 32 bits", Request(64, {{18, 0}, {18, 1}}), 0, any},
        {"no samples", Request(0, {{18, 0}}), 0, kStereo32},
        {"odd samples", Request(511, {{18, 0}}), 0, kStereo32},
        {"DSD samples not a multiple of 8", Request(1020, {{ASIO_SAMPLE_DSD_INT8_MSB1, 0}}), 0, kStereo32},
        {"type at the table's end", Request(64, {{ASIO_SAMPLE_TYPE_COUNT, 0}}), 0, kStereo32},
        {"type far beyond the table", Request(64, {{18, 0}, {0xFFFFFFFFu, 1}}), 0, kStereo32},
        {"PCM and DSD mixed", Request(64, {{18, 0}, {ASIO_SAMPLE_DSD_INT8_MSB1, 1}}), 0, kStereo32},
        {"DSD types mixed", Request(64, {{ASIO_SAMPLE_DSD_INT8_LSB1, 0}, {ASIO_SAMPLE_DSD_INT8_MSB1, 1}}), 0, kStereo32},
        {"device channel at the stream's count", Request(64, {{18, 2}}), 0, kStereo32},
        {"device channel far beyond", Request(64, {{18, 0xFFFFFFFFu}}), 0, kStereo32},
        {"block align too small for the channels", Request(64, {{18, 0}}), 0, {2, 1, 38400}},
        {"block size beyond 32 bits", Request(0x80000000u, {{ASIO_SAMPLE_FLOAT64_LSB, 0}}), 0, any},
        {"three halves beyond the cyclic buffer", Request(3202, {{18, 0}}), 0, kStereo32},
    };
    // The entry-count row claims 0x20000000 entries: 8 x n + 8 wraps to 8 in 32 bits.
    cases[4].request.Get()->ChannelCount = 0x20000000u;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t usba = sim::PoolAccounting::Instance().TotalAllocations(kUsba);
        uint64_t mdls = sim::PoolAccounting::Instance().TotalAllocations(kMdl);
        int maps = mapper.maps;
        const ULONG bytes = c.bytes != 0 ? c.bytes : c.request.Size();
        // The static check and the allocation must agree, so each row goes through both. The
        // counters were read before either call, so they cover both.
        EXPECT_EQ(CAsioDeviceBuffer::ValidateRequest(c.request.Get(), bytes, &c.limits), STATUS_INVALID_PARAMETER);
        CAsioDeviceBuffer block;
        EXPECT_EQ(block.AllocateAndMapForUserSpace(c.request.Get(), bytes, &c.limits), STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(block.HasBlock());
        EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(kUsba), usba);
        EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(kMdl), mdls);
        EXPECT_EQ(mapper.maps, maps);
    }
    EXPECT_EQ(CAsioDeviceBuffer::ValidateRequest(NULL, 16, &kStereo32), STATUS_INVALID_PARAMETER);
}

TEST_F(AsioDeviceBufferTest, RequestsAtTheLimitsAreAccepted) {
    struct Case {
        const char* name;
        Request request;
        ASIO_STREAM_LIMITS limits;
    };
    // These are the accepted neighbours of refused rows above: 3 x 1600 x 8 = 38400 bytes exactly
    // fills the cyclic buffer, channel 1 is the last of two, and 1032 is 8 x 129.
    Case cases[] = {
        {"three halves fill the cyclic buffer", Request(3200, {{18, 0}, {18, 1}}), kStereo32},
        {"last device channel", Request(64, {{17, 1}}), kStereo32},
        {"DSD multiple of 8", Request(1032, {{ASIO_SAMPLE_DSD_INT8_MSB1, 1}}), kStereo32},
        {"float and unsupported types are PCM", Request(64, {{19, 0}, {0, 1}}), kStereo32},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAsioDeviceBuffer block;
        EXPECT_EQ(block.AllocateAndMapForUserSpace(c.request.Get(), c.request.Size(), &c.limits), STATUS_SUCCESS);
        EXPECT_TRUE(block.HasBlock());
    }
    // No row calls Free; each block goes out of scope at the end of its round, so equal counts
    // show that the destructor removes the view.
    EXPECT_EQ(mapper.maps, mapper.unmaps);
}

// Breaks the allocation at one step per round and checks that everything done before it is undone.
// The same object is then used again, to show that no half-built state remains.
TEST_F(AsioDeviceBufferTest, AFailureAtAnyStepLeavesNoPoolAndNoMapping) {
    enum Step { BlockPool, Mdl, Mapping, HighView, ChannelPool };
    struct Case {
        const char* name;
        Step step;
    };
    const Case cases[] = {
        {"block pool", BlockPool}, {"MDL", Mdl}, {"mapping", Mapping}, {"view above 4 GB", HighView},
        {"channel pool", ChannelPool},
    };
    Request request(512, {{18, 0}, {18, 1}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate check for each round, so a leak is reported under the step that caused it and
        // not at the end of the test.
        sim::PoolLeakCheck step;
        auto& accounting = sim::PoolAccounting::Instance();
        switch (c.step) {
        case BlockPool: accounting.FailAllocations(kUsba, 1); break;
        case Mdl: accounting.FailAllocations(kMdl, 1); break;
        case Mapping: mapper.fail = true; break;
        case HighView: mapper.high = true; break;
        // The block and its channel array share one tag, so the number passed, 1 or 2, is what
        // separates this step from the block's own allocation.
        case ChannelPool: accounting.FailAllocations(kUsba, 2); break;
        }
        const int mapsBefore = mapper.maps;
        const int unmapsBefore = mapper.unmaps;
        CAsioDeviceBuffer block;
        EXPECT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(block.HasBlock());
        EXPECT_EQ(block.GetUserBlock(), nullptr);
        EXPECT_TRUE(step.Clean()) << step.Report();
        // A failed mapping was counted by the recorder but produced no view, so it is taken off.
        // In the high-view round a view was really made, and one unmap has to match it.
        const int made = mapper.maps - mapsBefore - (c.step == Mapping ? 1 : 0);
        EXPECT_EQ(made, mapper.unmaps - unmapsBefore) << "every view made was removed";
        // Injected failures must be cleared before the retry below, which has to succeed. The
        // mapper's flags belong to the fixture and would otherwise carry over into the next round
        // too.
        accounting.ClearFailures();
        mapper.fail = mapper.high = false;
        // The object is empty and usable.
        EXPECT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    }
}

using Client = proctest::TestProcess;

// User addresses mean something only in the process they were mapped in. Free may be called from
// any process context, so the block has to unmap in the one that mapped it.
TEST_F(AsioDeviceBufferTest, FreeFromAnotherProcessUnmapsInTheOwners) {
    Client client(L"asiohost.exe");
    Client other(L"other.exe");
    CAsioDeviceBuffer block;
    Request request(64, {{18, 0}});
    // Run makes the client the current process for the lambda. A failing ASSERT inside leaves only
    // the lambda, not the test.
    client.Run([&] {
        ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    });
    EXPECT_EQ(mapper.mapProcess, client.Get().Id());
    other.Run([&] { block.Free(); });
    EXPECT_EQ(mapper.unmaps, 1);
    EXPECT_EQ(mapper.unmapProcess, client.Get().Id());
}

// The same block through the simulated computer's own user views.
class AsioBlockViewTest : public ::testing::Test {
protected:
    // This fixture installs no recorder, so mappings go to the simulated user views. Views and
    // armed faults are global state and are reset on both sides of each test.
    void SetUp() override {
        sim::UserMappings::ResetForTest();
        sim::ResetCreationFaults();
    }
    void TearDown() override {
        sim::UserMappings::ResetForTest();
        sim::ResetCreationFaults();
        EXPECT_TRUE(pool.Clean()) << pool.Report();
    }
    sim::PoolLeakCheck pool;
};

TEST_F(AsioBlockViewTest, TheClientViewAliasesTheBlockAndGoesAtFree) {
    Client client(L"asiohost.exe");
    CAsioDeviceBuffer block;
    Request request(512, {{18, 0}, {18, 1}});
    client.Run([&] {
        ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
    });
    PUCHAR user = (PUCHAR)block.GetUserBlock();
    // Needed because a failed ASSERT within Run does not stop the test, and the code below writes
    // through addresses in this view.
    ASSERT_NE(user, nullptr);
    // The end of the view is compared, not just its start, since halves near the end must also
    // have 32-bit addresses.
    EXPECT_LT((ULONGLONG)(ULONG_PTR)user + block.GetBlockBytes(), 0x100000000ull);
    EXPECT_TRUE(sim::UserMappings::IsLiveView(client.Get(), user, block.GetBlockBytes()));

    // The client writes a half through its view; the kernel renders it from its own address.
    block.SetBufferIndex(1);
    EXPECT_EQ(((AsioStatusBlock*)user)->CurrentHalf, 1u);
    EXPECT_EQ(((AsioStatusBlock*)user)->SwitchCount, 1u);
    AsioBufferMapEntry entry;
    block.GetChannel(1)->FillMapEntry(&entry);
    ULONG sample = 0x12345678u;
    // Writes through the address in the map entry, as a client would, into half 0 of channel 1.
    // With the index at 1 that is the half the next render reads.
    std::memcpy((PUCHAR)(ULONG_PTR)entry.UserHalf0, &sample, sizeof(sample));
    std::vector<ULONG> device(2, 0);
    block.CopyFromAsio((PUCHAR)device.data(), 1, 8, 32);
    // The second word of the device frame belongs to channel 1. Finding the sample there proves
    // that both addresses reach the same memory.
    EXPECT_EQ(device[1], sample);
    EXPECT_EQ(*(ULONG*)(ULONG_PTR)entry.UserHalf0, 0u) << "the client sees the half silenced";

    Client other(L"other.exe");
    other.Run([&] { block.Free(); });
    EXPECT_FALSE(sim::UserMappings::IsLiveView(user));
    EXPECT_EQ(sim::UserMappings::LiveViews(client.Get()), 0u);
    // Shows that Free removed the view, rather than the clean-up at the end of the client's
    // process.
    EXPECT_EQ(sim::UserMappings::RemovedAtProcessEnd(), 0u);
}

TEST_F(AsioBlockViewTest, FreeAfterTheClientEndedIsAccepted) {
    CAsioDeviceBuffer block;
    {
        // The scope destroys the client object and the request before Free runs, so the block
        // cannot depend on either of them.
        Client client(L"asiohost.exe");
        Request request(64, {{16, 0}});
        client.Run([&] {
            ASSERT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32), STATUS_SUCCESS);
        });
        client.Get().Terminate(0);
    }
    // The block holds a reference on the ended process, so Free can still attach to it.
    block.Free();
    EXPECT_FALSE(block.HasBlock());
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
}

TEST_F(AsioBlockViewTest, AViewAboveFourGigabytesOrAFailedMappingIsRefused) {
    Client client(L"asiohost.exe");
    Request request(512, {{18, 0}});
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "view placed high" : "mapping fails");
        sim::UserMappings::SetPlaceViewsHigh(high);
        // The fault is armed only in the round that places views low. With views placed high, the
        // mapping has to succeed first, so that the refusal comes from its address.
        if (!high) sim::FailNextUserMappings(1);
        CAsioDeviceBuffer block;
        client.Run([&] {
            EXPECT_EQ(block.AllocateAndMapForUserSpace(request.Get(), request.Size(), &kStereo32),
                      STATUS_INSUFFICIENT_RESOURCES);
        });
        EXPECT_FALSE(block.HasBlock());
        // In the high round a view did exist for a moment, so zero here means the refusal also
        // unmapped it.
        EXPECT_EQ(sim::UserMappings::LiveViews(client.Get()), 0u);
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kUsba), 0u);
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kMdl), 0u);
    }
    sim::UserMappings::SetPlaceViewsHigh(false);
}

}  // namespace
