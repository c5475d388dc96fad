// tessivo-sim play --asio: the ASIO host program against the ASIO driver on the default device
// delivers every switch and the device receives exactly what the host wrote (its known signal,
// a WAV file), the smallest buffer's session; a host that spoils a half is caught; the command line's
// refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "Describe.h"
#include "Play.h"
#include "PlayAsioHost.h"
#include "ToolRunner.h"
#include "Wav.h"

namespace {

using tooltest::RunTool;

nlohmann::json Json(const tooltest::ToolResult& r) { return nlohmann::json::parse(r.Out, nullptr, false); }

TEST(PlayAsioHostArguments, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"play", "--asio", "--buffer-index", "63"},
        {"play", "--asio", "--buffer-index", "-1"},
        {"play", "--asio", "--buffer-index", "1.5"},
        {"play", "--asio", "--rate", "0"},
        {"play", "--asio", "--seconds", "0"},
        {"play", "--asio", "--seconds"},
        {"play", "--asio", "--fault", "other"},
        {"play", "--asio", "--record", "x.wav"},
        {"play", "--asio", "--in", "a.wav", "--rate", "48000"},
        {"play", "--asio", "no-such-option-device", "--bogus"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[2]);
        const tooltest::ToolResult r = RunTool(args);
        EXPECT_EQ(r.Status, tessivo_sim::kExitUsage) << r.Err;
        EXPECT_NE(r.Err.find("usage: tessivo-sim play --asio"), std::string::npos) << r.Err;
    }
    const tooltest::ToolResult help = RunTool({"play", "--asio", "--help"});
    EXPECT_EQ(help.Status, tessivo_sim::kExitOk);
    EXPECT_NE(help.Out.find("--buffer-index"), std::string::npos);
}

// The session's own promises, whatever was played.
void ExpectCleanSession(const nlohmann::json& j, int frames) {
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["driver"]["name"], "Aurvik Tessivo Driver");
    EXPECT_EQ(j["driver"]["buffer_frames"], frames);
    EXPECT_GT(j["host"]["switches"].get<int>(), 4);
    EXPECT_EQ(j["host"]["missed_switches"], 0);
    EXPECT_EQ(j["host"]["repeated_halves"], 0);
    EXPECT_EQ(j["host"]["callbacks_after_stop"], 0);
    EXPECT_EQ(j["host"]["reset_requests"], 0);
    EXPECT_EQ(j["verification"]["equal"], true);
    EXPECT_EQ(j["verification"]["trailing_frames"], 0);
    // One buffer of latency: the device plays half 0 (silence) while the host fills half 1.
    EXPECT_GE(j["verification"]["leading_frames"].get<int>(), frames);
    // Only the half the stop cut off may be missing.
    EXPECT_LE(j["verification"]["tail_frames_cut"].get<int>(), frames);
}

TEST(PlayAsioHost, TheDefaultDeviceReceivesExactlyWhatTheHostWrote) {
    const tooltest::ToolResult r = RunTool({"play", "--asio", "--seconds", "0.5", "--json"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    const nlohmann::json j = Json(r);
    ExpectCleanSession(j, 512);
    EXPECT_EQ(j["road"], "asio");
    EXPECT_EQ(j["driver"]["sample_rate"], 44100.0);
    EXPECT_GT(j["verification"]["matched_frames"].get<int>(), 44100 / 4);
}

TEST(PlayAsioHost, AWavFilePlaysAtItsRate) {
    tooltest::TempFiles files;
    const std::string in = files.File({});
    tessivo_sim::PcmAudio a;
    a.Rate = 48000;
    a.Channels = 2;
    a.ContainerBytes = 2;
    a.Bytes.resize(48000 / 4 * a.FrameBytes());
    for (size_t i = 0; i < a.Bytes.size(); ++i) a.Bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 9) + 1);
    std::string error;
    ASSERT_TRUE(tessivo_sim::WriteWav(in, a, &error)) << error;
    const tooltest::ToolResult r =
        RunTool({"play", "--asio", "--buffer-index", "13", "--in", in, "--seconds", "0.6", "--json"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    const nlohmann::json j = Json(r);
    ExpectCleanSession(j, 480);
    EXPECT_EQ(j["driver"]["sample_rate"], 48000.0);
    EXPECT_EQ(j["verification"]["reference_frames"], 12000);
    EXPECT_EQ(j["verification"]["tail_frames_cut"], 0);
}

TEST(PlayAsioHost, AHalfTheHostSpoilsIsAMismatch) {
    const tooltest::ToolResult r = RunTool({"play", "--asio", "--seconds", "0.5", "--fault", "corrupt-half", "--json"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitNotEqual) << r.Err << r.Out;
    const nlohmann::json j = Json(r);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["verification"]["equal"], false);
    // The 8th half the host wrote starts at frame 7 x 512: everything before it arrived as
    // written, and the first difference lies in it, at its middle sample at the latest.
    EXPECT_GE(j["verification"]["first_mismatch"].get<int>(), 7 * 512);
    EXPECT_LE(j["verification"]["first_mismatch"].get<int>(), 7 * 512 + 256);
}

// The smallest buffer: 64 frames at 48 kHz, a switch every 1.33 ms, on the default (duplex)
// device: the switches come and the device receives exactly what the host wrote. Its read lead
// behind the capture side's paced switches is set by the run's first hint.
TEST(PlayAsioHost, TheSmallestBufferRunsItsSession) {
    const tooltest::ToolResult r =
        RunTool({"play", "--asio", "--rate", "48000", "--buffer-index", "0", "--seconds", "0.3", "--json"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    const nlohmann::json j = Json(r);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["driver"]["buffer_frames"], 64);
    EXPECT_GT(j["host"]["switches"].get<int>(), 50);
    EXPECT_EQ(j["host"]["repeated_halves"], 0);
    EXPECT_EQ(j["host"]["callbacks_after_stop"], 0);
    EXPECT_EQ(j["host"]["reset_requests"], 0);
    EXPECT_GE(j["host"]["interval_max_us"].get<int>(), j["host"]["interval_p50_us"].get<int>());
    EXPECT_EQ(j["verification"]["equal"], true);
    EXPECT_EQ(j["verification"]["trailing_frames"], 0);
    EXPECT_GE(j["verification"]["leading_frames"].get<int>(), 64);
    EXPECT_LE(j["verification"]["tail_frames_cut"].get<int>(), 64);
    EXPECT_GT(j["verification"]["matched_frames"].get<int>(), 48000 / 4);
}

}  // namespace
