// Basic window and drawing types of the stand-in (what <windef.h> gives a program): rectangles,
// sizes, colours and the drawing handles. The window handles live in winuser.h.
#pragma once

#include "_win_base.h"

typedef DWORD COLORREF;
typedef DWORD* LPCOLORREF;

typedef struct HDC__* HDC;
typedef void* HGDIOBJ;   // every drawing handle converts to it
typedef struct HFONT__* HFONT;
typedef struct HPEN__* HPEN;
typedef struct HBITMAP__* HBITMAP;
typedef struct HRGN__* HRGN;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;
