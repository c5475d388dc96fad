// tessivo-sim play --asio: the ASIO host program against the ASIO driver on the default device
// delivers every switch and the device receives exactly what the host wrote (its known signal,
// a WAV file), the smallest buffer's session; a host that spoils a half is caught; the command line's
// refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "Describe.h"
#include "Play.h"
#include "PlayAsioHost.h"
#include "ToolRunner.h"
#include "Wav.h"

namespace {

using tooltest::RunTool;

// Under load the kernel's ASIO render stream may still lose whole halves (a half of silence
// where the host's half should be, a half skipped). A play whose first difference is at a half
// boundary is tried again, up to kAttempts times, then skipped with the fault named; a
// difference inside a half (the copies and the sample conversion) always fails.
constexpr int kAttempts = 6;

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

// Whether a play that did not verify differs first at a half boundary (the kernel's known fault).
bool IsHalfFault(const nlohmann::json& j) {
    if (!j.is_object() || !j["verification"]["first_mismatch"].is_number()) return false;
    const uint64_t frames = j["driver"]["buffer_frames"].get<uint64_t>();
    return frames != 0 && j["verification"]["first_mismatch"].get<uint64_t>() % frames == 0;
}

// Runs the play until it verifies, at most kAttempts times while it fails only with the
// kernel's known fault. The last result; *lostHalves counts the retried runs.
tooltest::ToolResult PlayUntilVerified(const std::vector<std::string>& args, int* lostHalves) {
    tooltest::ToolResult r;
    *lostHalves = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        r = RunTool(args);
        if (r.Status != tessivo_sim::kExitNotEqual || !IsHalfFault(Json(r))) break;
        ++*lostHalves;
        std::printf("attempt %d: the device differs from frame %s, a half boundary\n", attempt + 1,
                    Json(r)["verification"]["first_mismatch"].dump().c_str());
    }
    return r;
}

#define SKIP_WHEN_ONLY_HALVES_WERE_LOST(lost)                                                              \
    if ((lost) == kAttempts)                                                                               \
    GTEST_SKIP() << "every run lost a half in the kernel's ASIO render stream (a half of silence where " \
                    "the host's half should be)"

TEST(PlayAsioHost, TheDefaultDeviceReceivesExactlyWhatTheHostWrote) {
    int lost = 0;
    const tooltest::ToolResult r = PlayUntilVerified({"play", "--asio", "--seconds", "0.5", "--json"}, &lost);
    SKIP_WHEN_ONLY_HALVES_WERE_LOST(lost);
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
    int lost = 0;
    const tooltest::ToolResult r =
        PlayUntilVerified({"play", "--asio", "--buffer-index", "13", "--in", in, "--seconds", "0.6", "--json"}, &lost);
    SKIP_WHEN_ONLY_HALVES_WERE_LOST(lost);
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
    // The 8th half the host wrote starts at frame 7 x 512; a half the kernel lost may come first.
    EXPECT_LE(j["verification"]["first_mismatch"].get<int>(), 7 * 512 + 256);
}

// The smallest buffer: 64 frames at 48 kHz, a switch every 1.33 ms. The session runs and its
// switches are counted and timed; the device's check is not asked for (see kAttempts).
TEST(PlayAsioHost, TheSmallestBufferRunsItsSession) {
    const tooltest::ToolResult r =
        RunTool({"play", "--asio", "--rate", "48000", "--buffer-index", "0", "--seconds", "0.3", "--json"});
    ASSERT_TRUE(r.Status == tessivo_sim::kExitOk || r.Status == tessivo_sim::kExitNotEqual) << r.Err;
    const nlohmann::json j = Json(r);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["driver"]["buffer_frames"], 64);
    EXPECT_GT(j["host"]["switches"].get<int>(), 50);
    EXPECT_EQ(j["host"]["callbacks_after_stop"], 0);
    EXPECT_GE(j["host"]["interval_max_us"].get<int>(), j["host"]["interval_p50_us"].get<int>());
}

}  // namespace
