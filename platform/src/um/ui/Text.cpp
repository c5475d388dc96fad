// Fonts and text: every face name is drawn with the packaged condensed sans face (DejaVu Sans
// Condensed) (its bold cut for weights of 600 and more), set a little narrower than its own
// width so that it takes the widths of the Windows dialog face, rasterised by FreeType with
// hinting and grey anti-aliasing. Metrics follow Windows' rules for TrueType fonts: a negative
// height is the em size in pixels, a positive one the cell height, the cell is the face's
// Windows ascent plus descent, and advances are whole pixels.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "Gdi.h"

#ifndef TESSIVO_FONT_DIR
// Default directory for the two font files FaceFor opens; defining the macro in the build replaces
// it. The file names are appended with a leading slash, so the value carries no trailing one.
#define TESSIVO_FONT_DIR "/usr/share/fonts/truetype/dejavu"
#endif

namespace um::gdi {
namespace {

// The Windows dialog face (Tahoma, behind "MS Shell Dlg 2") sets text about a tenth narrower than
// the condensed face does at the same size. Drawn at its own width, labels that Windows fits
// into their controls overflow them here and wrap ("Sampling Rate" into "Sampling"); at this
// set width they fit as they do on Windows, and the dialog base units (from the average letter
// width, rounded) stay what Windows gives the dialog face: 6 x 13 at 8 points.
constexpr double kSetWidth = 0.905;

// One rendered character, held as FreeType placed it: left is the offset from the pen to the first
// column, top the distance from the baseline up to the first row, and advance the whole pixels the
// pen moves afterwards. Coverage is one byte per pixel, row after row with no padding, so pixel
// (x, y) is at y * width + x.
struct Glyph {
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    int advance = 0;
    std::vector<uint8_t> coverage;
};

// An open face at one em size, with its metrics worked out once and its glyphs rendered on first
// use. The FreeType face carries the current size and glyph slot as state, so it may be touched
// only under the engine lock.
struct SizedFace {
    FT_Face face = nullptr;
    FontMetrics metrics;
    std::map<wchar_t, Glyph> glyphs;
};

// Process-wide font state. The lock is a plain mutex and not recursive: MetricsOf, TextWidth and
// DrawTextRun each take it, so none of them may be called while it is held.
struct FontEngine {
    std::mutex lock;   // FreeType objects are used by one thread at a time
    FT_Library library = nullptr;
    std::map<std::pair<bool, int>, SizedFace> faces;   // (bold, em pixels)
    // Set once FreeType fails to initialise and never cleared; from then on FaceFor returns null
    // without trying again.
    bool failed = false;
};

FontEngine& Engine()
{
    static FontEngine* engine = new FontEngine;   // lives as long as the machine
    return *engine;
}

// Under Engine().lock.
SizedFace* FaceFor(const LOGFONTW& lf)
{
    // Finds or opens the face for a logical font. Only weight and height choose it: two fonts that
    // differ in name or italic alone share one entry. The result is null when FreeType or the font
    // file can't be opened, and callers must check for that.
    FontEngine& e = Engine();
    if (e.library == nullptr && !e.failed) e.failed = FT_Init_FreeType(&e.library) != 0;
    if (e.failed) return nullptr;
    // FW_SEMIBOLD is 600, so 599 still gets the regular cut.
    const bool bold = lf.lfWeight >= FW_SEMIBOLD;
    // The em size: from a cell height, with the regular face's proportions.
    int em = lf.lfHeight < 0 ? -lf.lfHeight : 0;
    // A height of zero asks for the default size, here 11 pixels, the same em that LogFontOf's
    // fallback asks for with -11.
    if (lf.lfHeight == 0) em = 11;
    const std::string path = std::string(TESSIVO_FONT_DIR) + (bold ? "/DejaVuSansCondensed-Bold.ttf" : "/DejaVuSansCondensed.ttf");
    // Only a positive height is left with em 0 at this point. The em is part of the cache key, so
    // the proportions must be read from an unsized probe face before the lookup. With 2048 units
    // per em and an ascent plus descent of 2400, a cell of 24 gives 24 * 2048 / 2400 = 20.48, so
    // an em of 20.
    if (em == 0) {
        FT_Face probe = nullptr;
        if (FT_New_Face(e.library, path.c_str(), 0, &probe) != 0) return nullptr;
        auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(probe, FT_SFNT_OS2));
        const int cell = os2 != nullptr ? os2->usWinAscent + os2->usWinDescent : probe->height;
        em = static_cast<int>(std::lround(static_cast<double>(lf.lfHeight) * probe->units_per_EM / cell));
        FT_Done_Face(probe);
    }
    // Keeps the size usable when a tiny cell height rounds down to zero.
    if (em < 1) em = 1;
    auto key = std::make_pair(bold, em);
    auto it = e.faces.find(key);
    if (it != e.faces.end()) return &it->second;
    FT_Face face = nullptr;
    // A file that can't be opened is not remembered, so the next call tries it again.
    if (FT_New_Face(e.library, path.c_str(), 0, &face) != 0) return nullptr;
    // 26.6 sizes at 72 dpi are pixels: the em height, and the narrower set width.
    FT_Set_Char_Size(face, static_cast<FT_F26Dot6>(std::lround(em * kSetWidth * 64)), static_cast<FT_F26Dot6>(em) * 64,
                     72, 72);
    SizedFace sized;
    sized.face = face;
    // Font units to pixels. Vertical metrics use the plain scale and horizontal ones the narrowed
    // scale, matching the two sizes given to FT_Set_Char_Size; mixing them would make the reported
    // widths disagree with the drawn glyphs.
    const double scale = static_cast<double>(em) / face->units_per_EM;
    const double widthScale = scale * kSetWidth;
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const int winAscent = os2 != nullptr ? os2->usWinAscent : face->ascender;
    // FreeType's descender is negative below the baseline, while the Windows value is a positive
    // distance, hence the sign change in the fallback.
    const int winDescent = os2 != nullptr ? os2->usWinDescent : -face->descender;
    sized.metrics.ascent = static_cast<int>(std::lround(winAscent * scale));
    sized.metrics.descent = static_cast<int>(std::lround(winDescent * scale));
    // Summed from the rounded parts, not rounded by itself, so that ascent plus descent equals
    // height exactly.
    sized.metrics.height = sized.metrics.ascent + sized.metrics.descent;
    // The part of the cell beyond the em: a cell of 13 on an em of 11 gives 2.
    sized.metrics.internalLeading = sized.metrics.height - em;
    sized.metrics.aveCharWidth =
        os2 != nullptr ? static_cast<int>(std::lround(os2->xAvgCharWidth * widthScale)) : em / 2;
    sized.metrics.maxCharWidth = static_cast<int>(std::lround(face->max_advance_width * widthScale));
    sized.metrics.weight = bold ? FW_BOLD : FW_NORMAL;
    // A std::map never moves its entries and nothing here erases one, so the returned pointer
    // stays valid when more faces are added.
    return &e.faces.emplace(key, std::move(sized)).first->second;
}

// Under Engine().lock.
const Glyph& GlyphOf(SizedFace& f, wchar_t c)
{
    // Renders a character on first use and afterwards serves it from the cache. The reference
    // stays valid while further glyphs are added, as map entries don't move.
    auto it = f.glyphs.find(c);
    if (it != f.glyphs.end()) return it->second;
    Glyph g;
    // If loading fails, the empty glyph is cached all the same: it draws nothing, advances by zero
    // and is not tried again.
    if (FT_Load_Char(f.face, static_cast<FT_ULong>(c), FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0) {
        const FT_GlyphSlot slot = f.face->glyph;
        g.width = static_cast<int>(slot->bitmap.width);
        g.height = static_cast<int>(slot->bitmap.rows);
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        // The advance is in 1/64 pixel; adding 32 before the shift rounds to the nearest pixel.
        // 410 (6.4 pixels) gives 442 >> 6 = 6, and 420 (6.6 pixels) gives 452 >> 6 = 7.
        g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        g.coverage.resize(static_cast<size_t>(g.width) * g.height);
        for (int y = 0; y < g.height; ++y) {
            // FreeType's rows lie pitch bytes apart, which can be more than the width. Copying row
            // by row packs them, and it must happen now because the next FT_Load_Char on this face
            // overwrites the slot.
            const unsigned char* row = slot->bitmap.buffer + static_cast<ptrdiff_t>(y) * slot->bitmap.pitch;
            std::copy(row, row + g.width, g.coverage.begin() + static_cast<ptrdiff_t>(y) * g.width);
        }
    }
    return f.glyphs.emplace(c, std::move(g)).first->second;
}

// Copies the font's description under the object lock and lets go of that lock on return, so the
// callers below take the engine lock without holding both. A handle that is not a live font yields
// a regular 11 pixel font instead of an error.
LOGFONTW LogFontOf(HFONT font)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Font* f = As<Font>(reinterpret_cast<HGDIOBJ>(font), Kind::Font);
    if (f != nullptr) return f->logFont;
    LOGFONTW fallback{};
    fallback.lfHeight = -11;
    fallback.lfWeight = FW_NORMAL;
    return fallback;
}

}  // namespace

