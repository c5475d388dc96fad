// tessivo-sim describe through the tool's entry: every built-in device, descriptor files with and
// without --rates, malformed files, paths that are no file, bad arguments, and the stability of
// the JSON form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Describe.h"
#include "ToolRunner.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/usb/DescriptorSet.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace {

using tessivo_sim::DescribeOptions;
using tooltest::OneLine;

// Feeds command lines to the describe command and checks the exit status, stdout and stderr
// together. Run puts the word describe in front of the arguments, hands them to RunTool and keeps
// both streams in out_ and error_; the next Run overwrites them, so a test has to check or copy
// them first. Descriptor files start from the raw bytes of a built-in device, some deliberately
// damaged, and File turns them into paths. Failures fall into three exit codes: a command line
// that makes no sense, input that is missing or malformed, and a well-formed set the driver turns
// down. In these failure cases stdout must stay empty.
class DescribeTest : public ::testing::Test {
protected:
    void SetUp() override { sim::MachineClock::Instance().SetStepped(); }
    std::string File(const std::vector<uint8_t>& bytes) { return files_.File(bytes); }
    static std::vector<uint8_t> RawBytes(const std::string& name) { return tooltest::RawBytes(name); }

    // tessivo-sim describe `args`.
    int Run(const std::vector<std::string>& args) {
        std::vector<std::string> words{"describe"};
        words.insert(words.end(), args.begin(), args.end());
        tooltest::ToolResult r = tooltest::RunTool(words);
        out_ = r.Out;
        error_ = r.Err;
        return r.Status;
    }

    std::string out_;
    std::string error_;

private:
    tooltest::TempFiles files_;
};

TEST_F(DescribeTest, EveryBuiltInDevice) {
    struct Expect {
        const char* Name;
        const char* Render;
        const char* Capture;
        const char* Uac;
    };
    const Expect cases[] = {
        {"uac2-dac", "1", "2", "2.0"},        {"uac2-dac-render", "1", "null", "2.0"},
        {"uac2-selector", "1", "null", "2.0"}, {"uac1-fs", "1", "2", "1.0"},
        {"quirk-0499-1504", "1", "2", "2.0"}, {"quirk-1686-00dd", "1", "2", "1.0"},
        {"quirk-0644-8045", "1", "2", "2.0"}, {"quirk-20b1-0002", "1", "2", "2.0"},
    };
    // Ties the table to the catalog: a built-in device added there fails here until it gets a row
    // with its expected streams and version.
    ASSERT_EQ(sim::usb::audio::AudioDeviceCatalog().size(), std::size(cases));
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Run({c.Name, "--json"}), tessivo_sim::kExitOk) << error_;
        EXPECT_NE(out_.find(std::string("\"render_stream\": ") + c.Render), std::string::npos);
        // The stream values are pasted in as bare JSON, so "null" in the table matches the literal
        // null of a device with no capture side, while "2" matches interface number 2.
        EXPECT_NE(out_.find(std::string("\"capture_stream\": ") + c.Capture), std::string::npos);
        EXPECT_NE(out_.find(std::string("\"uac_version\": \"") + c.Uac + "\""), std::string::npos);
        const std::string json = out_;
        ASSERT_EQ(Run({c.Name}), tessivo_sim::kExitOk) << error_;
        // Only the render stream is checked in the text form. Every row has a render interface
        // number, whereas Capture may hold "null", which is the JSON spelling.
        EXPECT_NE(out_.find(std::string("RenderStream: interface ") + c.Render), std::string::npos);
        // The same device gives the same JSON every time.
        ASSERT_EQ(Run({c.Name, "--json"}), tessivo_sim::kExitOk);
        EXPECT_EQ(out_, json);
    }
    // Counts all outstanding blocks of the tag, with no baseline taken beforehand, so each of the
    // runs above must have given back everything the driver allocated, and so must whatever ran
    // earlier in this process.
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName("USBA")), 0u);
}

