// tessivo-sim run through the tool's entry: every built-in device and every descriptor file
// describe accepts starts under the driver module loaded by the PnP manager and ends with
// nothing of the driver left; the text a person reads, the JSON fields, and a start the driver
// refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Describe.h"
#include "ToolRunner.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/registry/Registry.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace tooltest {
namespace {

// Runs the tool's commands inside the test process and compares exit status, standard output and
// error text with what a clean or refused start must give. Most tests go through Run, which puts
// the command word in front, and a run that should succeed is then judged by
// ExpectStartedAndClean. The machine clock, the registry and the pool counts are process-wide
// singletons shared with the tool, so SetUp steps the clock and empties the registry before each
// test. Without the empty registry, a rate stored by an earlier run could change the default rate
// the text and JSON tests expect.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        sim::Registry::Instance().Reset();
    }
    void TearDown() override { sim::Registry::Instance().Reset(); }

    static ToolResult Run(std::vector<std::string> args) {
        // The vector is taken by value, so the insertion stays local. Run({}) executes {"run"},
        // and Run({"--json"}) executes {"run", "--json"}.
        args.insert(args.begin(), "run");
        return RunTool(args);
    }

    // A run that started the device and ended clean.
    static void ExpectStartedAndClean(const ToolResult& r) {
        EXPECT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err;
        EXPECT_TRUE(r.Err.empty()) << r.Err;
        EXPECT_NE(r.Out.find("Driver Aurvik_Tessivo loaded and started the device\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("  KSCATEGORY_AUDIO \"Wave\"  \\??\\USB#"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("Filter \"Wave\" read through its handle: "), std::string::npos) << r.Out;
        // The counts belong to one run, not to the process: a test that starts many devices in a
        // row still expects one load and one unload from each.
        EXPECT_NE(r.Out.find("; driver unloaded (1 load, 1 unload)\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("Pool blocks outstanding: PcCr 0, USBA 0, BPMT 0, PcLs 0\n"), std::string::npos) << r.Out;
        const std::string last = "Nothing outstanding: the driver is unloaded and no pool block of its tags is left\n";
        // Guards the subtraction below: with output shorter than the closing line the unsigned
        // difference would wrap and substr would throw. A failed ASSERT leaves only this helper,
        // and the calling test goes on.
        ASSERT_GE(r.Out.size(), last.size());
        // Comparing the tail, not searching for the text, also proves that nothing is printed
        // after the closing line.
        EXPECT_EQ(r.Out.substr(r.Out.size() - last.size()), last);
    }

    // A member, so it lives until the test's last run is over; what File returns is passed
    // straight to --descriptors.
    TempFiles files_;
};

TEST_F(RunTest, EveryBuiltInDeviceStartsAndEndsClean) {
    for (const auto& entry : sim::usb::audio::AudioDeviceCatalog()) {
        const std::string name(entry.Name);
        SCOPED_TRACE(name);
        // A device that describe cannot handle stops the test here, before any start is tried.
        ASSERT_EQ(RunTool({"describe", name}).Status, tessivo_sim::kExitOk);
        const ToolResult r = Run({name});
        ExpectStartedAndClean(r);
        EXPECT_NE(r.Out.find("Device " + name + " plugged in as USB\\VID_"), std::string::npos) << r.Out;
        // The same device from its descriptor file.
        ExpectStartedAndClean(Run({"--descriptors", files_.File(RawBytes(name))}));
    }
}

// Whatever describe makes of a file, run makes the same of it: a file the driver accepts starts,
// one it refuses fails the start with the same status.
TEST_F(RunTest, DescriptorFilesStartWhenDescribeAcceptsThem) {
    // Counts the files that took the accepting branch; without the check after the loop, an empty
    // corpus or one with only refused files would pass.
    size_t accepted = 0;
    for (const auto& file : std::filesystem::directory_iterator(TESSIVO_SOURCE_DIR "/fuzz/corpus")) {
        const std::string path = file.path().string();
        SCOPED_TRACE(path);
        const ToolResult described = RunTool({"describe", "--descriptors", path});
        const ToolResult r = Run({"--descriptors", path});
        if (described.Status == tessivo_sim::kExitOk) {
            ++accepted;
            ExpectStartedAndClean(r);
        } else {
            EXPECT_EQ(r.Status, described.Status) << r.Err;
            // The ten characters from "0x" on are the prefix and eight hex digits, such as
            // 0xC00000BB. Only this code must match, so the two commands may word their errors
            // differently. Without the ASSERT, a message with no code would make substr throw.
            const size_t status = described.Err.find("0x");
            ASSERT_NE(status, std::string::npos) << described.Err;
            EXPECT_NE(r.Err.find(described.Err.substr(status, 10)), std::string::npos) << r.Err;
        }
    }
    EXPECT_GT(accepted, 0u);
}

TEST_F(RunTest, TheDefaultDeviceInText) {
    const ToolResult r = Run({});
    ExpectStartedAndClean(r);
    // Each fragment is searched for separately, so their order in the output is not checked. A
    // fragment holding several lines does require those lines to be adjacent, as with pin 0 and
    // its first range. The two literals for pin 1 have no comma between them and form one
    // fragment.
    for (const char* line : {
             "  KSCATEGORY_RENDER \"Wave\"  \\??\\USB#VID_1209&PID_7E51#",
             "  KSCATEGORY_CAPTURE \"Wave\"  \\??\\USB#VID_1209&PID_7E51#",
             "Filter \"Wave\" read through its handle: 4 pins, 4 nodes\n",
             "  pin 0: in, sink, KSCATEGORY_AUDIO\n    range pcm 2 ch 16..16 bits 44100..768000 Hz\n",
             "    range pcm 2 ch 32..32 bits 44100..768000 Hz raw\n    jack: none (error 1)\n",
             "  pin 1: out, bridge, KSNODETYPE_SPEAKER\n    range analog\n"
             "    jack: channels 0x3, color 0x000000, connection type 0, location 2/0, connected\n",
             "  node 2: KSNODETYPE_MUTE, mute 0\n  node 3: KSNODETYPE_VOLUME, volume level 0\n",
             "Rates: default 44100 Hz, 44100..768000 Hz, DSD supported\n",
             "Endpoints:\n  render  {",
             "\n  capture {",
         }) {
        EXPECT_NE(r.Out.find(line), std::string::npos) << line << "\n" << r.Out;
    }
}

// The README's example is what the command prints (after the banner, which carries the version).
TEST_F(RunTest, TheReadmeExampleIsTheOutput) {
    std::ifstream readme(TESSIVO_SOURCE_DIR "/tools/tessivo-sim/README.md");
    ASSERT_TRUE(readme.is_open());
    std::string line, example;
    bool inExample = false;
    // The example starts after the line that matches the command exactly and ends at the first
    // empty line, so the output shown in the README must not contain one.
    while (std::getline(readme, line)) {
        if (line == "    $ tessivo-sim run") {
            inExample = true;
        } else if (inExample && line.empty()) {
            break;
        } else if (inExample) {
            // Four spaces are the README's code indentation and the rest belongs to the output: "
            // pin 0" becomes "  pin 0".
            ASSERT_EQ(line.rfind("    ", 0), 0u) << line;
            example += line.substr(4) + "\n";
        }
    }
    const ToolResult r = RunTool({"run"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err;
    const size_t banner = r.Out.find('\n') + 1;
    // Also catches a README without the command line, since the example is then empty and has no
    // banner.
    ASSERT_EQ(example.rfind("Tessivo simulated computer ", 0), 0u) << example;
    EXPECT_EQ(example.substr(example.find('\n') + 1), r.Out.substr(banner));
}

TEST_F(RunTest, JsonFields) {
    const ToolResult r = Run({"--json"});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err;
    EXPECT_TRUE(r.Err.empty()) << r.Err;
    // ordered_json keeps the fields as printed; plain json would sort the keys and the order check
    // below would fail.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.Out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "instance_id", "started", "interfaces", "filter", "rates",
                                              "endpoints", "removal", "pool", "outstanding"}));
    EXPECT_EQ(j["device"], "uac2-dac");
    EXPECT_EQ(j["instance_id"].get<std::string>().rfind("USB\\VID_1209&PID_7E51\\", 0), 0u);
    size_t wave = 0;
    for (const auto& i : j["interfaces"]) {
        if (i["reference_string"] == "Wave") ++wave;
        EXPECT_EQ(i["symbolic_link"].get<std::string>().rfind("\\??\\USB#", 0), 0u);
    }
    // One "Wave" for each of the categories audio, render and capture; interfaces with another
    // reference string may be listed and are not counted.
    EXPECT_EQ(wave, 3u);
    const auto& filter = j["filter"];
    EXPECT_EQ(filter["opened"], true);
    // An ASSERT because the pins are indexed below.
    ASSERT_EQ(filter["pins"].size(), 4u);
    const auto& speaker = filter["pins"][1];
    EXPECT_EQ(speaker["data_flow"], "out");
    EXPECT_EQ(speaker["communication"], "bridge");
    EXPECT_EQ(speaker["category"], "KSNODETYPE_SPEAKER");
    EXPECT_EQ(speaker["ranges"], nlohmann::json::array({"analog"}));
    EXPECT_EQ(speaker["jack_error"], 0);
    EXPECT_EQ(speaker["jack"]["channel_mapping"], 3);
    EXPECT_EQ(speaker["jack"]["connected"], true);
    // A pin without a jack description has a null jack and a nonzero error, where the speaker pin
    // has an object and error 0.
    EXPECT_TRUE(filter["pins"][0]["jack"].is_null());
    EXPECT_EQ(filter["pins"][0]["jack_error"], 1);
    EXPECT_EQ(filter["nodes"][3]["type"], "KSNODETYPE_VOLUME");
    EXPECT_EQ(filter["nodes"][3]["volume_level"]["error"], 0);
    // A property that does not fit the node is printed as null: the volume node has no mute, while
    // node 2 has one.
    EXPECT_TRUE(filter["nodes"][3]["mute"].is_null());
    EXPECT_EQ(filter["nodes"][2]["mute"]["value"], 0);
    EXPECT_EQ(j["rates"]["default_hz"], 44100);
    EXPECT_EQ(j["rates"]["max_hz"], 768000);
    EXPECT_EQ(j["rates"]["dsd_native"], true);
    EXPECT_TRUE(j["endpoints"]["render"].is_string());
    EXPECT_TRUE(j["endpoints"]["capture"].is_string());
    EXPECT_EQ(j["removal"]["removed"], true);
    EXPECT_EQ(j["removal"]["driver_loaded"], false);
    std::vector<std::string> tags;
    for (const auto& p : j["pool"]) {
        tags.push_back(p["tag"]);
        EXPECT_EQ(p["outstanding"], 0);
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"PcCr", "USBA", "BPMT", "PcLs"}));
    EXPECT_EQ(j["outstanding"], 0);
}

