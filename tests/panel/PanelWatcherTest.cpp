// The settings watcher's threads: one per logical processor that GetLogicalProcessorInformation
// reports (clamped to 1..16), plus one, on machines of several processor layouts and on a
// system without the routine. The panel's own report of the topology tells what it read.
#include <gtest/gtest.h>

#include "PanelTestSupport.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Trace.h"

namespace {

size_t CountTraces(const std::string& fragment)
{
    size_t n = 0;
    for (const std::string& line : sim::TraceSink::Instance().Lines())
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

bool Traced(const std::string& fragment)
{
    return CountTraces(fragment) > 0;
}

struct LayoutCase {
    const char* name;
    sim::OsVersion os;
    sim::ProcessorLayout layout;
    size_t threads;
    const char* report;   // the panel's count lines, or nullptr when it has no report to give
};

class PanelWatcherThreads : public ::testing::TestWithParam<LayoutCase>, public paneltest::PanelSession {
protected:
    void TearDown() override
    {
        sim::HardwareProfile::ResetForTest();
        sim::OsProfile::ResetForTest();
    }
};

TEST_P(PanelWatcherThreads, FollowTheLogicalProcessorsOfTheMachine)
{
    const LayoutCase& c = GetParam();
    sim::ScopedOsProfile os(c.os);
    ASSERT_TRUE(sim::HardwareProfile::SetProcessors(c.layout));
    sim::TraceSink::Instance().Clear();
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    EXPECT_EQ(CountTraces("OutputDebugString: start: "), c.threads);
    if (c.report != nullptr) {
        EXPECT_TRUE(Traced(c.report)) << c.report;
    } else {
        EXPECT_TRUE(Traced("GetLogicalProcessorInformation is not supported."));
    }
    ClosePanel(panel);
    EXPECT_EQ(CountTraces("OutputDebugString: end"), c.threads) << "every watch thread ended with the dialog";
}

using sim::OsVersion;
INSTANTIATE_TEST_SUITE_P(
    Layouts, PanelWatcherThreads,
    ::testing::Values(
        LayoutCase{"fourCores", OsVersion::Win10, {1, 4, 1, 1}, 5,
                   "Number of physical processor packages: 1\nNumber of processor cores: 4\n"
                   "Number of logical processors: 4\nNumber of processor L1/L2/L3 caches: 8/4/1"},
        LayoutCase{"oneCore", OsVersion::Win7, {1, 1, 1, 1}, 2, "Number of logical processors: 1\n"},
        LayoutCase{"twoHyperThreadedCores", OsVersion::Win10, {1, 2, 2, 1}, 5,
                   "Number of processor cores: 2\nNumber of logical processors: 4\n"},
        LayoutCase{"twoPackagesOfSixteenCores", OsVersion::Win10, {2, 16, 2, 2}, 17,
                   "Number of NUMA nodes: 2\nNumber of physical processor packages: 2\nNumber of processor cores: 32\n"
                   "Number of logical processors: 64\n"},
        // Beyond 64 the routine reports the calling thread's processor group only.
        LayoutCase{"ninetySixInTwoGroups", OsVersion::Win10, {2, 24, 2, 2}, 17,
                   "Number of physical processor packages: 1\nNumber of processor cores: 24\n"
                   "Number of logical processors: 48\n"},
        LayoutCase{"xpSp3HasTheRoutine", OsVersion::WinXP, {1, 2, 1, 1}, 3, "Number of logical processors: 2\n"},
        LayoutCase{"xpSp2LacksIt", OsVersion::WinXPSp2, {2, 8, 2, 1}, 2, nullptr}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

}  // namespace
