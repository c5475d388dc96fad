// Counted strings.
#include <wdm.h>

#include <wctype.h>

namespace {

// Counted lengths are USHORT byte counts; longer sources are cut to what fits, keeping room for
// the terminator that MaximumLength counts.
constexpr size_t kMaxUnicodeBytes = (0xFFFF / sizeof(WCHAR) - 1) * sizeof(WCHAR);
// One byte less than a USHORT can hold, so that MaximumLength, with its terminator, comes to
// 0xFFFF at most.
constexpr size_t kMaxAnsiBytes = 0xFFFE;

}  // namespace

// Nothing is copied: the result points into the source, which must outlive it and must not be
// passed to RtlFreeUnicodeString unless it came from pool.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = NULL;
        return;
    }
    size_t bytes = wcslen(SourceString) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeBytes) bytes = kMaxUnicodeBytes;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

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

// Compares by counted length, so embedded null characters take part and no terminator is needed.
// Two empty strings are equal without their buffers being read.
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

// Cuts the source to the destination's capacity without reporting it; a caller that must know has
// to compare the lengths itself.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == NULL || SourceString->Buffer == NULL) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength;
    // Keeps whole characters only. With two-byte characters, 8 source bytes into a MaximumLength
    // of 5 give 4 bytes copied, and no terminator, since that would need 6.
    bytes = (USHORT)(bytes - bytes % sizeof(WCHAR));
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // Terminate when there is room, as Windows does.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = L'\0';
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString == NULL) return;
    if (UnicodeString->Buffer != NULL) ExFreePool(UnicodeString->Buffer);
    // Clearing the fields means a second call finds no buffer and frees nothing.
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Appends everything or nothing: when the result does not fit, the destination is left unchanged.
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == NULL || Source->Length == 0) return STATUS_SUCCESS;
    const size_t total = (size_t)Destination->Length + Source->Length;
    // The sum is held in a size_t, so 0xFFF0 + 0x20 is compared as 0x10010 rather than wrapped to
    // 0x10. Once it passes, it fits the USHORT cast below.
    if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memmove((PUCHAR)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    // Updated after the copy, which still needs the old length as its offset and, when a string is
    // appended to itself, as its size.
    Destination->Length = (USHORT)total;
    if (total + sizeof(WCHAR) <= Destination->MaximumLength) Destination->Buffer[total / sizeof(WCHAR)] = L'\0';
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == NULL) return STATUS_SUCCESS;
    UNICODE_STRING source;
    // The temporary only borrows Source, so there is nothing to free afterwards.
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

// Orders by character value, not by language rules. Folding to upper case can change the order:
// "a" sorts after "_" when case counts, but before it when case is ignored.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    const size_t n1 = String1->Length / sizeof(WCHAR);
    const size_t n2 = String2->Length / sizeof(WCHAR);
    const size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = (WCHAR)towupper(a);
            b = (WCHAR)towupper(b);
        }
        if (a != b) return a < b ? -1 : 1;
    }
    // The common part is equal, so the shorter string sorts first: "ab" comes before "abc".
    if (n1 == n2) return 0;
    return n1 < n2 ? -1 : 1;
}
