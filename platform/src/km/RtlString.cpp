// Counted strings.
#include <wdm.h>

#include <wctype.h>

namespace {

// Counted lengths are USHORT byte counts; longer sources are cut to what fits, keeping room for
// the terminator that MaximumLength counts.
constexpr size_t kMaxUnicodeBytes = (0xFFFF / sizeof(WCHAR) - 1) * sizeof(WCHAR);
// 0xFFFE bytes of text plus the terminator make 0xFFFF, the largest USHORT.
constexpr size_t kMaxAnsiBytes = 0xFFFE;

}  // namespace

// Copies no text: Buffer points at the source, which must outlive the string. L"abc" gives Length
// 6 and MaximumLength 8.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    size_t bytes = wcslen(SourceString) * sizeof(WCHAR);
    // Without this cut the USHORT casts would wrap: 40000 characters are 80000 bytes, which become
    // 65532 here, with MaximumLength 65534.
    if (bytes > kMaxUnicodeBytes) bytes = kMaxUnicodeBytes;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Shares the source buffer like the Unicode version, but counts single bytes: "abc" gives Length 3
// and MaximumLength 4.
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    size_t bytes = strlen(SourceString);
    if (bytes > kMaxAnsiBytes) bytes = kMaxAnsiBytes;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Different lengths settle the answer before any character is read, and two empty strings are
// equal without touching their buffers. Case is folded one WCHAR at a time.
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    size_t count = String1->Length / sizeof(WCHAR);
    for (size_t i = 0; i < count; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = (WCHAR)towupper((wint_t)a);
            b = (WCHAR)towupper((wint_t)b);
        }
        if (a != b) return FALSE;
    }
    return TRUE;
}

// Text that does not fit is cut without any error, so a caller who cares must compare the lengths.
// MaximumLength is never changed.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == NULL || SourceString->Buffer == NULL) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength;
    // Keeps whole characters only: 10 source bytes into a MaximumLength of 7 are cut to 7, then to
    // 6, and no terminator fits.
    bytes = (USHORT)(bytes - bytes % sizeof(WCHAR));
    // memmove allows the two buffers to overlap.
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // Terminate when there is room, as Windows does.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = L'\0';
}
