// The driver object's one lock: host threads, the settings-watch thread and the window thread
// change the object's state only while holding it. It is recursive (a rate change stops and
// starts the stream inside its own hold), and it can be let go entirely while its owner waits
// for a thread that may need it, such as the buffer-switch thread inside a host callback.
#pragma once

#include <windows.h>

class CObjectLock {
public:
    CObjectLock();
    ~CObjectLock();
    CObjectLock(const CObjectLock&) = delete;
    CObjectLock& operator=(const CObjectLock&) = delete;

    BOOL IsValid() const { return m_mutex != NULL; }
    void Enter();
    void Leave();
    // Waits for `handle` with every level of this thread's hold released, then takes them
    // again. The caller must hold the lock.
    DWORD WaitReleased(HANDLE handle, DWORD timeout);

private:
    HANDLE m_mutex;
    LONG m_depth;  // read and changed only by the owner
};

class CObjectLockHold {
public:
    explicit CObjectLockHold(CObjectLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CObjectLockHold() { m_lock.Leave(); }
    CObjectLockHold(const CObjectLockHold&) = delete;
    CObjectLockHold& operator=(const CObjectLockHold&) = delete;

private:
    CObjectLock& m_lock;
};
