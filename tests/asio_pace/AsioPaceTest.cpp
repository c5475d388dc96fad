// tessivo-sim play --asio at the smallest buffers (64 and 128 frames, 44.1 and 48 kHz) on a
// high-speed render-only device, a full-speed duplex device and a high-speed duplex device: the
// ASIO host's switches come on the buffer's own period, not on the USB transfers' 1 ms, and the
// device receives exactly what the host wrote.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "Play.h"
#include "ToolRunner.h"

namespace {

struct PaceCase {
    const char* Name;
    const char* Device;
    const char* Rate;
    const char* BufferIndex;
    int Frames;
};

const PaceCase kCases[] = {
    {"HighSpeedRenderOnly64At48k", "uac2-dac-render", "48000", "0", 64},
    {"HighSpeedRenderOnly64At44k1", "uac2-dac-render", "44100", "0", 64},
    {"HighSpeedRenderOnly128At48k", "uac2-dac-render", "48000", "2", 128},
    {"HighSpeedRenderOnly128At44k1", "uac2-dac-render", "44100", "2", 128},
    {"FullSpeedDuplex64At48k", "uac1-fs", "48000", "0", 64},
    {"FullSpeedDuplex64At44k1", "uac1-fs", "44100", "0", 64},
    {"FullSpeedDuplex128At48k", "uac1-fs", "48000", "2", 128},
    {"FullSpeedDuplex128At44k1", "uac1-fs", "44100", "2", 128},
    {"HighSpeedDuplex64At48k", "uac2-dac", "48000", "0", 64},
    {"HighSpeedDuplex64At44k1", "uac2-dac", "44100", "0", 64},
    {"HighSpeedDuplex128At48k", "uac2-dac", "48000", "2", 128},
    {"HighSpeedDuplex128At44k1", "uac2-dac", "44100", "2", 128},
};

constexpr double kSeconds = 1.0;

class AsioPaceTest : public testing::TestWithParam<PaceCase> {};

TEST_P(AsioPaceTest, SwitchesFollowTheBuffersPeriod) {
    const PaceCase& c = GetParam();
    const tooltest::ToolResult r = tooltest::RunTool({"play", "--asio", c.Device, "--buffer-index", c.BufferIndex,
                                                      "--rate", c.Rate, "--seconds", std::to_string(kSeconds), "--json"});
    const nlohmann::json j = nlohmann::json::parse(r.Out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.Err << r.Out;
    ASSERT_EQ(j["driver"]["buffer_frames"], c.Frames);
    const nlohmann::json& h = j["host"];
    const double periodUs = c.Frames * 1e6 / std::stod(c.Rate);
    const double switches = h["switches"].get<double>();
    // One switch per period over the session (the USB transfers' pace gave one per
    // millisecond, more than one per period at 64 frames).
    EXPECT_GT(switches, 0.9 * kSeconds * 1e6 / periodUs);
    EXPECT_LT(switches, 1.15 * kSeconds * 1e6 / periodUs + 60);
    // Switches beyond the session's periods are halves the client wrote ahead of the device at
    // the start, a latency it keeps to the end: a render-only start fills what its halves use,
    // not the whole buffer the engine's largest transfer needs (that was 50 to 60 ms).
    EXPECT_LT((switches - kSeconds * 1e6 / periodUs) * periodUs, 30000.0) << r.Out;
    // The typical interval is the period (it was 1 ms at 64 frames, 1 or 2 ms alternating).
    EXPECT_NEAR(h["interval_p50_us"].get<double>(), periodUs, 0.04 * periodUs);
    // The kernel switches on the period; a loaded host's thread may still wake up to a USB frame
    // late (a render-only client more often: each of its switches waits for its last start
    // report), and a render-only start waits for the engine's first transfer once. At the
    // transfers' pace a fifth to two thirds of the switches counted as missed.
    EXPECT_LE(h["missed_switches"].get<double>(), switches / 20) << r.Out;
    EXPECT_EQ(h["repeated_halves"], 0);
    EXPECT_EQ(h["callbacks_after_stop"], 0);
    EXPECT_EQ(h["reset_requests"], 0);
    EXPECT_EQ(r.Status, tessivo_sim::kExitOk) << r.Out;
    EXPECT_EQ(j["verification"]["equal"], true) << r.Out;
    EXPECT_EQ(j["verification"]["trailing_frames"], 0);
    EXPECT_LE(j["verification"]["tail_frames_cut"].get<int>(), c.Frames);
    EXPECT_GT(j["verification"]["matched_frames"].get<double>(), 0.8 * kSeconds * std::stod(c.Rate));
}

INSTANTIATE_TEST_SUITE_P(SmallestBuffers, AsioPaceTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.Name); });

}  // namespace
