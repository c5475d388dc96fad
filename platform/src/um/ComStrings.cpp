// GUID text and task memory of the COM runtime. Task memory comes from the process heap, so
// the heap accounting of a process shows a string the caller forgot to free.
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace {

constexpr int kGuidChars = 38;   // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[*pos].
bool ReadHex(LPCOLESTR text, size_t* pos, int digits, uint64_t* value)
{
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[*pos]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
        ++*pos;
    }
    *value = v;
    return true;
}

bool Expect(LPCOLESTR text, size_t* pos, wchar_t c)
{
    if (text[*pos] != c) return false;
    ++*pos;
    return true;
}

// The braced form only, exactly 38 characters.
bool ParseBraced(LPCOLESTR text, GUID* out)
{
    size_t pos = 0;
    uint64_t d1 = 0, d2 = 0, d3 = 0, b = 0;
    GUID g{};
    if (!Expect(text, &pos, L'{') || !ReadHex(text, &pos, 8, &d1) || !Expect(text, &pos, L'-') ||
        !ReadHex(text, &pos, 4, &d2) || !Expect(text, &pos, L'-') || !ReadHex(text, &pos, 4, &d3) ||
        !Expect(text, &pos, L'-'))
        return false;
    for (int i = 0; i < 8; ++i) {
        if (i == 2 && !Expect(text, &pos, L'-')) return false;
        if (!ReadHex(text, &pos, 2, &b)) return false;
        g.Data4[i] = static_cast<uint8_t>(b);
    }
    if (!Expect(text, &pos, L'}') || text[pos] != L'\0') return false;
    g.Data1 = static_cast<uint32_t>(d1);
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    *out = g;
    return true;
}

}  // namespace

extern "C" {

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < kGuidChars + 1) return 0;
    std::swprintf(lpsz, static_cast<size_t>(cchMax), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(rguid.Data1), static_cast<unsigned>(rguid.Data2),
                  static_cast<unsigned>(rguid.Data3), rguid.Data4[0], rguid.Data4[1], rguid.Data4[2],
                  rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    return kGuidChars + 1;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (lplpsz == nullptr) return E_INVALIDARG;
    *lplpsz = nullptr;
    auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (text == nullptr) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, text, kGuidChars + 1);
    *lplpsz = text;
    return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (pclsid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {   // documented: no text is the null class id
        *pclsid = GUID_NULL;
        return S_OK;
    }
    // A programmatic identifier ("Vendor.Class") would be looked up in the registry; nothing
    // here registers one, so only the braced form is a class id.
    if (!ParseBraced(lpsz, pclsid)) return CO_E_CLASSSTRING;
    return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPGUID lpiid)
{
    if (lpiid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return ParseBraced(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return HeapAlloc(GetProcessHeap(), 0, cb != 0 ? cb : 1); }

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    if (pv == nullptr) return CoTaskMemAlloc(cb);
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    return HeapReAlloc(GetProcessHeap(), 0, pv, cb);
}

void WINAPI CoTaskMemFree(LPVOID pv)
{
    if (pv != nullptr) HeapFree(GetProcessHeap(), 0, pv);
}

}  // extern "C"
