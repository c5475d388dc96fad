// GDI objects, device contexts, system colours, rectangles, lines and edges.
#include "Gdi.h"

#include <algorithm>
#include <set>
#include <utility>

namespace um::gdi {
namespace {

struct ObjectTable {
    std::mutex lock;
    std::set<Object*> live;
};

ObjectTable& Objects()
{
    static ObjectTable* table = new ObjectTable;   // lives as long as the machine
    return *table;
}

// Windows 10's default scheme.
const COLORREF kSysColors[31] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(181, 181, 181), RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(51, 153, 255),
    RGB(240, 240, 240),
};

Brush* SysBrush(int index)
{
    static Brush* brushes[31] = {};
    std::lock_guard<std::mutex> guard(ObjectLock());
    if (brushes[index] == nullptr) {
        auto* b = new Brush;
        b->color = kSysColors[index];
        b->stock = true;
        Objects().live.insert(b);
        brushes[index] = b;
    }
    return brushes[index];
}

Object* Stock(int index)
{
    static Object* stock[20] = {};
    if (index < 0 || index >= 20) return nullptr;
    std::lock_guard<std::mutex> guard(ObjectLock());
    if (stock[index] != nullptr) return stock[index];
    Object* made = nullptr;
    auto brush = [](COLORREF c, bool hollow) {
        auto* b = new Brush;
        b->color = c;
        b->hollow = hollow;
        return b;
    };
    auto pen = [](COLORREF c, int style) {
        auto* p = new Pen;
        p->color = c;
        p->style = style;
        return p;
    };
    switch (index) {
    case WHITE_BRUSH: made = brush(RGB(255, 255, 255), false); break;
    case LTGRAY_BRUSH: made = brush(RGB(192, 192, 192), false); break;
    case GRAY_BRUSH: made = brush(RGB(128, 128, 128), false); break;
    case DKGRAY_BRUSH: made = brush(RGB(64, 64, 64), false); break;
    case BLACK_BRUSH: made = brush(RGB(0, 0, 0), false); break;
    case NULL_BRUSH: made = brush(0, true); break;
    case DC_BRUSH: made = brush(RGB(255, 255, 255), false); break;
    case WHITE_PEN: made = pen(RGB(255, 255, 255), PS_SOLID); break;
    case BLACK_PEN: made = pen(RGB(0, 0, 0), PS_SOLID); break;
    case DC_PEN: made = pen(RGB(0, 0, 0), PS_SOLID); break;
    case NULL_PEN: made = pen(0, PS_NULL); break;
    case SYSTEM_FONT:
    case DEFAULT_GUI_FONT: {
        auto* f = new Font;
        f->logFont.lfHeight = index == SYSTEM_FONT ? -13 : -11;
        f->logFont.lfWeight = index == SYSTEM_FONT ? FW_BOLD : FW_NORMAL;
        wcscpy(f->logFont.lfFaceName, L"MS Shell Dlg");
        made = f;
        break;
    }
    default: return nullptr;
    }
    made->stock = true;
    Objects().live.insert(made);
    stock[index] = made;
    return made;
}

RECT Intersect(RECT a, RECT b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

Dc* DcOf(HDC hdc)
{
    return As<Dc>(reinterpret_cast<HGDIOBJ>(hdc), Kind::Dc);
}

// Under ObjectLock(): the DC's current state copied for drawing outside the lock.
bool CopyDc(HDC hdc, Dc* out)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = DcOf(hdc);
    if (dc == nullptr) return false;
    out->window = dc->window;
    out->surface = dc->surface;
    out->bitmap = dc->bitmap;
    out->origin = dc->origin;
    out->clip = dc->clip;
    out->font = dc->font;
    out->brush = dc->brush;
    out->pen = dc->pen;
    out->textColor = dc->textColor;
    out->bkColor = dc->bkColor;
    out->bkMode = dc->bkMode;
    out->position = dc->position;
    return true;
}

// A DC's colour or mode: set (returning the old value) and read; `failed` for a bad DC.
template <typename T>
T ExchangeDcValue(HDC hdc, T Dc::*member, T value, T failed)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = DcOf(hdc);
    return dc != nullptr ? std::exchange(dc->*member, value) : failed;
}

template <typename T>
T ReadDcValue(HDC hdc, T Dc::*member, T failed)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = DcOf(hdc);
    return dc != nullptr ? dc->*member : failed;
}

COLORREF PenColor(HPEN pen, bool* none)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Pen* p = As<Pen>(pen, Kind::Pen);
    *none = p == nullptr || p->style == PS_NULL;
    return p != nullptr ? p->color : 0;
}

