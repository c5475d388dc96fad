// The private pin items through the real driver, from a simulated user process: every malformed
// buffers request is refused with its status and leaves no pool and no view behind; a good one
// maps a block whose status block and map entries the client reads in its own process; the
// event, start and output-delay items take only what they may; the render client's first
// half switch happens when it reports its start.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <UsbAudioPrivate.h>

#include <cstring>
#include <string>
#include <vector>

#include "AsioPinClient.h"
#include "WaveDevice.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"
#include "sim/process/UserMappings.h"

namespace asioprops {
namespace {

using e2ewave::PoolBlocks;

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr uint32_t kInt32 = 18;
constexpr uint32_t kDsdMsb = 33;

// Each test runs its body inside one simulated client process. Pool counts per tag are taken
// before that process and the device exist and compared again after both are gone, so a block that
// a test leaks shows up as a difference.
class AsioPinPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::UserMappings::ResetForTest();
        for (const char* tag : kTags) baseline_.push_back(PoolBlocks(tag));
        process_ = new sim::Process(L"asio-client.exe");
    }
    // The order matters: the client ends first, then the device stops, and only then are views and
    // pool blocks counted, since the baseline was taken with neither present. The clock goes back
    // to stepped because one test scales it.
    void TearDown() override {
        process_->Terminate(0);
        process_->Release();
        e2ewave::StopDevice();
        sim::MachineClock::Instance().SetStepped();
        EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
        // A view that process termination had to remove would no longer be live, so the check
        // above would miss it; this counter catches it.
        EXPECT_EQ(sim::UserMappings::RemovedAtProcessEnd(), 0u) << "a view outlived its pin";
        sim::UserMappings::ResetForTest();
        for (size_t i = 0; i < baseline_.size(); ++i) {
            EXPECT_EQ(PoolBlocks(kTags[i]), baseline_[i]) << kTags[i] << " blocks left behind";
        }
    }
    // Runs `body` in the client process with the device started.
    void InClient(const std::string& device, const std::function<void()>& body, bool streaming = false) {
        // ASSERT_EQ returns from this helper when the device does not start, so the body is then
        // skipped, while the test function itself carries on to its end.
        ASSERT_EQ(streaming ? e2ewave::StartStreamingDevice(device) : e2ewave::StartDevice(device), "");
        sim::RunInProcess(*process_, body);
    }
    size_t Views() const { return sim::UserMappings::LiveViews(*process_); }

    static constexpr const char* kTags[] = {"PcCr", "USBA", "PcLs"};
    std::vector<uint64_t> baseline_;
    sim::Process* process_ = nullptr;
};

// One malformed request: the bytes go in as the property's instance, and `name` labels a failure
// through SCOPED_TRACE.
struct BadRequest {
    const char* name;
    std::vector<uint8_t> instance;
    NTSTATUS expected;
};

