// start, stop, outputReady and the buffer-switch thread: the user-mode side of the half-switch
// protocol. The kernel flips the halves, counts the flip in the status block and sets the switch
// event; the thread hands the host the half the kernel is not working on.
#include "AsioDriver.h"

#include <avrt.h>
#include <mmsystem.h>
#include <shlwapi.h>
#include <string.h>

#include "AsioTrace.h"

namespace {

struct StreamThreadStart {
    CQmtAsioDriver* driver;
    LONG generation;
};

DWORD WINAPI StreamThreadProc(LPVOID context)
{
    StreamThreadStart start = *static_cast<StreamThreadStart*>(context);
    delete static_cast<StreamThreadStart*>(context);
    if (start.driver == NULL || g_StreamStopEvent == NULL) {
        return 0;
    }
    start.driver->StreamThread(start.generation);
    return 0;
}

typedef HANDLE(WINAPI* AvSetMmThreadCharacteristicsProc)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* AvSetMmThreadPriorityProc)(HANDLE, AVRT_PRIORITY);
typedef BOOL(WINAPI* AvRevertMmThreadCharacteristicsProc)(HANDLE);

const char* KsStateName(KSSTATE state)
{
    switch (state) {
    case KSSTATE_STOP:
        return "KSSTATE_STOP";
    case KSSTATE_ACQUIRE:
        return "KSSTATE_ACQUIRE";
    case KSSTATE_PAUSE:
        return "KSSTATE_PAUSE";
    case KSSTATE_RUN:
        return "KSSTATE_RUN";
    default:
        return "KSSTATE_?";
    }
}

}  // namespace

ULONGLONG GetAsioTimeNs() { return (ULONGLONG)timeGetTime() * 1000000ull; }

void SplitAsioTime(ULONGLONG value, ULONG* hi, ULONG* lo)
{
    *hi = (ULONG)(value >> 32);
    *lo = (ULONG)(value & 0xFFFFFFFFull);
}

HMODULE LoadSystemLibrary(LPCWSTR fileName)
{
    WCHAR path[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || !PathAppendW(path, fileName)) {
        return NULL;
    }
    return LoadLibraryW(path);
}

void CQmtAsioDriver::NotifyAsioRunning(BOOL running) { driverEvents.SetEventState(running); }

LONG CQmtAsioDriver::RequestReset()
{
    ASIOCallbacks* host = callbacks;
    if (host == NULL || host->asioMessage == NULL) {
        return 0;
    }
    AsioTrace("reset request\n");
    return host->asioMessage(kAsioResetRequest, 0, NULL, NULL);
}

BOOL CQmtAsioDriver::PinsGone() const
{
    volatile AsioStatusBlock* render = renderStatus;
    volatile AsioStatusBlock* capture = captureStatus;
    return (activeOutputs > 0 && render != NULL && render->DeviceStatus != 0) ||
           (activeInputs > 0 && capture != NULL && capture->DeviceStatus != 0);
}

void CQmtAsioDriver::PublishPosition(double position, ULONGLONG stamp)
{
    LONGLONG bits = 0;
    memcpy(&bits, &position, sizeof(bits));
    InterlockedIncrement(&positionSequence);
    InterlockedExchange64(&samplePosition, bits);
    InterlockedExchange64(&timeStamp, (LONGLONG)stamp);
    InterlockedIncrement(&positionSequence);
}

void CQmtAsioDriver::ReadPosition(double* position, ULONGLONG* stamp) const
{
    for (;;) {
        LONG before = InterlockedCompareExchange((LONG volatile*)&positionSequence, 0, 0);
        if ((before & 1) == 0) {
            const LONGLONG bits = InterlockedCompareExchange64((LONGLONG volatile*)&samplePosition, 0, 0);
            const LONGLONG time = InterlockedCompareExchange64((LONGLONG volatile*)&timeStamp, 0, 0);
            if (InterlockedCompareExchange((LONG volatile*)&positionSequence, 0, 0) == before) {
                memcpy(position, &bits, sizeof(*position));
                *stamp = (ULONGLONG)time;
                return;
            }
        }
        Sleep(0);
    }
}

LONG CQmtAsioDriver::SetPinState(BOOL capture, KSSTATE target)
{
    CKsAudPin* pin = capture ? capturePin : renderPin;
    if (pin == NULL) {
        return 0;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (SUCCEEDED(pin->SetState(target))) {
            return 0;
        }
    }
    AsioTrace("%s %s failed\n", capture ? "[CAP]" : "[REN]", KsStateName(target));
    return -1;
}

