// The settings watcher.
#include "RegistryNotify.h"

#include <cstdio>
#include <cstring>

#include "StdRegTable.h"

namespace {

constexpr ULONG kMaxWatchThreads = 16;
// How long Start waits for its threads to listen.
constexpr DWORD kReadyWaitMs = 5000;

void Debug(const char* text)
{
    OutputDebugStringA(text);
}

}  // namespace

ULONG CountSetBits(ULONG64 mask)
{
    ULONG bits = 0;
    for (; mask != 0; mask &= mask - 1) ++bits;
    return bits;
}

DWORD GetLogicalProcessorCount(ULONG* count)
{
    typedef BOOL(WINAPI * GetInfoProc)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
    *count = 0;
    // Looked up at run time: older systems do not have it.
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    FARPROC found = kernel != NULL ? GetProcAddress(kernel, "GetLogicalProcessorInformation") : nullptr;
    if (found == nullptr) {
        Debug("\nGetLogicalProcessorInformation is not supported.\n");
        return 1;
    }
    auto getInfo = reinterpret_cast<GetInfoProc>(reinterpret_cast<void (*)(void)>(found));
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer = nullptr;
    DWORD length = 0;
    while (!getInfo(buffer, &length)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            char text[32];
            snprintf(text, sizeof(text), "\nError %lu\n", static_cast<unsigned long>(error));
            Debug(text);
            if (buffer != nullptr) HeapFree(GetProcessHeap(), 0, buffer);
            return 3;
        }
        if (buffer != nullptr) HeapFree(GetProcessHeap(), 0, buffer);
        buffer = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(HeapAlloc(GetProcessHeap(), 0, length));
        if (buffer == nullptr) {
            Debug("\nError: Allocation failure\n");
            return 2;
        }
    }
    ULONG cores = 0, logical = 0, nodes = 0, packages = 0, caches[3] = {};
    const DWORD records = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    for (DWORD i = 0; i < records; ++i) {
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& r = buffer[i];
        switch (r.Relationship) {
        case RelationProcessorCore:
            ++cores;
            logical += CountSetBits(r.ProcessorMask);
            break;
        case RelationNumaNode: ++nodes; break;
        case RelationCache:
            if (r.Cache.Level >= 1 && r.Cache.Level <= 3) ++caches[r.Cache.Level - 1];
            break;
        case RelationProcessorPackage: ++packages; break;
        default: Debug("\nError: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.\n"); break;
        }
    }
    char text[512];
    snprintf(text, sizeof(text),
             "\nGetLogicalProcessorInformation results:\nNumber of NUMA nodes: %lu\n"
             "Number of physical processor packages: %lu\nNumber of processor cores: %lu\n"
             "Number of logical processors: %lu\nNumber of processor L1/L2/L3 caches: %lu/%lu/%lu\n",
             static_cast<unsigned long>(nodes), static_cast<unsigned long>(packages), static_cast<unsigned long>(cores),
             static_cast<unsigned long>(logical), static_cast<unsigned long>(caches[0]),
             static_cast<unsigned long>(caches[1]), static_cast<unsigned long>(caches[2]));
    Debug(text);
    HeapFree(GetProcessHeap(), 0, buffer);
    *count = logical;
    return 0;
}

CRegKeyWatcher::CRegKeyWatcher()
{
    const size_t chars = wcslen(StdRegKeyPath) + 1;
    m_keyPath = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, chars * sizeof(WCHAR)));
    if (m_keyPath != nullptr) memcpy(m_keyPath, StdRegKeyPath, chars * sizeof(WCHAR));
    GetLogicalProcessorCount(&m_threadCount);
}

CRegKeyWatcher::~CRegKeyWatcher()
{
    Stop();
    if (m_stopEvent != NULL) CloseHandle(m_stopEvent);
    if (m_readyEvent != NULL) CloseHandle(m_readyEvent);
    if (m_keyPath != nullptr) HeapFree(GetProcessHeap(), 0, m_keyPath);
}

