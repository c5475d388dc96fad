// tessivo-sim's command line through tessivo_sim::Main, the entry main() calls: the test signal
// played with no arguments at all, run and its registry file kept between runs, help and
// command lines it cannot understand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Describe.h"
#include "Main.h"
#include "ToolRunner.h"
#include "sim/kernel/Clock.h"
#include "sim/registry/Registry.h"

namespace tooltest {
namespace {

constexpr wchar_t kMarkerKey[] = L"\\Registry\\Machine\\SOFTWARE\\Tessivo Tool Test";
// The registry keeps any value type as written; the marker's is arbitrary.
constexpr uint32_t kMarkerType = 0x54455353;

class MainTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        sim::Registry::Instance().Reset();
        registryFile_ = (std::filesystem::temp_directory_path() /
                         ("tessivo-sim-registry-" + std::to_string(getpid()) + ".reg"))
                            .string();
        std::filesystem::remove(registryFile_);
    }
    void TearDown() override {
        std::filesystem::remove(registryFile_);
        sim::Registry::Instance().Reset();
    }

    // The main job on the default device: the driver started, "Wave" registered, and nothing of
    // the driver left once it was unloaded.
    static void ExpectMainJob(const ToolResult& r) {
        EXPECT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err;
        EXPECT_TRUE(r.Err.empty()) << r.Err;
        EXPECT_EQ(r.Out.rfind("Tessivo simulated computer ", 0), 0u) << r.Out;
        EXPECT_NE(r.Out.find("Device uac2-dac plugged in as USB\\VID_1209&PID_7E51\\"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("  KSCATEGORY_AUDIO \"Wave\"  \\??\\USB#VID_1209&PID_7E51#"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("Pool blocks outstanding: PcCr 0, USBA 0, BPMT 0, PcLs 0\n"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("\nNothing outstanding: "), std::string::npos) << r.Out;
    }

    // The default rate the run's filter answered.
    static std::string DefaultRateLine(const ToolResult& r) {
        const size_t at = r.Out.find("Rates: default ");
        return at == std::string::npos ? "" : r.Out.substr(at, r.Out.find('\n', at) - at);
    }

    std::string registryFile_;
};

// Without arguments the test signal plays on the default device and the check is printed.
static void ExpectPlayedAndVerified(const ToolResult& r) {
    EXPECT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    EXPECT_TRUE(r.Err.empty()) << r.Err;
    // One second at the driver's default rate.
    unsigned frames = 0, rate = 0;
    ASSERT_EQ(std::sscanf(r.Out.c_str(), "Device uac2-dac\nPlayed test signal: %u frames, %u Hz, 2 channels, 16-bit",
                          &frames, &rate),
              2)
        << r.Out;
    EXPECT_EQ(frames, rate);
    EXPECT_NE(r.Out.find("Verification: the device received exactly what was played (" + std::to_string(frames) +
                         " frames"),
              std::string::npos)
        << r.Out;
}

TEST_F(MainTest, WithoutArgumentsTheTestSignalPlays) {
    ExpectPlayedAndVerified(RunTool({}));
    ExpectMainJob(RunTool({"run"}));
    // The machine clock the caller set is back after the play.
    EXPECT_EQ(sim::MachineClock::Instance().GetMode(), sim::MachineClock::Mode::Stepped);

    // Some systems start a program with no argv[0] at all.
    const char* none[] = {nullptr};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    ToolResult r;
    r.Status = tessivo_sim::Main(0, none, out, err);
    r.Out = ReadAll(out);
    r.Err = ReadAll(err);
    ExpectPlayedAndVerified(r);
}

TEST_F(MainTest, TheRegistryFileIsCreatedThenLoaded) {
    sim::Registry& registry = sim::Registry::Instance();
    const uint32_t marker = 7;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&marker);
    ASSERT_TRUE(registry.WriteValue(kMarkerKey, L"Marker", kMarkerType, {bytes, bytes + sizeof marker}).Ok());

    // The first run has no file yet and saves the registry into a new one. Its device starts for
    // the first time, at 44100 Hz.
    ToolResult first = RunTool({"run", "--registry", registryFile_});
    ExpectMainJob(first);
    EXPECT_EQ(DefaultRateLine(first), "Rates: default 44100 Hz, 44100..768000 Hz, DSD supported");
    ASSERT_TRUE(std::filesystem::is_regular_file(registryFile_));

    // The next run loads it, with or without the command word: the device starts again, with the
    // rate Windows stored for its render endpoint (the one its pin took at the first start).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--registry", registryFile_}, {"--registry", registryFile_}}) {
        registry.Reset();
        ASSERT_FALSE(registry.KeyExists(kMarkerKey));
        const ToolResult again = RunTool(args);
        ExpectMainJob(again);
        EXPECT_EQ(DefaultRateLine(again), "Rates: default 44100 Hz, 44100..768000 Hz, DSD supported");
        sim::RegValue value;
        ASSERT_TRUE(registry.ReadValue(kMarkerKey, L"Marker", &value).Ok());
        EXPECT_EQ(value.type, kMarkerType);
        EXPECT_EQ(value.data, std::vector<uint8_t>(bytes, bytes + sizeof marker));
    }
}

// A device whose pins take no 16-bit samples: the audio service stores a format in a container
// the pin takes (24 bits), and the next start keeps the rate of the first.
TEST_F(MainTest, ADeviceWithoutSixteenBitSamplesKeepsItsRateOnTheNextRun) {
    const ToolResult first = RunTool({"run", "quirk-0644-8045", "--registry", registryFile_});
    ASSERT_EQ(first.Status, tessivo_sim::kExitOk) << first.Err;
    EXPECT_EQ(DefaultRateLine(first), "Rates: default 44100 Hz, 44100..192000 Hz, DSD not supported");
    sim::Registry::Instance().Reset();
    const ToolResult again = RunTool({"run", "quirk-0644-8045", "--registry", registryFile_});
    ASSERT_EQ(again.Status, tessivo_sim::kExitOk) << again.Err;
    EXPECT_EQ(DefaultRateLine(again), "Rates: default 44100 Hz, 44100..192000 Hz, DSD not supported");
}

TEST_F(MainTest, ARegistryThatCannotBeUsedIsBadInput) {
    {
        std::ofstream damaged(registryFile_, std::ios::binary);
        damaged << "this is no registry\n";
    }
    struct Case {
        const char* Name;
        std::string Path;
        const char* Reason;
    };
    const Case cases[] = {
        {"damaged", registryFile_, "not a registry file"},
        {"a directory", std::filesystem::temp_directory_path().string(), "is not a regular file"},
        {"a device", "/dev/zero", "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ToolResult r = RunTool({"run", "--registry", c.Path});
        EXPECT_EQ(r.Status, tessivo_sim::kExitBadInput);
        EXPECT_TRUE(OneLine(r.Err)) << r.Err;
        EXPECT_NE(r.Err.find(c.Path), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
        // Refused before the job: no description.
        EXPECT_EQ(r.Out.find("Device "), std::string::npos) << r.Out;
    }
    // The damaged file is left as it was.
    std::ifstream in(registryFile_);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "this is no registry");
}

TEST_F(MainTest, HelpAndCommandLinesItCannotUnderstand) {
    for (const char* help : {"--help", "-h", "help"}) {
        SCOPED_TRACE(help);
        const ToolResult r = RunTool({help});
        EXPECT_EQ(r.Status, tessivo_sim::kExitOk);
        EXPECT_EQ(r.Out.rfind("usage: tessivo-sim", 0), 0u) << r.Out;
        EXPECT_TRUE(r.Err.empty());
    }
    struct Case {
        std::vector<std::string> Args;
        const char* Reason;
    };
    const Case cases[] = {
        {{"bogus"}, "unknown command 'bogus'"},
        {{"--bogus"}, "run: unknown option '--bogus'"},
        {{"run", "uac2-dac", "extra"}, "more than one device named"},
        {{"run", "--rates", "44100"}, "--rates applies to --descriptors only"},
        {{"run", "--registry"}, "--registry needs a file name"},
        {{"--registry"}, "--registry needs a file name"},
        {{"run", "--registry", ""}, "--registry needs a file name"},
        {{"describe", "--bogus"}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reason);
        const ToolResult r = RunTool(c.Args);
        EXPECT_EQ(r.Status, tessivo_sim::kExitUsage);
        EXPECT_NE(FirstLine(r.Err).find(c.Reason), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("usage: tessivo-sim"), std::string::npos) << r.Err;
        EXPECT_TRUE(r.Out.empty()) << r.Out;
    }
}

}  // namespace
}  // namespace tooltest
