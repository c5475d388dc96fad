/*
 * Keeps a count of the owner's holds beside a recursive Win32 mutex, so WaitReleased can give up
 * and retake exactly that many levels.
 */
#include "ObjectLock.h"

CObjectLock::CObjectLock() : m_mutex(CreateMutexW(NULL, FALSE, NULL)), m_depth(0) {}

CObjectLock::~CObjectLock()
{
    if (m_mutex != NULL) {
        CloseHandle(m_mutex);
    }
}

void CObjectLock::Enter()
{
    WaitForSingleObject(m_mutex, INFINITE);
    ++m_depth;
}

void CObjectLock::Leave()
{
    --m_depth;
    ReleaseMutex(m_mutex);
}

DWORD CObjectLock::WaitReleased(HANDLE handle, DWORD timeout)
{
    LONG depth = m_depth;
    // Cleared while the mutex is still owned, so the next owner starts counting from 0.
    m_depth = 0;
    for (LONG i = 0; i < depth; ++i) {
        ReleaseMutex(m_mutex);
    }
    DWORD result = WaitForSingleObject(handle, timeout);
    for (LONG i = 0; i < depth; ++i) {
        WaitForSingleObject(m_mutex, INFINITE);
    }
    m_depth = depth;
    return result;
}