// Every refusal is checked three ways: its status, an unchanged pool count and no mapped view. All
// rows share one stopped pin, so a row that did create a block would also disturb those after it.
TEST_F(AsioPinPropertiesTest, MalformedBuffersRequestsAreRefusedAndLeaveNothingBehind) {
    InClient("uac2-dac", [&] {
        PinClient pin(e2ewave::FilterLink(), false);
        ASSERT_EQ(pin.Error(), "");
        const WAVEFORMATEX& f = pin.Format();
        ASSERT_EQ(f.nChannels, 2u);
        const uint32_t channels = f.nChannels;
        // With no entries the request is 8 bytes; growing it to 12 gives a whole header and half
        // of one 8-byte entry.
        std::vector<uint8_t> shortOne = BuffersRequest(1, 512, {});
        shortOne.resize(12, 0);
        // A zero count, or a length too short for the count, expects
        // STATUS_INVALID_DEVICE_REQUEST; a fitting length with a bad value expects
        // STATUS_INVALID_PARAMETER. The wrap row claims 0x20000000 channels: times 8 bytes is
        // 2^32, which is 0 in 32 bits, so a 32-bit sum would ask for just 8 bytes and the 16
        // supplied would seem enough. The row with too many channels really supplies three
        // entries, 32 bytes, so length is not the reason for its refusal.
        const BadRequest rows[] = {
            {"fewer than 16 instance bytes", shortOne, STATUS_INVALID_DEVICE_REQUEST},
            {"no channel", BuffersRequest(0, 512, {{kInt32, 0}}), STATUS_INVALID_DEVICE_REQUEST},
            {"two channels in 16 bytes", BuffersRequest(2, 512, {{kInt32, 0}}), STATUS_INVALID_DEVICE_REQUEST},
            {"a channel count whose entries wrap 32 bits", BuffersRequest(0x20000000, 512, {{kInt32, 0}}),
             STATUS_INVALID_DEVICE_REQUEST},
            {"more channels than the pin has",
             BuffersRequest(channels + 1, 512, {{kInt32, 0}, {kInt32, 1}, {kInt32, 0}}), STATUS_INVALID_PARAMETER},
            {"no samples", BuffersRequest(1, 0, {{kInt32, 0}}), STATUS_INVALID_PARAMETER},
            {"an odd sample count", BuffersRequest(1, 511, {{kInt32, 0}}), STATUS_INVALID_PARAMETER},
            {"DSD samples that are no whole device words", BuffersRequest(1, 516, {{kDsdMsb, 0}}),
             STATUS_INVALID_PARAMETER},
            {"a type beyond the converter table", BuffersRequest(1, 512, {{42, 0}}), STATUS_INVALID_PARAMETER},
            {"the largest type number", BuffersRequest(1, 512, {{0xFFFFFFFF, 0}}), STATUS_INVALID_PARAMETER},
            {"PCM and DSD mixed", BuffersRequest(2, 512, {{kInt32, 0}, {kDsdMsb, 1}}), STATUS_INVALID_PARAMETER},
            {"a device channel outside the frame", BuffersRequest(1, 512, {{kInt32, channels}}),
             STATUS_INVALID_PARAMETER},
            {"the largest device channel", BuffersRequest(1, 512, {{kInt32, 0xFFFFFFFF}}), STATUS_INVALID_PARAMETER},
            {"a block beyond 32 bits", BuffersRequest(2, 0x80000000u, {{20, 0}, {20, 1}}), STATUS_INVALID_PARAMETER},
            {"three halves beyond the cyclic buffer", BuffersRequest(1, 1u << 20, {{kInt32, 0}}),
             STATUS_INVALID_PARAMETER},
        };
        // Taken after the pin exists, because the pin's stream owns blocks with this tag itself.
        const uint64_t usba = PoolBlocks("USBA");
        for (const BadRequest& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet, row.instance).status, row.expected);
            EXPECT_EQ(PoolBlocks("USBA"), usba);
            EXPECT_EQ(Views(), 0u);
        }
        // Without a block there is nothing to get, whatever the buffer.
        for (ULONG bytes : {0u, 28u, 56u}) {
            // 56 bytes is the room two channels need for their map entries, 28 the room for one,
            // so the refusal cannot come from the size alone.
            EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet, {}, bytes).status,
                      STATUS_INVALID_DEVICE_REQUEST);
        }
        // Only a stopped pin takes buffers.
        ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        // The request is well formed, so the pin's state is the only thing that can refuse it.
        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet,
                          BuffersRequest(1, 512, {{kInt32, 0}}))
                      .status,
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Views(), 0u);
        ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(PoolBlocks("USBA"), usba);
    });
}

