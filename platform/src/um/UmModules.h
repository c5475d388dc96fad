// Module bookkeeping shared by the loader routines and CreateProcessW.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "sim/process/ModuleImage.h"
#include "sim/process/UserProcessState.h"

namespace um {

extern const wchar_t kSystemDirectory[];   // L"C:\\Windows\\system32"
extern const wchar_t kWindowsDirectory[];  // L"C:\\Windows"

// Records the image a process was started from as its main module; returns its HMODULE.
HMODULE AddMainModule(sim::UserProcessState& state, const std::wstring& path,
                      std::unique_ptr<sim::ModuleImage> image);

}  // namespace um
