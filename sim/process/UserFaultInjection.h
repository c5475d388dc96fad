// Creation failures of user-mode objects a test can ask for: the next N creations of events,
// mutexes, semaphores or threads through the Win32 routines fail as if the machine had run out
// of resources (ERROR_NOT_ENOUGH_MEMORY / ERROR_NO_SYSTEM_RESOURCES). Waits on one named
// object can be made to fail as well: after `skip` waits that involve it, the next `count` ones
// return WAIT_FAILED (ERROR_NO_SYSTEM_RESOURCES) without waiting, whatever thread or process
// waits.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

void FailNextUserObjectCreations(uint32_t count);
void FailUserWaitsOn(const std::wstring& objectName, uint32_t skip, uint32_t count);
// Clears the object creation and the wait faults.
void ResetUserFaults();
// Platform side: true when the creation in progress must fail (consumes one count).
bool TakeUserObjectCreationFault();
// Platform side: true when this wait on the object of that name (as it was created) must fail.
bool TakeUserWaitFault(const std::wstring& objectName);

}  // namespace sim
