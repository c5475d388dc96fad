// The ASIO host program against the fake driver: a plain session and the knobs that break
// drivers (time info refused, slow callbacks, outputReady skipped, stop/start/setSampleRate from
// inside a callback and from the reset request), each checked from both sides: the host's
// report and what the driver saw in the halves it got back.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "AsioHost.h"
#include "ComTestSupport.h"

namespace comtest {
namespace {

using asiohost::CallbackAction;
using asiohost::ResetAction;
using asiohost::SessionOptions;
using asiohost::SessionReport;

// Both views of one session: the host's own report and the counters the fake driver kept.
struct HostRun {
    SessionReport report;
    fakeasio::Stats driver{};
};

// One session in a fresh host process; COM stays initialised around it so that the driver's
// module (and its probe) is still loaded when the session has released the object.
HostRun RunHost(SessionOptions options) {
    umtest::TestProcess host(L"asiohost.exe");
    return host.Run([&] {
        HostRun run;
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return run;
        // COM belongs to this function: had the session opened and closed the apartment itself,
        // the driver module could be unloaded before its counters are read below.
        options.UseComApartment = false;
        run.report = asiohost::RunSession(options);
        run.driver = FakeAsioStats();
        CoUninitialize();
        return run;
    });
}

void RequestResetFromDriver() {
    // GetModuleHandleW only finds a module that is already loaded, so this works while a session
    // holds the driver. The cast goes through void* because FARPROC has another signature.
    auto request = reinterpret_cast<fakeasio::RequestResetProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"FakeAsio.dll"), "FakeAsioRequestReset")));
    if (request != nullptr) request();
}

// The driver asks for a reset once the host has had two switches.
void ResetAtSecondSwitch(LONG, uint64_t n) {
    // With equality the request is made at one switch only; a lower bound would ask again at every
    // later one.
    if (n == 2) RequestResetFromDriver();
}

// Registration is redone for each test on a fresh machine, because RunHost finds the driver by its
// registered name.
class AsioHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        FreshMachine();
        ASSERT_EQ(RegisterFakeAsio(), S_OK);
    }
};

// The reference session without any knob. Host figures and driver figures are tied to the number
// of switches, so a lost or repeated callback upsets several checks at once.
TEST_F(AsioHostTest, PlainSessionAlternatesHalvesAndTheDriverGetsTheSignal) {
    SessionOptions o;
    o.DriverName = fakeasio::kDriverName;
    o.Seconds = 0.3;
    HostRun run = RunHost(o);
    const SessionReport& r = run.report;
    ASSERT_EQ(r.CreateResult, S_OK);
    EXPECT_EQ(r.ClassId, ClassIdText(fakeasio::CLSID_FakeAsio));
    EXPECT_EQ(r.InitResult, ASIOTrue);
    EXPECT_EQ(r.DriverName, "Fake ASIO");
    EXPECT_EQ(r.Inputs, 2);
    EXPECT_EQ(r.Outputs, 2);
    EXPECT_EQ(r.Channels.size(), 4u);
    EXPECT_EQ(r.BufferSize, fakeasio::kPreferredFrames);
    EXPECT_EQ(r.CreateBuffersResult, ASE_OK);
    EXPECT_EQ(r.StartResult, ASE_OK);
    EXPECT_EQ(r.StopResult, ASE_OK);
    EXPECT_EQ(r.DisposeResult, ASE_OK);
    EXPECT_EQ(r.FinalRefCount, 0u);
    // At the fake's period of about 10 ms, 0.3 s gives some 30 switches; asking for 10 leaves room
    // for a slow machine.
    EXPECT_GE(r.Switches, 10u);
    EXPECT_EQ(r.TimeInfoSwitches, r.Switches) << "the host said yes to time info";
    ASSERT_GE(r.FirstIndices.size(), 4u);
    // Streaming starts with half 0 and alternates: 0, 1, 0, 1.
    for (size_t i = 0; i < r.FirstIndices.size(); ++i) EXPECT_EQ(r.FirstIndices[i], static_cast<LONG>(i % 2)) << i;
    EXPECT_EQ(r.IndexRepeats, 0u);
    ASSERT_GE(r.Positions.size(), 2u);
    EXPECT_EQ(r.Positions[1] - r.Positions[0], static_cast<uint64_t>(fakeasio::kPreferredFrames));
    EXPECT_EQ(r.CallbacksAfterStop, 0u);
    EXPECT_LE(r.MissedSwitches, 2u) << "the fake only sleeps a period between switches";
    EXPECT_EQ(r.InputHalvesChecked, 2 * r.Switches);
    EXPECT_EQ(r.InputHalvesSilent, 0u);
    EXPECT_EQ(r.OutputFramesWritten, r.Switches * static_cast<uint64_t>(fakeasio::kPreferredFrames));
    // The median interval in microseconds, with wide bounds around the 10 ms period; a median
    // ignores a few late wake-ups.
    uint64_t p50 = asiohost::IntervalPercentile(r, 50);
    EXPECT_GE(p50, 9000u);
    EXPECT_LE(p50, 30000u);
    EXPECT_EQ(run.driver.GoodHalves, r.Switches) << "every half held the host's signal";
    EXPECT_EQ(run.driver.BadHalves, 0u);
    EXPECT_EQ(run.driver.OutputReadyCalls, r.Switches);
    EXPECT_EQ(run.driver.LiveObjects, 0);
    std::string json = asiohost::ReportJson(r);
    EXPECT_NE(json.find("\"driverName\":\"Fake ASIO\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"callbacksAfterStop\":0"), std::string::npos) << json;
}