ASIOError CQmtAsioDriver::start()
{
    CObjectLockHold hold(objectLock);
    return StartInternal(TRUE);
}

ASIOError CQmtAsioDriver::stop()
{
    CObjectLockHold hold(objectLock);
    return StopInternal(TRUE);
}

BOOL CQmtAsioDriver::IsStreamThread() const
{
    return streamThreadId != 0 && streamThreadId == GetCurrentThreadId();
}

// Joins every retired stream thread but the calling one (a thread never waits for itself).
// The object lock is let go while waiting: a retired thread may still be inside a host
// callback that calls back into the driver.
void CQmtAsioDriver::JoinRetiredThreads(DWORD timeout)
{
    ULONG kept = 0;
    for (ULONG i = 0; i < retiredCount; ++i) {
        HANDLE thread = retiredThreads[i];
        if (GetThreadId(thread) == GetCurrentThreadId() ||
            objectLock.WaitReleased(thread, timeout) != WAIT_OBJECT_0) {
            retiredThreads[kept++] = thread;
            continue;
        }
        CloseHandle(thread);
    }
    for (ULONG i = kept; i < retiredCount; ++i) {
        retiredThreads[i] = NULL;
    }
    retiredCount = kept;
}

BOOL CQmtAsioDriver::StartStreamThread()
{
    StreamThreadStart* start = new (std::nothrow) StreamThreadStart;
    if (start == NULL) {
        return FALSE;
    }
    start->driver = this;
    start->generation = InterlockedIncrement(&streamGeneration);
    runFlag = TRUE;
    DWORD id = 0;
    streamThread = CreateThread(NULL, 0, StreamThreadProc, start, 0, &id);
    if (streamThread == NULL) {
        delete start;
        runFlag = FALSE;
        return FALSE;
    }
    streamThreadId = id;
    return TRUE;
}

ASIOError CQmtAsioDriver::StartInternal(BOOL reset)
{
    if (state != AsioStatePrepared || callbacks == NULL || buffersStale || (activeInputs == 0 && activeOutputs == 0)) {
        return ASE_NotPresent;
    }
    // Room for the next retired thread: older ones that outlived their stop are waited for.
    while (retiredCount >= sizeof(retiredThreads) / sizeof(retiredThreads[0]) - 1) {
        JoinRetiredThreads(INFINITE);
        if (retiredCount >= sizeof(retiredThreads) / sizeof(retiredThreads[0]) - 1) {
            return ASE_HWMalfunction;
        }
    }
    if (retiredCount > 0) {
        JoinRetiredThreads(INFINITE);
    }
    // The lock may have been let go while waiting: another of the host's threads may have
    // started the stream or disposed of the buffers meanwhile.
    if (state != AsioStatePrepared || callbacks == NULL || buffersStale || (activeInputs == 0 && activeOutputs == 0)) {
        return ASE_NotPresent;
    }
    if (dsdCapable && !SetDsdMode()) {
        return ASE_NotPresent;
    }
    InterlockedExchange(&switchState, SwitchStarted);
    NotifyAsioRunning(TRUE);
    if (reset) {
        halfIndex = 0;
        PublishPosition(0.0, 0);
        firstSwitch = TRUE;
    }
    ResetEvent(bufferSwitchEvent);
    ResetEvent(g_StreamStopEvent);
    state = AsioStateRunning;
    if (SetPinState(FALSE, KSSTATE_PAUSE) != 0 || SetPinState(TRUE, KSSTATE_PAUSE) != 0) {
        StopInternal(FALSE);
        return ASE_HWMalfunction;
    }
    if (!StartStreamThread()) {
        AsioTrace("stream thread not started\n");
        StopInternal(FALSE);
        return ASE_HWMalfunction;
    }
    if (SetPinState(FALSE, KSSTATE_RUN) != 0 || SetPinState(TRUE, KSSTATE_RUN) != 0) {
        StopInternal(FALSE);
        return ASE_HWMalfunction;
    }
    return ASE_OK;
}

