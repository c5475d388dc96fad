/*
 * Creates, opens and signals the named mutexes and events shared between processes. A shared mutex
 * gets a security descriptor built just for its creation, and the wait helpers reduce the wait
 * results to acquired or not. CDriverEvents owns one set of four events, while
 * NotifySettingsChanged opens two of them by name from outside and takes the mere existence of the
 * present event as the sign of a live driver object. CSharedEventHolder reaches the busy event
 * under the same name, so it sees what SetEventState sets.
 */
#include "NamedObjects.h"

namespace {

// The only rights anyone asks for; the descriptor grants exactly these to everyone.
const DWORD kSharedMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Everything a shared mutex's security descriptor points to, kept until the mutex exists.
class SharedMutexSecurity {
public:
    // All pointers start as NULL so that the destructor can clean up after a Build that stopped
    // halfway.
    SharedMutexSecurity() : m_world(NULL), m_lowLabel(NULL), m_dacl(NULL), m_sacl(NULL) {}
    ~SharedMutexSecurity()
    {
        LocalFree(m_dacl);
        LocalFree(m_sacl);
        if (m_world != NULL) FreeSid(m_world);
        if (m_lowLabel != NULL) FreeSid(m_lowLabel);
    }
    SharedMutexSecurity(const SharedMutexSecurity&) = delete;
    SharedMutexSecurity& operator=(const SharedMutexSecurity&) = delete;

    // The World SID may synchronize and release; a low mandatory label lets low-integrity
    // processes (a sandboxed host) open it as well.
    BOOL Build(SECURITY_ATTRIBUTES* attributes)
    {
        SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
        SID_IDENTIFIER_AUTHORITY labelAuthority = SECURITY_MANDATORY_LABEL_AUTHORITY;
        if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &m_world) ||
            !AllocateAndInitializeSid(&labelAuthority, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &m_lowLabel)) {
            return FALSE;
        }
        // An ACE structure ends in a DWORD that is already the start of its SID, hence the
        // subtraction. For the World SID this gives 8 + 12 - 4 + 12 = 28 bytes.
        DWORD daclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(m_world);
        DWORD saclSize = sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) + GetLengthSid(m_lowLabel);
        m_dacl = (PACL)LocalAlloc(LPTR, daclSize);
        m_sacl = (PACL)LocalAlloc(LPTR, saclSize);
        if (m_dacl == NULL || m_sacl == NULL ||
            !InitializeAcl(m_dacl, daclSize, ACL_REVISION) ||
            !AddAccessAllowedAce(m_dacl, ACL_REVISION, kSharedMutexAccess, m_world) ||
            !InitializeAcl(m_sacl, saclSize, ACL_REVISION) ||
            !AddMandatoryAce(m_sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, m_lowLabel) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, m_dacl, FALSE) ||
            !SetSecurityDescriptorSacl(&m_descriptor, TRUE, m_sacl, FALSE)) {
            return FALSE;
        }
        attributes->nLength = sizeof(*attributes);
        // The attributes point into this object, and the descriptor points to its ACLs, so the
        // object must outlive the call that creates the mutex.
        attributes->lpSecurityDescriptor = &m_descriptor;
        attributes->bInheritHandle = TRUE;
        return TRUE;
    }

private:
    PSID m_world;
    PSID m_lowLabel;
    PACL m_dacl;
    PACL m_sacl;
    SECURITY_DESCRIPTOR m_descriptor;
};

BOOL IsAcquired(DWORD wait)
{
    // An abandoned mutex is owned by the waiter as well and has to be released like any other; the
    // data it guards may have been left half changed.
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? TRUE : FALSE;
}

// Leaves *result alone when there is no handle, so callers set it beforehand.
void CloseAndClear(HANDLE* handle, BOOL* result)
{
    if (*handle != NULL) {
        BOOL closed = CloseHandle(*handle);
        if (result != NULL) {
            *result = closed;
        }
        *handle = NULL;
    }
}

}  // namespace

HANDLE CreateSharedMutex(LPCWSTR name)
{
    SharedMutexSecurity security;
    SECURITY_ATTRIBUTES attributes;
    if (!security.Build(&attributes)) {
        return NULL;
    }
    // Create-or-open with an explicit mask, so opening an existing mutex never asks for more than
    // its descriptor grants.
    return CreateMutexExW(&attributes, name, 0, kSharedMutexAccess);
}

