// Threads in simulated processes for the tests that share settings and named objects.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"
#include "sim/process/UserProcessState.h"
#include "sim/process/UserThread.h"

namespace proctest {

// A simulated process of the interactive session (where the named events live).
using TestProcess = testsupport::TestProcess;

// A thread started in `process`; Join waits (bounded in machine time) for it to end.
class ProcessThread {
public:
    ProcessThread(sim::Process& process, std::string name, std::function<void()> body)
    {
        thread_ = sim::UserThread::Start(
            process, std::move(name),
            [body]() -> uint32_t {
                body();
                return 0;
            },
            false);
        if (thread_ != nullptr) {
            sim_ = &thread_->Thread();
            sim_->AddRef();
        }
    }
    ~ProcessThread()
    {
        Join();
        if (sim_ != nullptr) sim_->Release();
    }
    ProcessThread(const ProcessThread&) = delete;
    ProcessThread& operator=(const ProcessThread&) = delete;

    bool Started() const { return sim_ != nullptr; }
    // True when the thread has ended.
    bool Join()
    {
        if (sim_ == nullptr) return true;
        DISPATCHER_HEADER* ended = &sim_->Header;
        int64_t timeout = -100000000;  // 10 s of machine time
        return sim::Wait(&ended, 1, false, &timeout).status == sim::WaitStatus::Object;
    }

private:
    std::shared_ptr<sim::UserThread> thread_;
    sim::Thread* sim_ = nullptr;
};

}  // namespace proctest
