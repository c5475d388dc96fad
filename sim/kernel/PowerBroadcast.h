// System power transitions as user-mode programs hear of them. The PnP manager's suspend path
// announces the suspend before any device leaves D0 and the resume after the devices are back;
// the user-mode half of the platform turns these into WM_POWERBROADCAST for top-level windows.
// The listener runs on the thread that suspends or resumes the machine and returns when the
// programs have handled the announcement (or stopped answering).
#pragma once

#include <functional>

namespace sim {

enum class SystemPowerEvent { Suspending, Resumed };

// One listener; nullptr removes it.
void SetSystemPowerListener(std::function<void(SystemPowerEvent)> listener);
void AnnounceSystemPower(SystemPowerEvent event);

}  // namespace sim
