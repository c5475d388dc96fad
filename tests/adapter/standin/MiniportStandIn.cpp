// What the adapter needs of the WaveCyclic miniport while the miniport library is not part of
// the build: no automation tables, and a factory that creates nothing.
#include "wave/IMiniportUsbAudio.h"

const FilterAutomationTables MiniportAutomationTables = {NULL, NULL, NULL, NULL, NULL};

NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                          POOL_TYPE poolType) {
    UNREFERENCED_PARAMETER(unknown);
    UNREFERENCED_PARAMETER(classId);
    UNREFERENCED_PARAMETER(outerUnknown);
    UNREFERENCED_PARAMETER(poolType);
    return STATUS_NOT_IMPLEMENTED;
}
