/*
 * Compares names by folding one character at a time and cuts paths at backslashes. Fold and
 * EqualNames share the same folding, so comparing two folded strings gives the same answer as
 * EqualNames on the originals. IsAtOrBelow does not fold, so its callers must pass text that is
 * already folded.
 */
#include "RegistryPath.h"

namespace sim::regpath {

namespace {

wchar_t FoldChar(wchar_t c) {
    if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - (L'a' - L'A'));
    // Latin-1 capitals lie 0x20 below their small letters, so 0xE9 becomes 0xC9. The division sign
    // 0xF7 sits in that range but is no letter.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 0x20);
    if (c == 0xFF) return static_cast<wchar_t>(0x178);
    return c;
}

}  // namespace

std::wstring Fold(std::wstring_view name) {
    std::wstring out(name);
    for (wchar_t& c : out) c = FoldChar(c);
    return out;
}

bool EqualNames(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    }
    return true;
}

// Keeps a component only if it has characters: \a\\b gives a and b, and an empty path gives no
// parts.
std::vector<std::wstring> Split(std::wstring_view path) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::wstring Join(const std::vector<std::wstring>& parts) {
    std::wstring out;
    for (const std::wstring& p : parts) {
        out += L'\\';
        out += p;
    }
    return out;
}

bool IsAbsolute(std::wstring_view path) {
    constexpr std::wstring_view kRoot = L"\\Registry";
    if (path.size() < kRoot.size() || !EqualNames(path.substr(0, kRoot.size()), kRoot)) return false;
    // The prefix must end at a component boundary, or \RegistryX would pass.
    return path.size() == kRoot.size() || path[kRoot.size()] == L'\\';
}

bool IsAtOrBelow(std::wstring_view foldedPath, std::wstring_view foldedPrefix) {
    if (foldedPath.size() < foldedPrefix.size()) return false;
    if (foldedPath.substr(0, foldedPrefix.size()) != foldedPrefix) return false;
    return foldedPath.size() == foldedPrefix.size() || foldedPath[foldedPrefix.size()] == L'\\' ||
           (!foldedPrefix.empty() && foldedPrefix.back() == L'\\');
}

}  // namespace sim::regpath
