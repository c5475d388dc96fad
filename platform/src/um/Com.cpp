// The COM runtime: apartments per thread, in-process class activation through the registry,
// and the in-process servers a process loaded that way.
//
// Objects are handed out directly, without marshalling: a thread of any apartment may call an
// object of another, as objects that are free-threaded or share the caller's apartment are
// called on Windows.
#include <objbase.h>

#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum class Model { SingleThreaded, MultiThreaded };

struct ThreadApartment {
    DWORD process = 0;
    Model model = Model::MultiThreaded;
    uint32_t inits = 0;   // CoInitializeEx calls not yet matched by CoUninitialize
};

struct Server {
    std::wstring path;    // folded: the registry names one module in several spellings
    HMODULE module = NULL;
};

struct ProcessCom {
    uint32_t threads = 0;       // initialised threads
    uint32_t mtaThreads = 0;    // of them in the multithreaded apartment
    std::vector<Server> servers;
};

struct ComState {
    std::mutex lock;
    // (process, thread) -> its apartment: a thread that enters another process (a test's
    // RunInProcess) meets that process's COM there.
    std::map<std::pair<DWORD, DWORD>, ThreadApartment> threads;
    std::map<DWORD, ProcessCom> processes;      // process id -> its COM state
};

ComState& C()
{
    static ComState* state = new ComState;   // lives as long as the machine
    return *state;
}

std::wstring Fold(const std::wstring& text)
{
    std::wstring out(text);
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

std::pair<DWORD, DWORD> CallerKey() { return {GetCurrentProcessId(), GetCurrentThreadId()}; }

// The calling thread may use COM: it initialised it, or its process has a multithreaded
// apartment, which every uninitialised thread implicitly belongs to.
bool CallerInitialized()
{
    std::lock_guard<std::mutex> guard(C().lock);
    if (C().threads.count(CallerKey()) != 0) return true;
    auto p = C().processes.find(GetCurrentProcessId());
    return p != C().processes.end() && p->second.mtaThreads != 0;
}

// The module path in the class's InprocServer32 default value; false when there is none.
bool ReadInprocServer(REFCLSID rclsid, std::wstring* path)
{
    wchar_t clsid[40];
    StringFromGUID2(rclsid, clsid, 40);
    std::wstring keyPath = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD bytes = 0;
    LSTATUS err = RegQueryValueExW(key, NULL, NULL, &type, NULL, &bytes);
    std::vector<wchar_t> text;
    if (err == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One more character than stored: a value written without its terminator still ends.
        text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
        err = RegQueryValueExW(key, NULL, NULL, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
    } else if (err == ERROR_SUCCESS) {
        err = ERROR_INVALID_DATA;
    }
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) return false;
    std::wstring value(text.data());
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return false;
    *path = value;
    return true;
}

// The server module for `path` in the calling process, loaded on first use.
HRESULT ServerModule(const std::wstring& path, HMODULE* module)
{
    const DWORD process = GetCurrentProcessId();
    const std::wstring folded = Fold(path);
    {
        std::lock_guard<std::mutex> guard(C().lock);
        for (const Server& s : C().processes[process].servers) {
            if (s.path == folded) {
                *module = s.module;
                return S_OK;
            }
        }
    }
    // Outside the lock: the module's initialisation may use COM itself.
    HMODULE loaded = LoadLibraryW(path.c_str());
    if (loaded == NULL) {
        DWORD error = GetLastError();
        return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND);
    }
    std::lock_guard<std::mutex> guard(C().lock);
    C().processes[process].servers.push_back(Server{folded, loaded});
    *module = loaded;
    return S_OK;
}

// Unloads every server the calling process loaded through COM (its last apartment ended).
void FreeAllServers(std::vector<Server> servers)
{
    for (const Server& s : servers) FreeLibrary(s.module);
}

}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved != nullptr) return E_INVALIDARG;
    Model model = (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? Model::SingleThreaded : Model::MultiThreaded;
    std::lock_guard<std::mutex> guard(C().lock);
    auto [it, fresh] = C().threads.try_emplace(CallerKey());
    ThreadApartment& apartment = it->second;
    if (!fresh) {
        if (apartment.model != model) return RPC_E_CHANGED_MODE;
        ++apartment.inits;
        return S_FALSE;
    }
    apartment.process = GetCurrentProcessId();
    apartment.model = model;
    apartment.inits = 1;
    ProcessCom& process = C().processes[apartment.process];
    ++process.threads;
    if (model == Model::MultiThreaded) ++process.mtaThreads;
    return S_OK;
}

void WINAPI CoUninitialize(void)
{
    std::vector<Server> unload;
    {
        std::lock_guard<std::mutex> guard(C().lock);
        auto it = C().threads.find(CallerKey());
        if (it == C().threads.end()) return;   // not initialised: nothing to undo
        if (--it->second.inits != 0) return;
        ProcessCom& process = C().processes[it->second.process];
        --process.threads;
        if (it->second.model == Model::MultiThreaded) --process.mtaThreads;
        C().threads.erase(it);
        if (process.threads == 0) unload.swap(process.servers);
    }
    FreeAllServers(std::move(unload));
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (pvReserved != nullptr) return E_INVALIDARG;
    if (!CallerInitialized()) return CO_E_NOTINITIALIZED;
    // Local and remote servers are not part of this machine.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    std::wstring path;
    if (!ReadInprocServer(rclsid, &path)) return REGDB_E_CLASSNOTREG;
    HMODULE module = NULL;
    HRESULT hr = ServerModule(path, &module);
    if (FAILED(hr)) return hr;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    return getClassObject(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) return hr;
    if (factory == nullptr) return E_UNEXPECTED;   // a server that answered success without a factory
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

void WINAPI CoFreeUnusedLibraries(void)
{
    const DWORD process = GetCurrentProcessId();
    std::vector<Server> servers;
    {
        std::lock_guard<std::mutex> guard(C().lock);
        auto it = C().processes.find(process);
        if (it == C().processes.end()) return;
        servers = it->second.servers;
    }
    for (const Server& s : servers) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void*>(GetProcAddress(s.module, "DllCanUnloadNow")));
        if (canUnload == nullptr || canUnload() != S_OK) continue;
        bool mine = false;
        {
            std::lock_guard<std::mutex> guard(C().lock);
            auto& list = C().processes[process].servers;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->module == s.module) {
                    list.erase(it);
                    mine = true;
                    break;
                }
            }
        }
        if (mine) FreeLibrary(s.module);
    }
}

}  // extern "C"
