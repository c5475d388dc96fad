// Security descriptor strings (SDDL) of the user-mode stand-in.
#pragma once

#include "windows.h"

#define SDDL_REVISION_1 1
#define SDDL_REVISION   SDDL_REVISION_1

#ifdef __cplusplus
extern "C" {
#endif

// The descriptor comes back self-relative in LocalAlloc memory; the caller frees it with LocalFree.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR* SecurityDescriptor, PULONG SecurityDescriptorSize);
// The SID comes back in LocalAlloc memory.
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);

#ifdef __cplusplus
}
#endif