BOOL WaitSharedMutex(HANDLE mutex)
{
    return IsAcquired(WaitForSingleObject(mutex, INFINITE));
}

BOOL TryWaitSharedMutex(HANDLE mutex)
{
    // A mutex held by another thread gives a timeout at once and so FALSE. The owning thread gets
    // TRUE again and owes one release for each success.
    return IsAcquired(WaitForSingleObject(mutex, 0));
}

BOOL NotifySettingsChanged()
{
    // Opened only to learn whether it exists; OpenEventW never creates the event.
    HANDLE present = OpenEventW(SYNCHRONIZE, FALSE, DriverPresentEventName);
    if (present == NULL) {
        return FALSE;
    }
    CloseHandle(present);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
    if (changed == NULL) {
        return FALSE;
    }
    // The event is auto-reset: it releases one waiter, and several signals before that wait count
    // as one.
    SetEvent(changed);
    CloseHandle(changed);
    return TRUE;
}

UINT RegisterDriverMessage()
{
    // Processes that register the same string get the same message number; 0 means failure.
    return RegisterWindowMessageW(DriverMessageName);
}

CDriverEvents::CDriverEvents()
{
    InitHandles();
}

CDriverEvents::~CDriverEvents()
{
    DestroyHandles();
}

void CDriverEvents::InitHandles()
{
    // Overwrites the handles without closing them, so it is meant for an object that holds none.
    m_busy = NULL;
    m_present = NULL;
    m_settingsChanged = NULL;
    m_watchStop = NULL;
}

BOOL CDriverEvents::Create()
{
    // Each step runs only if the previous handle exists, so the test of m_watchStop at the end
    // covers all four. Busy and present are manual-reset, the other two auto-reset.
    m_busy = CreateEventW(NULL, TRUE, FALSE, DriverBusyEventName);
    if (m_busy != NULL) {
        m_present = CreateEventW(NULL, TRUE, FALSE, DriverPresentEventName);
    }
    if (m_present != NULL) {
        m_settingsChanged = CreateEventW(NULL, FALSE, FALSE, SettingsChangedEventName);
    }
    if (m_settingsChanged != NULL) {
        m_watchStop = CreateEventW(NULL, FALSE, FALSE, NULL);
    }
    if (m_watchStop == NULL) {
        DestroyHandles();
        return FALSE;
    }
    return TRUE;
}

void CDriverEvents::Close()
{
    DestroyHandles();
}

BOOL CDriverEvents::DestroyHandles()
{
    BOOL result = 0;
    CloseAndClear(&m_settingsChanged, NULL);
    CloseAndClear(&m_watchStop, NULL);
    CloseAndClear(&m_present, NULL);
    // Only the busy event's close result is reported.
    CloseAndClear(&m_busy, &result);
    return result;
}

BOOL CDriverEvents::GetHandles(HANDLE* present, HANDLE* settingsChanged, HANDLE* watchStop) const
{
    // The handles handed out still belong to this object: callers do not close them and stop using
    // them before Close. On FALSE the outputs are not written.
    if (m_present == NULL || m_settingsChanged == NULL || m_watchStop == NULL) {
        return FALSE;
    }
    *present = m_present;
    *settingsChanged = m_settingsChanged;
    *watchStop = m_watchStop;
    return TRUE;
}

BOOL CDriverEvents::SetEventState(BOOL busy)
{
    if (m_busy == NULL) {
        return FALSE;
    }
    return busy ? SetEvent(m_busy) : ResetEvent(m_busy);
}

BOOL CSharedEventHolder::CreateSharedManualEvent()
{
    if (m_handle == NULL) {
        // Opens the event if it already exists, and its current state is then kept. A handle
        // already held is reused.
        m_handle = CreateEventW(NULL, TRUE, FALSE, DriverBusyEventName);
    }
    return m_handle != NULL ? TRUE : FALSE;
}

BOOL CSharedEventHolder::IsSharedEventSet() const
{
    // The event is manual-reset, so this zero-time wait reads its state without clearing it.
    return m_handle != NULL && WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

void CSharedEventHolder::ResetSharedEvent()
{
    if (m_handle != NULL) {
        ResetEvent(m_handle);
    }
}

BOOL CSharedEventHolder::CloseSharedHandle()
{
    BOOL result = 0;
    CloseAndClear(&m_handle, &result);
    return result;
}
