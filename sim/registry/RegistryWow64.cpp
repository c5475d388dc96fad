#include "RegistryWow64.h"

#include "RegistryPath.h"

namespace sim::wow64 {

namespace {

// Paths under \Registry\Machine. The longest matching entry decides; an entry without a target
// is shared (both views see the same key). SOFTWARE\Classes is shared except the COM class and
// interface keys, which 32-bit callers find under Classes\WOW6432Node.
struct Rule {
    const wchar_t* key;
    const wchar_t* target;  // nullptr: shared
};

constexpr Rule kRules[] = {
    {L"SOFTWARE", L"SOFTWARE\\WOW6432Node"},
    {L"SOFTWARE\\WOW6432Node", nullptr},
    {L"SOFTWARE\\Classes", nullptr},
    {L"SOFTWARE\\Classes\\CLSID", L"SOFTWARE\\Classes\\WOW6432Node\\CLSID"},
    {L"SOFTWARE\\Classes\\DirectShow", L"SOFTWARE\\Classes\\WOW6432Node\\DirectShow"},
    {L"SOFTWARE\\Classes\\Interface", L"SOFTWARE\\Classes\\WOW6432Node\\Interface"},
    {L"SOFTWARE\\Classes\\Media Type", L"SOFTWARE\\Classes\\WOW6432Node\\Media Type"},
    {L"SOFTWARE\\Classes\\MediaFoundation", L"SOFTWARE\\Classes\\WOW6432Node\\MediaFoundation"},
};

bool StartsWith(const std::vector<std::wstring>& parts, size_t offset, const std::vector<std::wstring>& prefix) {
    if (parts.size() - offset < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (!regpath::EqualNames(parts[offset + i], prefix[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::wstring> Redirect32(const std::vector<std::wstring>& parts) {
    constexpr size_t kMachineDepth = 2;  // "Registry", "Machine"
    if (parts.size() <= kMachineDepth || !regpath::EqualNames(parts[0], L"Registry") ||
        !regpath::EqualNames(parts[1], L"Machine")) {
        return parts;
    }
    const Rule* best = nullptr;
    size_t bestLength = 0;
    for (const Rule& rule : kRules) {
        std::vector<std::wstring> key = regpath::Split(rule.key);
        if (key.size() > bestLength && StartsWith(parts, kMachineDepth, key)) {
            best = &rule;
            bestLength = key.size();
        }
    }
    if (best == nullptr || best->target == nullptr) return parts;

    std::vector<std::wstring> out(parts.begin(), parts.begin() + kMachineDepth);
    for (std::wstring& p : regpath::Split(best->target)) out.push_back(std::move(p));
    out.insert(out.end(), parts.begin() + kMachineDepth + bestLength, parts.end());
    return out;
}

}  // namespace sim::wow64
