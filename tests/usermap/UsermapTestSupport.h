// What the kernel-side tests of this folder share: a client process a test acts inside, and
// running a step at DISPATCH_LEVEL as a completion routine would.
#pragma once

#include <wdm.h>

#include "ClientObjects.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"

namespace usermaptest {

// A client process for one test; ended and released when the test ends.
class ClientProcess : public testsupport::TestProcess {
public:
    using TestProcess::TestProcess;
    // The process as kernel code holds it (PsGetCurrentProcess inside it).
    PRKPROCESS Pointer() {
        PRKPROCESS p = NULL;
        Run([&] { p = reinterpret_cast<PRKPROCESS>(PsGetCurrentProcess()); });
        return p;
    }
};

template <typename Fn>
void AtDispatchLevel(Fn&& fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}

}  // namespace usermaptest