// Follows one block through its life: refused while the request is too short, created once, read
// through GET, cleared by a second GET and removed by closing the pin.
TEST_F(AsioPinPropertiesTest, ABlockIsMappedOnceIntoTheClientAndGoesWithThePin) {
    InClient("uac2-dac", [&] {
        PinClient pin(e2ewave::FilterLink(), false);
        ASSERT_EQ(pin.Error(), "");
        const uint64_t usba = PoolBlocks("USBA");
        // Two 32-bit channels of 512 samples: 16 + 2 x 4 x 512 bytes, one view.
        const std::vector<uint8_t> request = BuffersRequest(2, 512, {{kInt32, 1}, {kInt32, 0}});
        // One channel short of the instance the count asks for: 24 bytes are needed.
        std::vector<uint8_t> truncated(request.begin(), request.begin() + 16);
        // Sent before any block exists, so the refusal is due to the length and not to the rule of
        // one block per pin.
        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet, truncated).status,
                  STATUS_INVALID_DEVICE_REQUEST);
        ASSERT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet, request).status, STATUS_SUCCESS);
        EXPECT_EQ(Views(), 1u);
        EXPECT_GT(PoolBlocks("USBA"), usba);
        // A block is made once per pin.
        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet, request).status,
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Views(), 1u);

        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet, {}, 0).status,
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet, {}, 55).status,
                  STATUS_INVALID_DEVICE_REQUEST);
        Reply map = Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet, {}, 56);
        ASSERT_EQ(map.status, STATUS_SUCCESS);
        AsioBufferMapEntry entries[2];
        std::memcpy(entries, map.value.data(), sizeof(entries));
        // Entries keep the order of the request, which asked for channel 1 first, and are not
        // sorted by device channel.
        EXPECT_EQ(entries[0].DeviceChannelIndex, 1u);
        EXPECT_EQ(entries[1].DeviceChannelIndex, 0u);
        for (const AsioBufferMapEntry& e : entries) {
            EXPECT_EQ(e.AsioSampleType, kInt32);
            // The 512 samples requested cover both halves, so each has 256, and half 1 starts 4 x
            // 256 = 1024 bytes after half 0.
            EXPECT_EQ(e.HalfSamples, 256u);
            EXPECT_EQ(e.UserHalf1 - e.UserHalf0, 4u * 256);
        }
        // The layout as the client sees it: the status block, then the channels in order.
        EXPECT_EQ(entries[1].UserHalf0 - entries[0].UserHalf0, 16u + 2048 - 16);
        // The status block lies in the 16 bytes before the first channel's half 0. Volatile forces
        // a fresh read each time, as the driver writes to this memory too.
        auto* block = reinterpret_cast<volatile AsioStatusBlock*>((uintptr_t)entries[0].UserHalf0 - 16);
        EXPECT_TRUE(sim::UserMappings::IsLiveView(*process_, (const void*)block, 16 + 2 * 2048));
        // A new block starts on half 1, so the first switch goes to half 0.
        EXPECT_EQ(block->CurrentHalf, 1u);
        EXPECT_EQ(block->SwitchCount, 1u);
        EXPECT_EQ(block->DeviceStatus, 0u);
        // Every GET hands the halves back silent.
        auto* half1 = reinterpret_cast<volatile uint32_t*>((uintptr_t)entries[1].UserHalf1);
        // Index 255 is the last sample of the last half: 16 + 2048 + 1024 + 4 x 255 = 4108, and
        // its four bytes end the 4112-byte block. Clearing that stopped early would leave it set.
        half1[255] = 0x11223344;
        ASSERT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet, {}, 56).status, STATUS_SUCCESS);
        EXPECT_EQ(half1[255], 0u);

        // The pin's end takes the view and the block with it.
        pin.ClosePin();
        EXPECT_EQ(Views(), 0u);
        EXPECT_LT(PoolBlocks("USBA"), usba);   // the stream's own blocks went too
    });
}

// Has the simulation place the view above 4 GB and expects the request to fail with nothing kept:
// no view, no additional pool block and no mark that the pin already has a block. This one uses a
// capture pin.
TEST_F(AsioPinPropertiesTest, AViewAbove4GbIsRefusedAndUndone) {
    InClient("uac2-dac", [&] {
        PinClient pin(e2ewave::FilterLink(), true);
        ASSERT_EQ(pin.Error(), "");
        const uint64_t usba = PoolBlocks("USBA");
        sim::UserMappings::SetPlaceViewsHigh(true);
        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet,
                          BuffersRequest(1, 512, {{kInt32, 0}}))
                      .status,
                  STATUS_INSUFFICIENT_RESOURCES);
        sim::UserMappings::SetPlaceViewsHigh(false);
        EXPECT_EQ(Views(), 0u);
        EXPECT_EQ(PoolBlocks("USBA"), usba);
        // Nothing was kept: the next request makes the block.
        EXPECT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet,
                          BuffersRequest(1, 512, {{kInt32, 0}}))
                      .status,
                  STATUS_SUCCESS);
        EXPECT_EQ(Views(), 1u);
    });
}

