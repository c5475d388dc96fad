// Creation failures of user-mode objects a test can ask for: the next N creations of events,
// mutexes, semaphores or threads through the Win32 routines fail as if the machine had run out
// of resources (ERROR_NOT_ENOUGH_MEMORY / ERROR_NO_SYSTEM_RESOURCES).
#pragma once

#include <cstdint>

namespace sim {

void FailNextUserObjectCreations(uint32_t count);
void ResetUserFaults();
// Platform side: true when the creation in progress must fail (consumes one count).
bool TakeUserObjectCreationFault();

}  // namespace sim