// All fields are zero when no face can be opened.
FontMetrics MetricsOf(HFONT font)
{
    const LOGFONTW lf = LogFontOf(font);
    std::lock_guard<std::mutex> guard(Engine().lock);
    SizedFace* f = FaceFor(lf);
    return f != nullptr ? f->metrics : FontMetrics{};
}

// Sums the same whole-pixel advances that DrawTextRun steps by, so measured and drawn widths
// agree. There is no kerning, and "&", tabs and line ends are measured like any other character;
// callers deal with them first.
int TextWidth(HFONT font, const std::wstring& text)
{
    const LOGFONTW lf = LogFontOf(font);
    std::lock_guard<std::mutex> guard(Engine().lock);
    SizedFace* f = FaceFor(lf);
    if (f == nullptr) return 0;
    int width = 0;
    for (wchar_t c : text) width += GlyphOf(*f, c).advance;
    return width;
}

// Draws one line with (x, y) as the top left corner of its cell, in the coordinates of the
// drawing, so callers add the DC origin beforehand. It reads the metrics from the face directly,
// because MetricsOf would take the held lock a second time.
void DrawTextRun(Drawing& d, HFONT font, int x, int y, const std::wstring& text, COLORREF color, bool underline)
{
    const LOGFONTW lf = LogFontOf(font);
    std::lock_guard<std::mutex> guard(Engine().lock);
    SizedFace* f = FaceFor(lf);
    if (f == nullptr) return;
    const int baseline = y + f->metrics.ascent;
    int pen = x;
    for (wchar_t c : text) {
        const Glyph& g = GlyphOf(*f, c);
        for (int gy = 0; gy < g.height; ++gy) {
            for (int gx = 0; gx < g.width; ++gx) {
                // The glyph's first row sits top pixels above the baseline. A negative left lets a
                // glyph reach back under the one before it, which works because pixels are blended
                // and not overwritten.
                d.Blend(pen + g.left + gx, baseline - g.top + gy, color, g.coverage[static_cast<size_t>(gy) * g.width + gx]);
            }
        }
        pen += g.advance;
    }
    if (underline || lf.lfUnderline) {
        // The line runs from the start to the final pen position, one row below the baseline.
        for (int px = x; px < pen; ++px) d.Blend(px, baseline + 1, color, 255);
    }
}

