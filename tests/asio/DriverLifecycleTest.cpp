// The driver object's life on a machine running the real kernel driver: one initialized object
// in the system across processes, recovery after its owner was killed, device selection, and
// the rate the destructor leaves in the settings.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "AsioTestSupport.h"
#include "PnpMachine.h"

namespace {

using asiotest::AsioHostProcess;
using asiotest::ReadDword;
using asiotest::WriteDword;

// Runs the driver object in simulated host processes on a machine with plugged devices and checks
// the settings it shares with other processes. Those settings hold the active mark, the sampling
// rate and the selected device. A test plugs its devices before init, because init picks the
// device, and reads or writes the settings inside a process through Run. Drop ends an object in
// the orderly way, while Kill leaves its settings as they were.
class DriverLifecycleTest : public asiotest::MachineTest {};

TEST_F(DriverLifecycleTest, OneInitializedObjectInTheSystem)
{
    const std::wstring id = machine.PlugBuiltIn("uac2-dac");
    ASSERT_FALSE(id.empty());
    AsioHostProcess first(L"first.exe");
    AsioHostProcess second(L"second.exe");
    IASIO* a = first.Driver();
    IASIO* b = second.Driver();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    first.Run([&] {
        ASSERT_EQ(a->init(nullptr), ASIOTrue);
        EXPECT_EQ(ReadDword(StdRegIdActive), 1u);
        // A second init on the same object is refused but does no harm: the channel query that
        // follows still answers from the first one.
        EXPECT_EQ(a->init(nullptr), ASIOFalse);
        EXPECT_EQ(asiotest::ErrorMessage(a), "ASIO driver was initialized before this time.\n");
        // Starts at -1, a count the driver can't report, so an untouched output would show.
        LONG inputs = -1, outputs = -1;
        EXPECT_EQ(a->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 2);
        EXPECT_EQ(outputs, 2);
        char name[32] = {};
        a->getDriverName(name);
        EXPECT_STREQ(name, "Aurvik Tessivo Driver");
        EXPECT_EQ(a->getDriverVersion(), 1);
        // The device found first is written as the selected one.
        wchar_t selected[256] = {};
        // One character is held back from the zeroed buffer, so the id ends in a zero even if it
        // is stored without one.
        ASSERT_EQ(ReadStdRegValue(StdRegIdSelected, selected, sizeof(selected) - sizeof(wchar_t)), 0);
        EXPECT_EQ(std::wstring(selected), id);
    });
    second.Run([&] {
        // The refusal crosses process boundaries, and the object that was refused answers
        // ASE_NotPresent to later calls.
        EXPECT_EQ(b->init(nullptr), ASIOFalse);
        EXPECT_EQ(asiotest::ErrorMessage(b), "Another instance already exists.");
        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(b->getChannels(&inputs, &outputs), ASE_NotPresent);
    });
    // Once the first object is gone, the failed one can be initialized.
    first.Drop();
    second.Run([&] {
        // The first object cleared the mark when it went away, before the second one tries again.
        EXPECT_EQ(ReadDword(StdRegIdActive), 0u);
        EXPECT_EQ(b->init(nullptr), ASIOTrue);
    });
}

TEST_F(DriverLifecycleTest, AfterTheOwnerWasKilledTheNextInitSucceedsWithTheDsdRateRewritten)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    {
        // Declared before the process, so it is destroyed after it and covers the whole life of
        // the killed host.
        asiotest::CrashLeftoversIgnored crash;
        AsioHostProcess crashed(L"crashed.exe");
        IASIO* a = crashed.Driver();
        ASSERT_NE(a, nullptr);
        crashed.Run([&] {
            ASSERT_EQ(a->init(nullptr), ASIOTrue);
            // The host streamed DSD when it died.
            WriteDword(StdRegIdSamplingRate, 5644800);
        });
        // The driver's destructor doesn't run, so both the active mark and the DSD rate stay in
        // the settings.
        crashed.Kill();
    }
    AsioHostProcess next(L"next.exe");
    IASIO* b = next.Driver();
    ASSERT_NE(b, nullptr);
    next.Run([&] {
        EXPECT_EQ(ReadDword(StdRegIdActive), 1u);  // left behind by the killed owner
        ASSERT_EQ(b->init(nullptr), ASIOTrue) << asiotest::ErrorMessage(b);
        // The DSD rate is divided by 32 to give a PCM rate: 5644800 / 32 = 176400.
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), 176400u);
        ASIOSampleRate rate = 0;
        EXPECT_EQ(b->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 176400.0);
    });
}