ASIOError CQmtAsioDriver::StopInternal(BOOL remember)
{
    InterlockedExchange(&switchState, SwitchStopAsked);
    ASIOError result = ASE_OK;
    if (state == AsioStateRunning) {
        // The running thread's generation ends here: it delivers nothing more, whichever
        // thread this is.
        InterlockedIncrement(&streamGeneration);
        InterlockedExchange((LONG volatile*)&runFlag, FALSE);
        SetEvent(g_StreamStopEvent);
        if (streamThread != NULL) {
            const BOOL self = IsStreamThread();
            HANDLE thread = streamThread;
            streamThread = NULL;
            streamThreadId = 0;
            if (self) {
                selfStoppedGeneration = streamGeneration - 1;
                // Called from a host callback on the stream thread: it drains here, ends once
                // the callback returns, and is joined later by someone else.
                StreamDrainSleep();
            } else if (objectLock.WaitReleased(thread, 1000) == WAIT_OBJECT_0) {
                CloseHandle(thread);
                thread = NULL;
            }
            if (thread != NULL) {
                retiredThreads[retiredCount++] = thread;
            }
        }
        // Another caller may have finished the stop while the lock was let go.
        if (state == AsioStateRunning) {
            if (SetPinState(FALSE, KSSTATE_STOP) != 0) {
                result = ASE_HWMalfunction;
            }
            if (SetPinState(TRUE, KSSTATE_STOP) != 0) {
                result = ASE_HWMalfunction;
            }
            NotifyAsioRunning(FALSE);
            ResetEvent(g_StreamStopEvent);
            state = AsioStatePrepared;
        }
    }
    if (remember) {
        savedState = state;
    }
    return result;
}

void CQmtAsioDriver::SendOutputStart()
{
    CKsAudPin* pin = renderPin;
    if (state == AsioStateRunning && pin != NULL && !firstSwitch) {
        if (FAILED(pin->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_START, NULL, 0))) {
            AsioTrace("[REN] start mark refused\n");
        }
    }
}

ASIOError CQmtAsioDriver::outputReady()
{
    if (state == AsioStateRunning && renderPin != NULL && !firstSwitch) {
        InterlockedExchange(&hostReportsOutput, 1);
    }
    SendOutputStart();
    return ASE_OK;
}

void CQmtAsioDriver::StreamDrainSleep() const
{
    const ULONGLONG rate = currentRate;
    if (rate == 0) {
        Sleep(108);
        return;
    }
    // Three halves, rounded up, so the device plays out what the host wrote last.
    ULONGLONG t = ((ULONGLONG)hostBufferSize * 3000ull + rate - 1) / rate;
    Sleep(t < 100 ? 108 : (DWORD)(t + 8));
}

