// The hidden window that receives the system's power broadcasts: a suspend stops a running
// stream, a resume waits for the device to be powered again and restarts it, or asks the host
// for a reset.
#include "AsioDriver.h"

#include "AsioTrace.h"

namespace {

// The name under which PowerWindowThread registers the class, creates the window and unregisters
// the class again.
const WCHAR kPowerWindowClass[] = L"Aurvik_Tessivo";
const UINT_PTR RESUME_TIMER_ID = 1;
const UINT kResumeTimerMs = 100;
// With the first check made at the resume itself, the tenth unpowered check gives up after nine
// timer waits, about 900 ms.
const ULONG kResumeChecks = 10;

// The window procedure finds the driver through the pointer kept at WM_CREATE.
CQmtAsioDriver* volatile g_PowerDriver = NULL;

LRESULT CALLBACK PowerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE: {
        const CREATESTRUCTW* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // lpCreateParams is the last argument of CreateWindowExW, the driver object. WM_CREATE
        // arrives before that call returns, so the pointer is set before any message is dispatched
        // by the loop.
        g_PowerDriver = static_cast<CQmtAsioDriver*>(create->lpCreateParams);
        return 0;
    }
    case WM_TIMER:
        if (wParam == RESUME_TIMER_ID && g_PowerDriver != NULL) {
            g_PowerDriver->OnPowerResume();
        }
        return 0;
    case WM_POWERBROADCAST:
        if (g_PowerDriver != NULL) {
            if (wParam == PBT_APMSUSPEND) {
                g_PowerDriver->OnPowerSuspend();
            } else if (wParam == PBT_APMRESUMEAUTOMATIC) {
                // Other power events, such as PBT_APMRESUMESUSPEND, are ignored, so one wake-up
                // does not start the check twice.
                g_PowerDriver->OnPowerResume();
            }
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

// Body of the window thread. The window is created, served and destroyed here because Windows
// delivers a window's messages to the thread that created it and lets only that thread destroy it.
void CQmtAsioDriver::PowerWindowThread()
{
    HINSTANCE instance = GetModuleHandleW(NULL);
    WNDCLASSEXW windowClass;
    memset(&windowClass, 0, sizeof(windowClass));
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = PowerWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(NULL, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(ULONG_PTR)(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kPowerWindowClass;
    RegisterClassExW(&windowClass);  // a class left registered by an earlier object is fine
    // A top-level window that is never shown: a message-only window would not receive broadcasts.
    HWND window = CreateWindowExW(0, kPowerWindowClass, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                                  NULL, NULL, instance, this);
    // Stored before the event is set, because StartBackgroundThreads reads it as soon as its wait
    // ends. The event is set after a failed creation too, or that wait would never end.
    powerWindow = window;
    SetEvent(windowReadyEvent);
    if (window == NULL) {
        return;
    }
    MSG message;
    // Ends on the WM_QUIT that StopBackgroundThreads posts (0) and on an error (-1).
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The window goes first: a class cannot be unregistered while a window of it exists.
    DestroyWindow(window);
    UnregisterClassW(kPowerWindowClass, instance);
    g_PowerDriver = NULL;
}

void CQmtAsioDriver::OnPowerSuspend()
{
    CObjectLockHold hold(objectLock);
    // A nonzero count means a resume check is still scheduled; it must not fire into the suspend.
    if (resumeTries != 0) {
        KillTimer(powerWindow, RESUME_TIMER_ID);
    }
    // Taken before the stop, so that OnPowerResume can tell whether a stream was running.
    savedState = state;
    resumeTries = 0;
    if (state == AsioStateRunning) {
        StopInternal(FALSE);
    }
}

// Entered from the resume broadcast and from each timer tick. One call makes one check, then
// restarts the stream, schedules the next check or asks for a reset.
void CQmtAsioDriver::OnPowerResume()
{
    CObjectLockHold hold(objectLock);
    // A SetTimer timer repeats until killed; killing it here makes each one fire for a single
    // check.
    if (resumeTries != 0) {
        KillTimer(powerWindow, RESUME_TIMER_ID);
    }
    if (savedState != AsioStateRunning) {
        resumeTries = 0;
        return;
    }
    // The device is opened only to ask for its power state. No selected filter counts as a failed
    // open.
    CKsAudFilter2* filter = devInfo->getCurrentSelected();
    HANDLE device = filter != NULL ? CreateFileW(filter->GetDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                                 FILE_FLAG_OVERLAPPED, NULL)
                                   : INVALID_HANDLE_VALUE;
    if (device == INVALID_HANDLE_VALUE) {
        resumeTries = 0;
        RequestReset();
        return;
    }
    BOOL powered = FALSE;
    BOOL queried = GetDevicePowerState(device, &powered);
    CloseHandle(device);
    if (!queried) {
        resumeTries = 0;
        RequestReset();
        return;
    }
    if (!powered) {
        if (++resumeTries >= kResumeChecks) {
            resumeTries = 0;
            RequestReset();
            return;
        }
        SetTimer(powerWindow, RESUME_TIMER_ID, kResumeTimerMs, NULL);
        return;
    }
    resumeTries = 0;
    // The position, the half index and the first-switch flag carry on.
    if (StartInternal(FALSE) != ASE_OK) {
        RequestReset();
    }
}