// `set` changes the few options in which a case differs, `check` judges the outcome; results every
// case must share are checked in the loop.
struct KnobCase {
    const char* name;
    std::function<void(SessionOptions&)> set;
    std::function<void(const HostRun&)> check;
};

// Each case runs in its own host process with newly built options, so no knob carries over to the
// next one.
TEST_F(AsioHostTest, KnobsThatBreakDrivers) {
    const KnobCase cases[] = {
        {"time info refused", [](SessionOptions& o) { o.AnswerTimeInfo = false; },
         [](const HostRun& run) {
             EXPECT_GT(run.report.Switches, 0u);
             EXPECT_EQ(run.report.TimeInfoSwitches, 0u);
             EXPECT_EQ(run.driver.TimeInfoSwitches, 0u);
         }},
        {"outputReady skipped", [](SessionOptions& o) { o.SkipOutputReady = true; },
         [](const HostRun& run) {
             EXPECT_EQ(run.driver.OutputReadyCalls, 0u);
             EXPECT_EQ(run.driver.BadHalves, 0u);
         }},
        {"slow callbacks", [](SessionOptions& o) { o.SlowCallbackMs = 15; },
         [](const HostRun& run) {
             // 15 ms in the callback plus the 10 ms sleep make about 25 ms; the bound of 15000 us
             // is what the callback alone guarantees.
             EXPECT_GE(asiohost::IntervalPercentile(run.report, 50), 15000u);
             EXPECT_GT(run.report.MissedSwitches, 0u) << "a 25 ms interval of a 10 ms period";
         }},
        {"stop inside a callback",
         [](SessionOptions& o) {
             o.InCallback = CallbackAction::Stop;
             o.ActionAtSwitch = 3;
         },
         [](const HostRun& run) {
             EXPECT_EQ(run.report.ActionResult, ASE_OK);
             // The stop is made in the third switch, which itself still counts.
             EXPECT_EQ(run.report.Switches, 3u) << "nothing after the stop";
             EXPECT_EQ(run.report.CallbacksAfterStop, 0u);
         }},
        {"stop and start inside a callback",
         [](SessionOptions& o) {
             o.InCallback = CallbackAction::StopStart;
             o.ActionAtSwitch = 3;
         },
         [](const HostRun& run) {
             EXPECT_EQ(run.report.ActionResult, ASE_OK);
             // Three switches came before the restart, so more than six means that streaming
             // really resumed.
             EXPECT_GT(run.report.Switches, 6u);
             EXPECT_EQ(run.driver.BadHalves, 0u);
         }},
        {"setSampleRate inside a callback",
         [](SessionOptions& o) {
             o.InCallback = CallbackAction::SetSampleRate;
             o.ActionAtSwitch = 2;
             o.ActionRate = 96000.0;
         },
         [](const HostRun& run) {
             EXPECT_EQ(run.report.ActionResult, ASE_OK);
             // The plain session requires a median of at least 9000 us, so this bound separates
             // the new rate from the old. Just the first two switches come before the change.
             EXPECT_LE(asiohost::IntervalPercentile(run.report, 50), 9000u) << "half the period at 96 kHz";
         }},
        {"restart from the reset request",
         [](SessionOptions& o) {
             o.OnReset = ResetAction::Restart;
             o.OnSwitch = ResetAtSecondSwitch;
         },
         [](const HostRun& run) {
             EXPECT_EQ(run.report.ResetRequests, 1u);
             EXPECT_EQ(run.report.ActionResult, ASE_OK);
             EXPECT_GT(run.report.Switches, 6u) << "streaming goes on after the restart";
             EXPECT_EQ(run.driver.BadHalves, 0u);
         }},
        {"new rate and restart from the reset request",
         [](SessionOptions& o) {
             o.OnReset = ResetAction::RateRestart;
             o.ActionRate = 96000.0;
             o.OnSwitch = ResetAtSecondSwitch;
         },
         [](const HostRun& run) {
             EXPECT_EQ(run.report.ActionResult, ASE_OK);
             EXPECT_GT(run.report.Switches, 10u) << "twice as many switches at 96 kHz";
             EXPECT_EQ(run.driver.BadHalves, 0u);
         }},
        {"stop from the reset request",
         [](SessionOptions& o) {
             o.OnReset = ResetAction::StopFromRequest;
             o.OnSwitch = ResetAtSecondSwitch;
         },
         [](const HostRun& run) {
             EXPECT_EQ(run.report.ResetRequests, 1u);
             // The driver asks at its second switch and the stop takes effect before a third.
             EXPECT_EQ(run.report.Switches, 2u);
             EXPECT_EQ(run.report.CallbacksAfterStop, 0u);
         }},
    };
    for (const KnobCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions o;
        o.DriverName = fakeasio::kDriverName;
        o.Seconds = 0.25;
        c.set(o);
        HostRun run = RunHost(o);
        ASSERT_EQ(run.report.CreateResult, S_OK);
        EXPECT_EQ(run.report.StopResult, ASE_OK);
        EXPECT_EQ(run.report.DisposeResult, ASE_OK);
        c.check(run);
    }
}

