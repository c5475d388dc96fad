// Object manager: handle lookup with type and access checks, references on object bodies, ZwClose.
#include <wdm.h>

#include <mutex>
#include <unordered_map>

#include "sim/kernel/Handles.h"
#include "sim/kernel/Object.h"
#include "sim/kernel/Thread.h"

struct _OBJECT_TYPE {
    sim::ObjectKind kind;
    const char* name;
};

namespace {

_OBJECT_TYPE g_eventType{sim::ObjectKind::Event, "Event"};
_OBJECT_TYPE g_semaphoreType{sim::ObjectKind::Semaphore, "Semaphore"};
_OBJECT_TYPE g_threadType{sim::ObjectKind::Thread, "Thread"};
_OBJECT_TYPE g_processType{sim::ObjectKind::Process, "Process"};
POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_semaphoreTypePointer = &g_semaphoreType;
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_processTypePointer = &g_processType;

// Bodies handed to kernel code, with the references it holds on each: ObDereferenceObject gets
// only the body back and must find the object.
struct BodyTable {
    std::mutex lock;
    struct Entry {
        sim::Object* object;
        long references;
    };
    std::unordered_map<void*, Entry> bodies;
};

BodyTable& Bodies() {
    static BodyTable* table = new BodyTable;  // never destroyed: threads dereference at exit
    return *table;
}

// Takes over one reference of `obj` (already counted on it) for kernel code holding `body`.
void Track(void* body, sim::Object* obj) {
    auto& t = Bodies();
    std::lock_guard<std::mutex> guard(t.lock);
    auto& e = t.bodies[body];
    e.object = obj;
    e.references += 1;
}

// A thread or process pointer from KeGetCurrentThread / PsGetCurrentProcess that was never
// tracked: its header points back at the object.
sim::Object* ObjectOfHeader(void* body) {
    auto* h = static_cast<DISPATCHER_HEADER*>(body);
    if (h->Type != TessivoThread && h->Type != TessivoProcess) return nullptr;
    auto* obj = static_cast<sim::Object*>(h->Owner);
    if (obj == nullptr || obj->Waitable() != h) return nullptr;
    return obj;
}

// Generic rights are granted to any holder; granted 0 stands for an unrestricted handle.
bool AccessAllowed(ACCESS_MASK desired, uint32_t granted) {
    if (granted == 0) return true;
    ACCESS_MASK specific = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    return (specific & ~granted) == 0;
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePointer;
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* PsProcessType = &g_processTypePointer;

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (Object == NULL) return STATUS_INVALID_PARAMETER;
    *Object = NULL;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("ObReferenceObjectByHandle above PASSIVE_LEVEL");
    uint32_t granted = 0;
    sim::Object* obj = sim::ReferenceHandle(Handle, AccessMode == UserMode, &granted);
    if (obj == nullptr) return STATUS_INVALID_HANDLE;
    if (ObjectType != NULL && obj->Kind() != ObjectType->kind) {
        obj->Release();
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (AccessMode == UserMode && !AccessAllowed(DesiredAccess, granted)) {
        obj->Release();
        return STATUS_ACCESS_DENIED;
    }
    void* body = obj->Body();
    Track(body, obj);
    if (HandleInformation != NULL) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    *Object = body;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                          KPROCESSOR_MODE AccessMode) {
    if (Object == NULL) return STATUS_INVALID_PARAMETER;
    if (ObjectType != NULL) {
        sim::Object* obj = nullptr;
        {
            auto& t = Bodies();
            std::lock_guard<std::mutex> guard(t.lock);
            auto it = t.bodies.find(Object);
            if (it != t.bodies.end()) obj = it->second.object;
        }
        if (obj == nullptr) obj = ObjectOfHeader(Object);
        if (obj != nullptr && obj->Kind() != ObjectType->kind) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObfReferenceObject(Object);
    return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
    if (Object == NULL) sim::BugCheck("ObReferenceObject(NULL)");
    auto& t = Bodies();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.bodies.find(Object);
    if (it != t.bodies.end()) {
        it->second.object->AddRef();
        return ++it->second.references;
    }
    sim::Object* obj = ObjectOfHeader(Object);
    if (obj == nullptr) return 1;  // an I/O object the object manager does not count
    obj->AddRef();
    t.bodies[Object] = BodyTable::Entry{obj, 1};
    return 1;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
    if (Object == NULL) sim::BugCheck("ObDereferenceObject(NULL)");
    sim::Object* obj = nullptr;
    long left = 0;
    {
        auto& t = Bodies();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.bodies.find(Object);
        if (it == t.bodies.end()) return 0;
        obj = it->second.object;
        left = --it->second.references;
        if (left == 0) t.bodies.erase(it);
    }
    obj->Release();  // outside the table lock: the last release deletes the object
    return left;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("ZwClose above PASSIVE_LEVEL");
    return sim::CloseHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