HFONT DefaultFont()
{
    return reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace um::gdi

using namespace um::gdi;

namespace {

// The text settings of a DC, copied out so that measuring and drawing can go on after the object
// lock is released.
struct DcText {
    HFONT font;
    COLORREF text;
    COLORREF bk;
    int bkMode;
    POINT origin;
};

// Takes a snapshot of the DC under the object lock: the text settings go into out, and what
// Drawing needs goes into copy. Callers then work on the copy, so clip changes such as DrawTextW's
// leave the real DC as it was. False means the handle is not a DC.
bool TextStateOf(HDC hdc, DcText* out, Dc* copy)
{
    std::lock_guard<std::mutex> guard(ObjectLock());
    Dc* dc = As<Dc>(reinterpret_cast<HGDIOBJ>(hdc), Kind::Dc);
    if (dc == nullptr) return false;
    out->font = dc->font;
    out->text = dc->textColor;
    out->bk = dc->bkColor;
    out->bkMode = dc->bkMode;
    out->origin = dc->origin;
    copy->surface = dc->surface;
    copy->bitmap = dc->bitmap;
    copy->clip = dc->clip;
    copy->origin = dc->origin;
    return true;
}

// One line after prefix processing: the text, and the index of the underlined character.
struct Line {
    std::wstring text;
    // Index into the stripped text, or -1 for none.
    int underline = -1;
};

// Removes the mnemonic marks: "Save &as" becomes "Save as" with underline 5, and "A && B" becomes
// "A & B" with no underline. If several characters are marked, the last one wins. With prefix
// false the text passes through unchanged.
Line StripPrefix(const std::wstring& s, bool prefix)
{
    Line line;
    for (size_t i = 0; i < s.size(); ++i) {
        if (prefix && s[i] == L'&' && i + 1 < s.size()) {
            ++i;
            if (s[i] != L'&') line.underline = static_cast<int>(line.text.size());
        } else if (prefix && s[i] == L'&') {
            // Reached only for "&" as the very last character, which marks nothing and is dropped.
            continue;
        }
        line.text.push_back(s[i]);
    }
    return line;
}

std::wstring ExpandTabs(const std::wstring& s)
{
    std::wstring out;
    for (wchar_t c : s) {
        if (c == L'\t') {
            // Runs at least once, so a tab already on a multiple of 8 still moves on: "ab", tab,
            // "c" puts "c" at column 8, and a tab after 8 characters adds 8 more spaces.
            do out.push_back(L' ');
            while (out.size() % 8 != 0);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Breaks `text` into lines: at CR LF / LF (unless single-line), and with word breaks at spaces
// where a line would pass `width`.
std::vector<std::wstring> BreakLines(HFONT font, const std::wstring& text, UINT format, int width)
{
    std::vector<std::wstring> paragraphs;
    // Line ends are removed without a space in their place: "a", CR LF, "b" becomes "ab".
    if (format & DT_SINGLELINE) {
        std::wstring one;
        for (wchar_t c : text)
            if (c != L'\r' && c != L'\n') one.push_back(c);
        paragraphs.push_back(one);
    } else {
        std::wstring current;
        for (size_t i = 0; i < text.size(); ++i) {
            // Skips the CR of a CR LF pair so that the LF alone ends the line; a CR by itself
            // still counts as a break.
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
            if (text[i] == L'\n' || text[i] == L'\r') {
                paragraphs.push_back(current);
                current.clear();
            } else {
                current.push_back(text[i]);
            }
        }
        paragraphs.push_back(current);
        // A final line end doesn't open another line: "a" and LF gives one line. Empty text keeps
        // its single empty line because of the size test.
        if (paragraphs.size() > 1 && paragraphs.back().empty()) paragraphs.pop_back();
    }
    // Single-line wins when both flags are given.
    if ((format & DT_WORDBREAK) == 0 || (format & DT_SINGLELINE) != 0) return paragraphs;
    std::vector<std::wstring> lines;
    for (const std::wstring& p : paragraphs) {
        std::wstring line;
        size_t i = 0;
        while (i < p.size()) {
            size_t end = p.find(L' ', i);
            if (end == std::wstring::npos) end = p.size();
            std::wstring word = p.substr(i, end - i);
            std::wstring candidate = line.empty() ? word : line + L" " + word;
            // Greedy fill: a word joins the line while the result still fits. The test for an
            // empty line lets a word wider than the limit stand alone and overflow; it is not
            // split.
            if (!line.empty() && TextWidth(font, StripPrefix(candidate, true).text) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = candidate;
            }
            i = end + 1;
        }
        // Also runs for an empty paragraph, so a blank line in the text keeps its height.
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

extern "C" {

// Stores a copy of the description only; no face is opened until the font is first measured or
// drawn.
HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf)
{
    if (lplf == nullptr) return NULL;
    auto* f = new Font;
    f->logFont = *lplf;
    return reinterpret_cast<HFONT>(Register(f));
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv)
{
    // Held to the end, since the object found is read directly and must not go away meanwhile.
    std::lock_guard<std::mutex> guard(ObjectLock());
    Object* o = FindLocked(reinterpret_cast<HGDIOBJ>(h));
    if (o == nullptr) return 0;
    if (o->kind == Kind::Font) {
        // A null buffer asks for the size needed. A buffer that is too small gets nothing written
        // and a result of 0.
        if (pv == nullptr) return static_cast<int>(sizeof(LOGFONTW));
        if (c < static_cast<int>(sizeof(LOGFONTW))) return 0;
        *static_cast<LOGFONTW*>(pv) = static_cast<Font*>(o)->logFont;
        return static_cast<int>(sizeof(LOGFONTW));
    }
    if (o->kind == Kind::Bitmap) {
        if (pv == nullptr) return static_cast<int>(sizeof(BITMAP));
        if (c < static_cast<int>(sizeof(BITMAP))) return 0;
        auto* b = static_cast<Bitmap*>(o);
        BITMAP info{};
        info.bmWidth = b->width;
        info.bmHeight = b->height;
        // Rows are 4 bytes per pixel with no padding: a width of 10 gives 40.
        info.bmWidthBytes = b->width * 4;
        info.bmPlanes = 1;
        info.bmBitsPixel = 32;
        // The bitmap's own pixel pointer, not a copy, so it is of use only while the bitmap
        // exists.
        info.bmBits = b->bits;
        *static_cast<BITMAP*>(pv) = info;
        return static_cast<int>(sizeof(BITMAP));
    }
    return 0;
}

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm)
{
    DcText t{};
    Dc copy;
    if (lptm == nullptr || !TextStateOf(hdc, &t, &copy)) return FALSE;
    const FontMetrics m = MetricsOf(t.font);
    *lptm = TEXTMETRICW{};
    lptm->tmHeight = m.height;
    lptm->tmAscent = m.ascent;
    lptm->tmDescent = m.descent;
    lptm->tmInternalLeading = m.internalLeading;
    lptm->tmAveCharWidth = m.aveCharWidth;
    lptm->tmMaxCharWidth = m.maxCharWidth;
    lptm->tmWeight = m.weight;
    lptm->tmDigitizedAspectX = 96;
    lptm->tmDigitizedAspectY = 96;
    lptm->tmFirstChar = L' ';
    lptm->tmLastChar = 0xFFFC;
    lptm->tmDefaultChar = L'?';
    lptm->tmBreakChar = L' ';
    lptm->tmPitchAndFamily = 0x06;   // variable pitch, TrueType
    lptm->tmCharSet = DEFAULT_CHARSET;
    return TRUE;
}

int WINAPI GetTextFaceW(HDC hdc, int c, LPWSTR lpName)
{
    DcText t{};
    Dc copy;
    if (!TextStateOf(hdc, &t, &copy)) return 0;
    // The name the font was created with, not that of the packaged face it is drawn with.
    const std::wstring face = LogFontOf(t.font).lfFaceName;
    if (lpName == nullptr) return static_cast<int>(face.size() + 1);
    if (c <= 0) return 0;
    // One place is kept for the terminator: with c = 5, "Tahoma" is cut to "Taho" and a zero.
    const size_t n = std::min(face.size(), static_cast<size_t>(c - 1));
    std::copy_n(face.begin(), n, lpName);
    lpName[n] = L'\0';
    return static_cast<int>(n);
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl)
{
    DcText t{};
    Dc copy;
    if (psizl == nullptr || c < 0 || (lpString == nullptr && c > 0) || !TextStateOf(hdc, &t, &copy)) return FALSE;
    psizl->cx = TextWidth(t.font, std::wstring(lpString, static_cast<size_t>(c)));
    // The height is the full cell, even for an empty string.
    psizl->cy = MetricsOf(t.font).height;
    return TRUE;
}

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c)
{
    DcText t{};
    Dc copy;
    if (c < 0 || (lpString == nullptr && c > 0) || !TextStateOf(hdc, &t, &copy)) return FALSE;
    const std::wstring text(lpString, static_cast<size_t>(c));
    Drawing d(&copy);
    const int dx = x + t.origin.x, dy = y + t.origin.y;
    // The background has to be filled before the glyphs, whose soft edges blend with whatever lies
    // beneath.
    if (t.bkMode == OPAQUE) d.Fill(RECT{dx, dy, dx + TextWidth(t.font, text), dy + MetricsOf(t.font).height}, t.bk);
    DrawTextRun(d, t.font, dx, dy, text, t.text, false);
    return TRUE;
}

// Expands tabs, breaks the text into lines, strips the prefixes, then either measures or draws.
// The result is the total text height, or 0 for bad arguments.
int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    DcText t{};
    Dc copy;
    if (lprc == nullptr || lpchText == nullptr || !TextStateOf(hdc, &t, &copy)) return 0;
    std::wstring text = cchText < 0 ? std::wstring(lpchText) : std::wstring(lpchText, static_cast<size_t>(cchText));
    if (format & DT_EXPANDTABS) text = ExpandTabs(text);
    const bool prefix = (format & DT_NOPREFIX) == 0;
    const FontMetrics m = MetricsOf(t.font);
    const int width = lprc->right - lprc->left;
    std::vector<Line> lines;
    // Prefixes are stripped after breaking so that each underline index counts from the start of
    // its own line.
    for (const std::wstring& raw : BreakLines(t.font, text, format, width)) lines.push_back(StripPrefix(raw, prefix));
    const int total = m.height * static_cast<int>(lines.size());
    // Measures only: left and top stay, right and bottom are moved to fit. Wrapping has used the
    // incoming width, so the caller must set that beforehand.
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const Line& l : lines) widest = std::max(widest, TextWidth(t.font, l.text));
        lprc->right = lprc->left + widest;
        lprc->bottom = lprc->top + total;
        return total;
    }
    int y = lprc->top;
    // Vertical placement applies to single-line text alone. In a rectangle 23 high, a cell of 13
    // starts (23 - 13) / 2 = 5 below the top.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = lprc->top + (lprc->bottom - lprc->top - m.height) / 2;
        else if (format & DT_BOTTOM) y = lprc->bottom - m.height;
    }
    Drawing d(&copy);
    if ((format & DT_NOCLIP) == 0) {
        const RECT box{lprc->left + t.origin.x, lprc->top + t.origin.y, lprc->right + t.origin.x,
                       lprc->bottom + t.origin.y};
        // Intersects with the clip already there, so the rectangle can narrow the DC's clip but
        // never widen it.
        d.clip = RECT{std::max(d.clip.left, box.left), std::max(d.clip.top, box.top),
                      std::min(d.clip.right, box.right), std::min(d.clip.bottom, box.bottom)};
    }
    for (const Line& l : lines) {
        const int w = TextWidth(t.font, l.text);
        int x = lprc->left;
        // For text wider than the rectangle the offset is negative, so it sticks out on both sides
        // and the clip trims it.
        if (format & DT_CENTER) x = lprc->left + (width - w) / 2;
        else if (format & DT_RIGHT) x = lprc->right - w;
        const int dx = x + t.origin.x, dy = y + t.origin.y;
        if (t.bkMode == OPAQUE) d.Fill(RECT{dx, dy, dx + w, dy + m.height}, t.bk);
        DrawTextRun(d, t.font, dx, dy, l.text, t.text, false);
        if (l.underline >= 0 && (format & DT_HIDEPREFIX) == 0) {
            // The mnemonic line starts after the width of the characters before it and is as wide
            // as its own character, on the same row DrawTextRun uses for underlined fonts.
            const int ux = dx + TextWidth(t.font, l.text.substr(0, static_cast<size_t>(l.underline)));
            const int uw = TextWidth(t.font, l.text.substr(static_cast<size_t>(l.underline), 1));
            for (int px = ux; px < ux + uw; ++px) d.Blend(px, dy + m.ascent + 1, t.text, 255);
        }
        y += m.height;
    }
    return total;
}

}  // extern "C"
