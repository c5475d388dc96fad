// Kernel-mode driver definitions of the stand-in (what a WDM driver gets from <wdm.h>).
// The content lives in a few parts, each covering one area of the kernel.
#pragma once

#include "../shared/_tessivo_base.h"
#include "../shared/ntstatus.h"
#include "_wdm_ntdef.h"   // strings, lists, basic kernel types
#include "_wdm_ke.h"      // IRQL, spin locks, dispatcher objects, waits
#include "_wdm_ex.h"      // pool, lookaside lists, interlocked operations, Rtl memory routines
#include "_wdm_io.h"      // driver and device objects, IRPs, MDLs, I/O manager
#include "_wdm_ps.h"      // system threads, object references, work items
#include "_wdm_rtl.h"     // time, OS version, DbgPrint
#include "_wdm_cm.h"      // registry: Zw* key routines, RtlQueryRegistryValues
#include "_wdm_pnp.h"     // PnP and power: capabilities, device keys and properties, interfaces