TEST_F(DriverLifecycleTest, ReleaseLeavesAPcmRateInTheSettings)
{
    ASSERT_FALSE(machine.PlugBuiltIn("uac2-dac").empty());
    // The rate found in the settings at release and the rate that must be there afterwards. DSD
    // rates are divided by 32, as in 11289600 / 32 = 352800. PCM rates such as 96000 stay, and
    // 50000 and 0 become 44100.
    struct Case {
        ULONG stored;
        ULONG left;
    };
    const Case cases[] = {
        {11289600, 352800}, {2822400, 88200}, {50000, 44100}, {96000, 96000}, {768000, 768000}, {0, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        AsioHostProcess host;
        IASIO* driver = host.Driver();
        ASSERT_NE(driver, nullptr);
        host.Run([&] {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            // Written after init, which corrects a stored DSD rate itself. That way it is the
            // release that has to deal with the value.
            WriteDword(StdRegIdSamplingRate, c.stored);
        });
        // Drops the object but not the process, so the next Run can still read the settings in it.
        host.Drop();
        host.Run([&] {
            EXPECT_EQ(ReadDword(StdRegIdSamplingRate), c.left);
            EXPECT_EQ(ReadDword(StdRegIdActive), 0u);
        });
    }
}

TEST_F(DriverLifecycleTest, WithoutADeviceInitSucceedsWithNoChannels)
{
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        // A missing device is not an error for init: the object reports zero channels and 44100
        // Hz.
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        LONG inputs = -1, outputs = -1;
        EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 0);
        EXPECT_EQ(outputs, 0);
        ASIOSampleRate rate = 0;
        EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 44100.0);
        LONG dummy = 0;
        // One null pointer is enough for the refusal, even though the other one is valid.
        EXPECT_EQ(driver->getChannels(nullptr, &dummy), ASE_InvalidParameter);
    });
}

TEST_F(DriverLifecycleTest, AStoredDeviceThatIsGoneSelectsTheFirstDevice)
{
    const std::wstring first = machine.PlugBuiltIn("uac2-dac");
    const std::wstring second = machine.PlugBuiltIn("uac1-fs");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        const std::wstring gone = L"USB\\VID_1209&PID_FFFF\\GONE";
        // No init has run yet, so the test creates the key before it writes a value there.
        CreateStdRegKey();
        ASSERT_EQ(WriteStdRegValue(StdRegIdSelected, gone.c_str(), (ULONG)(gone.size() * sizeof(wchar_t))), 0);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        wchar_t selected[256] = {};
        ASSERT_EQ(ReadStdRegValue(StdRegIdSelected, selected, sizeof(selected) - sizeof(wchar_t)), 0);
        const std::wstring now(selected);
        // Either device is accepted, because the order in which the driver finds them is not part
        // of the rule.
        EXPECT_TRUE(now == first || now == second) << sim::ToHostString(now);
    });
}

// A device instance id longer than 128 characters (a long serial number) is kept whole: the
// stored device is found again, and the one in use shows in its sample type.
TEST_F(DriverLifecycleTest, ALongDeviceIdSelectsItsDevice)
{
    // A second device gives a wrong choice somewhere to go: if the long id were not matched, this
    // one could be selected instead.
    const std::wstring other = machine.PlugBuiltIn("uac1-fs");
    // The serial has 120 characters, so the bus and product part in front of it takes the whole id
    // past 128.
    const std::wstring serial = L"SN" + std::wstring(118, L'7');
    const std::wstring id = machine.PlugBuiltIn("uac2-dac", devtest::kOwnService, serial);
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(id.empty());
    ASSERT_GT(id.size(), 128u);
    AsioHostProcess host;
    IASIO* driver = host.Driver();
    ASSERT_NE(driver, nullptr);
    host.Run([&] {
        CreateStdRegKey();
        ASSERT_EQ(WriteStdRegValue(StdRegIdSelected, id.c_str(), (ULONG)(id.size() * sizeof(wchar_t))), 0);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASIOChannelInfo info = {};
        info.channel = 0;
        info.isInput = ASIOFalse;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        // The sample type tells the two devices apart, so it shows which one is really in use and
        // not merely which id is stored.
        EXPECT_EQ(info.type, ASIOSTInt32LSB) << "the 16-bit device is in use";
        wchar_t selected[256] = {};
        ASSERT_EQ(ReadStdRegValue(StdRegIdSelected, selected, sizeof(selected) - sizeof(wchar_t)), 0);
        // Init must also leave the stored id at full length, neither cut nor replaced by the other
        // device's.
        EXPECT_EQ(std::wstring(selected), id);
    });
}

}  // namespace
