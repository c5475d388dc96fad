// Memory device contexts, 32-bit bitmaps, copies and alpha blending; icons, decoded from PNG.
#include <png.h>

#include <cstring>

#include "Gdi.h"

namespace um::gdi {
namespace {

bool CopyDcState(HDC hdc, Dc* out)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = As<Dc>(reinterpret_cast<HGDIOBJ>(hdc), Kind::Dc);
    if (dc == nullptr) return false;
    out->surface = dc->surface;
    out->bitmap = dc->bitmap;
    out->origin = dc->origin;
    out->clip = dc->clip;
    out->window = dc->window;
    return true;
}

HBITMAP MakeBitmap(int width, int height, bool bottomUp, void** bits)
{
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return NULL;
    auto* b = new Bitmap;
    b->width = width;
    b->height = height;
    b->bottomUp = bottomUp;
    b->storage.assign(static_cast<size_t>(width) * height, 0);
    b->bits = b->storage.data();
    if (bits != nullptr) *bits = b->bits;
    return reinterpret_cast<HBITMAP>(Register(b));
}

// Source pixels of a DC for copying: a snapshot taken under the source's lock.
struct Source {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;   // top to bottom, device coordinates
    POINT origin{};
};

bool ReadSource(HDC hdc, Source* out)
{
    Dc dc;
    if (!CopyDcState(hdc, &dc)) return false;
    Drawing d(&dc);
    if (!d.Ok()) return false;
    out->width = d.canvas().width;
    out->height = d.canvas().height;
    out->origin = dc.origin;
    out->pixels.resize(static_cast<size_t>(out->width) * out->height);
    for (int y = 0; y < out->height; ++y)
        std::memcpy(&out->pixels[static_cast<size_t>(y) * out->width], d.canvas().Row(y), out->width * sizeof(uint32_t));
    return true;
}

}  // namespace

bool DecodePng(const void* data, size_t size, int* width, int* height, std::vector<uint32_t>* argb)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    image.format = PNG_FORMAT_BGRA;   // little-endian 0xAARRGGBB words
    std::vector<uint32_t> pixels(static_cast<size_t>(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    *argb = std::move(pixels);
    return true;
}

HICON IconFromPng(const void* data, size_t size)
{
    int w = 0, h = 0;
    std::vector<uint32_t> pixels;
    if (!DecodePng(data, size, &w, &h, &pixels)) return NULL;
    auto* icon = new Icon;
    icon->width = w;
    icon->height = h;
    for (uint32_t& p : pixels) {   // icons draw premultiplied
        const uint32_t a = p >> 24;
        uint32_t out = a << 24;
        for (int shift = 0; shift <= 16; shift += 8) out |= ((((p >> shift) & 0xFF) * a + 127) / 255) << shift;
        p = out;
    }
    icon->pixels = std::move(pixels);
    return reinterpret_cast<HICON>(Register(icon));
}

}  // namespace um::gdi

using namespace um::gdi;

extern "C" {

HDC WINAPI CreateCompatibleDC(HDC hdc)
{
    auto* dc = new Dc;
    dc->font = DefaultFont();
    dc->brush = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    dc->pen = reinterpret_cast<HPEN>(GetStockObject(BLACK_PEN));
    // A 1 x 1 bitmap is selected until the caller selects its own, as on Windows.
    dc->bitmap = MakeBitmap(1, 1, false, nullptr);
    dc->clip = RECT{0, 0, 1, 1};
    HDC made = reinterpret_cast<HDC>(Register(dc));
    std::lock_guard<std::mutex> guard(ObjectLock());
    if (Bitmap* b = As<Bitmap>(reinterpret_cast<HGDIOBJ>(dc->bitmap), Kind::Bitmap)) {
        b->selectedInto = made;
        b->stock = true;   // the DC's own; never deleted by the caller
    }
    return made;
}

BOOL WINAPI DeleteDC(HDC hdc)
{
    {
        std::lock_guard<std::mutex> guard(ObjectLock());
        Dc* dc = As<Dc>(reinterpret_cast<HGDIOBJ>(hdc), Kind::Dc);
        if (dc == nullptr || dc->window != NULL) return FALSE;
    }
    FreeDc(hdc);
    return TRUE;
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy)
{
    return MakeBitmap(cx, cy, false, nullptr);
}

HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                                DWORD offset)
{
    if (ppvBits != nullptr) *ppvBits = nullptr;
    if (pbmi == nullptr || usage != DIB_RGB_COLORS || hSection != NULL) return NULL;
    const BITMAPINFOHEADER& h = pbmi->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biBitCount != 32 || h.biCompression != BI_RGB || h.biPlanes != 1)
        return NULL;
    const bool bottomUp = h.biHeight > 0;
    return MakeBitmap(h.biWidth, bottomUp ? h.biHeight : -h.biHeight, bottomUp, ppvBits);
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    if (rop != SRCCOPY) return FALSE;
    Source src;
    Dc dst;
    if (!ReadSource(hdcSrc, &src) || !CopyDcState(hdc, &dst)) return FALSE;
    Drawing d(&dst);
    for (int row = 0; row < cy; ++row) {
        const int sy = y1 + row + src.origin.y;
        if (sy < 0 || sy >= src.height) continue;
        for (int col = 0; col < cx; ++col) {
            const int sx = x1 + col + src.origin.x;
            if (sx < 0 || sx >= src.width) continue;
            d.Put(x + col + dst.origin.x, y + row + dst.origin.y,
                  src.pixels[static_cast<size_t>(sy) * src.width + sx] & 0xFFFFFF);
        }
    }
    return TRUE;
}