// The rows form one sequence on one pin, so their order is part of the test: attempts with no
// event held, then the event taken, then refusals while it is held, then the release, and last a
// different event.
TEST_F(AsioPinPropertiesTest, TheEventIsTakenFromTheCallersProcessOnceAndGivenBackOnlyByItsHandle) {
    InClient("uac2-dac", [&] {
        PinClient pin(e2ewave::FilterLink(), false);
        ASSERT_EQ(pin.Error(), "");
        HANDLE event = CreateEventW(NULL, FALSE, FALSE, L"AsioPinPropertiesTestEvent");
        HANDLE other = CreateEventW(NULL, FALSE, FALSE, NULL);
        // Opening by name gives a second handle to the same event, with the right to wait but not
        // to set.
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, L"AsioPinPropertiesTestEvent");
        ASSERT_NE(event, nullptr);
        ASSERT_NE(waitOnly, nullptr);
        // Windows handles carry at most 32 significant bits, so cutting one to four bytes loses
        // nothing.
        auto handleBytes = [](HANDLE h) { return U32((uint32_t)(uintptr_t)h); };
        const struct {
            const char* name;
            ULONG id;
            ULONG verb;
            std::vector<uint8_t> instance;
            NTSTATUS expected;
        } rows[] = {
            {"a GET of the event", KSPROPERTY_USBAUDIO_ASIO_EVENT, kGet, handleBytes(event),
             STATUS_INVALID_DEVICE_REQUEST},
            {"a 2-byte handle", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, {1, 0}, STATUS_INVALID_DEVICE_REQUEST},
            {"handle 0", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, U32(0), STATUS_INVALID_DEVICE_REQUEST},
            {"a handle that is not an event", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, handleBytes(pin.Filter()),
             STATUS_OBJECT_TYPE_MISMATCH},
            {"a handle the process does not have", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, U32(0x7FF0),
             STATUS_INVALID_HANDLE},
            {"an event the client may not set", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, handleBytes(waitOnly),
             STATUS_ACCESS_DENIED},
            {"a release before any event", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kSet, handleBytes(event),
             STATUS_INVALID_DEVICE_REQUEST},
            {"the event", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, handleBytes(event), STATUS_SUCCESS},
            {"a second event", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, handleBytes(other), STATUS_INVALID_DEVICE_REQUEST},
            {"the same event again", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, handleBytes(event),
             STATUS_INVALID_DEVICE_REQUEST},
            {"a GET of the release", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kGet, handleBytes(event),
             STATUS_INVALID_DEVICE_REQUEST},
            {"a release of another handle", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kSet, handleBytes(other),
             STATUS_INVALID_DEVICE_REQUEST},
            {"a release of handle 0", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kSet, U32(0),
             STATUS_INVALID_DEVICE_REQUEST},
            {"a 3-byte release", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kSet, {1, 0, 0},
             STATUS_INVALID_DEVICE_REQUEST},
            {"the release", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kSet, handleBytes(event), STATUS_SUCCESS},
            {"the release again", KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kSet, handleBytes(event),
             STATUS_INVALID_DEVICE_REQUEST},
            {"another event after the release", KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, handleBytes(other),
             STATUS_SUCCESS},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // A GET row offers a 4-byte value buffer so that its refusal is not about missing
            // room.
            EXPECT_EQ(Private(pin.Pin(), row.id, row.verb, row.instance, row.verb == kGet ? 4 : 0).status,
                      row.expected);
        }
        // The pin's end drops the event it still holds.
        pin.ClosePin();
        CloseHandle(event);
        CloseHandle(other);
        CloseHandle(waitOnly);
    });
}

// Covers three things: what the render-only items refuse and accept, what basic support says for
// all five items, and that a capture pin does not take the render items.
TEST_F(AsioPinPropertiesTest, StartAndOutputDelayAreRenderItemsAndEveryItemAnswersBasicSupport) {
    InClient("uac2-dac", [&] {
        PinClient render(e2ewave::FilterLink(), false);
        ASSERT_EQ(render.Error(), "");
        // A start report without halves would run the render engine behind the port's back.
        EXPECT_EQ(Private(render.Pin(), KSPROPERTY_USBAUDIO_ASIO_START, kSet).status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Private(render.Pin(), KSPROPERTY_USBAUDIO_OUTPUT_DELAY, kSet, {8, 0}).status,
                  STATUS_INVALID_DEVICE_REQUEST);
        // Any lead is taken and clamped; the largest value does not overflow the arithmetic.
        for (uint32_t ms : {0u, 8u, 768u, 0xFFFFFFFFu}) {
            EXPECT_EQ(Private(render.Pin(), KSPROPERTY_USBAUDIO_OUTPUT_DELAY, kSet, U32(ms)).status, STATUS_SUCCESS);
        }
        // Basic support is expected to list GET for the event items too, even though the event
        // test has a GET of them refused; the flags do not promise that a verb succeeds.
        const struct {
            ULONG id;
            ULONG access;
        } items[] = {
            {KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet | kSet | kBasic},
            {KSPROPERTY_USBAUDIO_ASIO_EVENT, kGet | kSet | kBasic},
            {KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, kGet | kSet | kBasic},
            {KSPROPERTY_USBAUDIO_ASIO_START, kSet | kBasic},
            {KSPROPERTY_USBAUDIO_OUTPUT_DELAY, kSet | kBasic},
        };
        for (const auto& item : items) {
            SCOPED_TRACE(item.id);
            // Basic support answers by buffer size: 2 bytes are too small, 4 bytes receive just
            // the access flags, and a full KSPROPERTY_DESCRIPTION receives a structure whose
            // AccessFlags must agree.
            EXPECT_EQ(Private(render.Pin(), item.id, kBasic, {}, 2).status, STATUS_BUFFER_TOO_SMALL);
            Reply flags = Private(render.Pin(), item.id, kBasic, {}, 4);
            ASSERT_EQ(flags.status, STATUS_SUCCESS);
            ULONG access = 0;
            std::memcpy(&access, flags.value.data(), 4);
            EXPECT_EQ(access, item.access);
            Reply description = Private(render.Pin(), item.id, kBasic, {}, sizeof(KSPROPERTY_DESCRIPTION));
            ASSERT_EQ(description.status, STATUS_SUCCESS);
            KSPROPERTY_DESCRIPTION d;
            std::memcpy(&d, description.value.data(), sizeof(d));
            EXPECT_EQ(d.AccessFlags, item.access);
        }
        // The capture pin has neither item.
        PinClient capture(e2ewave::FilterLink(), true);
        ASSERT_EQ(capture.Error(), "");
        EXPECT_NE(Private(capture.Pin(), KSPROPERTY_USBAUDIO_ASIO_START, kSet).status, STATUS_SUCCESS);
        EXPECT_NE(Private(capture.Pin(), KSPROPERTY_USBAUDIO_OUTPUT_DELAY, kSet, U32(8)).status, STATUS_SUCCESS);
    });
}