TEST_F(DescribeTest, TheDefaultDeviceInText) {
    ASSERT_EQ(Run({}), tessivo_sim::kExitOk) << error_;
    // Entries that end in a newline pin the whole rest of their line, so extra text after them
    // fails the test. The clock source and feedback entries have none and match only up to their
    // last word, which leaves the remainder of those lines free to change.
    for (const char* line : {
             "Device 1209:7e51, USB 2.00, high speed, USB Audio Class 2.0\n",
             "Quirks: none\n",
             "  ClockSource(5)    clock source, internal_programmable, 48000 Hz, range 44100..768000 Hz, valid",
             "  Feature(2)        feature unit, source 1, 3 channels: master mute, ch1 volume, ch2 volume\n",
             "  interface 1: render, terminal 1, RenderStream, 4 alternates\n",
             "    alt 3: 2 ch, 32-bit in 4-byte subslots, pcm\n",
             "      feedback IN 0x81 isochronous, no sync, feedback",
             "  interface 2: capture, terminal 7, CaptureStream, 4 alternates\n",
             "CaptureStream: interface 2\n",
         }) {
        EXPECT_NE(out_.find(line), std::string::npos) << line << "\n---\n" << out_;
    }
}

TEST_F(DescribeTest, QuirksAppearByName) {
    ASSERT_EQ(Run({"quirk-0499-1504"}), tessivo_sim::kExitOk) << error_;
    // The newline after the last name makes this the end of the list: a further quirk printed
    // after all_interfaces would break the match, as would a different order.
    EXPECT_NE(out_.find("Quirks: implicit_feedback, vendor_class_interfaces, all_interfaces\n"), std::string::npos);
    ASSERT_EQ(Run({"quirk-1686-00dd", "--json"}), tessivo_sim::kExitOk) << error_;
    EXPECT_NE(out_.find("\"packet_length_prefix\""), std::string::npos);
}

TEST_F(DescribeTest, ADescriptorFileWithItsRates) {
    const std::string path = File(RawBytes("uac2-dac"));
    ASSERT_EQ(Run({"--descriptors", path, "--rates", "44100,48000,96000", "--json"}), tessivo_sim::kExitOk)
        << error_;
    // The lowest and highest of the three rates given become the ends of the offered range:
    // 44100,48000,96000 has to show up as 44100 and 96000. A UAC 2.0 device reports its rates in
    // answer to clock requests, not in its descriptors, so the file alone cannot supply them.
    EXPECT_NE(out_.find("\"min_hz\": 44100"), std::string::npos);
    EXPECT_NE(out_.find("\"max_hz\": 96000"), std::string::npos);
    // Without --rates the clock offers the whole family up to 768 kHz.
    ASSERT_EQ(Run({"--descriptors=" + path, "--json"}), tessivo_sim::kExitOk) << error_;
    EXPECT_NE(out_.find("\"max_hz\": 768000"), std::string::npos);
    // A UAC 1.0 file names its rates in its own descriptors.
    ASSERT_EQ(Run({"--descriptors", File(RawBytes("uac1-fs"))}), tessivo_sim::kExitOk) << error_;
    EXPECT_NE(out_.find("44100/48000/96000 Hz"), std::string::npos) << out_;
}

