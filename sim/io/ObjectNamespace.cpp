/*
 * Keeps device names and symbolic links in two maps behind one lock and turns a path into a device
 * pointer plus the unmatched rest of the path. Names are normalized and lowercased before they
 * become map keys, so different DOS prefixes and letter cases meet in one entry. A lookup tries
 * ever shorter prefixes of the path and starts over with the rewritten path when it meets a link.
 */
#include "ObjectNamespace.h"

#include <algorithm>
#include <cwctype>

namespace sim::io {

namespace {

// Resolution makes at most nine passes, so a device behind eight links is still found, while links
// that form a loop end in nullptr.
constexpr int kMaxLinkDepth = 8;

bool StartsWith(const std::wstring& s, const std::wstring& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

}  // namespace

ObjectNamespace& ObjectNamespace::Instance() {
    static auto* names = new ObjectNamespace;   // never destroyed: devices may go away at exit
    return *names;
}

std::wstring ObjectNamespace::Normalize(const std::wstring& name) {
    static const wchar_t* const kDosPrefixes[] = {L"\\\\.\\", L"\\\\?\\", L"\\DosDevices\\", L"\\GLOBAL??\\"};
    std::wstring key = Key(name);
    for (const wchar_t* p : kDosPrefixes) {
        std::wstring prefix = Key(p);
        if (StartsWith(key, prefix)) return L"\\??\\" + name.substr(prefix.size());
    }
    return name;
}

// Lowercases one character at a time, so the key has the length of the name and an offset found in
// one is valid in the other.
std::wstring ObjectNamespace::Key(const std::wstring& name) {
    std::wstring key = name;
    for (auto& c : key) c = (wchar_t)std::towlower((wint_t)c);
    return key;
}

bool ObjectNamespace::InsertDevice(const std::wstring& name, void* device) {
    std::lock_guard<std::mutex> guard(lock_);
    return devices_.emplace(Key(Normalize(name)), device).second;
}

void ObjectNamespace::RemoveDevice(const std::wstring& name) {
    std::lock_guard<std::mutex> guard(lock_);
    devices_.erase(Key(Normalize(name)));
}

bool ObjectNamespace::CreateLink(const std::wstring& link, const std::wstring& target) {
    std::lock_guard<std::mutex> guard(lock_);
    // The target keeps its case and need not exist yet; it is looked up only when a path is
    // resolved.
    return links_.emplace(Key(Normalize(link)), Normalize(target)).second;
}

bool ObjectNamespace::DeleteLink(const std::wstring& link) {
    std::lock_guard<std::mutex> guard(lock_);
    return links_.erase(Key(Normalize(link))) != 0;
}

void* ObjectNamespace::Resolve(const std::wstring& path, std::wstring* remainder) const {
    std::lock_guard<std::mutex> guard(lock_);
    return ResolveLocked(path, remainder);
}

void* ObjectNamespace::ResolveAndReference(const std::wstring& path, std::wstring* remainder,
                                           void (*reference)(void*)) const {
    std::lock_guard<std::mutex> guard(lock_);
    void* device = ResolveLocked(path, remainder);
    // The lock is not recursive, so the callback must not call back into this namespace.
    if (device != nullptr && reference != nullptr) reference(device);
    return device;
}

// Longest-prefix matching at component boundaries: "\\??\\Foo\\bar" finds a link "\\??\\Foo"
// and continues with its target plus "\\bar".
void* ObjectNamespace::ResolveLocked(const std::wstring& path, std::wstring* remainder) const {
    std::wstring current = Normalize(path);
    for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
        std::wstring key = Key(current);
        size_t end = key.size();
        bool followed = false;
        while (end > 0) {
            std::wstring prefix = key.substr(0, end);
            auto dev = devices_.find(prefix);
            if (dev != devices_.end()) {
                if (remainder != nullptr) *remainder = current.substr(end);
                return dev->second;
            }
            auto link = links_.find(prefix);
            if (link != links_.end()) {
                // The unmatched tail moves behind the target, and the next pass starts again from
                // the full new path.
                current = link->second + current.substr(end);
                followed = true;
                break;
            }
            // Shortens the prefix by one component: \device\foo\wave is tried whole, then as
            // \device\foo, then as \device. The leading backslash ends the search, so the root
            // alone is never looked up.
            size_t slash = key.rfind(L'\\', end - 1);
            if (slash == std::wstring::npos || slash == 0) break;
            end = slash;
        }
        if (!followed) return nullptr;
    }
    return nullptr;
}

}  // namespace sim::io
