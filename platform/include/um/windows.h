// User-mode Win32 definitions of the stand-in (what an application gets from <windows.h>).
#pragma once

#include "../shared/_tessivo_base.h"
#include "winerror.h"
#include "_win_base.h"    // handles, kernel objects, threads, waits, memory, modules, errors
#include "winreg.h"       // registry
#include "_win_io.h"      // CreateFileW, DeviceIoControl, OVERLAPPED
#include "winuser.h"      // window messages
#include "wingdi.h"       // drawing
#include "_win_processors.h"  // processor topology records
#include "_win_system.h"  // version, device power