void Line(Drawing& d, int x0, int y0, int x1, int y1, COLORREF color)
{
    // Bresenham; the last point is not drawn, as with LineTo.
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    const uint32_t rgb = ToRgb(color);
    while (x0 != x1 || y0 != y1) {
        d.Put(x0, y0, rgb);
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

}  // namespace

std::mutex& ObjectLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

HGDIOBJ Register(Object* object)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Objects().live.insert(object);
    return reinterpret_cast<HGDIOBJ>(object);
}

Object* FindLocked(HGDIOBJ handle)
{
    auto* o = reinterpret_cast<Object*>(handle);
    return Objects().live.count(o) != 0 ? o : nullptr;
}

uint32_t ToRgb(COLORREF c)
{
    return (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

COLORREF ToColorref(uint32_t rgb)
{
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

COLORREF BrushColor(HBRUSH brush, bool* hollow)
{
    const auto value = reinterpret_cast<uintptr_t>(brush);
    *hollow = false;
    if (value >= 1 && value <= 31) return kSysColors[value - 1];
    std::lock_guard<std::mutex> guard(ObjectLock());
    Brush* b = As<Brush>(reinterpret_cast<HGDIOBJ>(brush), Kind::Brush);
    if (b == nullptr) {
        *hollow = true;
        return 0;
    }
    *hollow = b->hollow;
    return b->color;
}

Drawing::Drawing(Dc* dc) : clip(dc->clip)
{
    if (dc->surface) {
        canvas_.lock = &dc->surface->lock;
        canvas_.lock->lock();
        canvas_.base = dc->surface->pixels.data();
        canvas_.width = dc->surface->width;
        canvas_.height = dc->surface->height;
    } else if (dc->bitmap != NULL) {
        std::lock_guard<std::mutex> guard(ObjectLock());
        Bitmap* b = As<Bitmap>(reinterpret_cast<HGDIOBJ>(dc->bitmap), Kind::Bitmap);
        if (b != nullptr) {
            canvas_.base = b->bits;
            canvas_.width = b->width;
            canvas_.height = b->height;
            canvas_.bottomUp = b->bottomUp;
        }
    }
    clip = Intersect(clip, RECT{0, 0, canvas_.width, canvas_.height});
}

Drawing::~Drawing()
{
    if (canvas_.lock != nullptr) canvas_.lock->unlock();
}

void Drawing::Fill(RECT r, COLORREF color)
{
    r = Intersect(r, clip);
    const uint32_t rgb = ToRgb(color);
    for (int y = r.top; y < r.bottom; ++y) {
        uint32_t* row = canvas_.Row(y);
        std::fill(row + r.left, row + r.right, rgb);
    }
}

void Drawing::Put(int x, int y, uint32_t rgb)
{
    if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom) return;
    canvas_.Row(y)[x] = rgb;
}

uint32_t Drawing::Get(int x, int y) const
{
    if (x < 0 || x >= canvas_.width || y < 0 || y >= canvas_.height) return 0;
    return canvas_.Row(y)[x] & 0xFFFFFF;
}

void Drawing::Blend(int x, int y, COLORREF color, int coverage)
{
    if (coverage <= 0 || x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom) return;
    uint32_t& p = canvas_.Row(y)[x];
    const uint32_t src = ToRgb(color);
    uint32_t out = p & 0xFF000000u;
    for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t s = (src >> shift) & 0xFF, t = (p >> shift) & 0xFF;
        out |= ((s * coverage + t * (255 - coverage) + 127) / 255) << shift;
    }
    p = out;
}

HDC MakeWindowDc(HWND hwnd, bool wholeWindow)
{
    auto* dc = new Dc;
    {
        std::lock_guard<std::mutex> guard(ui::Lock());
        ui::Window* w = ui::FindLocked(hwnd);
        if (w == nullptr) {
            delete dc;
            return NULL;
        }
        POINT windowOrigin{};
        ui::Window* top = ui::TopLevelLocked(w, &windowOrigin);
        if (top == nullptr || !top->surface) {
            delete dc;
            return NULL;
        }
        dc->surface = top->surface;
        POINT clientOrigin{};
        RECT clip = ui::ClientClipLocked(w, &clientOrigin);
        if (wholeWindow) {
            dc->origin = windowOrigin;
            clip = RECT{windowOrigin.x, windowOrigin.y, windowOrigin.x + (w->rect.right - w->rect.left),
                        windowOrigin.y + (w->rect.bottom - w->rect.top)};
        } else {
            dc->origin = clientOrigin;
        }
        dc->clip = clip;
        dc->window = hwnd;
        dc->font = w->font;
    }
    dc->brush = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    dc->pen = reinterpret_cast<HPEN>(GetStockObject(BLACK_PEN));
    if (dc->font == NULL) dc->font = reinterpret_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    return reinterpret_cast<HDC>(Register(dc));
}

void FreeDc(HDC hdc)
{
    Dc* dc = nullptr;
    {
        std::lock_guard<std::mutex> guard(ObjectLock());
        dc = DcOf(hdc);
        if (dc == nullptr) return;
        if (dc->bitmap != NULL) {
            if (Bitmap* b = As<Bitmap>(reinterpret_cast<HGDIOBJ>(dc->bitmap), Kind::Bitmap)) b->selectedInto = NULL;
        }
        Objects().live.erase(dc);
    }
    delete dc;
}

}  // namespace um::gdi

