// CImage: pictures decoded from a stream into 32-bit DIB sections.
#include <atlimage.h>

#include <cstring>
#include <vector>

#include "Gdi.h"

namespace ATL {

CImage::~CImage()
{
    Destroy();
}

void CImage::Destroy()
{
    if (m_hBitmap != NULL) DeleteObject(m_hBitmap);
    m_hBitmap = NULL;
    m_bits = nullptr;
    m_width = m_height = 0;
}

HRESULT CImage::Load(IStream* pStream)
{
    if (pStream == nullptr) return E_POINTER;
    Destroy();
    std::vector<BYTE> bytes;
    BYTE chunk[4096];
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = pStream->Read(chunk, sizeof(chunk), &got);
        if (FAILED(hr)) return hr;
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof(chunk)) break;
    }
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    if (!um::gdi::DecodePng(bytes.data(), bytes.size(), &width, &height, &pixels)) return E_FAIL;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(NULL, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    if (bitmap == NULL) return E_OUTOFMEMORY;
    std::memcpy(bits, pixels.data(), pixels.size() * sizeof(uint32_t));
    m_hBitmap = bitmap;
    m_bits = bits;
    m_width = width;
    m_height = height;
    return S_OK;
}

BOOL CImage::AlphaBlend(HDC hDestDC, int xDest, int yDest, BYTE bSrcAlpha, BYTE bBlendOp) const
{
    if (m_hBitmap == NULL) return FALSE;
    HDC source = CreateCompatibleDC(hDestDC);
    HGDIOBJ old = SelectObject(source, m_hBitmap);
    BLENDFUNCTION blend{bBlendOp, 0, bSrcAlpha, AC_SRC_ALPHA};
    const BOOL ok = ::AlphaBlend(hDestDC, xDest, yDest, m_width, m_height, source, 0, 0, m_width, m_height, blend);
    SelectObject(source, old);
    DeleteDC(source);
    return ok;
}

}  // namespace ATL
