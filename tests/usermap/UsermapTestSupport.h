// What the kernel-side tests of this folder share: a client process a test acts inside, and
// running a step at DISPATCH_LEVEL as a completion routine would.
#pragma once

#include <wdm.h>

#include "ClientObjects.h"
#include "sim/kernel/Process.h"

namespace usermaptest {

// A client process for one test; ended and released when the test ends.
class ClientProcess {
public:
    explicit ClientProcess(const wchar_t* image) : process_(new sim::Process(image)) {}
    ~ClientProcess() {
        process_->Terminate(0);
        process_->Release();
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    template <typename Fn>
    void Run(Fn&& fn) {
        sim::RunInProcess(*process_, [&] { fn(); });
    }
    sim::Process& Process() { return *process_; }
    // The process as kernel code holds it (PsGetCurrentProcess inside it).
    PRKPROCESS Pointer() {
        PRKPROCESS p = NULL;
        Run([&] { p = reinterpret_cast<PRKPROCESS>(PsGetCurrentProcess()); });
        return p;
    }

private:
    sim::Process* process_;
};

template <typename Fn>
void AtDispatchLevel(Fn&& fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}

}  // namespace usermaptest
