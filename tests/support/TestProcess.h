// A simulated process a test acts inside. The process lives on the heap and is released, not
// destroyed: threads it started (detached host threads) hold references on it and drop them
// after the test's scope has ended, so it must never live on a test's stack.
#pragma once

#include <cstdint>
#include <type_traits>

#include "sim/kernel/Process.h"
#include "sim/process/UserProcessState.h"

namespace testsupport {

// Ended and released when the helper goes (ending twice is harmless).
class TestProcess {
public:
    explicit TestProcess(const wchar_t* image, uint32_t session = 1) : process_(new sim::Process(image)) {
        sim::UserStateOf(*process_).SetSessionId(session);
    }
    ~TestProcess() {
        process_->Terminate(0);
        process_->Release();
    }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Runs `fn` on the calling thread as a thread of the process and returns its result.
    template <typename Fn>
    auto Run(Fn&& fn) {
        using R = decltype(fn());
        if constexpr (std::is_void_v<R>) {
            sim::RunInProcess(*process_, [&] { fn(); });
        } else {
            R result{};
            sim::RunInProcess(*process_, [&] { result = fn(); });
            return result;
        }
    }
    void SetToken(const sim::ProcessToken& token) { sim::UserStateOf(*process_).SetToken(token); }
    sim::Process& Process() { return *process_; }
    sim::Process& Get() { return *process_; }
    void Terminate(uint32_t exitCode) { process_->Terminate(exitCode); }

private:
    sim::Process* process_;
};

}  // namespace testsupport
