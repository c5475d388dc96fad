// Helpers for the user-mode platform tests: simulated processes a test acts inside, the test
// program module, and the stepped clock.
#pragma once

#include <windows.h>

#include <string>
#include <type_traits>
#include <utility>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/UserProcessState.h"

namespace umtest {

using TestProcess = testsupport::TestProcess;

inline std::wstring TestProgramPath() { return sim::FromHostString(TESSIVO_TEST_PROGRAM); }

// Starts the test program with `arguments` from the calling process. Returns FALSE on failure.
inline BOOL LaunchTestProgram(const std::wstring& arguments, PROCESS_INFORMATION* pi, DWORD flags = 0) {
    std::wstring line = L"\"" + TestProgramPath() + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    return CreateProcessW(TestProgramPath().c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &si, pi);
}

inline void CloseProcessInfo(const PROCESS_INFORMATION& pi) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// The machine clock in stepped mode for one test.
class SteppedClock {
public:
    SteppedClock() { sim::MachineClock::Instance().SetStepped(); }
    ~SteppedClock() { sim::MachineClock::Instance().SetRealTime(); }
    void AdvanceMs(uint64_t ms) { sim::MachineClock::Instance().Advance(ms * 10000); }
};

// Security attributes with a NULL DACL: every process may open the object (a test made in the
// system process would otherwise be closed to the interactive user's programs).
class OpenToEveryone {
public:
    OpenToEveryone() {
        InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd_, TRUE, nullptr, FALSE);
        sa_.nLength = sizeof(sa_);
        sa_.lpSecurityDescriptor = &sd_;
        sa_.bInheritHandle = FALSE;
    }
    LPSECURITY_ATTRIBUTES get() { return &sa_; }

private:
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

inline sim::ProcessToken OtherUserToken(uint32_t integrity = 0x2000) {
    return sim::ProcessToken{L"S-1-5-21-3623811015-3361044348-30300820-1002", integrity, false};
}

}  // namespace umtest