TEST_F(AsioHostTest, MissingDriverKeyIsReportedAsNotRegistered) {
    SessionOptions o;
    o.DriverName = L"Nobody";
    EXPECT_EQ(RunHost(o).report.CreateResult, REGDB_E_CLASSNOTREG);
}

// A missing file yields an empty string, just like an empty one; the kill test relies on that.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The host program in a process of its own, started through its Windows path.
DWORD LaunchHost(const std::wstring& arguments) {
    umtest::TestProcess parent(L"launcher.exe");
    return parent.Run([&] {
        // The quoted path is the program's own argv[0]. The buffer has to be writable, as
        // CreateProcessW may modify the command line.
        std::wstring line = L"\"" + kAsioHostPath + L"\" " + arguments;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // 0xFFFF is returned when the process does not start; it differs from the exit codes 0, 2
        // and 3 the tests expect.
        if (!CreateProcessW(kAsioHostPath.c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
            return static_cast<DWORD>(0xFFFF);
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    });
}

// The first host is killed through --kill-at 4 and ends with exit code 3 and no report, the second
// must stream normally with the same driver, and a bad argument ends with code 2.
TEST_F(AsioHostTest, HostProgramKilledMidStreamLeavesTheDriverUsableForTheNextHost) {
    std::string report = ::testing::TempDir() + "asio-host-report-" + std::to_string(GetTickCount64()) + ".json";
    // An old file at this path would make the killed run look as if it had reported.
    std::remove(report.c_str());
    EXPECT_EQ(LaunchHost(L"--driver \"Fake ASIO\" --seconds 2 --kill-at 4 --report " + sim::FromHostString(report)), 3u);
    EXPECT_TRUE(ReadFile(report).empty()) << "killed before it could report";
    EXPECT_EQ(LaunchHost(L"--driver \"Fake ASIO\" --seconds 0.2 --no-time-info --report " + sim::FromHostString(report)), 0u);
    std::string json = ReadFile(report);
    EXPECT_NE(json.find("\"createResult\":0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"timeInfoSwitches\":0"), std::string::npos) << json;
    // Looks for the absence of a zero count, so at least one switch took place. The opening quote
    // keeps timeInfoSwitches, which is 0 here, from matching.
    EXPECT_EQ(json.find("\"switches\":0,"), std::string::npos) << json;
    EXPECT_EQ(LaunchHost(L"--bogus"), 2u);
    std::remove(report.c_str());
}

// Without the AsioHostTest fixture no driver gets registered here, which is why the host is
// expected to end with code 1.
TEST(ProcessLaunch, ApplicationNameFormStartsTheMappedModule) {
    FreshMachine();
    umtest::TestProcess parent(L"driverhost.exe");
    parent.Run([] {
        // The form a driver uses to start a panel: the path as application name, no command line.
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(kAsioHostPath.c_str(), nullptr, nullptr, nullptr, FALSE,
                                   CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi));
        EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 1u) << "started, found no driver registered";
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // Nothing is mapped at this path, so the launch must fail; the handles from the first
        // launch are closed before `pi` is reused.
        EXPECT_FALSE(CreateProcessW(L"C:\\Program Files\\Nothing\\Panel.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

}  // namespace
}  // namespace comtest
