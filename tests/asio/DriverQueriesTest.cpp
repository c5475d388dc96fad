// The driver's queries: the latency rule over its two tables, and on the real kernel driver the
// one offered buffer size per rate and index (PCM and DSD), the rate queries, the clock source
// and the channel information.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "AsioLatency.h"
#include "AsioTestSupport.h"
#include "PnpMachine.h"

namespace {

using asiotest::AsioHostProcess;
using asiotest::WriteDword;

// Checks the driver's answers to a host's queries against fixed numbers. The latency test calls
// the buffer-size and latency functions directly and needs no device. The other tests plug in a
// built-in device, store rate, buffer index and lock through Init, and then query the initialized
// driver inside the host process. The settings must be stored before init, so a test that needs
// other settings starts with a new host.
TEST(AsioLatencyTest, InputAndOutputLatencyPerRateAndBuffer)
{
    struct Case {
        ULONG rate;
        ULONG index;
        // Selects the unit as well as the rule: with TRUE the buffer length passed on is in DSD
        // samples, 32 times the value the index gives.
        BOOL dsd;
        LONG input;
        LONG output;
    };
    // n = (index + 2) x 32 x the rate's family (x 32 more in DSD samples).
    const Case cases[] = {
        {44100, 14, FALSE, 1068, 2380},          {48000, 14, FALSE, 1072, 2404},
        {44100, 30, FALSE, 1580, 3950},          {48000, 29, FALSE, 1552, 3459},  // last index of table A
        {48000, 30, FALSE, 1584, 4017},          {44100, 0, FALSE, 620, 1399},
        {44100, 62, FALSE, 2604, 6013},          {88200, 14, FALSE, 1624, 3606},
        {96000, 29, FALSE, 2592, 5721},          {192000, 62, FALSE, 8896, 20979},
        {768000, 5, FALSE, 4864, 9894},          {32000, 14, FALSE, 1056, 0},     // no row: clamped at 0
        {2822400, 14, TRUE, 36102, 131275},      {5644800, 0, TRUE, 14348, 86693},
        {11289600, 30, TRUE, 273945, 755665},    {22579200, 62, TRUE, 1071667, 271795},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz index " + std::to_string(c.index));
        // At 44100 Hz index 14 gives (14 + 2) x 32 = 512. At 2822400 Hz the family factor is 2, so
        // the same index gives 1024, and x 32 makes 32768 DSD samples.
        ULONG n = BufferSizeFromIndex(c.index, c.rate, c.dsd) * (c.dsd ? 32 : 1);
        // Starting at -1 shows that both values are written, even where the expected output
        // latency is 0, as in the 32000 Hz row.
        LONG input = -1, output = -1;
        ComputeAsioLatencies(c.rate, n, c.dsd, &input, &output);
        EXPECT_EQ(input, c.input);
        EXPECT_EQ(output, c.output);
    }
}

// Fixture for the tests on the real kernel driver. Each test plugs its device in first and then
// calls Init, which returns null both when no driver object could be had and when init failed.
class DriverQueriesTest : public asiotest::MachineTest {
protected:

