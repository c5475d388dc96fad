// A render pin opened, run and closed through the device library on the default device: the
// library's own stream writes (CKsPin::WriteData with a KSSTREAM_HEADER) carry a per-channel ramp
// through the kernel driver, and the device's OUT endpoint receives it intact and in order.
#include <windows.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "DevInfo.h"
#include "PnpMachine.h"
#include "sim/kernel/Clock.h"

namespace {

using devtest::PnpMachine;

constexpr ULONG kRate = 44100;   // the rate a first start offers
constexpr ULONG kChannels = 2;
constexpr ULONG kFrameBytes = kChannels * 2;
constexpr ULONG kLeadMs = 40;    // written ahead of the play position, as a shared-mode client does

// Sample n of channel c holds n * channels + c + 1 (never 0: silence is told apart).
std::vector<uint8_t> Ramp(ULONG frames)
{
    std::vector<uint8_t> out(frames * kFrameBytes);
    for (ULONG n = 0; n < frames; ++n) {
        for (ULONG c = 0; c < kChannels; ++c) {
            const uint16_t v = (uint16_t)(n * kChannels + c + 1);
            out[(n * kChannels + c) * 2] = (uint8_t)v;
            out[(n * kChannels + c) * 2 + 1] = (uint8_t)(v >> 8);
        }
    }
    return out;
}

class LibraryRenderPinTest : public ::testing::Test {
protected:
    // The paced clock: a loaded host slows the machine down instead of making its USB frames
    // late.
    void SetUp() override { sim::MachineClock::Instance().SetPaced(2.0); }
    void TearDown() override { sim::MachineClock::Instance().SetRealTime(); }

    // Bytes the device received after the silence before the stream.
    std::vector<uint8_t> Heard()
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t start = 0;
        while (start + kFrameBytes <= received_.size() &&
               std::all_of(received_.begin() + (ptrdiff_t)start, received_.begin() + (ptrdiff_t)(start + kFrameBytes),
                           [](uint8_t b) { return b == 0; })) {
            start += kFrameBytes;
        }
        return std::vector<uint8_t>(received_.begin() + (ptrdiff_t)start, received_.end());
    }

    // One IOCTL_KS_WRITE_STREAM through the library; the bytes the pin took.
    static ULONG Write(CKsPin* pin, const uint8_t* data, ULONG bytes)
    {
        KSSTREAM_HEADER header = {};
        header.Size = sizeof(header);
        header.FrameExtent = header.DataUsed = bytes;
        header.Data = const_cast<uint8_t*>(data);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        DWORD taken = 0;
        EXPECT_EQ(pin->WriteData(&header, &overlapped), S_OK);
        EXPECT_TRUE(GetOverlappedResult(pin->GetHandle(), &overlapped, &taken, TRUE));
        CloseHandle(overlapped.hEvent);
        return taken;
    }

    std::mutex lock_;
    std::vector<uint8_t> received_;
    uint32_t subslot_ = 0;
};

TEST_F(LibraryRenderPinTest, ARampWrittenThroughTheLibraryReachesTheDeviceIntact)
{
    PnpMachine machine(TESSIVO_DRIVER_MODULE);
    const std::wstring id = machine.PlugBuiltInStreaming(
        PnpMachine::BuiltInDevices().front(), [this](uint32_t, uint32_t subslot, const uint8_t* data, uint32_t length) {
            std::lock_guard<std::mutex> guard(lock_);
            subslot_ = subslot;
            received_.insert(received_.end(), data, data + length);
        });
    ASSERT_FALSE(id.empty());

    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    ASSERT_TRUE(info.makeActiveDeviceList());
    ASSERT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
    CKsAudFilter2* filter = info.getCurrentSelected();
    ASSERT_NE(filter, nullptr);
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = (WORD)kChannels;
    format.nSamplesPerSec = kRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = (WORD)kFrameBytes;
    format.nAvgBytesPerSec = kRate * kFrameBytes;
    CKsAudPin* pin = filter->CreateRenderPin(&format);
    ASSERT_NE(pin, nullptr);

    // Half a second of ramp (a few laps of the cyclic buffer), then silence so that its last
    // bytes leave the buffer too.
    const std::vector<uint8_t> ramp = Ramp(kRate / 2);
    std::vector<uint8_t> stream = ramp;
    stream.resize(ramp.size() + kRate / 5 * kFrameBytes, 0);
    const ULONG lead = kRate * kLeadMs / 1000 * kFrameBytes;
    size_t written = 0;
    auto feed = [&] {
        KSAUDIO_POSITION position = {};
        EXPECT_EQ(pin->GetPosition(&position), S_OK);
        const ULONGLONG queued = written > position.PlayOffset ? written - position.PlayOffset : 0;
        if (queued >= lead || written == stream.size()) return;
        ULONG bytes = (ULONG)std::min<size_t>(lead - queued, stream.size() - written);
        bytes -= bytes % kFrameBytes;
        written += Write(pin, stream.data() + written, bytes);
    };
    EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), S_OK);
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), S_OK);
    feed();   // the lead goes in before the device starts
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), S_OK);
    const ULONGLONG deadline = sim::MachineClock::Instance().Now() + 3ull * 10000000;
    while (written < stream.size() && sim::MachineClock::Instance().Now() < deadline) {
        feed();
        Sleep(5);
    }
    EXPECT_EQ(written, stream.size());
    // The device has the whole ramp once what follows it reached the OUT endpoint.
    while (Heard().size() < ramp.size() + kFrameBytes && sim::MachineClock::Instance().Now() < deadline) Sleep(5);
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), S_OK);
    pin->ClosePin();

    EXPECT_EQ(subslot_, 2u);
    const std::vector<uint8_t> heard = Heard();
    ASSERT_GE(heard.size(), ramp.size());
    EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), heard.begin())) << "the device heard another stream";
}

}  // namespace
