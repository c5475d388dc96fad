// Debugger output: every DbgPrint reaches the machine's trace sink, one sink line per output
// line, under the source "DbgPrint".
#include <wdm.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "sim/kernel/Thread.h"
#include "sim/kernel/Trace.h"

namespace {

// The debugger takes at most 512 bytes per call; longer output is cut there.
constexpr size_t kMaxOutput = 512;

ULONG Emit(PCSTR format, va_list args) {
    char buffer[kMaxOutput];
    int n = vsnprintf(buffer, sizeof buffer, format != NULL ? format : "", args);
    if (n < 0) return (ULONG)STATUS_INVALID_PARAMETER;
    std::string text(buffer);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        sim::TraceSink::Instance().Write("DbgPrint", text.substr(start, end - start));
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

}  // namespace

ULONG __cdecl DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = Emit(Format, args);
    va_end(args);
    return status;
}

ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    va_list args;
    va_start(args, Format);
    ULONG status = Emit(Format, args);
    va_end(args);
    return status;
}

VOID NTAPI DbgBreakPoint(VOID) { sim::BugCheck("DbgBreakPoint reached"); }
