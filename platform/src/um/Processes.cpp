// Win32 processes: CreateProcessW starts a program module in a new simulated process, on a main
// thread that calls the module's entry (wWinMain, or wmain for a console program). When the
// entry returns, the process ends with its result, as ExitProcess.
#include <windows.h>

#include <vector>

#include "UmHandles.h"
#include "UmModules.h"
#include "sim/kernel/Trace.h"
#include "sim/process/ModuleImage.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/ThreadUnwind.h"
#include "sim/process/UserProcessState.h"
#include "sim/process/UserThread.h"

using um::FailBool;

namespace {

typedef int(WINAPI* WinMainProc)(HINSTANCE, HINSTANCE, LPWSTR, int);
typedef int (*WMainProc)(int, wchar_t**);

constexpr int kShowDefault = 10;  // SW_SHOWDEFAULT

// The program named by a command line: its first word, quoted or up to the first blank.
std::wstring FirstWord(const std::wstring& line, size_t* end) {
    size_t i = 0;
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    std::wstring word;
    if (i < line.size() && line[i] == L'"') {
        size_t close = line.find(L'"', i + 1);
        word = line.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1);
        i = close == std::wstring::npos ? line.size() : close + 1;
    } else {
        size_t stop = line.find_first_of(L" \t", i);
        word = line.substr(i, stop == std::wstring::npos ? std::wstring::npos : stop - i);
        i = stop == std::wstring::npos ? line.size() : stop;
    }
    *end = i;
    return word;
}

// Splits a command line into arguments (quotes group, backslashes are kept as they are).
std::vector<std::wstring> SplitArguments(const std::wstring& line) {
    std::vector<std::wstring> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size()) break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            if (line[i] == L'"') quoted = !quoted;
            else arg.push_back(line[i]);
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

sim::Process* ProcessOf(const um::ObjectRef& ref) { return static_cast<sim::Process*>(ref.Get()); }

// Copies every inheritable handle of `parent` into the new process's empty table.
void InheritHandles(sim::Process& parent, sim::Process& child) {
    for (const auto& e : parent.Handles().Inheritable()) {
        child.Handles().InsertAt(e.handle, e.obj, e.access, true);
        e.obj->Release();
    }
}

struct MainEntry {
    WinMainProc winMain = nullptr;
    WMainProc wmain = nullptr;
};