DWORD CRegKeyWatcher::Start()
{
    if (m_threadCount == 0) m_threadCount = 1;
    if (m_threadCount > kMaxWatchThreads) m_threadCount = kMaxWatchThreads;
    m_stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (m_stopEvent == NULL) return GetLastError();
    m_readyEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (m_readyEvent == NULL) return GetLastError();
    const DWORD result = CreateWatchThreads();
    if (result != 0) return result;
    for (HANDLE thread : m_threads) {
        char text[64];
        snprintf(text, sizeof(text), "start: %p\n", thread);
        Debug(text);
        ResumeThread(thread);
    }
    // A change written before the threads listen would reach nobody: the dialog would show a
    // setting that is no longer true (the recovery's own repair, say) until the next change.
    if (!m_threads.empty()) WaitForSingleObject(m_readyEvent, kReadyWaitMs);
    return 0;
}

void CRegKeyWatcher::ThreadReady()
{
    if (static_cast<size_t>(InterlockedIncrement(&m_readyThreads)) == m_threads.size()) SetEvent(m_readyEvent);
}

void CRegKeyWatcher::Stop()
{
    if (m_threads.empty()) return;
    SetEvent(m_stopEvent);
    WaitForMultipleObjects(static_cast<DWORD>(m_threads.size()), m_threads.data(), TRUE, INFINITE);
    for (HANDLE thread : m_threads) CloseHandle(thread);
    m_threads.clear();
}

DWORD CRegKeyWatcher::CreateWatchThreads()
{
    for (ULONG i = 0; i < m_threadCount + 1; ++i) {
        HANDLE thread = CreateThread(NULL, 0, ThreadProc, this, CREATE_SUSPENDED, NULL);
        if (thread == NULL) {
            Debug("! CreateThread failed.\n");
            const DWORD error = GetLastError();
            if (error == 0) return 0;
            for (HANDLE made : m_threads) CloseHandle(made);
            m_threads.clear();
            return error;
        }
        m_threads.push_back(thread);
    }
    return 0;
}

DWORD WINAPI CRegKeyWatcher::ThreadProc(LPVOID parameter)
{
    if (parameter == nullptr) {
        Debug("! invalid parameter\n");
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<CRegKeyWatcher*>(parameter)->WatchLoop();
}

DWORD CRegKeyWatcher::WatchLoop()
{
    HANDLE changed = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (changed == NULL) {
        const DWORD error = GetLastError();
        ThreadReady();
        return error;
    }
    HKEY key = NULL;
    DWORD result = static_cast<DWORD>(RegOpenKeyExW(m_root, m_keyPath, 0, KEY_NOTIFY | KEY_WOW64_64KEY, &key));
    char text[80];
    if (result != ERROR_SUCCESS) {
        snprintf(text, sizeof(text), "Error in RegOpenKeyEx (%lu).\n", static_cast<unsigned long>(result));
        Debug(text);
    }
    bool ready = false;
    while (result == ERROR_SUCCESS) {
        result = static_cast<DWORD>(RegNotifyChangeKeyValue(
            key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY,
            changed, TRUE));
        if (!ready) {
            ready = true;
            ThreadReady();
        }
        if (result != ERROR_SUCCESS) {
            snprintf(text, sizeof(text), "Error in RegNotifyChangeKeyValue (%lu).\n", static_cast<unsigned long>(result));
            Debug(text);
            break;
        }
        const HANDLE waits[2] = {m_stopEvent, changed};
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) {
            // Closing the key completes the pending notification.
            RegCloseKey(key);
            key = NULL;
            WaitForSingleObject(changed, INFINITE);
            result = 0;
            break;
        }
        if (waited == WAIT_OBJECT_0 + 1) {
            OnChange();
            continue;
        }
        const DWORD error = GetLastError();
        snprintf(text, sizeof(text), "Error in WaitForSingleObject (%lu).\n", static_cast<unsigned long>(error));
        Debug(text);
        if (error != 0) {
            result = error;
            break;
        }
    }
    if (!ready) ThreadReady();
    if (key != NULL) RegCloseKey(key);
    CloseHandle(changed);
    Debug("end\n");
    return result;
}

void CRegistryNotify::OnChange()
{
    if (m_owner != NULL) PostMessageW(m_owner, WM_APP, 0, 0);
}