void CQmtAsioDriver::StreamThread(LONG generation)
{
    HMODULE avrt = NULL;
    HANDLE task = NULL;
    OSVERSIONINFOW version;
    memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version) || version.dwMajorVersion < 6) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    } else {
        avrt = LoadSystemLibrary(L"avrt.dll");
        if (avrt != NULL) {
            AvSetMmThreadCharacteristicsProc setTask =
                (AvSetMmThreadCharacteristicsProc)(void*)GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW");
            AvSetMmThreadPriorityProc setPriority = (AvSetMmThreadPriorityProc)(void*)GetProcAddress(avrt, "AvSetMmThreadPriority");
            DWORD taskIndex = 0;
            task = setTask != NULL ? setTask(L"Pro Audio", &taskIndex) : NULL;
            if (task == NULL) {
                AsioTrace("Pro Audio task not joined\n");
            } else if (setPriority == NULL || !setPriority(task, AVRT_PRIORITY_HIGH)) {
                AsioTrace("Pro Audio priority not set\n");
            }
        }
    }
    const BOOL period = timeBeginPeriod(1) == TIMERR_NOERROR;

    // A stop on another thread ends the generation and clears the flag while this loop reads them.
    while (InterlockedCompareExchange((LONG volatile*)&runFlag, FALSE, FALSE) &&
           InterlockedCompareExchange(&streamGeneration, 0, 0) == generation) {
        ProcessBufferSwitch(generation);
        if (WaitForSingleObject(g_StreamStopEvent, 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    // A stop from another thread waits for this drain before it stops the pins; a stop from
    // a callback on this thread drained already.
    if (selfStoppedGeneration != generation) {
        StreamDrainSleep();
    }

    if (avrt != NULL) {
        AvRevertMmThreadCharacteristicsProc revert =
            (AvRevertMmThreadCharacteristicsProc)(void*)GetProcAddress(avrt, "AvRevertMmThreadCharacteristics");
        if (revert != NULL && task != NULL) {
            revert(task);
        }
        FreeLibrary(avrt);
    }
    if (period) {
        timeEndPeriod(1);
    }
}

void CQmtAsioDriver::ProcessBufferSwitch(LONG generation)
{
    const ULONG n = hostBufferSize;
    if (state != AsioStateRunning) {
        const ULONG rate = currentRate;
        Sleep(rate != 0 ? (DWORD)((ULONGLONG)n * 1000ull / rate) : 0);
        return;
    }
    DWORD wait = WaitForMultipleObjects(2, switchHandles, FALSE, 1000);
    // The moment the kernel published the switch, not the moment the host gets it.
    const ULONGLONG stamp = GetAsioTimeNs();
    BOOL reset = FALSE;
    volatile AsioStatusBlock* block = activeInputs > 0 ? captureStatus : renderStatus;
    // A wake without a switch published since the last one would hand the host the half it
    // has just filled a second time: such a wake is passed over. The count is taken and cleared
    // in one step, so a switch the kernel publishes meanwhile is kept for the next wake.
    ULONG switches = 1;
    if (wait == WAIT_OBJECT_0 + 1 && block != NULL)
        switches = (ULONG)InterlockedExchange(reinterpret_cast<LONG volatile*>(&block->SwitchCount), 0);
    if (wait == WAIT_OBJECT_0 + 1 && switches != 0) {
        if (block != NULL) {
            halfIndex = block->CurrentHalf == 0 ? 1 : 0;
            if (lastHalfIndex == (LONG)halfIndex) {
                AsioTrace("half %lu handed twice\n", (unsigned long)halfIndex);
            }
            lastHalfIndex = (LONG)halfIndex;
            if (switches > 1) {
                AsioTrace("%lu switches missed\n", (unsigned long)(switches - 1));
            }
        }
        double position = 0.0;
        ULONGLONG lastStamp = 0;
        ReadPosition(&position, &lastStamp);
        if (firstSwitch) {
            // The first switch hands over the first half: nothing has played yet.
            firstSwitch = FALSE;
        } else {
            position += n;
        }
        PublishPosition(position, stamp);
        if (InterlockedCompareExchange(&streamGeneration, 0, 0) == generation &&
            InterlockedCompareExchange(&switchState, SwitchDelivered, SwitchStarted) != SwitchStopAsked) {
            Deliver(generation);
        }
    } else if (wait == WAIT_TIMEOUT) {
        reset = TRUE;
    }
    // A capture block only reports what its missing switches report as well, once a second.
    volatile AsioStatusBlock* render = renderStatus;
    if (activeOutputs > 0 && render != NULL && render->DeviceStatus != 0) {
        reset = TRUE;
    }
    // One reset request per wake, and none from a retired thread.
    if (reset && InterlockedCompareExchange(&streamGeneration, 0, 0) == generation) {
        RequestReset();
    }
}

void CQmtAsioDriver::Deliver(LONG generation)
{
    ASIOCallbacks* host = callbacks;
    if (host == NULL) {
        return;
    }
    if (useTimeInfo && host->bufferSwitchTimeInfo != NULL) {
        SwitchWithTimeInfo();
    } else if (host->bufferSwitch != NULL) {
        host->bufferSwitch((LONG)halfIndex, ASIOTrue);
    }
    // outputReady is optional for a host: one that never calls it has filled its output half
    // when its callback returns, and the render side would otherwise wait for it forever.
    if (InterlockedCompareExchange(&hostReportsOutput, 0, 0) == 0 &&
        InterlockedCompareExchange(&streamGeneration, 0, 0) == generation) {
        SendOutputStart();
    }
}

void CQmtAsioDriver::SwitchWithTimeInfo()
{
    double position = 0.0;
    ULONGLONG stamp = 0;
    ReadPosition(&position, &stamp);
    const ULONGLONG samples = (ULONGLONG)position;
    SplitAsioTime(samples, &asioTime.timeInfo.samplePosition.hi, &asioTime.timeInfo.samplePosition.lo);
    SplitAsioTime(stamp, &asioTime.timeInfo.systemTime.hi, &asioTime.timeInfo.systemTime.lo);
    if (timeCodeRead) {
        // The time code runs ten minutes ahead of the sample position.
        const ULONGLONG code = (ULONGLONG)currentRate * 600ull + samples;
        SplitAsioTime(code, &asioTime.timeCode.timeCodeSamples.hi, &asioTime.timeCode.timeCodeSamples.lo);
    }
    callbacks->bufferSwitchTimeInfo(&asioTime, (LONG)halfIndex, ASIOTrue);
    InterlockedAnd((LONG volatile*)&asioTime.timeInfo.flags, ~(LONG)(kSampleRateChanged | kClockSourceChanged));
}
