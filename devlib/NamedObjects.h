// The named mutexes and events through which the ASIO driver and the control panel coordinate.
// Their names are in NamedObjectNames.h of the shared definitions.
#pragma once

#include <windows.h>

#include "NamedObjectNames.h"
#include "StdReg.h"

// Creates the named mutex not owned, or opens it when it exists, with an inheritable handle and
// a security descriptor that lets processes of every user and every integrity level open, wait
// on and release it. NULL on failure.
HANDLE CreateSharedMutex(LPCWSTR name);
// TRUE when the wait acquired the mutex, also when its previous owner ended while holding it.
BOOL WaitSharedMutex(HANDLE mutex);
// The same without waiting.
BOOL TryWaitSharedMutex(HANDLE mutex);

// Sets SettingsChangedEvent when an ASIO driver object lives in this session (its
// DriverPresentEvent exists); FALSE, with nothing created, otherwise.
BOOL NotifySettingsChanged();

// The window message both programs know the driver by.
UINT RegisterDriverMessage();

// The ASIO driver's events: busy, present and settings changed (named) and the unnamed event
// that stops its settings watch.
class CDriverEvents : public CStdRegStore {
public:
    CDriverEvents();
    ~CDriverEvents();
    CDriverEvents(const CDriverEvents&) = delete;
    CDriverEvents& operator=(const CDriverEvents&) = delete;

    void InitHandles();
    // All four or none: a failure closes what was already made.
    BOOL Create();
    void Close();
    // The result of closing the busy event, 0 when there was none.
    BOOL DestroyHandles();
    BOOL GetHandles(HANDLE* present, HANDLE* settingsChanged, HANDLE* watchStop) const;
    // Sets (TRUE) or clears (FALSE) the busy event.
    BOOL SetEventState(BOOL busy);

    HANDLE BusyEvent() const { return m_busy; }

private:
    HANDLE m_busy;
    HANDLE m_present;
    HANDLE m_settingsChanged;
    HANDLE m_watchStop;
};

// A holder of one handle to DriverBusyEvent.
class CSharedEventHolder {
public:
    CSharedEventHolder() : m_handle(NULL) {}
    ~CSharedEventHolder() { CloseSharedHandle(); }
    CSharedEventHolder(const CSharedEventHolder&) = delete;
    CSharedEventHolder& operator=(const CSharedEventHolder&) = delete;

    void ClearSharedHandle() { m_handle = NULL; }
    BOOL CreateSharedManualEvent();
    BOOL IsSharedEventSet() const;
    void ResetSharedEvent();
    BOOL CloseSharedHandle();

private:
    HANDLE m_handle;
};