uint32_t RunMain(sim::Process& process, MainEntry entry, HMODULE instance, int show) {
    sim::UserProcessState& state = sim::UserStateOf(process);
    std::wstring line = state.CommandLine();
    int code = 0;
    if (entry.winMain != nullptr) {
        size_t end = 0;
        FirstWord(line, &end);
        while (end < line.size() && (line[end] == L' ' || line[end] == L'\t')) ++end;
        std::vector<wchar_t> rest(line.begin() + static_cast<std::ptrdiff_t>(end), line.end());
        rest.push_back(L'\0');
        code = entry.winMain(reinterpret_cast<HINSTANCE>(instance), nullptr, rest.data(), show);
    } else {
        std::vector<std::wstring> args = SplitArguments(line);
        std::vector<std::vector<wchar_t>> storage;
        std::vector<wchar_t*> argv;
        for (const auto& a : args) {
            storage.emplace_back(a.begin(), a.end());
            storage.back().push_back(L'\0');
        }
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        code = entry.wmain(static_cast<int>(args.size()), argv.data());
    }
    // Returning from the entry ends the process; its other threads leave their waits.
    process.Terminate(static_cast<uint32_t>(code));
    return static_cast<uint32_t>(code);
}

}  // namespace

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    std::wstring application;
    if (lpApplicationName != nullptr && *lpApplicationName != L'\0') {
        application = lpApplicationName;
    } else if (lpCommandLine != nullptr) {
        size_t end = 0;
        application = FirstWord(lpCommandLine, &end);
    }
    if (application.empty()) return FailBool(ERROR_INVALID_PARAMETER);
    std::string host;
    if (!sim::ResolveProgramFile(application, &host)) return FailBool(ERROR_FILE_NOT_FOUND);

    sim::Process& parent = sim::Process::Current();
    sim::UserProcessState& parentState = sim::UserStateOf(parent);
    size_t slash = application.find_last_of(L"\\/");
    auto* process = new sim::Process(slash == std::wstring::npos ? application : application.substr(slash + 1));
    sim::UserProcessState& state = sim::UserStateOf(*process);
    // A program started from a service or a test runs as the interactive user, in session 1.
    if (&parent != &sim::Process::System()) {
        state.SetSessionId(parentState.SessionId());
        state.SetToken(parentState.Token());
    }
    std::wstring line = lpCommandLine != nullptr && *lpCommandLine != L'\0' ? std::wstring(lpCommandLine)
                                                                            : L"\"" + application + L"\"";
    state.SetCommandLine(line);
    // Inherited handles are in place before any code of the child runs, under the parent's
    // values, so that a value passed on the command line names the same object there.
    if (bInheritHandles != FALSE) InheritHandles(parent, *process);

    // The image is mapped inside the new process, so its constructors already run there.
    std::unique_ptr<sim::ModuleImage> image;
    std::string error;
    bool notFound = false;
    sim::RunInProcess(*process, [&] { image = sim::ModuleImage::Load(host, &error, &notFound); });
    MainEntry entry;
    if (image) {
        entry.winMain = reinterpret_cast<WinMainProc>(image->Symbol("wWinMain"));
        if (entry.winMain == nullptr) entry.wmain = reinterpret_cast<WMainProc>(image->Symbol("wmain"));
        if (entry.winMain == nullptr && entry.wmain == nullptr) error = "no program entry in " + host;
    }
    if (!image || (entry.winMain == nullptr && entry.wmain == nullptr)) {
        sim::TraceSink::Instance().Write("CreateProcessW", error);
        if (image) um::AddMainModule(state, application, std::move(image));  // unloaded as the process ends
        process->Terminate(0);
        process->Release();
        return FailBool(notFound ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    }
    HMODULE instance = um::AddMainModule(state, application, std::move(image));
    int show = (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW) != 0 ? lpStartupInfo->wShowWindow : kShowDefault;

    auto thread = sim::UserThread::Start(
        *process, "main", [process, entry, instance, show] { return RunMain(*process, entry, instance, show); }, true);
    if (!thread) {
        process->Terminate(0);
        process->Release();
        return FailBool(ERROR_NOT_ENOUGH_MEMORY);
    }
    bool inheritProcess = lpProcessAttributes != nullptr && lpProcessAttributes->bInheritHandle != FALSE;
    bool inheritThread = lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle != FALSE;
    HANDLE hProcess = um::InsertHandle(process, PROCESS_ALL_ACCESS, inheritProcess);
    HANDLE hThread = hProcess != nullptr ? um::InsertHandle(&thread->Thread(), THREAD_ALL_ACCESS, inheritThread) : nullptr;
    if (hThread == nullptr) {
        DWORD failure = GetLastError();
        if (hProcess != nullptr) CloseHandle(hProcess);
        process->Terminate(0);
        thread->Resume();  // leaves at once: its process has ended
        process->Release();
        return FailBool(failure);
    }
    lpProcessInformation->hProcess = hProcess;
    lpProcessInformation->hThread = hThread;
    lpProcessInformation->dwProcessId = process->Id();
    lpProcessInformation->dwThreadId = thread->Thread().Id;
    if ((dwCreationFlags & CREATE_SUSPENDED) == 0) thread->Resume();
    process->Release();  // the handle and the running thread keep it
    return TRUE;
}

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(um::kCurrentProcessPseudo); }

DWORD WINAPI GetCurrentProcessId(void) { return sim::Process::Current().Id(); }

DWORD WINAPI GetProcessId(HANDLE Process) {
    um::ObjectRef ref = um::ReferenceHandleAs(Process, sim::ObjectKind::Process, 0);
    if (!ref) return 0;
    return ProcessOf(ref)->Id();
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (lpExitCode == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    um::ObjectRef ref = um::ReferenceHandleAs(hProcess, sim::ObjectKind::Process, 0);
    if (!ref) return FALSE;
    if (!ref.Grants(PROCESS_QUERY_INFORMATION) && !ref.Grants(PROCESS_QUERY_LIMITED_INFORMATION))
        return FailBool(ERROR_ACCESS_DENIED);
    sim::Process* p = ProcessOf(ref);
    *lpExitCode = p->Ended() ? p->ExitCode() : STILL_ACTIVE;
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    um::ObjectRef ref = um::ReferenceHandleAs(hProcess, sim::ObjectKind::Process, PROCESS_TERMINATE);
    if (!ref) return FALSE;
    sim::Process* p = ProcessOf(ref);
    if (p == &sim::Process::System()) return FailBool(ERROR_ACCESS_DENIED);
    // A process that has ended (or is ending) keeps its first exit code.
    if (!p->Terminate(uExitCode)) return FailBool(ERROR_ACCESS_DENIED);
    if (p == &sim::Process::Current() && !sim::NoUnwindScope::Active()) {
        ref.Reset();
        throw sim::ThreadUnwind{uExitCode};
    }
    return TRUE;
}

void WINAPI ExitProcess(UINT uExitCode) {
    sim::Process& p = sim::Process::Current();
    if (&p == &sim::Process::System()) sim::BugCheck("ExitProcess in the system process");
    p.Terminate(uExitCode);
    throw sim::ThreadUnwind{uExitCode};
}

LPWSTR WINAPI GetCommandLineW(void) { return sim::UserStateOf(sim::Process::Current()).CommandLine(); }

}  // extern "C"
