// User views of kernel memory: what MmMapLockedPagesSpecifyCache(mdl, UserMode, ...) makes. A
// view is a second mapping of the same pages (a write through either address is seen at the
// other) in the calling thread's process, placed below 4 GB so that 32-bit address fields of
// records shared with user mode can carry it. Only non-paged pool blocks of a page or more can
// be mapped (they live in sim/kernel/PoolArena); anything else gives NULL, as an unmappable
// range would.
//
// A view belongs to the process it was made in. MmUnmapLockedPages must run in that process's
// context (the thread's own process or one it attached to with KeStackAttachProcess); unmapping
// from any other context stops the machine, as it bug-checks on Windows. Unmapping removes the
// mapping: a client that touches the address afterwards faults. Views still there when their
// process ends are removed by the process's end hook and counted (a driver that leaves a view
// behind is at fault); a later MmUnmapLockedPages of such a view from the owner's context is
// accepted. Freeing pool that a live view still shows stops the machine.
//
// The service installs itself as the MDL user mapper (sim/io/MdlUserMapping.h) when this
// library is linked into a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class Process;

class UserMappings {
public:
    struct View {
        uint32_t ProcessId = 0;
        void* UserAddress = nullptr;     // what MmMapLockedPagesSpecifyCache returned
        const void* KernelAddress = nullptr;
        size_t Bytes = 0;                // the MDL's byte count
        bool Writable = true;            // false for MdlMappingNoWrite
    };

    // Live views (made and not yet unmapped or removed at process end).
    static size_t LiveViews();
    static size_t LiveViews(const Process& process);
    static std::vector<View> Views();
    // Whether [address, address + bytes) lies inside one live view (of any process, or of
    // `process`).
    static bool IsLiveView(const void* address, size_t bytes = 1);
    static bool IsLiveView(const Process& process, const void* address, size_t bytes = 1);
    // Views that their process's end removed because nobody had unmapped them, since the last
    // ResetForTest.
    static size_t RemovedAtProcessEnd();

    // Test option: place new views above 4 GB (where 32-bit address fields cannot reach them),
    // so that a driver's refusal of such a view can be exercised. Off by default.
    static void SetPlaceViewsHigh(bool high);
    static bool PlaceViewsHigh();

    // Forgets the end-of-process count and the placement option; live views stay.
    static void ResetForTest();

    // Installs the service as the MDL user mapper (done at program start; idempotent).
    static void Install();
};

}  // namespace sim
