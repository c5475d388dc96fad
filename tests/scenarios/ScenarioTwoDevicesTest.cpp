// Two devices of the package plugged at once, of one model and with one serial number: each is a
// device node of its own with its own "Wave" filter, endpoint keys and stored rate; the panel
// lists both and sets each one's rate; the ASIO driver streams to the one selected and leaves the
// other alone; one pulled out leaves the other working.
#include "ScenarioExtras.h"
#include "ScenarioFixture.h"

#include <algorithm>

namespace scenario {
namespace {

class ScenarioTwoDevicesTest : public ScenarioFixture {
protected:
    // Clicks the panel's row of `device` (rows are found by the selection they store).
    int ClickRowOf(const std::wstring& device)
    {
        std::string error;
        const size_t rows = Panel().Read().Rows.size();
        for (int row = 0; row < static_cast<int>(rows); ++row) {
            if (!Panel().ClickRow(row, &error)) {
                ADD_FAILURE() << error;
                return -1;
            }
            if (SelectedDevice() == device) return row;
        }
        ADD_FAILURE() << "no row of the panel stands for the device";
        return -1;
    }

    void PickRateFor(const std::wstring& device, uint32_t rate)
    {
        ASSERT_GE(ClickRowOf(device), 0);
        std::string error;
        ASSERT_TRUE(Panel().PickRate(rate, &error)) << error;
    }

    // An ASIO host session while the panel has `device` active at `rate`: the device hears the
    // host intact at that rate, the other device hears nothing and keeps its own rate.
    void ExpectHostStreamsTo(const std::wstring& device, const std::wstring& other, uint32_t rate)
    {
        ASSERT_EQ(SelectedDevice(), device);
        const uint32_t otherRate = StoredRate(other);
        Machine->ClearReceived(device);
        Machine->ClearReceived(other);
        HostRun host(HostOptions(0.4));
        const asiohost::SessionReport& report = host.Wait();
        ASSERT_EQ(report.StartResult, ASE_OK) << report.ErrorMessage;
        EXPECT_EQ(report.SampleRate, rate);
        ExpectIntact(CheckHostStream(device, report));
        EXPECT_EQ(Machine->HeardFrames(other), 0u) << "the other device heard nothing";
        EXPECT_EQ(StoredRate(other), otherRate);
    }
};

TEST_F(ScenarioTwoDevicesTest, EachHasItsOwnFilterEndpointsAndRateAndTheHostStreamsToTheSelectedOne)
{
    const std::wstring first = Plug("uac2-dac");
    const std::wstring second = Plug("uac2-dac");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second) << "two device nodes, though their serial numbers are one";
    const std::wstring firstLink = Machine->WaveLink(first);
    const std::wstring secondLink = Machine->WaveLink(second);
    ASSERT_FALSE(firstLink.empty());
    ASSERT_FALSE(secondLink.empty());
    EXPECT_NE(firstLink, secondLink);
    for (const bool capture : {false, true}) {
        EXPECT_FALSE(EndpointKey(first, capture).empty());
        EXPECT_FALSE(EndpointKey(second, capture).empty());
        EXPECT_NE(EndpointKey(first, capture), EndpointKey(second, capture)) << "capture " << capture;
    }

    // The panel lists both and sets each one's rate on that device alone.
    ASSERT_TRUE(OpenPanel());
    EXPECT_EQ(Panel().Read().Rows.size(), 2u);
    PickRateFor(first, 48000);
    PickRateFor(second, 96000);
    for (const auto& [device, rate] : {std::pair{first, 48000u}, std::pair{second, 96000u}}) {
        EXPECT_EQ(StoredRate(device), rate);
        EXPECT_EQ(StoredRate(device, true), rate);
        EXPECT_EQ(FilterDefaultRate(Machine->WaveLink(device)), rate);
    }
    EXPECT_EQ(Panel().Read().Rows.size(), 2u) << "both filters came back after their rate changes";

    // The ASIO driver streams to the device the panel made active, at the rate chosen for it.
    ExpectHostStreamsTo(second, first, 96000);
    PickRateFor(first, 48000);
    ExpectHostStreamsTo(first, second, 48000);
    ClosePanel();

    // The second pulled out: the first plays on, the panel lists it alone, and the second
    // plugged in again comes back with its own rate.
    ASSERT_TRUE(Unplug(second));
    EXPECT_TRUE(Machine->DriverLoaded()) << "the driver stays for the first device";
    ExpectTheEnginePlays(first, 48000);
    ASSERT_TRUE(OpenPanel());
    EXPECT_EQ(Panel().Read().Rows.size(), 1u);
    ClosePanel();
    ASSERT_EQ(Plug("uac2-dac"), second) << "the same node comes back on the same port";
    EXPECT_EQ(FilterDefaultRate(Machine->WaveLink(second)), 96000u);
    EXPECT_EQ(FilterDefaultRate(Machine->WaveLink(first)), 48000u);
}

}  // namespace
}  // namespace scenario
