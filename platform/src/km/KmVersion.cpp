// Version queries, answered from the simulated computer's OS profile.
#include <wdm.h>

#include "sim/kernel/OsProfile.h"

// With a Windows 7 profile (0x06010000), asking for NTDDI_VISTA (0x06000000) gives TRUE.
BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version) {
    // NTDDI values order like the systems they name (major, minor, service pack or release).
    return sim::OsProfile::Current().ntddi >= Version ? TRUE : FALSE;
}

BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                           PUNICODE_STRING CSDVersion) {
    const sim::OsProfileInfo& os = sim::OsProfile::Current();
    if (MajorVersion != NULL) *MajorVersion = os.major;
    if (MinorVersion != NULL) *MinorVersion = os.minor;
    if (BuildNumber != NULL) *BuildNumber = os.build;
    // The string is not copied: the caller's Buffer points at the profile's own text, so the
    // caller must neither change nor free it.
    if (CSDVersion != NULL) RtlInitUnicodeString(CSDVersion, os.csdVersion);
    return FALSE;  // never a checked build
}

NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    // The caller sets dwOSVersionInfoSize before the call; with any other size nothing is written.
    if (lpVersionInformation == NULL || lpVersionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW))
        return STATUS_INVALID_PARAMETER;
    const sim::OsProfileInfo& os = sim::OsProfile::Current();
    lpVersionInformation->dwMajorVersion = os.major;
    lpVersionInformation->dwMinorVersion = os.minor;
    lpVersionInformation->dwBuildNumber = os.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    size_t n = wcslen(os.csdVersion);
    // Cuts a long service pack text to leave one place for the terminator: the array holds 128
    // characters, so at most 127 are copied.
    if (n >= RTL_NUMBER_OF(lpVersionInformation->szCSDVersion)) n = RTL_NUMBER_OF(lpVersionInformation->szCSDVersion) - 1;
    wmemcpy(lpVersionInformation->szCSDVersion, os.csdVersion, n);
    lpVersionInformation->szCSDVersion[n] = L'\0';
    return STATUS_SUCCESS;
}
