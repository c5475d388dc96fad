// The settings watcher: threads that wait for changes under the settings key and report each
// one (CRegistryNotify posts WM_APP (0, 0) to its owner window).
#pragma once

#include <windows.h>

#include <vector>

class CRegKeyWatcher {
public:
    CRegKeyWatcher();
    virtual ~CRegKeyWatcher();
    CRegKeyWatcher(const CRegKeyWatcher&) = delete;
    CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

    // Returns once every watch thread listens (or ended), so that no change made after it is
    // missed.
    DWORD Start();
    // Sets the stop event and waits for every watch thread (each closes its key, which ends its
    // pending notification). Nothing to do when the watcher never started.
    void Stop();
    ULONG ThreadCount() const { return static_cast<ULONG>(m_threads.size()); }

protected:
    virtual void OnChange() {}

private:
    DWORD CreateWatchThreads();
    static DWORD WINAPI ThreadProc(LPVOID parameter);
    DWORD WatchLoop();

    // A watch thread listening for the first time, or ending without ever listening.
    void ThreadReady();

    HANDLE m_stopEvent = NULL;
    HANDLE m_readyEvent = NULL;      // set when every watch thread is ready
    volatile LONG m_readyThreads = 0;
    HKEY m_root = HKEY_CURRENT_USER;
    WCHAR* m_keyPath = nullptr;
    std::vector<HANDLE> m_threads;
    ULONG m_threadCount = 0;
};

class CRegistryNotify : public CRegKeyWatcher {
public:
    void SetOwner(HWND owner) { m_owner = owner; }

protected:
    void OnChange() override;

private:
    HWND m_owner = NULL;
};

// 0 with the machine's logical processor count; 1 when the system lacks
// GetLogicalProcessorInformation, 2 on an allocation failure, 3 on another error (count 0).
DWORD GetLogicalProcessorCount(ULONG* count);
ULONG CountSetBits(ULONG64 mask);
