// Multimedia definitions of the user-mode stand-in (what a program gets from <mmsystem.h>).
#pragma once

#include "windows.h"
#include "timeapi.h"
