// The multimedia class scheduler (avrt.dll): a thread joins one of the scheduler's tasks and
// runs in the real-time priority band the task gives it until it reverts. The tasks are the
// ones a Windows installation lists under its SystemProfile\Tasks key.
#include <avrt.h>

#include <cwctype>
#include <map>
#include <mutex>
#include <string>

#include "UmHandles.h"
#include "sim/kernel/Thread.h"
#include "sim/process/SystemModules.h"

namespace {

struct Task {
    const wchar_t* name;
    int priority;   // the thread priority a member runs at (normal task priority)
};

// Audio-class tasks run in the real-time band; the others just above normal.
constexpr Task kTasks[] = {
    {L"Audio", 21},   {L"Capture", 21},  {L"Distribution", 9}, {L"Games", 10},
    {L"Playback", 21}, {L"Pro Audio", 23}, {L"Window Manager", 10},
};

// AVRT_PRIORITY_VERYLOW .. AVRT_PRIORITY_CRITICAL moves the thread within the task's band.
constexpr int kPriorityStep = 2;

struct Membership {
    DWORD thread;
    int basePriority;        // the task's
    int previousPriority;    // what the thread had before it joined
};

struct AvrtState {
    std::mutex lock;
    std::map<uintptr_t, Membership> members;
    uintptr_t next = 0x4A000004;   // apart from handle-table values
};

AvrtState& A()
{
    static AvrtState* state = new AvrtState;   // lives as long as the machine
    return *state;
}

bool SameName(const wchar_t* a, const wchar_t* b)
{
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    return *a == *b;
}

}  // namespace

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex)
{
    if (TaskName == nullptr || TaskIndex == nullptr) return um::FailHandle(ERROR_INVALID_PARAMETER);
    const Task* task = nullptr;
    for (const Task& t : kTasks)
        if (SameName(t.name, TaskName)) task = &t;
    if (task == nullptr) return um::FailHandle(ERROR_INVALID_TASK_NAME);
    sim::Thread& thread = sim::Thread::Current();
    std::lock_guard<std::mutex> guard(A().lock);
    uintptr_t value = A().next;
    A().next += 4;
    A().members[value] = Membership{thread.Id, task->priority, thread.Priority};
    thread.Priority = task->priority;
    *TaskIndex = static_cast<DWORD>(task - kTasks) + 1;
    return reinterpret_cast<HANDLE>(value);
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) return um::FailBool(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(A().lock);
    auto it = A().members.find(reinterpret_cast<uintptr_t>(AvrtHandle));
    sim::Thread& thread = sim::Thread::Current();
    if (it == A().members.end() || it->second.thread != thread.Id) return um::FailBool(ERROR_INVALID_HANDLE);
    thread.Priority = it->second.basePriority + kPriorityStep * static_cast<int>(Priority);
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    std::lock_guard<std::mutex> guard(A().lock);
    auto it = A().members.find(reinterpret_cast<uintptr_t>(AvrtHandle));
    sim::Thread& thread = sim::Thread::Current();
    if (it == A().members.end() || it->second.thread != thread.Id) return um::FailBool(ERROR_INVALID_HANDLE);
    thread.Priority = it->second.previousPriority;
    A().members.erase(it);
    return TRUE;
}

}  // extern "C"

// avrt.dll is built in; programs load it from the system directory and bind these by name.
static const bool g_avrtRegistered = sim::RegisterSystemModule(
    L"avrt.dll", {{"AvSetMmThreadCharacteristicsW", reinterpret_cast<void*>(&AvSetMmThreadCharacteristicsW)},
                  {"AvSetMmThreadPriority", reinterpret_cast<void*>(&AvSetMmThreadPriority)},
                  {"AvRevertMmThreadCharacteristics", reinterpret_cast<void*>(&AvRevertMmThreadCharacteristics)}});
