// Modules built into the platform (ksuser.dll, avrt.dll): tables of exported functions that
// LoadLibraryW and GetProcAddress hand out, found by file name in the system directory
// (C:\Windows\system32) or by bare file name.
//
// The module that provides the functions registers them once, e.g. from a static initializer
// next to the functions:
//     static const bool registered = sim::RegisterSystemModule(L"ksuser.dll",
//         {{"KsCreatePin", reinterpret_cast<void*>(&KsCreatePin)}});
// tessivo_um is a static library, so the linker keeps such a file only when the program refers
// to something in it (or links tessivo_um whole, as program hosts do).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sim {

struct SystemExport {
    const char* Name;
    void* Address;
    // The NTDDI value of the first system that exports it (0: every system): on an older OS
    // profile the lookup finds nothing, as a program running there would.
    uint32_t SinceNtddi = 0;
};

struct SystemModule {
    std::wstring FileName;               // lower case, "ksuser.dll"
    std::vector<SystemExport> Exports;
    void* Find(const char* name) const;  // nullptr when not exported (on the current OS profile)
};

// Registers (or replaces the exports of) a system module. Returns true, for static initializers.
bool RegisterSystemModule(const std::wstring& fileName, std::initializer_list<SystemExport> exports);
bool RegisterSystemModule(const std::wstring& fileName, const std::vector<SystemExport>& exports);
// The registered module with that file name (case-insensitive), or nullptr. The record lives
// until the host process ends.
const SystemModule* FindSystemModule(const std::wstring& fileName);

}  // namespace sim
