// COM definitions of the user-mode stand-in (what a program gets from <objbase.h>).
#pragma once

#include "combaseapi.h"
#include "objidl.h"

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = COINITBASE_MULTITHREADED,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;
