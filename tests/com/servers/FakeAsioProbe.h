// What the tests' fake ASIO driver (com_fake_asio) tells a test through its probe exports, and
// its identity. The driver checks every output half the host handed back against the host's
// known signal.
#pragma once

#include <guiddef.h>

#include <cstdint>

namespace fakeasio {

// {5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4E10}
DEFINE_GUID(CLSID_FakeAsio, 0x5C0F1B1E, 0x7A3D, 0x4C59, 0x9E, 0x21, 0x3B, 0x8A, 0x6D, 0x2F, 0x4E, 0x10);
// A class id the module answers CLASS_E_CLASSNOTAVAILABLE for.
// {5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4E11}
DEFINE_GUID(CLSID_FakeAsioUnserved, 0x5C0F1B1E, 0x7A3D, 0x4C59, 0x9E, 0x21, 0x3B, 0x8A, 0x6D, 0x2F, 0x4E, 0x11);

inline constexpr const wchar_t* kDriverName = L"Fake ASIO";
inline constexpr int32_t kInputs = 2;
inline constexpr int32_t kOutputs = 2;
inline constexpr int32_t kPreferredFrames = 480;   // 10 ms at 48 kHz

struct Stats {
    uint64_t Switches;           // callbacks made
    uint64_t TimeInfoSwitches;
    uint64_t GoodHalves;         // output halves that held exactly the host's signal
    uint64_t BadHalves;
    uint64_t OutputReadyCalls;
    uint64_t CallbacksAfterStop; // made after stop returned (the fake itself never should)
    int64_t LiveObjects;         // driver objects of this process copy
    uint64_t ModuleCounter;      // FakeAsioBump of this copy
};

// Exports of the module (looked up with GetProcAddress).
typedef void (*GetStatsProc)(Stats*);
typedef uint64_t (*BumpProc)();           // adds 1 to this copy's counter, returns it
typedef void (*RequestResetProc)();       // the stream thread sends kAsioResetRequest once

}  // namespace fakeasio