TEST_F(RunTest, AStartTheDriverRefusesNamesTheStatus) {
    const char* const tags[] = {"PcCr", "USBA", "BPMT", "PcLs"};
    // Counts taken beforehand, in the order of tags, so blocks already outstanding in this process
    // are not blamed on the refused start.
    std::vector<uint64_t> before;
    for (const char* tag : tags) {
        before.push_back(sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tag)));
    }
    const ToolResult r = Run({"--descriptors", files_.File(RefusedBytes())});
    EXPECT_EQ(r.Status, tessivo_sim::kExitDriverRefused);
    EXPECT_TRUE(OneLine(r.Err)) << r.Err;
    EXPECT_NE(r.Err.find("the driver did not start the device: 0xC00000BB (STATUS_NOT_SUPPORTED)"), std::string::npos)
        << r.Err;
    // The output is exactly one line ending in a newline; empty output fails as well, because "\n"
    // differs from "".
    EXPECT_EQ(FirstLine(r.Out) + "\n", r.Out);
    // The failed start left nothing behind either.
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tags[i])),
                  before[i])
            << tags[i];
    }
}

TEST_F(RunTest, BadInputBeforeTheJob) {
    const ToolResult unknown = Run({"no-such-device"});
    EXPECT_EQ(unknown.Status, tessivo_sim::kExitBadInput);
    EXPECT_NE(unknown.Err.find("unknown device 'no-such-device'"), std::string::npos) << unknown.Err;
    const ToolResult missing = Run({"--descriptors", "/nonexistent/tessivo/descriptors.bin"});
    EXPECT_EQ(missing.Status, tessivo_sim::kExitBadInput);
    EXPECT_TRUE(OneLine(missing.Err)) << missing.Err;
    const ToolResult help = Run({"--help"});
    EXPECT_EQ(help.Status, tessivo_sim::kExitOk);
    // rfind with position 0 tests for a prefix. The word run in it tells this help from the tool's
    // general usage text.
    EXPECT_EQ(help.Out.rfind("usage: tessivo-sim run", 0), 0u) << help.Out;
}

}  // namespace
}  // namespace tooltest
