/*
 * Keeps one host-wide table of built-in modules, keyed by lower-cased file name. Registering
 * creates a record or replaces its exports; a lookup goes from file name to record, then from
 * export name to address. One mutex guards the table and the records' export lists.
 */
#include "SystemModules.h"

#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "sim/kernel/OsProfile.h"

namespace sim {

namespace {

std::wstring Lower(const std::wstring& s) {
    std::wstring out;
    for (wchar_t c : s) out.push_back(static_cast<wchar_t>(std::towlower(c)));
    return out;
}

struct Registry {
    std::mutex lock;
    std::map<std::wstring, std::unique_ptr<SystemModule>> modules;
};

// Built on first use, since a static initializer in another file may register before this file's
// own globals are constructed.
Registry& Modules() {
    static Registry* r = new Registry;  // records are handed out as module handles: never freed
    return *r;
}

}  // namespace

void* SystemModule::Find(const char* name) const {
    if (name == nullptr) return nullptr;
    // Under the registry's lock: a test may replace the exports while programs look them up.
    std::lock_guard<std::mutex> guard(Modules().lock);
    // The first entry with exactly this name decides: if it is too new for the current profile,
    // the search ends with nullptr.
    for (const auto& e : Exports)
        if (std::strcmp(e.Name, name) == 0) return OsProfile::HasRoutineSince(e.SinceNtddi) ? e.Address : nullptr;
    return nullptr;
}

bool RegisterSystemModule(const std::wstring& fileName, const std::vector<SystemExport>& exports) {
    auto& r = Modules();
    std::lock_guard<std::mutex> guard(r.lock);
    auto& slot = r.modules[Lower(fileName)];
    if (!slot) {
        slot = std::make_unique<SystemModule>();
        slot->FileName = Lower(fileName);
    }
    // The record itself stays in place, so pointers FindSystemModule already returned remain
    // valid.
    slot->Exports = exports;
    return true;
}

bool RegisterSystemModule(const std::wstring& fileName, std::initializer_list<SystemExport> exports) {
    return RegisterSystemModule(fileName, std::vector<SystemExport>(exports));
}

const SystemModule* FindSystemModule(const std::wstring& fileName) {
    auto& r = Modules();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.modules.find(Lower(fileName));
    return it == r.modules.end() ? nullptr : it->second.get();
}

}  // namespace sim
