// Win32 module loading. System modules (ksuser.dll, avrt.dll) are tables built into the platform;
// program modules are files loaded with a private copy of their globals for the calling process.
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "UmHandles.h"
#include "UmModules.h"
#include "sim/kernel/Trace.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/SystemModules.h"

namespace um {

// Keeps a per-process list of module records and answers the Win32 module calls from it. A record
// points to a built-in system table, owns a loaded image, or has neither when it stands for a main
// module not started from a file. Loading finds or adds a record and counts references, and
// freeing counts them down and unloads an image at zero. The list is guarded by the process
// state's ModuleLock, which is released before module code such as DllMain runs, since that code
// may call back into these functions.
const wchar_t kSystemDirectory[] = L"C:\\Windows\\system32";
const wchar_t kWindowsDirectory[] = L"C:\\Windows";

}  // namespace um

namespace {

using sim::LoadedModule;
typedef BOOL(WINAPI* DllMainProc)(HINSTANCE, DWORD, LPVOID);

// Used on both sides of path and name comparisons, which makes them case-insensitive.
std::wstring Lower(const std::wstring& s) {
    std::wstring out;
    for (wchar_t c : s) out.push_back(static_cast<wchar_t>(std::towlower(c)));
    return out;
}

size_t LastSeparator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

std::wstring BaseName(const std::wstring& path) {
    size_t i = LastSeparator(path);
    return i == std::wstring::npos ? path : path.substr(i + 1);
}

// Empty when the path has no separator, which callers take as "a bare name". "C:\app\a.dll" gives
// "C:\app", without the trailing separator, so it compares directly with kSystemDirectory.
std::wstring DirName(const std::wstring& path) {
    size_t i = LastSeparator(path);
    return i == std::wstring::npos ? std::wstring() : path.substr(0, i);
}

// A handle is just an address: the shared table for a system module, otherwise the record itself.
// A system module therefore has the same handle in every process, while a program module's handle
// belongs to one process's record. Records are held by pointer, so growing the list does not
// change their handles.
HMODULE HandleOf(const LoadedModule* m) {
    if (m->System != nullptr) return reinterpret_cast<HMODULE>(const_cast<sim::SystemModule*>(m->System));
    return reinterpret_cast<HMODULE>(const_cast<LoadedModule*>(m));
}

// Under state.ModuleLock.
LoadedModule* FindByHandle(sim::UserProcessState& state, HMODULE h) {
    for (auto& m : state.Modules)
        if (HandleOf(m.get()) == h) return m.get();
    return nullptr;
}

// Under state.ModuleLock: the main module, made for a process that was not started from a file
// (the system process, a process a test made).
LoadedModule* MainModule(sim::UserProcessState& state) {
    for (auto& m : state.Modules)
        if (m->IsMain) return m.get();
    // Such a record has neither System nor Image, so symbol lookups in it find nothing, but its
    // path and handle still work.
    auto m = std::make_unique<LoadedModule>();
    m->Path = state.Owner().ImageName();
    m->IsMain = true;
    m->Refs = 1;
    // Kept at the front, as AddMainModule does, so a search by name meets the main module first.
    state.Modules.insert(state.Modules.begin(), std::move(m));
    return state.Modules.front().get();
}

// Null for system modules, for a main module without an image and for an image without a DllMain;
// callers then skip the notification.
DllMainProc EntryOf(const LoadedModule* m) {
    return m->Image ? reinterpret_cast<DllMainProc>(m->Image->Symbol("DllMain")) : nullptr;
}

// Under state.ModuleLock: the process's record of a built-in system module, added (with one
// reference) when the process has none.
LoadedModule* SystemModuleRecord(sim::UserProcessState& state, const sim::SystemModule* system, bool* added) {
    *added = false;
    for (auto& m : state.Modules)
        if (m->System == system) return m.get();
    auto m = std::make_unique<LoadedModule>();
    m->Path = std::wstring(um::kSystemDirectory) + L"\\" + system->FileName;
    m->System = system;
    m->Refs = 1;
    state.Modules.push_back(std::move(m));
    *added = true;
    return state.Modules.back().get();
}

// kernel32.dll is mapped into every process from its start, so GetModuleHandleW finds it
// without a LoadLibraryW.
bool MappedIntoEveryProcess(const std::wstring& lowerBaseName) { return lowerBaseName == L"kernel32.dll"; }

// LoadLibraryW asks this first, so no module is added to a process that has ended or been torn
// down.
bool UsableProcess(sim::UserProcessState& state) { return !state.Owner().Ended() && !state.TornDown(); }

}  // namespace

