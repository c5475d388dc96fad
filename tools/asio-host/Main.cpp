// The ASIO host as a program: runs one session with the options of its command line and
// writes the report as JSON to the host file named by --report (and to the trace).
//   --driver NAME  --seconds S  --buffer FRAMES  --rate HZ  --inputs N  --outputs N
//   --no-time-info  --slow MS  --skip-output-ready  --no-release
//   --in-callback stop|stop-start|rate|stop-rate-start  --at SWITCH  --action-rate HZ
//   --on-reset count|restart|stop|rate-restart|reload  --kill-at SWITCH  --report FILE
// Exit code 0 when the session ran (created, initialised, buffers made, started, stopped,
// disposed), 1 otherwise, 2 for a bad command line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "AsioHost.h"

namespace {

bool ParseAction(const std::wstring& v, asiohost::CallbackAction* a)
{
    using asiohost::CallbackAction;
    if (v == L"stop") *a = CallbackAction::Stop;
    else if (v == L"stop-start") *a = CallbackAction::StopStart;
    else if (v == L"rate") *a = CallbackAction::SetSampleRate;
    else if (v == L"stop-rate-start") *a = CallbackAction::StopSetRateStart;
    else return false;
    return true;
}

bool ParseReset(const std::wstring& v, asiohost::ResetAction* a)
{
    using asiohost::ResetAction;
    if (v == L"count") *a = ResetAction::Count;
    else if (v == L"restart") *a = ResetAction::Restart;
    else if (v == L"stop") *a = ResetAction::StopFromRequest;
    else if (v == L"rate-restart") *a = ResetAction::RateRestart;
    else if (v == L"reload") *a = ResetAction::Reload;
    else return false;
    return true;
}

std::string HostPath(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int wmain(int argc, wchar_t** argv)
{
    asiohost::SessionOptions o;
    std::wstring report;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        bool hasValue = i + 1 < argc;
        std::wstring v = hasValue ? argv[i + 1] : L"";
        if (a == L"--no-time-info") o.AnswerTimeInfo = false;
        else if (a == L"--skip-output-ready") o.SkipOutputReady = true;
        else if (a == L"--no-release") o.SkipRelease = true;
        else if (!hasValue) return 2;
        else {
            ++i;
            if (a == L"--driver") o.DriverName = v;
            else if (a == L"--seconds") o.Seconds = std::wcstod(v.c_str(), nullptr);
            else if (a == L"--buffer") o.BufferSize = std::wcstol(v.c_str(), nullptr, 10);
            else if (a == L"--rate") o.SampleRate = std::wcstod(v.c_str(), nullptr);
            else if (a == L"--inputs") o.MaxInputs = std::wcstol(v.c_str(), nullptr, 10);
            else if (a == L"--outputs") o.MaxOutputs = std::wcstol(v.c_str(), nullptr, 10);
            else if (a == L"--slow") o.SlowCallbackMs = static_cast<unsigned>(std::wcstoul(v.c_str(), nullptr, 10));
            else if (a == L"--in-callback") { if (!ParseAction(v, &o.InCallback)) return 2; }
            else if (a == L"--at") o.ActionAtSwitch = std::wcstoull(v.c_str(), nullptr, 10);
            else if (a == L"--action-rate") o.ActionRate = std::wcstod(v.c_str(), nullptr);
            else if (a == L"--on-reset") { if (!ParseReset(v, &o.OnReset)) return 2; }
            else if (a == L"--kill-at") o.KillAtSwitch = std::wcstoull(v.c_str(), nullptr, 10);
            else if (a == L"--report") report = v;
            else return 2;
        }
    }
    asiohost::SessionReport r = asiohost::RunSession(o);
    std::string json = asiohost::ReportJson(r);
    OutputDebugStringA(("asio-host: " + json).c_str());
    if (!report.empty()) {
        if (FILE* f = std::fopen(HostPath(report).c_str(), "w")) {
            std::fputs(json.c_str(), f);
            std::fclose(f);
        }
    }
    bool ran = SUCCEEDED(r.CreateResult) && r.InitResult == ASIOTrue && r.CreateBuffersResult == ASE_OK &&
               r.StartResult == ASE_OK && r.StopResult == ASE_OK && r.DisposeResult == ASE_OK;
    return ran ? 0 : 1;
}
