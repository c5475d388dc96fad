// What the client process does through Win32 in the user-mapping tests, behind standard types so
// that the kernel-side tests include no user-mode header. Handles are their 32-bit values (the
// width of the private property set's handle fields); each call runs in the calling thread's
// process.
#pragma once

#include <cstdint>

namespace usermaptest {

// CreateEventW(NULL, manual, FALSE, name): 0 on failure.
uint32_t CreateClientEvent(bool manualReset, const wchar_t* name = nullptr);
// OpenEventW(access, FALSE, name): 0 on failure.
uint32_t OpenClientEvent(uint32_t access, const wchar_t* name);
// CreateSemaphoreW(NULL, 0, 1, NULL).
uint32_t CreateClientSemaphore();
bool CloseClientHandle(uint32_t handle);
// WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0.
bool WaitClientHandle(uint32_t handle, uint32_t timeoutMs);

}  // namespace usermaptest
