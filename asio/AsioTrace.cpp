#include "AsioTrace.h"

#include <stdarg.h>
#include <stdio.h>

void AsioTrace(const char* format, ...)
{
    char line[256];
    int prefix = snprintf(line, sizeof(line), "%s: ", ASIO_TRACE_PROVIDER);
    va_list args;
    va_start(args, format);
    vsnprintf(line + prefix, sizeof(line) - (size_t)prefix, format, args);
    va_end(args);
    OutputDebugStringA(line);
}