using namespace um::gdi;

extern "C" {

HGDIOBJ WINAPI GetStockObject(int i)
{
    return reinterpret_cast<HGDIOBJ>(Stock(i));
}

DWORD WINAPI GetSysColor(int nIndex)
{
    return nIndex >= 0 && nIndex < 31 ? kSysColors[nIndex] : 0;
}

HBRUSH WINAPI GetSysColorBrush(int nIndex)
{
    if (nIndex < 0 || nIndex >= 31) return NULL;
    return reinterpret_cast<HBRUSH>(SysBrush(nIndex));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color)
{
    auto* b = new Brush;
    b->color = color;
    return reinterpret_cast<HBRUSH>(Register(b));
}

HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color)
{
    auto* p = new Pen;
    p->style = iStyle;
    p->width = cWidth < 1 ? 1 : cWidth;
    p->color = color;
    return reinterpret_cast<HPEN>(Register(p));
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    Object* o = nullptr;
    {
        std::lock_guard<std::mutex> guard(ObjectLock());
        o = FindLocked(ho);
        if (o == nullptr || o->kind == Kind::Dc) return FALSE;
        if (o->stock) return TRUE;
        if (o->kind == Kind::Bitmap && static_cast<Bitmap*>(o)->selectedInto != NULL) return FALSE;
        Objects().live.erase(o);
    }
    delete o;
    return TRUE;
}

DWORD WINAPI GetObjectType(HGDIOBJ h)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Object* o = FindLocked(h);
    if (o == nullptr) return 0;
    switch (o->kind) {
    case Kind::Brush: return OBJ_BRUSH;
    case Kind::Pen: return OBJ_PEN;
    case Kind::Font: return OBJ_FONT;
    case Kind::Bitmap: return OBJ_BITMAP;
    case Kind::Dc: return static_cast<Dc*>(o)->window != NULL ? OBJ_DC : OBJ_MEMDC;
    default: return 0;
    }
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = DcOf(hdc);
    Object* o = FindLocked(h);
    if (dc == nullptr || o == nullptr) return NULL;
    HGDIOBJ previous = NULL;
    switch (o->kind) {
    case Kind::Brush:
        previous = reinterpret_cast<HGDIOBJ>(dc->brush);
        dc->brush = reinterpret_cast<HBRUSH>(h);
        break;
    case Kind::Pen:
        previous = reinterpret_cast<HGDIOBJ>(dc->pen);
        dc->pen = reinterpret_cast<HPEN>(h);
        break;
    case Kind::Font:
        previous = reinterpret_cast<HGDIOBJ>(dc->font);
        dc->font = reinterpret_cast<HFONT>(h);
        break;
    case Kind::Bitmap: {
        auto* b = static_cast<Bitmap*>(o);
        if (dc->window != NULL || (b->selectedInto != NULL && b->selectedInto != hdc)) return NULL;
        if (Bitmap* old = As<Bitmap>(reinterpret_cast<HGDIOBJ>(dc->bitmap), Kind::Bitmap)) old->selectedInto = NULL;
        previous = reinterpret_cast<HGDIOBJ>(dc->bitmap);
        dc->bitmap = reinterpret_cast<HBITMAP>(h);
        b->selectedInto = hdc;
        dc->clip = RECT{0, 0, b->width, b->height};
        break;
    }
    default: return NULL;
    }
    return previous;
}

HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = DcOf(hdc);
    if (dc == nullptr) return NULL;
    switch (type) {
    case OBJ_BRUSH: return reinterpret_cast<HGDIOBJ>(dc->brush);
    case OBJ_PEN: return reinterpret_cast<HGDIOBJ>(dc->pen);
    case OBJ_FONT: return reinterpret_cast<HGDIOBJ>(dc->font);
    case OBJ_BITMAP: return reinterpret_cast<HGDIOBJ>(dc->bitmap);
    default: return NULL;
    }
}

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color)
{
    return ExchangeDcValue(hdc, &Dc::textColor, color, CLR_INVALID);
}

COLORREF WINAPI GetTextColor(HDC hdc)
{
    return ReadDcValue(hdc, &Dc::textColor, CLR_INVALID);
}

COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color)
{
    return ExchangeDcValue(hdc, &Dc::bkColor, color, CLR_INVALID);
}

COLORREF WINAPI GetBkColor(HDC hdc)
{
    return ReadDcValue(hdc, &Dc::bkColor, CLR_INVALID);
}

int WINAPI SetBkMode(HDC hdc, int mode)
{
    if (mode != TRANSPARENT && mode != OPAQUE) return 0;
    return ExchangeDcValue(hdc, &Dc::bkMode, mode, 0);
}

int WINAPI GetBkMode(HDC hdc)
{
    return ReadDcValue(hdc, &Dc::bkMode, 0);
}

int WINAPI GetDeviceCaps(HDC hdc, int index)
{
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case BITSPIXEL: return 32;
    case HORZRES: return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES: return GetSystemMetrics(SM_CYSCREEN);
    default: return 0;
    }
}

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    Dc dc;
    if (lprc == nullptr || !CopyDc(hDC, &dc)) return 0;
    bool hollow = false;
    const COLORREF color = BrushColor(hbr, &hollow);
    if (hollow) return 1;
    Drawing d(&dc);
    d.Fill(RECT{lprc->left + dc.origin.x, lprc->top + dc.origin.y, lprc->right + dc.origin.x,
                lprc->bottom + dc.origin.y},
           color);
    return 1;
}

int WINAPI FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    if (lprc == nullptr || lprc->right <= lprc->left || lprc->bottom <= lprc->top) return 0;
    RECT sides[4] = {{lprc->left, lprc->top, lprc->right, lprc->top + 1},
                     {lprc->left, lprc->bottom - 1, lprc->right, lprc->bottom},
                     {lprc->left, lprc->top, lprc->left + 1, lprc->bottom},
                     {lprc->right - 1, lprc->top, lprc->right, lprc->bottom}};
    for (const RECT& r : sides) FillRect(hDC, &r, hbr);
    return 1;
}

BOOL WINAPI DrawFocusRect(HDC hDC, const RECT* lprc)
{
    Dc dc;
    if (lprc == nullptr || !CopyDc(hDC, &dc)) return FALSE;
    Drawing d(&dc);
    // A dotted frame drawn by inverting every other pixel.
    auto flip = [&](int x, int y) {
        const int dx = x + dc.origin.x, dy = y + dc.origin.y;
        if (dx < d.clip.left || dx >= d.clip.right || dy < d.clip.top || dy >= d.clip.bottom) return;
        d.Put(dx, dy, d.Get(dx, dy) ^ 0xFFFFFF);
    };
    for (int x = lprc->left; x < lprc->right; x += 2) {
        flip(x, lprc->top);
        flip(x, lprc->bottom - 1);
    }
    for (int y = lprc->top + 2; y < lprc->bottom - 1; y += 2) {
        flip(lprc->left, y);
        flip(lprc->right - 1, y);
    }
    return TRUE;
}

BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = DcOf(hdc);
    if (dc == nullptr) return FALSE;
    if (lppt != nullptr) *lppt = dc->position;
    dc->position = POINT{x, y};
    return TRUE;
}

BOOL WINAPI LineTo(HDC hdc, int x, int y)
{
    Dc dc;
    if (!CopyDc(hdc, &dc)) return FALSE;
    bool none = false;
    const COLORREF color = PenColor(dc.pen, &none);
    if (!none) {
        Drawing d(&dc);
        Line(d, dc.position.x + dc.origin.x, dc.position.y + dc.origin.y, x + dc.origin.x, y + dc.origin.y, color);
    }
    return MoveToEx(hdc, x, y, nullptr);
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    Dc dc;
    if (!CopyDc(hdc, &dc)) return FALSE;
    bool hollow = false, none = false;
    const COLORREF fill = BrushColor(dc.brush, &hollow);
    const COLORREF edge = PenColor(dc.pen, &none);
    Drawing d(&dc);
    const RECT r{left + dc.origin.x, top + dc.origin.y, right + dc.origin.x, bottom + dc.origin.y};
    if (!hollow) d.Fill(RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, fill);
    if (!none) {
        d.Fill(RECT{r.left, r.top, r.right, r.top + 1}, edge);
        d.Fill(RECT{r.left, r.bottom - 1, r.right, r.bottom}, edge);
        d.Fill(RECT{r.left, r.top, r.left + 1, r.bottom}, edge);
        d.Fill(RECT{r.right - 1, r.top, r.right, r.bottom}, edge);
    }
    return TRUE;
}

