// setSampleRate and the DSD selectors on the real kernel driver: which rates each state and
// format accepts, what reaches the settings and the device, and the future() selectors.
#include <windows.h>
#include <ks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "AsioTestSupport.h"
#include "DevInfo.h"
#include "PnpMachine.h"
#include "UsbAudioPrivate.h"

namespace {

using asiotest::AsioHostProcess;
using asiotest::ReadDword;

// The default rate the kernel driver holds for the first device, read as the control panel
// reads it.
ULONG DeviceDefaultRate()
{
    HRESULT hr = S_OK;
    CDevInfo info(&hr);
    if (!info.makeActiveDeviceList() || info.getActiveDeviceCount() < 1) return 0;
    DeviceRateInfo rate = {};
    if (FAILED(info.getActiveDevice(0)->filter->GetPropertySimple(KSPROPSETID_UsbAudioPrivate,
                                                                  KSPROPERTY_USBAUDIO_SAMPLERATE, &rate, sizeof(rate)))) {
        return 0;
    }
    return rate.DefaultRate;
}

class SampleRateTest : public asiotest::MachineTest {
protected:
    // Plugs the built-in `device` in, creates the driver in `host` as a host does and runs
    // `body(driver)` inside the host process.
    void RunWithDriver(AsioHostProcess& host, const char* device, const std::function<void(IASIO*)>& body)
    {
        ASSERT_FALSE(machine.PlugBuiltIn(device).empty());
        IASIO* driver = host.Driver();
        ASSERT_NE(driver, nullptr);
        host.Run([&] { body(driver); });
    }

    // The same with the driver initialized first.
    void RunInitialized(AsioHostProcess& host, const char* device, const std::function<void(IASIO*)>& body)
    {
        RunWithDriver(host, device, [&](IASIO* driver) {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            body(driver);
        });
    }

    // *format set to the DSD format; whether the driver can take it on this device.
    static bool OffersDsd(IASIO* driver, ASIOIoFormat* format)
    {
        *format = {};
        format->FormatType = kASIODSDFormat;
        return driver->future(kAsioCanDoIoFormat, format) == ASE_SUCCESS;
    }

    // The format in force, read over a value that is no format, is PCM.
    static void ExpectPcmInForce(IASIO* driver)
    {
        ASIOIoFormat read = {};
        read.FormatType = -5;
        ASSERT_EQ(driver->future(kAsioGetIoFormat, &read), ASE_SUCCESS);
        EXPECT_EQ(read.FormatType, kASIOPCMFormat);
    }
};

TEST_F(SampleRateTest, RateChangesWithoutBuffersReachSettingsAndDevice)
{
    AsioHostProcess host;
    RunWithDriver(host, "uac2-dac", [&](IASIO* driver) {
        EXPECT_EQ(driver->setSampleRate(48000), ASE_NotPresent);  // not initialized
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        struct Case {
            double rate;
            ASIOError result;
            ULONG stored;  // sampling_rate afterwards
        };
        const Case cases[] = {
            {0.0, ASE_InvalidMode, 44100},    // an external clock is not offered
            {50000, ASE_NoClock, 44100},      // not a table rate
            {2822400, ASE_NoClock, 44100},    // a DSD rate in PCM format
            {48000.5, ASE_NoClock, 44100},
            {48000, ASE_OK, 48000},
            {48000, ASE_OK, 48000},           // the same rate again
            {96000, ASE_OK, 96000},
            {1536000, ASE_NoClock, 96000},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.rate);
            EXPECT_EQ(driver->setSampleRate(c.rate), c.result);
            EXPECT_EQ(ReadDword(StdRegIdSamplingRate), c.stored);
            ASIOSampleRate now = 0;
            ASSERT_EQ(driver->getSampleRate(&now), ASE_OK);
            EXPECT_EQ(now, (double)c.stored);
            EXPECT_EQ(driver->canSampleRate(c.rate), c.result == ASE_OK ? ASE_OK : c.rate == 0.0 ? ASE_NoClock : c.result);
        }
        EXPECT_EQ(DeviceDefaultRate(), 96000u);
    });
}