    // An initialized driver with these settings stored before init.
    IASIO* Init(AsioHostProcess& host, ULONG rate, ULONG index, UCHAR lock = 0)
    {
        IASIO* driver = host.Driver();
        if (driver == nullptr) return nullptr;
        bool ok = false;
        host.Run([&] {
            // The key has to exist before the three values below are written to it.
            CreateStdRegKey();
            WriteDword(StdRegIdSamplingRate, rate);
            WriteDword(StdRegIdBufferSizeIndex, index);
            // The lock is stored as a single byte, unlike the two DWORD settings above.
            WriteStdRegValue(StdRegIdLock, &lock, sizeof(lock));
            // Comes last so that init finds the rate, index and lock already stored.
            ok = driver->init(nullptr) == ASIOTrue;
        });
        return ok ? driver : nullptr;
    }
};

TEST_F(DriverQueriesTest, OneBufferSizePerRateAndIndex)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    struct Case {
        ULONG rate;
        ULONG storedIndex;
        LONG size;
    };
    // The size is (index + 2) x 32 x the family factor: 48000 Hz with index 29 gives 31 x 32 =
    // 992, and 192000 Hz with index 30 gives 32 x 32 x 4 = 4096. Index 62 still has a size, 2048,
    // while 63 and 1000 fall back to index 14.
    const Case cases[] = {
        {44100, 14, 512}, {48000, 0, 64},    {48000, 29, 992},   {44100, 62, 2048},
        {88200, 14, 1024}, {192000, 30, 4096}, {44100, 63, 512},  // an index without a size counts as 14
        {96000, 1000, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz index " + std::to_string(c.storedIndex));
        // A new host per row gives a new driver object, whose init runs after this row's settings
        // are stored. The device stays plugged in across the rows.
        AsioHostProcess host;
        IASIO* driver = Init(host, c.rate, c.storedIndex);
        ASSERT_NE(driver, nullptr);
        host.Run([&] {
            // Granularity starts at -1 so that the expected 0 must have been written by the
            // driver. With one size on offer, minimum, maximum and preferred are equal and there
            // is no step between sizes.
            LONG minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
            ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
            EXPECT_EQ(minSize, c.size);
            EXPECT_EQ(maxSize, c.size);
            EXPECT_EQ(preferred, c.size);
            EXPECT_EQ(granularity, 0);
            EXPECT_EQ(driver->getBufferSize(nullptr, &maxSize, &preferred, &granularity), ASE_InvalidParameter);
        });
    }
}

TEST_F(DriverQueriesTest, DsdSizesCountDsdSamples)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac-render").empty());
    AsioHostProcess host;
    IASIO* driver = Init(host, 2822400, 14);
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        ASIOIoFormat dsd = {};
        dsd.FormatType = kASIODSDFormat;
        // GTEST_SKIP returns from the lambda only, which is enough here because the test has
        // nothing left to do after host.Run.
        if (driver->future(kAsioCanDoIoFormat, &dsd) != ASE_SUCCESS) {
            GTEST_SKIP() << "the device has no DSD native mode";
        }
        ASSERT_EQ(driver->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
        ASIOIoFormat read = {};
        ASSERT_EQ(driver->future(kAsioGetIoFormat, &read), ASE_SUCCESS);
        EXPECT_EQ(read.FormatType, kASIODSDFormat);
        LONG minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
        ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        // The rate stored before init still applies, as no setSampleRate follows: (14 + 2) x 32 x
        // 2 = 1024, and x 32 gives 32768 one-bit samples, or 4096 bytes per channel.
        EXPECT_EQ(preferred, 32768);
        ASIOChannelInfo info = {};
        info.channel = 0;
        info.isInput = ASIOFalse;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);
        // DSD rates only, whatever the device's PCM range.
        EXPECT_EQ(driver->canSampleRate(5644800), ASE_OK);
        EXPECT_EQ(driver->canSampleRate(96000), ASE_NoClock);
    });
}

TEST_F(DriverQueriesTest, RatesClockSourceAndChannelInformation)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    AsioHostProcess host;
    IASIO* driver = Init(host, 44100, 14);
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        EXPECT_EQ(driver->canSampleRate(96000), ASE_OK);
        EXPECT_EQ(driver->canSampleRate(50000), ASE_NoClock);
        EXPECT_EQ(driver->canSampleRate(2822400), ASE_NoClock);  // DSD only in DSD format

        ASIOClockSource clocks[2] = {};
        // The count goes in as 5 and must come back as the number of sources, 1.
        LONG count = 5;
        ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(clocks[0].index, 0);
        EXPECT_EQ(clocks[0].associatedChannel, -1);
        EXPECT_EQ(clocks[0].associatedGroup, -1);
        EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
        EXPECT_STREQ(clocks[0].name, "Internal");
        EXPECT_EQ(driver->setClockSource(0), ASE_OK);
        EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);

        // Non-zero start values show that the driver itself reports position 0 before any stream
        // has started.
        ASIOSamples position = {1, 1};
        ASIOTimeStamp stamp = {1, 1};
        ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
        EXPECT_EQ(position.hi, 0u);
        EXPECT_EQ(position.lo, 0u);
        EXPECT_EQ(driver->getSamplePosition(nullptr, &stamp), ASE_InvalidParameter);

        struct Case {
            LONG channel;
            ASIOBool input;
            ASIOError result;
            const char* suffix;
        };
        // Channel numbers count from 0 but names count from 1, so output 1 ends in " Out 02".
        // Channel 2 is just past the last output, and -1 lies below the range.
        const Case cases[] = {
            {0, ASIOTrue, ASE_OK, " In 01"},   {1, ASIOFalse, ASE_OK, " Out 02"}, {2, ASIOFalse, ASE_InvalidParameter, ""},
            {-1, ASIOTrue, ASE_InvalidParameter, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.channel);
            ASIOChannelInfo info = {};
            info.channel = c.channel;
            info.isInput = c.input;
            ASSERT_EQ(driver->getChannelInfo(&info), c.result);
            if (c.result != ASE_OK) continue;
            EXPECT_EQ(info.isActive, ASIOFalse);  // no buffers yet
            EXPECT_EQ(info.channelGroup, 0);
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
            const std::string name = info.name;
            // A length below the array size means the terminating zero lies within the name field.
            ASSERT_LT(name.size(), sizeof(info.name));
            // Requires some text in front of the suffix. It also keeps the subtraction in the next
            // line from wrapping below zero and guarantees that name[0] is a real character.
            ASSERT_GT(name.size(), strlen(c.suffix));
            EXPECT_EQ(name.substr(name.size() - strlen(c.suffix)), c.suffix);
            EXPECT_FALSE(name[0] >= '0' && name[0] <= '9');
        }
        EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);

        LONG input = 0, output = 0;
        EXPECT_EQ(driver->getLatencies(&input, nullptr), ASE_InvalidParameter);
        // Latencies are answered before any buffers exist.
        EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        EXPECT_GE(output, 0);
    });
}

