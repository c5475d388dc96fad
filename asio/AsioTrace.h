// Traces of the ASIO driver, written to the debugger output under the driver's provider name.
#pragma once

#include <windows.h>

#define ASIO_TRACE_PROVIDER "KPVASIO"

void AsioTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
