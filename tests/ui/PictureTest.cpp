// Pictures: what the software GDI draws, saved as PNG and read back: a filled rectangle's
// colour, text, the premultiplied logo alpha-blended, icons from resources, and the test dialog
// as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "UiTestSupport.h"

namespace {

// The path depends only on the name given, so a repeated run overwrites the earlier picture and a
// kept one stays easy to find.
std::string TempPng(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string("tessivo_ui_") + name + ".png")).string();
}

// A file that cannot be opened gives an empty vector and no error, so callers have to test for
// emptiness.
std::vector<char> FileBytes(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The logo as the control panel prepares it: a top-down 32-bit DIB with premultiplied colours.
HBITMAP PremultipliedLogo(const tessivo::ui::Picture& logo)
{
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = logo.width;
    // The negative height puts the top row first in memory. As 32-bit rows need no padding either,
    // the loop below can use one index for both pixel arrays.
    bi.bmiHeader.biHeight = -logo.height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    // The pixel memory belongs to the bitmap and goes with it. The caller owns the returned handle
    // and deletes it.
    HBITMAP bmp = CreateDIBSection(NULL, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    auto* out = static_cast<uint32_t*>(bits);
    for (size_t i = 0; i < logo.pixels.size(); ++i) {
        const uint32_t p = logo.pixels[i], a = p >> 24;
        uint32_t q = a << 24;
        // Scales blue, green and red in turn by alpha, rounding to nearest: a channel of 200 at
        // alpha 128 gives (200 * 128 + 127) / 255 = 100. Opaque pixels keep their exact colour,
        // and alpha 0 gives an all-zero pixel.
        for (int shift = 0; shift <= 16; shift += 8)
            q |= (a == 255 ? (p >> shift) & 0xFF : ((((p >> shift) & 0xFF) * a + 127) / 255)) << shift;
        out[i] = q;
    }
    return bmp;
}

TEST(UiPicture, DrawnPixelsSurviveThePngRoundTrip)
{
    tessivo::ui::Picture logo;
    ASSERT_TRUE(tessivo::ui::ReadPng(TESSIVO_LOGO_PNG, &logo));
    // The sample points further down are worked out for this size, so another logo needs new
    // coordinates there.
    ASSERT_EQ(logo.width, 80);
    ASSERT_EQ(logo.At(0, 0) >> 24, 0u) << "the logo's corner is transparent";
    ASSERT_EQ(logo.At(40, 40) >> 24, 255u);

    umtest::TestProcess process(L"pictures.exe");
    process.Run([&] {
        // Start() keeps only the address of the template and the dialog's thread reads it later,
        // so it is declared before the DialogThread and outlives it.
        auto t = uitest::TestTemplate();
        uitest::DialogThread d;
        d.init = uitest::FillTestDialog;
        // Made by the first paint and reused by later ones. It can be deleted only once the
        // dialog's thread has stopped painting.
        HBITMAP dib = NULL;
        // Runs on the dialog's thread at each WM_PAINT and uses this scope's variables by
        // reference. It has to be set before Start(), which creates that thread.
        d.paint = [&](HWND hwnd, HDC dc) {
            HBRUSH red = CreateSolidBrush(RGB(200, 30, 40));
            // Right and bottom are exclusive, so columns 150 to 189 and rows 160 to 179 are
            // filled. The checks below sample (170, 170) inside and (195, 170) just outside.
            RECT box{150, 160, 190, 180};
            FillRect(dc, &box, red);
            DeleteObject(red);
            SetBkMode(dc, OPAQUE);
            SetBkColor(dc, RGB(255, 255, 255));
            SetTextColor(dc, RGB(0, 0, 0));
            // A DC from BeginPaint does not come with the dialog's font selected, so the font is
            // asked for and selected before the text is drawn.
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
            TextOutW(dc, 5, 150, L"Hello", 5);
            if (dib == NULL) dib = PremultipliedLogo(logo);
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, dib);
            // The constant alpha of 255 leaves the blending to each pixel's own alpha.
            // AC_SRC_ALPHA expects premultiplied colours, hence the conversion above.
            BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
            // Source and destination have the same size, so nothing is scaled: logo pixel (x, y)
            // lands at client position (60 + x, 160 + y).
            AlphaBlend(dc, 60, 160, logo.width, logo.height, mem, 0, 0, logo.width, logo.height, blend);
            // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back
            // first; the next paint also has to select the logo into a new DC.
            SelectObject(mem, old);
            DeleteDC(mem);
        };
        HWND dialog = d.Start(t);
        ASSERT_NE(dialog, (HWND)NULL);
        // Start() returns after WM_INITDIALOG, which comes before painting, so the picture may be
        // taken only when the dialog is idle.
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        const std::string path = TempPng("dialog");
        ASSERT_TRUE(tessivo::ui::SaveWindowPng(dialog, path));
        tessivo::ui::Picture picture;
        ASSERT_TRUE(tessivo::ui::ReadPng(path, &picture));
        tessivo::ui::Picture direct;
        ASSERT_TRUE(tessivo::ui::CaptureWindow(dialog, &direct));
        EXPECT_EQ(picture.pixels, direct.pixels) << "what was saved is what was drawn";
        RECT window{};
        GetWindowRect(dialog, &window);
        ASSERT_EQ(picture.width, window.right - window.left);

        POINT client{0, 0};
        ClientToScreen(dialog, &client);
        // The picture covers the whole window with frame and caption, while the paint callback
        // used client coordinates. This offset converts one into the other.
        const int ox = client.x - window.left, oy = client.y - window.top;
        auto at = [&](int x, int y) { return picture.At(ox + x, oy + y) & 0xFFFFFF; };
        // The picture holds red in the high byte and a COLORREF holds it in the low one, so
        // RGB(200, 30, 40) reads back as 0xC81E28.
        EXPECT_EQ(at(170, 170), 0xC81E28u) << "the filled rectangle";
        EXPECT_EQ(at(195, 170), static_cast<uint32_t>(GetSysColor(COLOR_3DFACE) & 0xFFFFFF))
            << "the dialog's face";
        // Counts dark pixels where "Hello" was drawn instead of comparing glyph shapes, so small
        // differences in the font do not matter. The area ends at column 44, clear of the logo,
        // which starts at 60.
        int dark = 0;
        for (int y = 150; y < 165; ++y)
            for (int x = 5; x < 45; ++x) dark += uitest::Luminance(at(x, y)) < 100;
        EXPECT_GT(dark, 15) << "the text was drawn";
        EXPECT_EQ(at(60, 160), static_cast<uint32_t>(GetSysColor(COLOR_3DFACE) & 0xFFFFFF))
            << "the logo's transparent corner shows the face";
        EXPECT_EQ(at(100, 200), logo.At(40, 40) & 0xFFFFFF) << "the logo's opaque middle";
        // A half-covered edge pixel lies between the face and the logo's colour.
        for (int x = 0; x < 10; ++x) {
            // Row 32 of the logo is client row 192. Alphas near 0 or 255 are passed over, because
            // their mix would be too close to the face or to the logo to tell apart.
            const uint32_t a = logo.At(x, 32) >> 24;
            if (a > 40 && a < 215) {
                const int mixed = uitest::Luminance(at(60 + x, 192));
                EXPECT_LT(mixed, uitest::Luminance(GetSysColor(COLOR_3DFACE)));
                // The margin of 5 allows for rounding in the premultiplying and the blending.
                EXPECT_GT(mixed, uitest::Luminance(logo.At(x, 32)) - 5);
                break;
            }
        }
        // Close() waits for the dialog's thread, so no paint should still need the bitmap when it
        // is deleted on the next line.
        d.Close();
        if (dib != NULL) DeleteObject(dib);
        if (std::getenv("TESSIVO_KEEP_PNG") == nullptr) std::filesystem::remove(path);
    });
}

// The caption's buttons follow the window's style: close alone, or minimise, maximise and close
// with the box not asked for greyed. Each button's glyph is one group of inked columns at the
// caption's right end.
TEST(UiPicture, CaptionButtonsFollowTheStyle)
{
    struct Case {
        DWORD boxes;
        size_t glyphs;
        bool minimiseGreyed;
        bool maximiseGreyed;
    };
    // With neither box the close button stands alone; asking for either one brings all three
    // buttons, with the other greyed.
    const Case cases[] = {
        {0, 1, false, false},
        {WS_MINIMIZEBOX, 3, false, true},
        {WS_MAXIMIZEBOX, 3, true, false},
        {WS_MINIMIZEBOX | WS_MAXIMIZEBOX, 3, false, false},
    };
    umtest::TestProcess process(L"captions.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boxes);
        process.Run([&] {
            tessivo::DialogTemplateBuilder t(DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | c.boxes, 0, 0,
                                             0, 200, 60, L"Boxes");
            uitest::DialogThread d;
            HWND dialog = d.Start(t);
            ASSERT_NE(dialog, (HWND)NULL);
            ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
            tessivo::ui::Picture picture;
            // The result is only stored here and asserted after Close(), so a failed capture still
            // closes the dialog. The rectangles are read before that too, while the window exists.
            const bool captured = tessivo::ui::CaptureWindow(dialog, &picture);
            RECT window{};
            GetWindowRect(dialog, &window);
            POINT client{0, 0};
            ClientToScreen(dialog, &client);
            d.Close();
            ASSERT_TRUE(captured);
            // The left frame's width also serves as the top and right frame's width in the scan
            // below.
            const int frame = client.x - window.left, captionBottom = client.y - window.top;
            const uint32_t back = GetSysColor(COLOR_WINDOW) & 0xFFFFFF;
            // Per column of the caption's right 150 pixels, its darkest pixel.
            struct Glyph {
                int darkest = 255;
            };
            std::vector<Glyph> glyphs;
            // Far enough to the left that the first inked column always opens a group, so
            // glyphs.back() is valid on the next line.
            int lastInked = -100;
            for (int x = picture.width - 150; x < picture.width - frame; ++x) {
                int darkest = 255;
                for (int y = frame + 1; y < captionBottom - 1; ++y) {
                    const uint32_t p = picture.At(x, y) & 0xFFFFFF;
                    if (p != back) darkest = std::min(darkest, uitest::Luminance(p));
                }
                // Pixels in the background colour were skipped, so 255 means that the column holds
                // no ink.
                if (darkest == 255) continue;
                // Gaps inside a glyph are bridged: after ink at column 100, ink at 108 still joins
                // the group, and ink at 109 starts a new one.
                if (x - lastInked > 8) glyphs.emplace_back();
                glyphs.back().darkest = std::min(glyphs.back().darkest, darkest);
                lastInked = x;
            }
            ASSERT_EQ(glyphs.size(), c.glyphs);
            EXPECT_LT(glyphs.back().darkest, 40) << "the close cross";
            // The scan runs from left to right, so the groups are minimise, maximise and close. A
            // darkest pixel above 60 counts as greyed, and comparing with the flag checks both the
            // greyed and the active state.
            if (c.glyphs == 3) {
                EXPECT_EQ(glyphs[0].darkest > 60, c.minimiseGreyed) << "minimise: " << glyphs[0].darkest;
                EXPECT_EQ(glyphs[1].darkest > 60, c.maximiseGreyed) << "maximise: " << glyphs[1].darkest;
            }
        });
    }
}

// A list box with more rows than it shows: arrows on its scroll bar's buttons, and a thumb as
// long as the rows seen are of all rows, at the top for the first rows and at the bottom for
// the last.
TEST(UiPicture, ScrollBarThumbFollowsTheRowsSeen)
{
    umtest::TestProcess process(L"scrolling.exe");
    process.Run([&] {
        auto t = uitest::TestTemplate();
        uitest::DialogThread d;
        d.init = [](HWND dialog) {
            for (int i = 0; i < 16; ++i) {
                const std::wstring row = L"Row " + std::to_wstring(i);
                SendDlgItemMessageW(dialog, 1000, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
            }
        };
        HWND dialog = d.Start(t);
        ASSERT_NE(dialog, (HWND)NULL);
        HWND list = GetDlgItem(dialog, 1000);
        RECT window{}, box{};
        GetWindowRect(dialog, &window);
        GetWindowRect(list, &box);
        // Moves the list's screen rectangle to the window's corner, where the captured picture
        // starts.
        OffsetRect(&box, -window.left, -window.top);
        const int bar = GetSystemMetrics(SM_CXVSCROLL);
        const int x = box.right - 1 - bar / 2;                    // the bar's middle column
        // Leaves out the one-pixel border and the two buttons, taken to be as high as the bar is
        // wide. What remains is the track in which the thumb moves.
        const int upBottom = box.top + 1 + bar, downTop = box.bottom - 1 - bar;
        const uint32_t face = GetSysColor(COLOR_3DFACE) & 0xFFFFFF, track = GetSysColor(COLOR_SCROLLBAR) & 0xFFFFFF;
        struct Seen {
            int row;
            uint32_t nearTop, nearBottom;
        };
        for (const Seen& s : {Seen{0, face, track}, Seen{15, track, face}}) {
            // Selecting a row scrolls it into view: row 0 takes the list to its top and row 15,
            // the last, to its end.
            SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(s.row), 0);
            ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
            tessivo::ui::Picture picture;
            ASSERT_TRUE(tessivo::ui::CaptureWindow(dialog, &picture));
            EXPECT_EQ(picture.At(x, upBottom + 4) & 0xFFFFFF, s.nearTop) << "row " << s.row;
            EXPECT_EQ(picture.At(x, downTop - 5) & 0xFFFFFF, s.nearBottom) << "row " << s.row;
            int thumb = 0;
            for (int y = upBottom; y < downTop; ++y) thumb += (picture.At(x, y) & 0xFFFFFF) == face;
            // This 16 is the row height in pixels that DialogThread answers to WM_MEASUREITEM; the
            // 16 on the next line is the number of rows. With 8 whole rows seen, the thumb should
            // fill 8/16 of the track, give or take 5 pixels.
            const int seen = (box.bottom - box.top - 2) / 16;
            EXPECT_NEAR(thumb, (downTop - upBottom) * seen / 16, 5) << "row " << s.row;
            // Looks at the 9 by 9 pixels around each button's centre; 12 dark ones out of 81 are
            // enough for an arrow, whatever its exact shape.
            for (int button : {box.top + 1 + bar / 2, box.bottom - 1 - bar / 2}) {
                int dark = 0;
                for (int y = button - 4; y <= button + 4; ++y)
                    for (int dx = -4; dx <= 4; ++dx) dark += uitest::Luminance(picture.At(x + dx, y)) < 60;
                EXPECT_GE(dark, 12) << "the arrow of the button at " << button;
            }
        }
        d.Close();
    });
}

TEST(UiPicture, ResourcesGiveIconsAndImages)
{
    // The resource table points into these buffers without copying them, so they have to stay
    // alive and unchanged while it is registered.
    const std::vector<char> logo = FileBytes(TESSIVO_LOGO_PNG), icon = FileBytes(TESSIVO_ICON_PNG);
    ASSERT_FALSE(logo.empty());
    const TESSIVO_RESOURCE entries[] = {
        {RT_GROUP_ICON, MAKEINTRESOURCEW(128), icon.data(), static_cast<DWORD>(icon.size())},
        {L"PNG", MAKEINTRESOURCEW(133), logo.data(), static_cast<DWORD>(logo.size())},
    };
    // The first value is the number of entries and has to change with the array.
    const TESSIVO_RESOURCE_TABLE table{2, entries};
    umtest::TestProcess process(L"resources.exe");
    process.Run([&] {
        HMODULE self = GetModuleHandleW(NULL);
        TessivoRegisterResources(self, &table);
        HRSRC png = FindResourceW(NULL, MAKEINTRESOURCEW(133), L"PNG");
        ASSERT_NE(png, (HRSRC)NULL);
        EXPECT_EQ(SizeofResource(NULL, png), logo.size());
        EXPECT_EQ(LockResource(LoadResource(NULL, png)), logo.data());
        EXPECT_EQ(FindResourceW(NULL, L"#133", L"png"), png) << "names and types compare as Windows does";
        // The table has the type "PNG" but no number 134, so the name is what is missing. The
        // RT_DIALOG lookup below fails on the type, as no entry has it.
        EXPECT_EQ(FindResourceW(NULL, MAKEINTRESOURCEW(134), L"PNG"), (HRSRC)NULL);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
        EXPECT_EQ(FindResourceW(NULL, MAKEINTRESOURCEW(133), RT_DIALOG), (HRSRC)NULL);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);

        HICON loaded = LoadIconW(self, MAKEINTRESOURCEW(128));
        ASSERT_NE(loaded, (HICON)NULL);
        EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(128)), loaded) << "icons are shared";
        EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(129)), (HICON)NULL);

        // The icon drawn into a memory bitmap over white: transparent corners stay white.
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = 32;
        bi.bmiHeader.biHeight = 32;   // bottom-up
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(NULL, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
        ASSERT_NE(bmp, (HBITMAP)NULL);
        // A new memory DC has no useful drawing surface until a bitmap is selected into it.
        HDC mem = CreateCompatibleDC(NULL);
        HGDIOBJ old = SelectObject(mem, bmp);
        RECT all{0, 0, 32, 32};
        FillRect(mem, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        EXPECT_TRUE(DrawIcon(mem, 0, 0, loaded));
        EXPECT_EQ(GetPixel(mem, 0, 0), RGB(255, 255, 255));
        // A point inside the icon's tile. Only blue against red is compared, so the exact shade
        // may change.
        const COLORREF middle = GetPixel(mem, 8, 26);
        EXPECT_GT(GetBValue(middle), GetRValue(middle)) << "the icon's blue tile";
        // Bottom-up DIB: the last row in memory is the top row.
        EXPECT_EQ(static_cast<uint32_t*>(bits)[31 * 32] & 0xFFFFFF, 0xFFFFFFu);
        SelectObject(mem, old);
        DeleteDC(mem);
        DeleteObject(bmp);
        // Takes the table back before it and the buffers it points to go out of scope.
        TessivoRegisterResources(self, nullptr);
    });
}

}  // namespace