TEST_F(SampleRateTest, DsdFormatTakesDsdRatesAndSendsTheCarrierRate)
{
    AsioHostProcess host;
    RunInitialized(host, "uac2-dac", [&](IASIO* driver) {
        ASIOIoFormat format;
        if (!OffersDsd(driver, &format)) GTEST_SKIP() << "the device has no DSD native mode";
        ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        EXPECT_EQ(driver->setSampleRate(96000), ASE_NoClock);
        EXPECT_EQ(driver->setSampleRate(5644800), ASE_OK);
        EXPECT_EQ(ReadDword(StdRegIdSamplingRate), 5644800u);
        EXPECT_EQ(DeviceDefaultRate(), 176400u);
        ASIOSampleRate now = 0;
        ASSERT_EQ(driver->getSampleRate(&now), ASE_OK);
        EXPECT_EQ(now, 5644800.0);
        // Back to PCM: the DSD rate is no rate of the PCM format.
        format.FormatType = kASIOPCMFormat;
        ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        EXPECT_EQ(driver->canSampleRate(5644800), ASE_NoClock);
        EXPECT_EQ(driver->setSampleRate(176400), ASE_OK);
    });
    if (IsSkipped() || HasFatalFailure()) return;
    // Released, the stored rate is a PCM rate again.
    host.Drop();
    host.Run([&] { EXPECT_EQ(ReadDword(StdRegIdSamplingRate), 176400u); });
}

std::atomic<LONG> g_matrixResets{0};
ASIOCallbacks g_matrixHost = {[](LONG, ASIOBool) {}, [](ASIOSampleRate) {},
                              [](LONG selector, LONG, void*, double*) -> LONG {
                                  if (selector == kAsioResetRequest) ++g_matrixResets;
                                  return 0;
                              },
                              nullptr};

// setSampleRate in each state with buffers, in each format: initialized, the rate is stored and
// sent; prepared, the buffers become stale until they are made again; running, the stream is
// stopped, the host asked for a reset (the filter goes for the new rate) and the new rate is
// reported. What the device is sent is the carrier rate in DSD.
TEST_F(SampleRateTest, RateChangesInEveryStateAndFormat)
{
    ASSERT_FALSE(machine.PlugBuiltInStreaming("uac2-dac", nullptr).empty());
    struct Case {
        const char* name;
        bool dsd;
        double first;
        double second;
        double third;
    };
    const Case cases[] = {
        {"PCM", false, 48000, 96000, 88200},
        {"DSD", true, 5644800, 2822400, 5644800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioHostProcess host;
        IASIO* driver = host.Driver();
        ASSERT_NE(driver, nullptr);
        g_matrixResets = 0;
        auto carrier = [&](double rate) { return (ULONG)(c.dsd ? rate / 32 : rate); };
        auto expectRate = [&](double rate) {
            EXPECT_EQ(ReadDword(StdRegIdSamplingRate), (ULONG)rate);
            EXPECT_EQ(DeviceDefaultRate(), carrier(rate));
            ASIOSampleRate now = 0;
            EXPECT_EQ(driver->getSampleRate(&now), ASE_OK);
            EXPECT_EQ(now, rate);
        };
        host.Run([&] {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            if (c.dsd) {
                ASIOIoFormat format;
                if (!OffersDsd(driver, &format)) GTEST_SKIP() << "the device has no DSD native mode";
                ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
            }
            // Initialized.
            ASSERT_EQ(driver->setSampleRate(c.first), ASE_OK);
            expectRate(c.first);
            LONG minSize = 0, maxSize = 0, size = 0, granularity = 0;
            ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &size, &granularity), ASE_OK);
            ASIOBufferInfo infos[1] = {};
            infos[0].isInput = ASIOFalse;
            ASSERT_EQ(driver->createBuffers(infos, 1, size, &g_matrixHost), ASE_OK);

            // Prepared.
            ASSERT_EQ(driver->setSampleRate(c.second), ASE_OK);
            expectRate(c.second);
            EXPECT_EQ(driver->start(), ASE_NotPresent) << "stale buffers";
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &size, &granularity), ASE_OK);
            ASSERT_EQ(driver->createBuffers(infos, 1, size, &g_matrixHost), ASE_OK);
            ASSERT_EQ(driver->start(), ASE_OK);
            Sleep(50);
            // The position counts what the host counts: DSD samples in DSD, one buffer per switch.
            ASIOSamples position = {};
            ASIOTimeStamp stamp = {};
            for (int i = 0; i < 200 && position.lo == 0; ++i) {
                ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
                Sleep(10);
            }
            EXPECT_GT(position.lo, 0u);
            EXPECT_EQ(position.lo % (ULONG)size, 0u) << size;

            // Running.
            EXPECT_EQ(g_matrixResets.load(), 0);
            ASSERT_EQ(driver->setSampleRate(c.third), ASE_OK);
            expectRate(c.third);
            EXPECT_EQ(g_matrixResets.load(), 1);
            EXPECT_EQ(driver->start(), ASE_NotPresent) << "the buffers are made again after the reset";
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        });
        if (IsSkipped() || HasFatalFailure()) return;
        host.Drop();
        host.Run([&] { EXPECT_EQ(ReadDword(StdRegIdSamplingRate), carrier(c.third)) << "released: a PCM rate"; });
    }
}

