// What the device's OUT endpoint played during an ASIO host's session, and the check that it is
// exactly the host's signal: for the end-to-end tests of this folder that look at the device.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AsioHost.h"
#include "AsioTestSupport.h"
#include "PnpMachine.h"
#include "sim/kernel/Clock.h"

namespace asiotest {

// The paced clock: a loaded host slows the machine down instead of making USB frames late.
struct PacedClock {
    PacedClock() { sim::MachineClock::Instance().SetPaced(1.0); }
    ~PacedClock() { sim::MachineClock::Instance().SetRealTime(); }
    PacedClock(const PacedClock&) = delete;
    PacedClock& operator=(const PacedClock&) = delete;
};

// A stretch the device played at one rate.
struct PlayedRun {
    uint32_t Rate = 0;
    std::vector<uint8_t> Bytes;
};

// Records every payload of a device's OUT endpoint, cut where its rate changes.
class DeviceRecording {
public:
    // Plugs the built-in device `name` with its streaming parts; its instance id, or "".
    std::wstring Plug(devtest::PnpMachine& machine, const std::string& name)
    {
        auto received = [this](uint32_t rate, uint32_t channels, uint32_t subslot, const uint8_t* data,
                               uint32_t length) {
            std::lock_guard<std::mutex> guard(lock_);
            channels_ = channels;
            subslot_ = subslot;
            if (runs_.empty() || runs_.back().Rate != rate) runs_.push_back({rate, {}});
            runs_.back().Bytes.insert(runs_.back().Bytes.end(), data, data + length);
        };
        return machine.PlugBuiltInStreamingAtRate(name, received);
    }

    void Forget()
    {
        std::lock_guard<std::mutex> guard(lock_);
        runs_.clear();
    }

    // The last stretch the device played at `rate`.
    PlayedRun LastRunAt(uint32_t rate)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
            if (it->Rate == rate) return *it;
        }
        return {};
    }

    // After the silence before the host's first half, the device plays the host's signal from
    // its frame 0, frame after frame on every channel, nothing lost, altered, repeated or out
    // of order, and then nothing but silence; all the host wrote into its last buffers but the
    // halves the stop cut off.
    void ExpectTheHostsStream(const PlayedRun& run, const asiohost::SessionReport& report)
    {
        ASSERT_FALSE(run.Bytes.empty()) << "nothing played at " << run.Rate << " Hz";
        ASSERT_EQ(subslot_, 4u);
        const size_t frameBytes = channels_ * subslot_;
        const size_t frames = run.Bytes.size() / frameBytes;
        auto sample = [&](size_t frame, uint32_t channel) {
            int32_t v = 0;
            std::memcpy(&v, &run.Bytes[frame * frameBytes + channel * subslot_], sizeof(v));
            return v;
        };
        auto silent = [&](size_t frame) {
            for (uint32_t c = 0; c < channels_; ++c)
                if (sample(frame, c) != 0) return false;
            return true;
        };
        // A restart at the rate already playing continues the same stretch: the new buffers'
        // stream is the last one that starts from host frame 0 after silence.
        auto startsTheSignal = [&](size_t frame) {
            for (uint32_t c = 0; c < channels_; ++c)
                if (sample(frame, c) != asiohost::HostSignal(c, 0)) return false;
            return frame == 0 || silent(frame - 1);
        };
        size_t at = frames;
        while (at > 0 && !startsTheSignal(at - 1)) --at;
        ASSERT_GT(at, 0u) << "the host's signal never starts at " << run.Rate << " Hz";
        --at;
        size_t end = frames;
        while (end > at && silent(end - 1)) --end;
        size_t next = 0;
        for (; at < end; ++at, ++next) {
            bool same = true;
            for (uint32_t c = 0; c < channels_; ++c) same = same && sample(at, c) == asiohost::HostSignal(c, next);
            if (!same) break;
        }
        EXPECT_GE(at, end) << "host frame " << next << " is not what plays: " << std::hex << sample(at, 0);
        const size_t half = (size_t)report.BufferSize;
        EXPECT_GE(next + 4 * half, (size_t)report.OutputFramesWritten);
        EXPECT_LE(next, (size_t)report.OutputFramesWritten);
    }

private:
    std::mutex lock_;
    std::vector<PlayedRun> runs_;
    uint32_t channels_ = 0;
    uint32_t subslot_ = 0;
};

// A machine with the ASIO driver registered and one built-in device whose OUT endpoint is
// recorded, on the paced clock.
class RecordedDeviceTest : public MachineTest {
protected:
    // Registers the driver as its installer does and plugs `name`; its instance id.
    std::wstring RegisterAndPlug(const std::string& name)
    {
        CreateSystemKeys();
        AsioHostProcess installer(L"regsvr32.exe");
        EXPECT_EQ(installer.CallServer("DllRegisterServer"), S_OK);
        const std::wstring device = recording.Plug(machine, name);
        EXPECT_FALSE(device.empty());
        return device;
    }

    PacedClock paced_;
    DeviceRecording recording;
};

}  // namespace asiotest