namespace um {

// Takes ownership of the image and returns the instance handle that is passed to wWinMain. It
// takes ModuleLock itself, so the caller must not hold it.
HMODULE AddMainModule(sim::UserProcessState& state, const std::wstring& path, std::unique_ptr<sim::ModuleImage> image) {
    auto m = std::make_unique<LoadedModule>();
    m->Path = path;
    m->Image = std::move(image);
    m->IsMain = true;
    m->Refs = 1;
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    state.Modules.insert(state.Modules.begin(), std::move(m));
    return HandleOf(state.Modules.front().get());
}

}  // namespace um

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == L'\0') {
        um::SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    sim::UserProcessState& state = sim::UserStateOf(sim::Process::Current());
    if (!UsableProcess(state)) {
        um::SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::wstring path = lpLibFileName;
    std::wstring base = BaseName(path);
    if (base.find(L'.') == std::wstring::npos) {  // no extension: ".dll" is meant
        path += L".dll";
        base += L".dll";
    }

    std::wstring dir = DirName(path);
    // A bare name or one in the system directory tries the built-in tables first, so a system
    // module wins over a program file of the same name. If no table matches, the search goes on to
    // program files.
    if (dir.empty() || Lower(dir) == Lower(um::kSystemDirectory)) {
        if (const sim::SystemModule* system = sim::FindSystemModule(base)) {
            std::lock_guard<std::mutex> guard(state.ModuleLock);
            bool added = false;
            LoadedModule* m = SystemModuleRecord(state, system, &added);
            // A new record already starts with one reference, so only a repeated load adds one:
            // the first load leaves 1, the second 2.
            if (!added) ++m->Refs;
            return HandleOf(m);
        }
    }

    std::string host;
    if (!sim::ResolveProgramFile(path, &host)) {
        um::SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(state.ModuleLock);
        for (auto& m : state.Modules) {
            // Compared by resolved host path, so different spellings that resolve to the same file
            // share one image and one set of globals. Records without an image are skipped.
            if (m->Image && m->Image->HostPath() == host) {
                ++m->Refs;
                return HandleOf(m.get());
            }
        }
    }
    // Loaded outside the lock: the module's constructors may load modules themselves.
    std::string error;
    bool notFound = false;
    auto image = sim::ModuleImage::Load(host, &error, &notFound);
    if (!image) {
        sim::TraceSink::Instance().Write("LoadLibraryW", error);
        um::SetError(notFound ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    auto record = std::make_unique<LoadedModule>();
    record->Path = path;
    record->Image = std::move(image);
    record->Refs = 1;
    // Stays valid after the move into the list, because only the owning pointer moves and not the
    // record.
    LoadedModule* raw = record.get();
    {
        std::lock_guard<std::mutex> guard(state.ModuleLock);
        state.Modules.push_back(std::move(record));
    }
    // The record is already listed, so DllMain can use its own handle in calls such as
    // GetProcAddress.
    if (DllMainProc entry = EntryOf(raw)) {
        if (!entry(reinterpret_cast<HINSTANCE>(HandleOf(raw)), DLL_PROCESS_ATTACH, nullptr)) {
            std::unique_ptr<LoadedModule> failed;
            {
                std::lock_guard<std::mutex> guard(state.ModuleLock);
                // Searched afresh, because the list may have changed while DllMain ran without the
                // lock.
                auto it = std::find_if(state.Modules.begin(), state.Modules.end(),
                                       [&](const auto& m) { return m.get() == raw; });
                if (it != state.Modules.end()) {
                    // Moved out so that the image is destroyed after the lock is released, when
                    // its destructors may call module functions.
                    failed = std::move(*it);
                    state.Modules.erase(it);
                }
            }
            um::SetError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return HandleOf(raw);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    sim::UserProcessState& state = sim::UserStateOf(sim::Process::Current());
    std::unique_ptr<LoadedModule> unloading;
    {
        std::lock_guard<std::mutex> guard(state.ModuleLock);
        LoadedModule* m = hLibModule != nullptr ? FindByHandle(state, hLibModule) : nullptr;
        if (m == nullptr) return um::FailBool(ERROR_MOD_NOT_FOUND);
        // The main module is tested first, so its count is never lowered and it is never unloaded
        // here. For others, a count of 2 drops to 1 and the module stays; 1 drops to 0 and it is
        // removed.
        if (m->IsMain || --m->Refs > 0) return TRUE;
        auto it = std::find_if(state.Modules.begin(), state.Modules.end(), [&](const auto& p) { return p.get() == m; });
        unloading = std::move(*it);
        state.Modules.erase(it);
    }
    // By now the record is off the list, so lookups no longer find the handle, but the image is
    // still alive for this call.
    if (DllMainProc entry = EntryOf(unloading.get()))
        entry(reinterpret_cast<HINSTANCE>(hLibModule), DLL_PROCESS_DETACH, nullptr);
    unloading.reset();  // the private copy goes, with its globals
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Win32 passes an ordinal as a pointer value below 0x10000. A null name also ends here, before
    // anything reads it as a string.
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {  // by ordinal: no module here exports any
        um::SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    sim::UserProcessState& state = sim::UserStateOf(sim::Process::Current());
    void* address = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.ModuleLock);
        LoadedModule* m = hModule != nullptr ? FindByHandle(state, hModule) : MainModule(state);
        if (m == nullptr) {
            um::SetError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (m->System != nullptr) address = m->System->Find(lpProcName);
        else if (m->Image) address = m->Image->Symbol(lpProcName);
    }
    if (address == nullptr) {
        um::SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    sim::UserProcessState& state = sim::UserStateOf(sim::Process::Current());
    std::lock_guard<std::mutex> guard(state.ModuleLock);
    if (lpModuleName == nullptr) return HandleOf(MainModule(state));
    std::wstring name = lpModuleName;
    // The same default extension as in LoadLibraryW, so "avrt" finds "avrt.dll". A main module
    // "app.exe" has to be asked for with its extension.
    if (BaseName(name).find(L'.') == std::wstring::npos) name += L".dll";
    bool byBaseName = DirName(name).empty();
    std::wstring wanted = Lower(name);
    for (auto& m : state.Modules) {
        // A bare name is compared with the last part of each path, and a name with a directory
        // with the whole path.
        std::wstring candidate = Lower(byBaseName ? BaseName(m->Path) : m->Path);
        if (candidate == wanted) return HandleOf(m.get());
    }
    const std::wstring dir = Lower(DirName(name));
    if ((byBaseName || dir == Lower(um::kSystemDirectory)) && MappedIntoEveryProcess(Lower(BaseName(name)))) {
        if (const sim::SystemModule* system = sim::FindSystemModule(BaseName(name))) {
            bool added = false;
            // Adds the record on first request, so the handle returned is one that FindByHandle
            // can find later.
            return HandleOf(SystemModuleRecord(state, system, &added));
        }
    }
    um::SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    sim::UserProcessState& state = sim::UserStateOf(sim::Process::Current());
    std::wstring path;
    {
        std::lock_guard<std::mutex> guard(state.ModuleLock);
        LoadedModule* m = hModule != nullptr ? FindByHandle(state, hModule) : MainModule(state);
        if (m == nullptr) {
            um::SetError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = m->Path;
    }
    // Also keeps nSize - 1 below from wrapping around at zero.
    if (lpFilename == nullptr || nSize == 0) {
        um::SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equal length counts as too long, since the terminator needs a place. A 10-character path
    // with nSize 10 gives 9 characters and returns 10; with nSize 11 it fits whole and also
    // returns 10, so the last error tells truncation.
    if (path.size() >= nSize) {  // truncated, still terminated
        std::copy_n(path.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = L'\0';
        um::SetError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) { return TRUE; }

}  // extern "C"
