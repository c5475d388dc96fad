// Lookup tables of the topology builder (UsbAudioTopologyTables.cpp).
#pragma once

#include <wdm.h>

// A run of USB terminal types First .. First + Count - 1 and their node types.
struct TerminalTypeRun {
    USHORT First;
    ULONG Count;
    const GUID* const* NodeTypes;
};

extern const TerminalTypeRun TerminalTypeRuns[];
extern const ULONG TerminalTypeRunCount;

struct GuidNameEntry {
    const GUID* Guid;
    PCSTR Name;
};

extern const GuidNameEntry GuidNames[];
extern const ULONG GuidNameCount;