TEST_F(DescribeTest, MalformedFilesGiveOneLineAndNoOutput) {
    std::vector<uint8_t> good = RawBytes("uac2-dac");
    // Each variant breaks one rule of the framing. Cutting 5 bytes leaves the configuration
    // shorter than its wTotalLength claims, and one extra zero makes the file longer than it.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> deviceOnly(good.begin(), good.begin() + 18);
    std::vector<uint8_t> notADevice = good;
    // Byte 1 is the descriptor type, and 2 means configuration. The length byte before it still
    // says 18, so only the type gives the file away.
    notADevice[1] = 2;
    // One byte more than the largest framed set; what it holds does not matter.
    std::vector<uint8_t> tooLong = good;
    // The limit of 65553 is the 18-byte device descriptor plus 65535, the most a 16-bit
    // wTotalLength can state. The file still begins with a valid set followed by zeros, so it
    // would also qualify for "bytes follow"; the expected reason requires the size check to come
    // first.
    tooLong.resize(sim::usb::kMaxRawDescriptorBytes + 1);
    struct Case {
        const char* Name;
        std::string Path;
        const char* Reason;
    };
    // The File calls run while the table is being built, so all six files exist before the first
    // command starts, and each path has to stay valid until its own turn in the loop.
    const Case cases[] = {
        {"empty", File({}), "fewer than the 18-byte device descriptor"},
        {"device descriptor only", File(deviceOnly), "no configuration descriptor"},
        {"truncated configuration", File(truncated), "runs past the end"},
        {"bytes after wTotalLength", File(trailing), "bytes follow"},
        {"first descriptor is no device descriptor", File(notADevice), "not an 18-byte device descriptor"},
        {"longer than any framed set", File(tooLong), "longer than 65553 bytes"},
        {"no such file", "/nonexistent/tessivo/descriptors.bin", "No such file"},
        // Neither may abort the tool or read without end.
        {"a directory", std::filesystem::temp_directory_path().string(), "is not a regular file"},
        {"a device that never ends", "/dev/zero", "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Taken from the host's steady clock, because the simulated machine clock is in stepped
        // mode and says nothing about how long the tool really took.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run({"--descriptors", c.Path}), tessivo_sim::kExitBadInput);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(OneLine(error_)) << error_;
        EXPECT_NE(error_.find(c.Path), std::string::npos) << error_;
        EXPECT_NE(error_.find(c.Reason), std::string::npos) << error_;
        EXPECT_TRUE(out_.empty());
    }
}

TEST_F(DescribeTest, AFileTheDriverRefuses) {
    // Unlike the malformed files, this one gets as far as the driver, so the exit code differs and
    // the message carries the driver's status by name.
    EXPECT_EQ(Run({"--descriptors", File(tooltest::RefusedBytes())}), tessivo_sim::kExitDriverRefused);
    EXPECT_TRUE(OneLine(error_));
    EXPECT_NE(error_.find("STATUS_NOT_SUPPORTED"), std::string::npos) << error_;
    EXPECT_TRUE(out_.empty());
}

TEST_F(DescribeTest, BadArguments) {
    // A command line that cannot be understood: the reason, then the usage, all on stderr.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"uac2-dac", "uac1-fs"},
        {"uac2-dac", "--rates", "44100"},
        {"--descriptors"},
        {"--descriptors="},
        {"--json=yes"},
        {"--descriptors", "x.bin", "uac2-dac"},
        {"--descriptors", "x.bin", "--rates", "44k"},
        {"--descriptors", "x.bin", "--rates", "44100,,48000"},
        {"--descriptors", "x.bin", "--rates", "0"},
        {"--descriptors", "x.bin", "--rates", "99999999999"},
    };
    // The rows cover an unknown option, two devices, rates for a built-in device, a missing or
    // empty value, a value on a plain flag, a file combined with a device, and bad rate lists.
    // 99999999999 does not fit in the 32 bits a rate is stored in. The rows naming x.bin must end
    // as usage errors too, whether or not such a file exists, so arguments are judged before the
    // file is.
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(Run(args), tessivo_sim::kExitUsage);
        // rfind with start position 0 can match only at the very beginning, so this is a
        // starts-with test on the first line.
        EXPECT_EQ(tooltest::FirstLine(error_).rfind("tessivo-sim describe: ", 0), 0u) << error_;
        EXPECT_NE(error_.find("usage: tessivo-sim describe"), std::string::npos) << error_;
        EXPECT_TRUE(out_.empty());
    }
    // Understood, but no such device: bad input, one line.
    EXPECT_EQ(Run({"no-such-device"}), tessivo_sim::kExitBadInput);
    EXPECT_TRUE(OneLine(error_)) << error_;
    // The message for an unknown name has to mention a device that does exist, which helps the
    // user pick a valid one.
    EXPECT_NE(error_.find("uac2-selector"), std::string::npos) << error_;
    EXPECT_TRUE(out_.empty());

    // Help that was asked for is a success and goes to stdout, whereas the same usage after a
    // mistake goes to stderr.
    ASSERT_EQ(Run({"--help"}), tessivo_sim::kExitOk);
    EXPECT_EQ(out_, tessivo_sim::DescribeUsage());
    EXPECT_TRUE(error_.empty());

    DescribeOptions options;
    std::string error;
    // Calls the parser directly, without the leading describe word that Run adds, to see the
    // stored values themselves: both rates as numbers, in the order given.
    ASSERT_TRUE(tessivo_sim::ParseDescribeArguments({"--descriptors", "f", "--rates", "8000,768000"}, &options, &error));
    EXPECT_EQ(*options.Rates, (std::vector<uint32_t>{8000, 768000}));
    EXPECT_EQ(options.DescriptorFile, "f");
}

}  // namespace
