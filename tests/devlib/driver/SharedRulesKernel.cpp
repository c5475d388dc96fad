// The shared rate rules compiled as kernel-style code (kernel headers, no exceptions), the way
// the kernel stream uses them; the user-mode tests compare the results with their own.
#include <wdm.h>

#include "BufferSizeRule.h"
#include "RateTableData.h"
#include "TestKsDriver.h"

namespace testks {

uint32_t KernelBufferSizeFromIndex(uint32_t index, uint32_t rate, bool dsd)
{
    return BufferSizeFromIndex(index, rate, dsd ? 1 : 0);
}

uint32_t KernelPcmRate(uint32_t row)
{
    return row < PCM_RATE_COUNT ? PcmRateTable[row].rate : 0;
}

}  // namespace testks
