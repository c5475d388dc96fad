// Window-manager definitions of the stand-in (what a program gets from <winuser.h>).
#pragma once

#include "_win_base.h"

typedef struct HWND__* HWND;

// Registered window messages are shared by every process of the session: the same text (compared
// without case) always gives the same value, in the range 0xC000..0xFFFF. 0 on failure.
UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString);