COLORREF WINAPI SetPixel(HDC hdc, int x, int y, COLORREF color)
{
    Dc dc;
    if (!CopyDc(hdc, &dc)) return CLR_INVALID;
    Drawing d(&dc);
    d.Put(x + dc.origin.x, y + dc.origin.y, ToRgb(color));
    return color;
}

COLORREF WINAPI GetPixel(HDC hdc, int x, int y)
{
    Dc dc;
    if (!CopyDc(hdc, &dc)) return CLR_INVALID;
    Drawing d(&dc);
    const int dx = x + dc.origin.x, dy = y + dc.origin.y;
    if (dx < d.clip.left || dx >= d.clip.right || dy < d.clip.top || dy >= d.clip.bottom) return CLR_INVALID;
    return ToColorref(d.Get(dx, dy));
}

BOOL WINAPI DrawEdge(HDC hdc, LPRECT qrc, UINT edge, UINT grfFlags)
{
    if (qrc == nullptr) return FALSE;
    RECT r = *qrc;
    // Outer ring, then inner ring: each side in the colour its raised or sunken look gives it.
    struct Ring {
        UINT raised, sunken;
        int topLeftRaised, bottomRightRaised, topLeftSunken, bottomRightSunken;
    };
    const Ring rings[2] = {
        {BDR_RAISEDOUTER, BDR_SUNKENOUTER, COLOR_3DLIGHT, COLOR_3DDKSHADOW, COLOR_3DSHADOW, COLOR_3DHIGHLIGHT},
        {BDR_RAISEDINNER, BDR_SUNKENINNER, COLOR_3DHIGHLIGHT, COLOR_3DSHADOW, COLOR_3DDKSHADOW, COLOR_3DLIGHT},
    };
    for (const Ring& ring : rings) {
        int tl = -1, br = -1;
        if (edge & ring.raised) {
            tl = ring.topLeftRaised;
            br = ring.bottomRightRaised;
        } else if (edge & ring.sunken) {
            tl = ring.topLeftSunken;
            br = ring.bottomRightSunken;
        }
        if (tl < 0) continue;
        if (grfFlags & BF_FLAT) tl = br = COLOR_3DSHADOW;
        HBRUSH tlBrush = GetSysColorBrush(tl), brBrush = GetSysColorBrush(br);
        RECT side;
        if (grfFlags & BF_TOP) {
            side = RECT{r.left, r.top, r.right, r.top + 1};
            FillRect(hdc, &side, tlBrush);
        }
        if (grfFlags & BF_LEFT) {
            side = RECT{r.left, r.top, r.left + 1, r.bottom};
            FillRect(hdc, &side, tlBrush);
        }
        if (grfFlags & BF_BOTTOM) {
            side = RECT{r.left, r.bottom - 1, r.right, r.bottom};
            FillRect(hdc, &side, brBrush);
        }
        if (grfFlags & BF_RIGHT) {
            side = RECT{r.right - 1, r.top, r.right, r.bottom};
            FillRect(hdc, &side, brBrush);
        }
        if (grfFlags & BF_LEFT) ++r.left;
        if (grfFlags & BF_TOP) ++r.top;
        if (grfFlags & BF_RIGHT) --r.right;
        if (grfFlags & BF_BOTTOM) --r.bottom;
    }
    if (grfFlags & BF_MIDDLE) FillRect(hdc, &r, GetSysColorBrush(COLOR_3DFACE));
    if (grfFlags & BF_ADJUST) *qrc = r;
    return TRUE;
}

BOOL WINAPI GdiFlush(void)
{
    return TRUE;
}

int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0) return -1;
    const int64_t product = static_cast<int64_t>(nNumber) * nNumerator;
    // Rounded half away from zero, as Windows does.
    const int64_t half = std::abs(static_cast<int64_t>(nDenominator)) / 2;
    const bool negative = (product < 0) != (nDenominator < 0);
    const int64_t magnitude = (std::abs(product) + half) / std::abs(static_cast<int64_t>(nDenominator));
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX || result < INT32_MIN) return -1;
    return static_cast<int>(result);
}

}  // extern "C"
