// lstr* routines and the shlwapi path helpers this system uses.
#include <shlwapi.h>

#include <cwchar>
#include <cwctype>

extern "C" {

// Copies, compares and joins wide strings, and edits paths in the caller's buffer. Null arguments
// are handled before any character is read, though the result differs: length and comparison treat
// null as empty, while the others return early.
int WINAPI lstrlenW(LPCWSTR lpString) { return lpString != nullptr ? static_cast<int>(std::wcslen(lpString)) : 0; }

LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr) return nullptr;
    return std::wcscpy(lpString1, lpString2);
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (lpString1 == nullptr || lpString2 == nullptr || iMaxLength <= 0) return lpString1;
    int i = 0;
    // iMaxLength includes the terminator: with 4, "abcdef" is cut to "abc".
    for (; i < iMaxLength - 1 && lpString2[i] != L'\0'; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = L'\0';
    return lpString1;
}

LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr) return nullptr;
    return std::wcscat(lpString1, lpString2);
}

int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    int r = std::wcscmp(lpString1 != nullptr ? lpString1 : L"", lpString2 != nullptr ? lpString2 : L"");
    // Reduces the result of wcscmp, which may be any signed value, to -1, 0 or 1.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    const wchar_t* a = lpString1 != nullptr ? lpString1 : L"";
    const wchar_t* b = lpString2 != nullptr ? lpString2 : L"";
    for (;; ++a, ++b) {
        wint_t ca = std::towlower(static_cast<wint_t>(*a));
        wint_t cb = std::towlower(static_cast<wint_t>(*b));
        // If one string ends first, its zero differs from the other's character, so the loop stops
        // before reading past either end.
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (pszPath == nullptr || pszMore == nullptr) return FALSE;
    while (*pszMore == L'\\') ++pszMore;  // the second part is always taken as relative
    size_t length = std::wcslen(pszPath);
    size_t more = std::wcslen(pszMore);
    bool separator = length > 0 && pszPath[length - 1] != L'\\' && more > 0;
    // The result must fit the caller's MAX_PATH buffer, terminator included.
    if (length + (separator ? 1 : 0) + more >= MAX_PATH) return FALSE;
    if (separator) pszPath[length++] = L'\\';
    // The extra character is the terminator.
    std::wmemcpy(pszPath + length, pszMore, more + 1);
    return TRUE;
}

BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath) {
    if (pszPath == nullptr) return FALSE;
    wchar_t* last = std::wcsrchr(pszPath, L'\\');
    if (last == nullptr) {
        if (*pszPath == L'\0') return FALSE;
        *pszPath = L'\0';
        return TRUE;
    }
    // "C:\file" keeps "C:\"; "C:\dir\file" becomes "C:\dir".
    if (last == pszPath + 2 && pszPath[1] == L':') ++last;
    // Nothing was left to remove, as with "C:\".
    if (*last == L'\0') return FALSE;
    *last = L'\0';
    return TRUE;
}

LPCWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath) {
    if (pszPath == nullptr) return nullptr;
    LPCWSTR name = pszPath;
    // A separator at the very end does not count, so "C:\dir\" yields "dir\". The result points
    // into the input.
    for (LPCWSTR p = pszPath; *p != L'\0'; ++p)
        if ((*p == L'\\' || *p == L'/' || *p == L':') && p[1] != L'\0') name = p + 1;
    return name;
}

}  // extern "C"

// ---- user32 case mapping ---------------------------------------------------------------------
namespace {

template <typename Map>
LPWSTR MapCase(LPWSTR text, Map map) {
    // A value below 0x10000 is one character passed by value, answered the same way.
    if (reinterpret_cast<uintptr_t>(text) < 0x10000)
        return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(map(static_cast<wint_t>(reinterpret_cast<uintptr_t>(text)))));
    for (LPWSTR p = text; *p != L'\0'; ++p) *p = static_cast<wchar_t>(map(static_cast<wint_t>(*p)));
    return text;
}

}  // namespace

extern "C" {

LPWSTR WINAPI CharLowerW(LPWSTR lpsz) { return MapCase(lpsz, [](wint_t c) { return std::towlower(c); }); }

LPWSTR WINAPI CharUpperW(LPWSTR lpsz) { return MapCase(lpsz, [](wint_t c) { return std::towupper(c); }); }

}  // extern "C"
