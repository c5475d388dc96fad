// Creation failures a test can ask for: the next N creations of a kind fail as if the machine had
// run out of resources (PsCreateSystemThread returns STATUS_INSUFFICIENT_RESOURCES,
// IoAllocateWorkItem returns NULL, MmMapLockedPagesSpecifyCache(..., UserMode, ...) returns
// NULL). Pool allocation failures (IoAllocateMdl included: MDLs are pool of tag "Mdl ") live
// with the pool.
#pragma once

#include <cstdint>

namespace sim {

void FailNextThreadCreations(uint32_t count);
void FailNextWorkItemAllocations(uint32_t count);
void FailNextUserMappings(uint32_t count);
// Clears every counter.
void ResetCreationFaults();

// Platform side: true when the creation in progress must fail (consumes one count).
bool TakeThreadCreationFault();
bool TakeWorkItemAllocationFault();
bool TakeUserMappingFault();

}  // namespace sim
