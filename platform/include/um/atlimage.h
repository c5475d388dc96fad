// The image class of the stand-in (what a program gets from <atlimage.h>): a picture loaded
// from a stream (PNG here) into a 32-bit DIB section that the program can read and change,
// select into a DC and alpha-blend. Rows run top to bottom (GetPitch is positive).
#pragma once

#include <objidl.h>
#include <windows.h>

namespace ATL {

class CImage {
public:
    CImage() = default;
    ~CImage();
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;

    // Decodes the stream's picture; E_FAIL for bytes that are not one.
    HRESULT Load(IStream* pStream);
    void Destroy();
    bool IsNull() const { return m_hBitmap == NULL; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    int GetBPP() const { return m_hBitmap != NULL ? 32 : 0; }
    int GetPitch() const { return m_width * 4; }
    void* GetBits() { return m_bits; }
    void* GetPixelAddress(int x, int y) { return static_cast<BYTE*>(m_bits) + y * GetPitch() + x * 4; }
    operator HBITMAP() const { return m_hBitmap; }
    // The picture at (xDest, yDest) in its own size, with per-pixel alpha (premultiplied
    // colours expected, as AlphaBlend expects them) and the constant alpha bSrcAlpha.
    BOOL AlphaBlend(HDC hDestDC, int xDest, int yDest, BYTE bSrcAlpha = 0xFF, BYTE bBlendOp = AC_SRC_OVER) const;

private:
    HBITMAP m_hBitmap = NULL;
    void* m_bits = nullptr;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace ATL

using ATL::CImage;
