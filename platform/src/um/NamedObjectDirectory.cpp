/*
 * Creates and opens events, mutexes and semaphores by handle, and finds named ones again through a
 * process-wide map from directory key to object. Both entry points turn the caller's name and
 * session into a key, then search the map under one lock and either check access to the object
 * found or, when creating, make a new one. The map holds no references, so closing an object's
 * last handle has to remove its entry under that same lock.
 */
#include "NamedObjectDirectory.h"

#include <map>
#include <vector>

#include "UmHandles.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/process/UserFaultInjection.h"
#include "sim/process/UserProcessState.h"

namespace um {

namespace {

struct Directory {
    std::mutex lock;
    std::map<std::wstring, SyncObject*> names;  // not counted: an entry goes with the last handle
    // Mutexes whose last handle went while another thread owned them: kept, because the owner's
    // list of owned mutexes still links them until that thread releases them or ends.
    std::vector<SyncObject*> ownedOrphans;
};

Directory& Dir() {
    static Directory* d = new Directory;  // never destroyed: threads may close handles at exit
    return *d;
}

const wchar_t kGlobalPrefix[] = L"Global\\";
const wchar_t kLocalPrefix[] = L"Local\\";

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// Null means that no thread owns the mutex. The load is atomic because ownership can change on
// another thread while this one looks.
sim::Thread* MutantOwner(DISPATCHER_HEADER* h) {
    return static_cast<sim::Thread*>(__atomic_load_n(&h->Owner, __ATOMIC_ACQUIRE));
}

}  // namespace

const GenericMapping& MappingFor(sim::ObjectKind kind) {
    switch (kind) {
    case sim::ObjectKind::Mutant: return kMutantMapping;
    case sim::ObjectKind::Semaphore: return kSemaphoreMapping;
    default: return kEventMapping;
    }
}

void SyncObject::OnLastHandleClosed() {
    auto& d = Dir();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!DirectoryKey.empty()) {
        auto it = d.names.find(DirectoryKey);
        // The key alone does not prove that the entry is this object's, so the pointer is compared
        // too; another object's entry under the same key stays.
        if (it != d.names.end() && it->second == this) d.names.erase(it);
    }
    if (Kind() == sim::ObjectKind::Mutant) {
        sim::Thread* owner = MutantOwner(&Header);
        if (owner != nullptr && owner != &sim::Thread::Current()) {
            // This reference keeps the object alive after its last handle, since the map entry
            // never counted as one.
            AddRef();
            d.ownedOrphans.push_back(this);
        }
    }
}

SyncObject::~SyncObject() {
    // A mutex its owner closes for the last time is given up, as deleting a mutant does.
    if (Kind() == sim::ObjectKind::Mutant) {
        // A mutex can be acquired several times by its owner, so one release may not be enough.
        // The break keeps a failing release from looping forever.
        while (MutantOwner(&Header) == &sim::Thread::Current()) {
            if (!sim::ReleaseMutant(&Header, nullptr)) break;
        }
    }
    sim::AssertNoWaiters(&Header);
}