TEST_F(SampleRateTest, FutureSelectors)
{
    AsioHostProcess host;
    RunInitialized(host, "uac2-dac", [&](IASIO* driver) {
        struct Case {
            LONG selector;
            ASIOError result;
        };
        const Case cases[] = {
            {kAsioEnableTimeCodeRead, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, ASE_SUCCESS},
            {kAsioSetInputMonitor, ASE_SUCCESS},    {kAsioCanInputMonitor, ASE_SUCCESS},
            {kAsioCanTimeInfo, ASE_SUCCESS},        {kAsioCanTimeCode, ASE_SUCCESS},
            {kAsioTransport, ASE_InvalidParameter}, {kAsioGetIoFormat, ASE_InvalidParameter},  // NULL opt
            {kAsioSetIoFormat, ASE_InvalidParameter}, {kAsioCanDoIoFormat, ASE_InvalidParameter},
            {0x12345678, ASE_InvalidParameter},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.selector);
            EXPECT_EQ(driver->future(c.selector, nullptr), c.result);
        }
        ASIOIoFormat format = {};
        format.FormatType = kASIOPCMFormat;
        EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
        format.FormatType = 7;
        EXPECT_EQ(driver->future(kAsioCanDoIoFormat, &format), ASE_InvalidParameter);
        EXPECT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_InvalidParameter);
        ExpectPcmInForce(driver);  // the refused format changed nothing
        EXPECT_EQ(driver->controlPanel(), ASE_OK);  // no installer key: nothing starts
    });
}

// Where the device's bit depth leaves no 32-bit container for DSD the format is refused and the
// one in force stays, sample type included.
TEST_F(SampleRateTest, ARefusedDsdFormatKeepsPcm)
{
    AsioHostProcess host;
    RunInitialized(host, "uac1-fs", [&](IASIO* driver) {
        ASIOChannelInfo before = {};
        ASSERT_EQ(driver->getChannelInfo(&before), ASE_OK);
        ASSERT_NE(before.type, ASIOSTInt32LSB) << "the device offers 32-bit samples";
        ASIOIoFormat format;
        if (!OffersDsd(driver, &format)) GTEST_SKIP() << "the device has no DSD native mode";
        EXPECT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_InvalidParameter);
        ExpectPcmInForce(driver);
        ASIOChannelInfo after = {};
        ASSERT_EQ(driver->getChannelInfo(&after), ASE_OK);
        EXPECT_EQ(after.type, before.type);
        EXPECT_EQ(driver->canSampleRate(48000), ASE_OK);
    });
}

}  // namespace
