// Helpers of the COM and ASIO host tests: the fake driver's and host's Windows paths, its
// registration, and its probe exports.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "AsioHost.h"
#include "FakeAsioProbe.h"
#include "UmTestSupport.h"
#include "sim/registry/Registry.h"

namespace comtest {

inline const std::wstring kFakeAsioPath = L"C:\\Program Files\\Tessivo Tests\\FakeAsio.dll";
inline const std::wstring kAsioHostPath = L"C:\\Program Files\\Tessivo Tests\\AsioHost.exe";

// A fresh registry with the fake driver's and the host's files mapped.
inline void FreshMachine() {
    sim::Registry::Instance().Reset();
    sim::MapProgramFile(kFakeAsioPath, TESSIVO_FAKE_ASIO);
    sim::MapProgramFile(kAsioHostPath, TESSIVO_ASIO_HOST);
}

// Registers the fake driver from a process of its own (as an installer would).
inline HRESULT RegisterFakeAsio() {
    umtest::TestProcess installer(L"regsvr32.exe");
    return installer.Run([] { return asiohost::RegisterServer(kFakeAsioPath); });
}

inline std::wstring ClassIdText(REFCLSID clsid) {
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return text;
}

// The fake driver's probe in the calling process (its module must be loaded there).
inline fakeasio::Stats FakeAsioStats() {
    fakeasio::Stats stats{};
    HMODULE module = GetModuleHandleW(L"FakeAsio.dll");
    if (module == NULL) return stats;
    auto get = reinterpret_cast<fakeasio::GetStatsProc>(reinterpret_cast<void*>(GetProcAddress(module, "FakeAsioGetStats")));
    if (get != nullptr) get(&stats);
    return stats;
}

inline uint64_t FakeAsioBump() {
    HMODULE module = GetModuleHandleW(L"FakeAsio.dll");
    if (module == NULL) return 0;
    auto bump = reinterpret_cast<fakeasio::BumpProc>(reinterpret_cast<void*>(GetProcAddress(module, "FakeAsioBump")));
    return bump != nullptr ? bump() : 0;
}

}  // namespace comtest
