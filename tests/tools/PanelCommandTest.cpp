// tessivo-sim panel: the control panel opened with built-in devices plugged in, the scripted
// user's click, slider move and rate pick, the dialog's state in text and JSON, and its picture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ToolRunner.h"
#include "sim/registry/Registry.h"

namespace {

using tooltest::RunTool;

// Width and height from a PNG file's header, or {0, 0} when it is not a PNG file.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    unsigned char head[24] = {};
    f.read(reinterpret_cast<char*>(head), sizeof(head));
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!f || !std::equal(signature, signature + 8, head)) return {0, 0};
    auto be = [&](int at) {
        return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) | head[at + 3];
    };
    return {be(16), be(20)};
}

// The panel stores what its user picks (the active device, the buffer size, the rate); each test
// starts, and leaves, a fresh registry.
class PanelCommand : public ::testing::Test {
protected:
    void SetUp() override { sim::Registry::Instance().Reset(); }
    void TearDown() override { sim::Registry::Instance().Reset(); }
};

TEST_F(PanelCommand, TwoDevicesAClickASliderMoveAndAPicture)
{
    const std::string png =
        (std::filesystem::temp_directory_path() / ("tessivo-panel-" + std::to_string(getpid()) + ".png")).string();
    const auto r = RunTool({"panel", "uac2-dac", "uac1-fs", "--click", "1", "--slider", "20", "--png", png, "--json"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const nlohmann::json j = nlohmann::json::parse(r.Out);
    EXPECT_EQ(j["rows"], nlohmann::json({"Tessivo DAC", "Tessivo Compact"}));
    EXPECT_EQ(j["selectedRow"], 1);
    EXPECT_EQ(j["setting"], "Tessivo Compact");
    EXPECT_NE(j["activeDevice"].get<std::string>().find("PID_7E53"), std::string::npos) << "the clicked device is active";
    EXPECT_EQ(j["buffer"]["text"], "704 Samples");
    EXPECT_EQ(j["buffer"]["slider"], 20);
    EXPECT_TRUE(j["rate"]["enabled"].get<bool>());
    EXPECT_EQ(j["rate"]["shown"], "44100 Hz");
    const auto size = PngSize(png);
    EXPECT_GT(size.first, 300u);
    EXPECT_GT(size.second, 150u);
    std::filesystem::remove(png);
}

TEST_F(PanelCommand, PickingARateSizesTheBufferForIt)
{
    const auto r = RunTool({"panel", "--slider", "14", "--rate", "96000"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("Sampling rate: 96000 Hz (enabled)"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Buffer size: 1024 Samples"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  > Tessivo DAC"), std::string::npos) << r.Out;
}

TEST_F(PanelCommand, BadCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"panel", "--slider", "63"}, 2},
        {{"panel", "--click"}, 2},
        {{"panel", "--bogus"}, 2},
        {{"panel", "no-such-device"}, 1},
        {{"panel", "--rate", "12345"}, 1},   // not offered by the device
    };
    for (const Case& c : cases) {
        const auto r = RunTool(c.args);
        EXPECT_EQ(r.Status, c.status) << c.args.back();
        EXPECT_FALSE(r.Err.empty());
    }
    EXPECT_EQ(RunTool({"panel", "--help"}).Status, 0);
}

}  // namespace