BOOL WINAPI AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                       int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn)
{
    if (ftn.BlendOp != AC_SRC_OVER || wDest < 0 || hDest < 0 || wSrc <= 0 || hSrc <= 0) return FALSE;
    Source src;
    Dc dst;
    if (!ReadSource(hdcSrc, &src) || !CopyDcState(hdcDest, &dst)) return FALSE;
    if (xoriginSrc < 0 || yoriginSrc < 0 || xoriginSrc + wSrc > src.width || yoriginSrc + hSrc > src.height) return FALSE;
    Drawing d(&dst);
    const uint32_t constant = ftn.SourceConstantAlpha;
    for (int row = 0; row < hDest; ++row) {
        const int sy = yoriginSrc + row * hSrc / hDest;
        for (int col = 0; col < wDest; ++col) {
            const int sx = xoriginSrc + col * wSrc / wDest;
            const uint32_t s = src.pixels[static_cast<size_t>(sy) * src.width + sx];
            const int dx = xoriginDest + col + dst.origin.x, dy = yoriginDest + row + dst.origin.y;
            if (dx < d.clip.left || dx >= d.clip.right || dy < d.clip.top || dy >= d.clip.bottom) continue;
            const uint32_t t = d.Get(dx, dy);
            const uint32_t alpha = (ftn.AlphaFormat & AC_SRC_ALPHA) ? ((s >> 24) * constant + 127) / 255 : constant;
            uint32_t out = 0;
            for (int shift = 0; shift <= 16; shift += 8) {
                const uint32_t sc = (ftn.AlphaFormat & AC_SRC_ALPHA) ? (((s >> shift) & 0xFF) * constant + 127) / 255
                                                                     : (((s >> shift) & 0xFF) * constant + 127) / 255;
                const uint32_t tc = (t >> shift) & 0xFF;
                out |= std::min<uint32_t>(255, sc + (tc * (255 - alpha) + 127) / 255) << shift;
            }
            d.Put(dx, dy, out);
        }
    }
    return TRUE;
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon)
{
    Dc dst;
    if (!CopyDcState(hDC, &dst)) return FALSE;
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    {
        std::lock_guard<std::mutex> guard(ObjectLock());
        Icon* icon = As<Icon>(reinterpret_cast<HGDIOBJ>(hIcon), Kind::Icon);
        if (icon == nullptr) return FALSE;
        pixels = icon->pixels;
        w = icon->width;
        h = icon->height;
    }
    // Drawn at the system icon size.
    const int size = GetSystemMetrics(SM_CXICON);
    Drawing d(&dst);
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            const uint32_t s = pixels[static_cast<size_t>(row * h / size) * w + col * w / size];
            const int dx = X + col + dst.origin.x, dy = Y + row + dst.origin.y;
            if (dx < d.clip.left || dx >= d.clip.right || dy < d.clip.top || dy >= d.clip.bottom) continue;
            const uint32_t t = d.Get(dx, dy), a = s >> 24;
            uint32_t out = 0;
            for (int shift = 0; shift <= 16; shift += 8)
                out |= std::min<uint32_t>(255, ((s >> shift) & 0xFF) + (((t >> shift) & 0xFF) * (255 - a) + 127) / 255)
                       << shift;
            d.Put(dx, dy, out);
        }
    }
    return TRUE;
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    return DeleteObject(reinterpret_cast<HGDIOBJ>(hIcon));
}

}  // extern "C"