// A render-only client: the pin primes a half and signals at RUN; the client's start flips the
// halves and queues the half it filled.
TEST_F(AsioPinPropertiesTest, TheRenderClientIsSignalledAtRunAndItsStartSwitchesTheHalves) {
    // Set before the device starts, so that it streams with the clock running at this scale;
    // TearDown restores stepping.
    sim::MachineClock::Instance().SetScaled(0.5);
    InClient(
        "uac2-dac",
        [&] {
            PinClient pin(e2ewave::FilterLink(), false);
            ASSERT_EQ(pin.Error(), "");
            HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
            // Buffers come first, while the pin is stopped, because a pin in ACQUIRE refuses them.
            ASSERT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kSet,
                              BuffersRequest(2, 1024, {{kInt32, 0}, {kInt32, 1}}))
                          .status,
                      STATUS_SUCCESS);
            Reply map = Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_BUFFERS, kGet, {}, 56);
            ASSERT_EQ(map.status, STATUS_SUCCESS);
            AsioBufferMapEntry entries[2];
            std::memcpy(entries, map.value.data(), sizeof(entries));
            auto* block = reinterpret_cast<volatile AsioStatusBlock*>((uintptr_t)entries[0].UserHalf0 - 16);
            ASSERT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_EVENT, kSet, U32((uint32_t)(uintptr_t)event)).status,
                      STATUS_SUCCESS);
            ASSERT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_OUTPUT_DELAY, kSet, U32(4)).status, STATUS_SUCCESS);
            // Streaming states are climbed one at a time, STOP, ACQUIRE, PAUSE, RUN, and descended
            // the same way at the end.
            ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
            ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            // A zero timeout only polls, which shows that reaching PAUSE has not signalled the
            // client.
            EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
            ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
            // Entering RUN primes and signals once; no half has switched yet.
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
            EXPECT_EQ(block->CurrentHalf, 1u);
            EXPECT_EQ(block->SwitchCount, 1u);
            // The client works on half 0 and reports it: the kernel flips to it.
            block->SwitchCount = 0;
            // The count was set to 0 just before, so the 1 expected below can only come from a
            // switch made after that.
            ASSERT_EQ(Private(pin.Pin(), KSPROPERTY_USBAUDIO_ASIO_START, kSet).status, STATUS_SUCCESS);
            // The start's own service pass flips, or the engine's next one when a pass was
            // running at that moment.
            for (int i = 0; i < 200 && block->CurrentHalf != 0u; ++i) Sleep(1);
            // The loop gives up after 200 sleeps, so a switch that never happens fails here
            // instead of hanging the test.
            EXPECT_EQ(block->CurrentHalf, 0u);
            EXPECT_EQ(block->SwitchCount, 1u);
            EXPECT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            EXPECT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
            EXPECT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
            pin.ClosePin();
            CloseHandle(event);
        },
        true);
}

}  // namespace
}  // namespace asioprops
