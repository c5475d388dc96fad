// The seam through which MmMapLockedPagesSpecifyCache(..., UserMode, ...) maps an MDL's pages
// into the calling thread's process. sim/process/UserMappings installs the one mapper (in every
// program with the kernel platform); tests may swap in their own. Without one, user-mode
// mappings fail (return NULL). Platform-header free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::io {

class MdlUserMapper {
public:
    virtual ~MdlUserMapper() = default;
    // Makes `bytes` bytes at systemAddress visible at a user address of the current process;
    // returns that address or nullptr. priority carries MdlMappingNoExecute / NoWrite bits.
    virtual void* Map(void* systemAddress, size_t bytes, uint32_t priority, int cacheType) = 0;
    // Removes a mapping made by Map; returns false when userAddress is not one.
    virtual bool Unmap(void* userAddress) = 0;
};

// nullptr removes the mapper.
void SetMdlUserMapper(MdlUserMapper* mapper);
MdlUserMapper* GetMdlUserMapper();

}  // namespace sim::io
