// The software GDI's objects and device contexts. Handles are the objects' addresses, checked
// against the set of live objects before use. Pixels are 0x00RRGGBB (0xAARRGGBB in 32-bit DIBs,
// the byte order of a BGRA DIB).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "UiWindows.h"

namespace um::gdi {

enum class Kind { Brush, Pen, Font, Bitmap, Dc, Icon };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    bool stock = false;
};

struct Brush : Object {
    Brush() : Object(Kind::Brush) {}
    COLORREF color = 0;
    bool hollow = false;
};

struct Pen : Object {
    Pen() : Object(Kind::Pen) {}
    COLORREF color = 0;
    int style = PS_SOLID;
    int width = 1;
};

struct Font : Object {
    Font() : Object(Kind::Font) {}
    LOGFONTW logFont{};
};

struct Bitmap : Object {
    Bitmap() : Object(Kind::Bitmap) {}
    int width = 0;
    int height = 0;
    bool bottomUp = false;
    std::vector<uint32_t> storage;
    uint32_t* bits = nullptr;
    HDC selectedInto = NULL;
};

struct Icon : Object {
    Icon() : Object(Kind::Icon) {}
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;   // premultiplied 0xAARRGGBB, top to bottom
};

// Where a device context draws: rows of pixels, clipped to `clip` (device coordinates).
struct Canvas {
    uint32_t* base = nullptr;
    int width = 0;
    int height = 0;
    bool bottomUp = false;
    std::mutex* lock = nullptr;   // the surface's lock, held while drawing
    uint32_t* Row(int y) const { return base + static_cast<size_t>(bottomUp ? height - 1 - y : y) * width; }
};

struct Dc : Object {
    Dc() : Object(Kind::Dc) {}
    HWND window = NULL;             // window DCs
    std::shared_ptr<ui::Surface> surface;
    HBITMAP bitmap = NULL;          // memory DCs: the selected bitmap
    POINT origin{};                 // logical (0, 0) in device coordinates
    RECT clip{};                    // device coordinates
    HFONT font = NULL;
    HBRUSH brush = NULL;
    HPEN pen = NULL;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF bkColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    POINT position{};
};

std::mutex& ObjectLock();
// Registers a new object and returns its handle.
HGDIOBJ Register(Object* object);
// Under ObjectLock(): the live object of that kind, or nullptr.
Object* FindLocked(HGDIOBJ handle);
template <typename T>
T* As(HGDIOBJ handle, Kind kind)
{
    Object* o = FindLocked(handle);
    return o != nullptr && o->kind == kind ? static_cast<T*>(o) : nullptr;
}

// A device context's canvas (locked while `Drawing` lives); false when it has none.
class Drawing {
public:
    explicit Drawing(Dc* dc);
    ~Drawing();
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
    bool Ok() const { return canvas_.base != nullptr; }
    const Canvas& canvas() const { return canvas_; }
    RECT clip;

    // Device-coordinate primitives, clipped.
    void Fill(RECT r, COLORREF color);
    void Blend(int x, int y, COLORREF color, int coverage);   // coverage 0..255
    void Put(int x, int y, uint32_t rgb);
    uint32_t Get(int x, int y) const;

private:
    Canvas canvas_;
};

uint32_t ToRgb(COLORREF c);       // 0x00BBGGRR -> 0x00RRGGBB
COLORREF ToColorref(uint32_t rgb);
// Stock brush of a system colour; an HBRUSH value of COLOR_x + 1 names one too.
COLORREF BrushColor(HBRUSH brush, bool* hollow);

// Fonts (Text.cpp).
struct FontMetrics {
    int height = 0;
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;
    int aveCharWidth = 0;
    int maxCharWidth = 0;
    int weight = FW_NORMAL;
};
FontMetrics MetricsOf(HFONT font);
int TextWidth(HFONT font, const std::wstring& text);
// Draws `text` with its top-left cell corner at device (x, y).
void DrawTextRun(Drawing& d, HFONT font, int x, int y, const std::wstring& text, COLORREF color, bool underline);
HFONT DefaultFont();   // "MS Shell Dlg" 8 points

// Icons and pictures (Bitmaps.cpp).
HICON IconFromPng(const void* data, size_t size);
bool DecodePng(const void* data, size_t size, int* width, int* height, std::vector<uint32_t>* argb);

}  // namespace um::gdi

namespace um::gdi {
// A DC on a window's client area (or, `wholeWindow`, its whole rectangle), clipped to it and
// its ancestors' client areas; NULL when the window is gone.
HDC MakeWindowDc(HWND hwnd, bool wholeWindow);
void FreeDc(HDC hdc);
}  // namespace um::gdi
