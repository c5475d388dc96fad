// A small program module for the process tests: its globals show whether two processes share
// them, its entry waits on named objects the test controls.
#include <windows.h>

namespace {
int g_counter = 0;
HANDLE g_heldMutex = nullptr;

// Leaves a trace line when its scope is left, also when the platform unwinds the thread.
class UnwindWitness {
public:
    explicit UnwindWitness(const wchar_t* text) : text_(text) {}
    ~UnwindWitness() { OutputDebugStringW(text_); }

private:
    const wchar_t* text_;
};

struct SecondThread {
    HANDLE never;
    HANDLE ready;
};

// Sets ready once it is inside its routine, then waits forever.
DWORD WINAPI WaitForever(LPVOID context) {
    auto* c = static_cast<SecondThread*>(context);
    UnwindWitness witness(L"TestProgram: second thread unwound");
    SetEvent(c->ready);
    WaitForSingleObject(c->never, INFINITE);
    return 0;
}
}  // namespace

extern "C" {

// Adds one to the module's own counter and returns the new value.
__attribute__((visibility("default"))) int TestProgramIncrement() { return ++g_counter; }

__attribute__((visibility("default"))) DWORD TestProgramProcessId() { return GetCurrentProcessId(); }

// The command line says what the program does:
//   "hold <mutex> <ready event> <wait event>": takes the mutex, sets ready, waits on the event forever
//   "count <n>": returns n plus the counter after one increment
//   "wait <event>": waits on the event, returns 7 when it was set
//   "unwind <ready event>": starts a second thread that sets ready; both wait forever
//   "signal <handle value>": sets the event of that (inherited) handle, returns 8, or 9 when it cannot
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    wchar_t verb[16] = {};
    wchar_t a[128] = {};
    wchar_t b[128] = {};
    wchar_t c[128] = {};
    swscanf(commandLine, L"%15ls %127ls %127ls %127ls", verb, a, b, c);
    if (wcscmp(verb, L"hold") == 0) {
        g_heldMutex = CreateMutexW(nullptr, FALSE, a);
        if (g_heldMutex == nullptr || WaitForSingleObject(g_heldMutex, INFINITE) != WAIT_OBJECT_0) return 1;
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, b);
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, c);
        SetEvent(ready);
        WaitForSingleObject(never, INFINITE);
        return 2;  // not reached: the test ends the process
    }
    if (wcscmp(verb, L"count") == 0) return static_cast<int>(wcstol(a, nullptr, 10)) + TestProgramIncrement();
    if (wcscmp(verb, L"wait") == 0) {
        HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, a);
        if (e == nullptr) return 3;
        DWORD r = WaitForSingleObject(e, INFINITE);
        CloseHandle(e);
        return r == WAIT_OBJECT_0 ? 7 : 4;
    }
    if (wcscmp(verb, L"unwind") == 0) {
        UnwindWitness witness(L"TestProgram: main thread unwound");
        static SecondThread second{CreateEventW(nullptr, TRUE, FALSE, nullptr),
                                   OpenEventW(EVENT_MODIFY_STATE, FALSE, a)};
        if (second.ready == nullptr || CreateThread(nullptr, 0, WaitForever, &second, 0, nullptr) == nullptr)
            return 5;
        WaitForSingleObject(second.never, INFINITE);
        return 6;  // not reached
    }
    if (wcscmp(verb, L"signal") == 0) {
        auto value = static_cast<uintptr_t>(wcstoul(a, nullptr, 10));
        return SetEvent(reinterpret_cast<HANDLE>(value)) ? 8 : 9;
    }
    return 0;
}

}  // extern "C"
