// Drawing definitions of the stand-in (what a program gets from <wingdi.h>): device contexts
// over a window's frame buffer or a memory bitmap, fonts (rendered with the stand-in's sans
// face at 96 dots per inch), brushes, pens, text, lines, rectangles, 32-bit DIB sections and
// alpha blending of premultiplied pixels.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// Supplies the records, constants and calls for drawing through a device context. A program
// creates a font, pen, brush or bitmap, puts it into an HDC with SelectObject, draws, selects the
// previous object back and then frees its own with DeleteObject. For off-screen work a DC from
// CreateCompatibleDC holds the bitmap, and BitBlt or AlphaBlend copies it to the destination.
// Colours, background mode and current position belong to the HDC and stay set from call to call.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
// Red is the low byte of a COLORREF: RGB(0x12, 0x34, 0x56) is 0x00563412, and this returns 0x12.
#define GetRValue(rgb) (LOBYTE(rgb))
// The WORD cast cuts blue off first: 0x00563412 becomes 0x3412, and the shift leaves 0x34.
#define GetGValue(rgb) (LOBYTE(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))
// RGB leaves the top byte zero, so no colour it builds can equal this failure value.
#define CLR_INVALID 0xFFFFFFFF

#define LF_FACESIZE 32

typedef struct tagLOGFONTW {
    // A negative value asks for a character height, a positive one for a cell height. At 96 dots
    // per inch, 12 points is 12 * 96 / 72 = 16, passed as -16.
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    // The terminator counts, so a face name has at most 31 characters.
    WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *PLOGFONTW, *LPLOGFONTW;

typedef struct tagTEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
} TEXTMETRICW, *PTEXTMETRICW, *LPTEXTMETRICW;

typedef struct tagRGBQUAD {
    // Blue comes first here, the reverse of a COLORREF, so a colour must be converted byte by byte
    // and not copied as a DWORD.
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // Positive means the rows are stored bottom up; a negative height asks for top-down rows.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;
// Guards the layout: padding or a type of another width would break code that relies on biSize
// being 40.
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct _BLENDFUNCTION {
    BYTE BlendOp;
    BYTE BlendFlags;
    // Scales the whole source on top of any per-pixel alpha; 255 leaves the per-pixel alpha alone
    // in effect.
    BYTE SourceConstantAlpha;
    BYTE AlphaFormat;
} BLENDFUNCTION, *PBLENDFUNCTION;

#define AC_SRC_OVER  0x00
#define AC_SRC_ALPHA 0x01

#define BI_RGB 0L
#define DIB_RGB_COLORS 0

#define FW_DONTCARE   0
#define FW_THIN       100
#define FW_LIGHT      300
#define FW_NORMAL     400
#define FW_MEDIUM     500
#define FW_SEMIBOLD   600
#define FW_BOLD       700
#define FW_EXTRABOLD  800
#define FW_HEAVY      900
#define FW_BLACK      FW_HEAVY

#define DEFAULT_CHARSET 1
#define ANSI_CHARSET    0

#define TRANSPARENT 1
#define OPAQUE      2

#define SRCCOPY 0x00CC0020

#define PS_SOLID 0
#define PS_DASH  1
#define PS_DOT   2
#define PS_NULL  5

// Stock objects.
#define WHITE_BRUSH         0
#define LTGRAY_BRUSH        1
#define GRAY_BRUSH          2
#define DKGRAY_BRUSH        3
#define BLACK_BRUSH         4
#define NULL_BRUSH          5
#define HOLLOW_BRUSH        NULL_BRUSH
#define WHITE_PEN           6
#define BLACK_PEN           7
#define NULL_PEN            8
#define SYSTEM_FONT         13
#define DEFAULT_GUI_FONT    17
#define DC_BRUSH            18
#define DC_PEN              19

// GetCurrentObject / GetObjectType kinds.
#define OBJ_PEN    1
#define OBJ_BRUSH  2
#define OBJ_DC     3
#define OBJ_FONT   6
#define OBJ_BITMAP 7
#define OBJ_MEMDC  10

// GetDeviceCaps indexes.
#define HORZRES    8
#define VERTRES    10
#define BITSPIXEL  12
#define LOGPIXELSX 88
#define LOGPIXELSY 90

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf);
int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv);
DWORD WINAPI GetObjectType(HGDIOBJ h);
// Returns the object that was selected before. Keep it and select it back before deleting your own
// object or the DC.
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type);
BOOL WINAPI DeleteObject(HGDIOBJ ho);
// Stock objects belong to the system, so the caller need not delete them.
HGDIOBJ WINAPI GetStockObject(int i);
HBRUSH WINAPI CreateSolidBrush(COLORREF color);
HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color);

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color);
COLORREF WINAPI GetTextColor(HDC hdc);
COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color);
COLORREF WINAPI GetBkColor(HDC hdc);
int WINAPI SetBkMode(HDC hdc, int mode);
int WINAPI GetBkMode(HDC hdc);
int WINAPI GetDeviceCaps(HDC hdc, int index);

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c);
BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl);
BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm);
int WINAPI GetTextFaceW(HDC hdc, int c, LPWSTR lpName);

// Sets the point where the next LineTo starts; LineTo then moves it to its own end point.
BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT lppt);
BOOL WINAPI LineTo(HDC hdc, int x, int y);
// The right and bottom edges are excluded: Rectangle(hdc, 0, 0, 10, 10) covers pixels 0 to 9 each
// way.
BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom);
COLORREF WINAPI SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF WINAPI GetPixel(HDC hdc, int x, int y);

HDC WINAPI CreateCompatibleDC(HDC hdc);
BOOL WINAPI DeleteDC(HDC hdc);
HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// 32 bits per pixel, BI_RGB only (what the programs here draw with).
HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                                DWORD offset);
BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
// Per-pixel alpha (AC_SRC_ALPHA) expects premultiplied source colours, as on Windows.
BOOL WINAPI AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                       int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn);
// Call this before touching a DIB section's bits directly, so that batched drawing has reached
// them.
BOOL WINAPI GdiFlush(void);

#ifdef __cplusplus
}
#endif