// A host's NULL where the driver writes an answer is refused, whichever pointer it is.
TEST_F(DriverQueriesTest, EveryQueryRefusesANullPointer)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    AsioHostProcess host;
    IASIO* driver = Init(host, 44100, 14);
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        // Valid targets for the other arguments, so that a refused query can be put down to the
        // null one. The lambdas below hold them by reference and run while they are still in
        // scope.
        LONG a = 0, b = 0, c = 0, d = 0;
        ASIOClockSource clock = {};
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        struct Case {
            const char* name;
            std::function<ASIOError()> call;
        };
        const Case cases[] = {
            {"getChannels inputs", [&] { return driver->getChannels(nullptr, &b); }},
            {"getChannels outputs", [&] { return driver->getChannels(&a, nullptr); }},
            {"getLatencies input", [&] { return driver->getLatencies(nullptr, &b); }},
            {"getLatencies output", [&] { return driver->getLatencies(&a, nullptr); }},
            {"getBufferSize min", [&] { return driver->getBufferSize(nullptr, &b, &c, &d); }},
            {"getBufferSize max", [&] { return driver->getBufferSize(&a, nullptr, &c, &d); }},
            {"getBufferSize preferred", [&] { return driver->getBufferSize(&a, &b, nullptr, &d); }},
            {"getBufferSize granularity", [&] { return driver->getBufferSize(&a, &b, &c, nullptr); }},
            {"getSampleRate", [&] { return driver->getSampleRate(nullptr); }},
            {"getClockSources clocks", [&] { return driver->getClockSources(nullptr, &a); }},
            {"getClockSources count", [&] { return driver->getClockSources(&clock, nullptr); }},
            {"getSamplePosition position", [&] { return driver->getSamplePosition(nullptr, &stamp); }},
            {"getSamplePosition stamp", [&] { return driver->getSamplePosition(&position, nullptr); }},
            {"getChannelInfo", [&] { return driver->getChannelInfo(nullptr); }},
            {"createBuffers infos", [&] { return driver->createBuffers(nullptr, 1, 512, nullptr); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(), ASE_InvalidParameter);
        }
    });
}

TEST_F(DriverQueriesTest, ALockedRateIsTheOnlyOne)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    AsioHostProcess host;
    // The last argument stores the lock. The rate stored with it, 44100, becomes the only one
    // accepted, although the same device takes 96000 when unlocked.
    IASIO* driver = Init(host, 44100, 14, 1);
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        EXPECT_EQ(driver->canSampleRate(44100), ASE_OK);
        EXPECT_EQ(driver->canSampleRate(96000), ASE_NoClock);
        EXPECT_EQ(driver->setSampleRate(96000), ASE_NoClock);
        // Setting the locked rate itself still succeeds, so a host that sets the current rate
        // again gets no error.
        EXPECT_EQ(driver->setSampleRate(44100), ASE_OK);
    });
}

}  // namespace
