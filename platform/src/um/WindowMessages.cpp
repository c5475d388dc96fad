// Registered window messages.
#include <windows.h>

#include <cwctype>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;

// `lock` guards `byName`, and stays held from lookup to insert so two threads cannot give one name
// two values.
struct MessageTable {
    std::mutex lock;
    std::map<std::wstring, UINT> byName;  // folded text -> value
};

MessageTable& Table()
{
    static MessageTable* table = new MessageTable;  // lives as long as the machine
    return *table;
}

}  // namespace

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString)
{
    if (lpString == nullptr || lpString[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring key(lpString);
    for (auto& c : key) c = static_cast<wchar_t>(std::towupper(c));
    MessageTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.byName.find(key);
    if (found != table.byName.end()) return found->second;
    // Entries are never removed, so the count gives the next free value: the first name gets
    // 0xC000, the third 0xC002. After 0x4000 names the range is used up.
    UINT next = kFirstRegisteredMessage + static_cast<UINT>(table.byName.size());
    if (next > kLastRegisteredMessage) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    table.byName.emplace(std::move(key), next);
    return next;
}
