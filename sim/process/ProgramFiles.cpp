/*
 * Maps Windows-style program paths to host files and converts text between wide strings and UTF-8.
 * Mappings sit in one mutex-guarded table under folded keys, so adding, removing and looking up
 * must all fold the same way. A path with no mapping is converted to UTF-8 and tried as a host
 * path.
 */
#include "ProgramFiles.h"

#include <sys/stat.h>

#include <cwctype>
#include <map>
#include <mutex>

namespace sim {

namespace {

// Makes spellings that differ in case or slash direction share a key: "C:/App/X.dll" and
// "c:\app\x.DLL" both become "c:\app\x.dll".
std::wstring Fold(const std::wstring& path) {
    std::wstring folded;
    folded.reserve(path.size());
    for (wchar_t c : path) folded.push_back(c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c)));
    return folded;
}

struct FileMap {
    std::mutex lock;
    std::map<std::wstring, std::string> files;
};

FileMap& Files() {
    static FileMap* map = new FileMap;
    return *map;
}

}  // namespace

void MapProgramFile(const std::wstring& windowsPath, const std::string& hostPath) {
    auto& m = Files();
    std::lock_guard<std::mutex> guard(m.lock);
    m.files[Fold(windowsPath)] = hostPath;
}

void UnmapProgramFile(const std::wstring& windowsPath) {
    auto& m = Files();
    std::lock_guard<std::mutex> guard(m.lock);
    m.files.erase(Fold(windowsPath));
}

bool ResolveProgramFile(const std::wstring& path, std::string* hostPath) {
    if (path.empty()) return false;
    {
        auto& m = Files();
        std::lock_guard<std::mutex> guard(m.lock);
        // A mapping wins over a real file of that name, and its target is returned without
        // checking that it exists.
        auto it = m.files.find(Fold(path));
        if (it != m.files.end()) {
            *hostPath = it->second;
            return true;
        }
    }
    // Uses the path as given, not folded, because host file names can be case-sensitive.
    std::string host = ToHostString(path);
    struct stat st {};
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *hostPath = host;
    return true;
}

// Encodes each wide character as one code point, with '?' for values past 0x10FFFF. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
std::string ToHostString(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back('?');
        }
    }
    return out;
}

std::wstring FromHostString(const std::string& text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0;
        size_t extra = 0;
        if (b < 0x80) { c = b; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { out.push_back(L'?'); ++i; continue; }
        if (i + extra >= text.size()) {  // a sequence cut short by the end of the text
            out.push_back(L'?');
            break;
        }
        bool bad = false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) { bad = true; break; }
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            c = (c << 6) | (cb & 0x3F);
        }
        // Skips only the lead byte, so the byte that broke the sequence is decoded afresh: C3 41
        // gives "?A".
        if (bad) { out.push_back(L'?'); ++i; continue; }
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return out;
}

}  // namespace sim
