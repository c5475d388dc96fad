// tessivo-sim play --asio --fault skip-output-ready: a host that never calls outputReady still
// gets every switch, and the device plays exactly what it wrote, on a device with inputs
// (duplex) and on one without (render only).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "Play.h"
#include "ToolRunner.h"

namespace {

TEST(PlayAsioOutputReady, AHostThatNeverCallsOutputReadyIsPlayedAsItWrote) {
    for (const char* device : {"uac2-dac", "uac2-dac-render"}) {
        SCOPED_TRACE(device);
        const tooltest::ToolResult r =
            tooltest::RunTool({"play", "--asio", device, "--seconds", "0.5", "--fault", "skip-output-ready", "--json"});
        ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
        const nlohmann::json j = nlohmann::json::parse(r.Out, nullptr, false);
        ASSERT_TRUE(j.is_object());
        EXPECT_GT(j["host"]["switches"].get<int>(), 30);
        EXPECT_EQ(j["host"]["reset_requests"], 0);
        EXPECT_EQ(j["verification"]["equal"], true);
        EXPECT_EQ(j["verification"]["first_heard_host_frame"], 0);
        EXPECT_GT(j["verification"]["matched_frames"].get<int>(), 44100 / 4);
    }
}

}  // namespace
