// tessivo-sim soak: its command line, a very short run through the whole simulated computer (every
// step passes its checks, the counts add up, the JSON report's fields), and the seed replaying
// the same steps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "Describe.h"
#include "ToolRunner.h"
#include "sim/registry/Registry.h"

namespace {

using tooltest::RunTool;

// The soak's steps change the stored settings as a person would; the tests after it start from a
// fresh registry.
class SoakTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Registry::Instance().Reset(); }
    void TearDown() override { sim::Registry::Instance().Reset(); }
};

// "step N scenario device (choices)" of every step line, without its result.
std::vector<std::string> StepChoices(const std::string& out) {
    std::vector<std::string> steps;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("step ", 0) == 0) steps.push_back(line.substr(0, line.rfind("): ") + 1));
    return steps;
}

TEST_F(SoakTest, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"soak"},
        {"soak", "--minutes"},
        {"soak", "--minutes", "0"},
        {"soak", "--minutes", "-1"},
        {"soak", "--minutes", "2000"},
        {"soak", "--minutes", "x"},
        {"soak", "--minutes", "1", "--seed", "1.5"},
        {"soak", "--minutes", "1", "--seed", "-3"},
        {"soak", "--minutes", "1", "--speed", "0"},
        {"soak", "--minutes", "1", "--speed", "101"},
        {"soak", "--minutes", "1", "uac2-dac"},
        {"soak", "--minutes", "1", "--bogus"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const tooltest::ToolResult r = RunTool(args);
        EXPECT_EQ(r.Status, tessivo_sim::kExitUsage) << r.Err;
        EXPECT_EQ(r.Err.rfind("tessivo-sim soak: ", 0), 0u) << r.Err;
        EXPECT_NE(r.Err.find("usage: tessivo-sim soak --minutes M"), std::string::npos) << r.Err;
        EXPECT_TRUE(r.Out.empty()) << r.Out;
    }
    const tooltest::ToolResult help = RunTool({"soak", "--help"});
    EXPECT_EQ(help.Status, tessivo_sim::kExitOk);
    EXPECT_NE(help.Out.find("--seed N"), std::string::npos) << help.Out;
    const tooltest::ToolResult inline_ = RunTool({"soak", "--minutes=0", "--seed=4"});
    EXPECT_EQ(inline_.Status, tessivo_sim::kExitUsage) << "--name=value is read as --name value";
}

TEST_F(SoakTest, AShortRunPassesEveryStepAndReportsThemInJson) {
    const tooltest::ToolResult r = RunTool({"soak", "--minutes", "0.15", "--speed", "20", "--seed", "5", "--json"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    EXPECT_TRUE(r.Err.empty()) << r.Err;
    const nlohmann::json j = nlohmann::json::parse(r.Out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.Out;
    EXPECT_EQ(j["seed"], 5);
    EXPECT_EQ(j["speed"], 20.0);
    EXPECT_GE(j["machine_seconds"].get<double>(), 0.15 * 60);
    // Usually three steps fit; on a loaded host one may take all the machine time (the paced
    // clock runs on while the soak waits in host time, for a device's removal say).
    const uint64_t steps = j["steps"].get<uint64_t>();
    EXPECT_GE(steps, 1u);
    uint64_t counted = 0;
    for (const nlohmann::json& c : j["counts"]) {
        counted += c["runs"].get<uint64_t>();
        EXPECT_EQ(c["failures"], 0) << c.dump();
    }
    EXPECT_EQ(counted, steps);
    EXPECT_EQ(j["counts"].size(), 10u);
    EXPECT_TRUE(j["failures"].empty()) << j["failures"].dump(2);
    EXPECT_FALSE(j["left_out"].empty()) << "what is broken today is named";
    EXPECT_EQ(j["replay"], "tessivo-sim soak --minutes 0.15 --seed 5 --speed 20.0");
}

TEST_F(SoakTest, TheSameSeedReplaysTheSameSteps) {
    const tooltest::ToolResult first = RunTool({"soak", "--minutes", "0.1", "--speed", "20", "--seed", "11"});
    ASSERT_EQ(first.Status, tessivo_sim::kExitOk) << first.Err << first.Out;
    EXPECT_EQ(first.Out.rfind("Soak: seed 11, 0.10 minutes of machine time", 0), 0u) << first.Out;
    EXPECT_NE(first.Out.find("\nFailures: none (seed 11)\n"), std::string::npos) << first.Out;
    sim::Registry::Instance().Reset();
    const tooltest::ToolResult again = RunTool({"soak", "--minutes", "0.1", "--speed", "20", "--seed", "11"});
    ASSERT_EQ(again.Status, tessivo_sim::kExitOk) << again.Err << again.Out;
    const std::vector<std::string> a = StepChoices(first.Out);
    const std::vector<std::string> b = StepChoices(again.Out);
    ASSERT_FALSE(a.empty()) << first.Out;
    // The steps' machine time may differ a little, and with it how many fit; those both ran agree.
    const size_t common = std::min(a.size(), b.size());
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + common),
              std::vector<std::string>(b.begin(), b.begin() + common));
    const tooltest::ToolResult other = RunTool({"soak", "--minutes", "0.1", "--speed", "20", "--seed", "12"});
    EXPECT_NE(StepChoices(other.Out), a) << "another seed, other steps";
}

}  // namespace