// Prefixes match case-sensitively and are stripped before the key is built. In session 1,
// "Local\X" and "X" both give "\Sessions\1\BaseNamedObjects\X", while "Global\X" gives
// "\BaseNamedObjects\X"; "Global\" alone fails with ERROR_INVALID_NAME. *key is written only on
// success.
bool ResolveObjectName(const std::wstring& name, uint32_t session, std::wstring* key, DWORD* error) {
    bool global = false;
    std::wstring rest = name;
    if (StartsWith(name, kGlobalPrefix)) {
        global = true;
        rest = name.substr(std::wcslen(kGlobalPrefix));
    } else if (StartsWith(name, kLocalPrefix)) {
        rest = name.substr(std::wcslen(kLocalPrefix));
    }
    // The length counts the prefix as well, and exactly MAX_PATH characters still pass.
    if (name.size() > MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    if (rest.empty()) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    if (rest.find(L'\\') != std::wstring::npos) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (global || session == 0) *key = L"\\BaseNamedObjects\\" + rest;
    else *key = L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects\\" + rest;
    return true;
}

HANDLE CreateSyncObject(const CreateRequest& r) {
    sim::Process& process = sim::Process::Current();
    if (process.Ended()) return FailHandle(ERROR_ACCESS_DENIED);
    sim::UserProcessState& state = sim::UserStateOf(process);
    sim::ProcessToken token = state.Token();
    const GenericMapping& mapping = MappingFor(r.Kind);
    bool inherit = r.Attributes != nullptr && r.Attributes->bInheritHandle != FALSE;

    ObjectSecurity security;
    const void* descriptor = r.Attributes != nullptr ? r.Attributes->lpSecurityDescriptor : nullptr;
    if (descriptor != nullptr) {
        DWORD error = ERROR_SUCCESS;
        if (!ObjectSecurity::FromDescriptor(descriptor, token, &security, &error)) return FailHandle(error);
    } else {
        security = ObjectSecurity::Default(token);
    }
    // The creator of a new object gets what it asked for.
    uint32_t creatorAccess = MapGenericAccess(r.DesiredAccess, mapping);
    // MAXIMUM_ALLOWED is a request and not a right to store in a handle, so it becomes the type's
    // full access.
    if ((creatorAccess & MAXIMUM_ALLOWED) != 0) creatorAccess = mapping.All;

    std::wstring name = r.Name != nullptr ? std::wstring(r.Name) : std::wstring();
    if (name.empty()) {
        if (sim::TakeUserObjectCreationFault()) return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
        SyncObject* obj = r.Make();
        HANDLE h = InsertHandle(obj, creatorAccess, inherit);
        // Drops the reference that came from Make; from here the handle keeps the object.
        obj->Release();
        if (h != nullptr) SetError(ERROR_SUCCESS);
        return h;
    }

    std::wstring key;
    DWORD error = ERROR_SUCCESS;
    if (!ResolveObjectName(name, state.SessionId(), &key, &error)) return FailHandle(error);

    auto& d = Dir();
    // Held from the lookup to the insertion, so two threads creating the same name cannot both
    // miss it and make two objects.
    std::lock_guard<std::mutex> guard(d.lock);
    auto it = d.names.find(key);
    if (it != d.names.end()) {
        SyncObject* existing = it->second;
        if (existing->Kind() != r.Kind) return FailHandle(ERROR_INVALID_HANDLE);
        uint32_t granted = 0;
        // An existing object is judged by its own security; the descriptor passed with this
        // request is parsed but not applied to it.
        if (!existing->Security.Check(token, r.DesiredAccess, mapping, &granted)) return FailHandle(ERROR_ACCESS_DENIED);
        HANDLE h = InsertHandle(existing, granted, inherit);
        if (h != nullptr) SetError(ERROR_ALREADY_EXISTS);
        return h;
    }
    // Reached only when a new object is needed, so opening an existing one does not use up an
    // injected fault.
    if (sim::TakeUserObjectCreationFault()) return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
    SyncObject* obj = r.Make();
    obj->Name = name;
    obj->DirectoryKey = key;
    obj->Security = std::move(security);
    HANDLE h = InsertHandle(obj, creatorAccess, inherit);
    if (h != nullptr) {
        // Entered only once a handle exists, because closing the last handle is what takes the
        // entry out again.
        d.names[key] = obj;
        SetError(ERROR_SUCCESS);
    }
    obj->Release();
    return h;
}

HANDLE OpenSyncObject(sim::ObjectKind kind, DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    // Unlike creation, where a null or empty name means an unnamed object, opening needs a name.
    if (name == nullptr || *name == L'\0') return FailHandle(ERROR_INVALID_PARAMETER);
    sim::Process& process = sim::Process::Current();
    sim::UserProcessState& state = sim::UserStateOf(process);
    std::wstring key;
    DWORD error = ERROR_SUCCESS;
    if (!ResolveObjectName(name, state.SessionId(), &key, &error)) return FailHandle(error);
    sim::ProcessToken token = state.Token();

    auto& d = Dir();
    std::lock_guard<std::mutex> guard(d.lock);
    auto it = d.names.find(key);
    if (it == d.names.end()) return FailHandle(ERROR_FILE_NOT_FOUND);
    SyncObject* obj = it->second;
    // The kind is compared before access, so a name held by another type gives
    // ERROR_INVALID_HANDLE whatever the caller's rights.
    if (obj->Kind() != kind) return FailHandle(ERROR_INVALID_HANDLE);
    uint32_t granted = 0;
    if (!obj->Security.Check(token, desiredAccess, MappingFor(kind), &granted)) return FailHandle(ERROR_ACCESS_DENIED);
    HANDLE h = InsertHandle(obj, granted, inheritHandle != FALSE);
    if (h != nullptr) SetError(ERROR_SUCCESS);
    return h;
}

}  // namespace um
