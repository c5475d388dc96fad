/*
 * Wraps Win32 events, semaphores, waits and closes in plain integer types; handles leave as 32-bit
 * values and are widened again before use.
 */
#include "ClientObjects.h"

#include <windows.h>

namespace usermaptest {

namespace {

HANDLE AsHandle(uint32_t value) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)); }

// A NULL handle from a failed call becomes 0.
uint32_t AsValue(HANDLE handle) { return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(handle)); }

}  // namespace

uint32_t CreateClientEvent(bool manualReset, const wchar_t* name) {
    return AsValue(CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, name));
}

uint32_t OpenClientEvent(uint32_t access, const wchar_t* name) { return AsValue(OpenEventW(access, FALSE, name)); }

uint32_t CreateClientSemaphore() { return AsValue(CreateSemaphoreW(nullptr, 0, 1, nullptr)); }

bool CloseClientHandle(uint32_t handle) { return CloseHandle(AsHandle(handle)) != FALSE; }

// Timeouts and failed waits both give false.
bool WaitClientHandle(uint32_t handle, uint32_t timeoutMs) {
    return WaitForSingleObject(AsHandle(handle), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace usermaptest
