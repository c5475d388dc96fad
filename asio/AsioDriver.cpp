// The driver object's lifecycle: construction, init across processes, the instance-holder
// thread, device selection and the destructor.
#include "AsioDriver.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "AsioTrace.h"
#include "StdReg.h"

// A manual-reset event, created by init if it is still NULL and closed by the destructor or by an
// init that fails after creating it.
HANDLE g_StreamStopEvent = NULL;

namespace {

// The context is the bare driver object, so the object has to outlive the thread;
// StopInstanceThread joins it before the destructor finishes.
DWORD WINAPI InstanceThreadProc(LPVOID context) { return static_cast<CQmtAsioDriver*>(context)->InstanceThread(); }

void CloseAndClear(HANDLE* handle)
{
    if (*handle != NULL) {
        CloseHandle(*handle);
        *handle = NULL;
    }
}

// Stops a thread that waits on `stop` and joins it.
void StopAndJoin(HANDLE stop, HANDLE* thread)
{
    // A thread that was never started is skipped, so failure paths can call this at any stage.
    if (*thread == NULL) {
        return;
    }
    if (stop != NULL) {
        SetEvent(stop);
    }
    // There is no timeout, so the caller must not hold a lock the thread needs in order to end.
    // InstanceThread takes no object lock, which is why init can join it while holding that lock.
    WaitForSingleObject(*thread, INFINITE);
    CloseAndClear(thread);
}

// The PCM rate a stored rate stands for once no driver runs: a DSD rate's carrier, a PCM rate
// itself, anything else the first start's default.
ULONG PcmRateOf(ULONG rate)
{
    // A stored 2822400 becomes 88200 and a stored 48000 stays as it is. A value in neither table,
    // including the 0 the destructor passes after a failed read, becomes 44100.
    if (IsSupportedDsdRate(rate)) {
        return rate / 32;
    }
    if (IsSupportedPcmRate(rate)) {
        return rate;
    }
    return 44100;
}

}  // namespace

// Returns string literals, so the caller frees nothing and never gets NULL; codes outside the list
// share one name.
const char* AsioErrorName(ASIOError code)
{
    switch (code) {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_HWMalfunction:
        return "ASE_HWMalfunction";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_SPNotAdvancing:
        return "ASE_SPNotAdvancing";
    case ASE_NoClock:
        return "ASE_NoClock";
    case ASE_NoMemory:
        return "ASE_NoMemory";
    default:
        return "Unknown";
    }
}

// Starts no thread and opens no shared object; that is left to init. The result is written on
// failure only, so the caller must set it to a success code beforehand.
CQmtAsioDriver::CQmtAsioDriver(IUnknown* outer, HRESULT* result)
    : CUnknown(outer),
      dsdCapable(FALSE),
      devInfo(NULL),
      rateLock(0),
      hostBufferSize(0),
      bufferSizeIndex(BUFFER_SIZE_INDEX_DEFAULT),
      currentRate(0),
      committedRate(0),
      deviceAccessMutex(NULL),
      driverRunMutex(NULL),
      driverInstanceMutex(NULL),
      numInputs(0),
      numOutputs(0),
      bitsPerSample(32),
      bytesPerSample(4),
      sampleType(ASIOSTInt32LSB),
      minRate(0),
      maxRate(0),
      halfSize(0),
      activeInputs(0),
      activeOutputs(0),
      inputActive(NULL),
      outputActive(NULL),
      halfIndex(0),
      lastHalfIndex(-1),
      state(AsioStateLoaded),
      savedState(AsioStateLoaded),
      buffersStale(FALSE),
      callbacks(NULL),
      firstSwitch(FALSE),
      useTimeInfo(FALSE),
      timeCodeRead(FALSE),
      positionSequence(0),
      samplePosition(0),  // the bits of 0.0
      timeStamp(0),
      runFlag(FALSE),
      streamGeneration(0),
      selfStoppedGeneration(0),
      streamThread(NULL),
      streamThreadId(0),
      retiredCount(0),
      bufferSwitchEvent(NULL),
      watchThread(NULL),
      switchState(SwitchStarted),
      hostReportsOutput(0),
      pendingRate(0.0),
      capturePin(NULL),
      renderPin(NULL),
      captureStatus(NULL),
      renderStatus(NULL),
      instanceResult(0),
      instanceThread(NULL),
      instanceReadyEvent(NULL),
      instanceStopEvent(NULL),
      holdsRunMutex(FALSE),
      holdsInstanceMutex(FALSE),
      windowThread(NULL),
      windowReadyEvent(NULL),
      powerWindow(NULL),
      resumeTries(0)
{
    // Arrays and structures are missing from the initializer list above and would otherwise hold
    // random bytes, which later tests for NULL handles would take for real ones.
    memset(&ioFormat, 0, sizeof(ioFormat));
    memset(selectedId, 0, sizeof(selectedId));
    memset(errorText, 0, sizeof(errorText));
    memset(&asioTime, 0, sizeof(asioTime));
    memset(retiredThreads, 0, sizeof(retiredThreads));
    memset(switchHandles, 0, sizeof(switchHandles));
    memset(watchHandles, 0, sizeof(watchHandles));
    HRESULT listResult = S_OK;
    devInfo = new (std::nothrow) CDevInfo(&listResult);
    if (devInfo == NULL || !objectLock.IsValid()) {
        *result = E_OUTOFMEMORY;
    }
    AsioTrace("driver object created\n");
}

CQmtAsioDriver::~CQmtAsioDriver()
{
    // Host threads are gone from the object by now; the object's own threads still run until
    // they are joined below, and they take the object lock, so it is never held across a join.
    objectLock.Enter();
    // Two separate tests rather than an else: a running stream is stopped first, and the prepared
    // buffers this leaves are then disposed of by the second test.
    if (state == AsioStateRunning) {
        StopInternal(TRUE);
    }
    if (state == AsioStatePrepared) {
        DisposeBuffersLocked();
    }
    JoinRetiredThreads(INFINITE);
    objectLock.Leave();

    if (powerWindow != NULL) {
        PostMessageW(powerWindow, WM_QUIT, 0, 0);
    }
    if (windowThread != NULL) {
        WaitForSingleObject(windowThread, INFINITE);
        CloseAndClear(&windowThread);
    }
    powerWindow = NULL;
    CloseAndClear(&windowReadyEvent);

    // The watch thread follows the settings and the device list: it ends before either is
    // used for the last rewrite.
    StopAndJoin(watchHandles[2], &watchThread);

    // The format type is changed before the call because SetDsdMode is given no argument and works
    // from the member.
    if (ioFormat.FormatType == kASIODSDFormat) {
        ioFormat.FormatType = kASIOPCMFormat;
        SetDsdMode();
    }
    if (deviceAccessMutex != NULL) {
        BOOL acquired = WaitSharedMutex(deviceAccessMutex);
        BOOL ok = FALSE;
        ULONG stored = ReadSamplingRate(&ok);
        if (!ok) {
            // A failed read counts as 0, which PcmRateOf turns into 44100, so the registry ends up
            // with a usable rate.
            stored = 0;
        }
        ULONG rewritten = PcmRateOf(stored);
        // A stored PCM rate comes back unchanged and causes no write; only a DSD rate or an
        // unknown value is replaced.
        if (rewritten != stored) {
            WriteStdRegValue(StdRegIdSamplingRate, &rewritten, sizeof(rewritten));
            currentRate = rewritten;
            committedRate = rewritten;
        }
        NotifyAsioRunning(FALSE);
        // A mutex can be released only by the thread that owns it, so the release depends on the
        // wait having succeeded.
        if (acquired) {
            ReleaseMutex(deviceAccessMutex);
        }
    }

    // Must follow the joins above, since stream threads were handed this event through
    // switchHandles.
    CloseAndClear(&g_StreamStopEvent);
    ClosePin(capturePin);
    capturePin = NULL;
    ClosePin(renderPin);
    renderPin = NULL;
    CloseAndClear(&bufferSwitchEvent);

    // The order matters twice. The instance thread clears the active mark as it ends, so the
    // stored rate must already be PCM by now, or the next driver would skip its recovery. It also
    // releases its mutexes through handles that CloseNamedObjects closes.
    StopInstanceThread();
    CloseNamedObjects();
    delete[] inputActive;
    delete[] outputActive;
    delete devInfo;
    devInfo = NULL;
    // Clears the global only if it still names this object, so a different object registered there
    // is not wiped out.
    InterlockedCompareExchangePointer((PVOID volatile*)&g_DriverObject, NULL, static_cast<CUnknown*>(this));
    AsioTrace("driver object destroyed\n");
}

// Longer text is cut to 127 characters. It is passed as an argument and not as the format, so
// percent signs in it are harmless.
void CQmtAsioDriver::SetErrorText(const char* text)
{
    snprintf(errorText, sizeof(errorText), "%s", text);
}

void CQmtAsioDriver::getDriverName(char* name)
{
    // The host's buffer must hold 32 bytes, terminator included.
    if (name != NULL) {
        snprintf(name, 32, "%s", kAsioDriverNameA);
    }
}

LONG CQmtAsioDriver::getDriverVersion() { return 1; }

void CQmtAsioDriver::getErrorMessage(char* string)
{
    if (string != NULL) {
        // Writes at most 123 characters and a zero, so the host's buffer needs 124 bytes. The
        // stored text can be up to 127 long; the rest is dropped.
        size_t n = strnlen(errorText, 123);
        memcpy(string, errorText, n);
        string[n] = '\0';
    }
}

// Succeeds once per object. Each failing step undoes the earlier ones in reverse order and leaves
// the state at loaded, so the host can read the error text and call init again.
ASIOBool CQmtAsioDriver::init(void* sysHandle)
{
    CObjectLockHold hold(objectLock);
    if (state != AsioStateLoaded) {
        SetErrorText("ASIO driver was initialized before this time.\n");
        return ASIOFalse;
    }
    pendingRate = 0.0;
    // Each mutex is created only if the one before it was, so testing the last one covers all
    // three.
    driverInstanceMutex = CreateSharedMutex(DriverInstanceMutexName);
    driverRunMutex = driverInstanceMutex != NULL ? CreateSharedMutex(DriverRunMutexName) : NULL;
    deviceAccessMutex = driverRunMutex != NULL ? CreateSharedMutex(DeviceAccessMutexName) : NULL;
    if (deviceAccessMutex == NULL) {
        SetErrorText("Failed to acquire a system resource.");
        CloseNamedObjects();
        return ASIOFalse;
    }
    if (!driverEvents.Create()) {
        SetErrorText("Memories are not enough.\n");
        CloseNamedObjects();
        return ASIOFalse;
    }
    if (!StartInstanceThread()) {
        // Needed even though the start failed: a thread that met another instance still waits for
        // the stop event and has to be joined before its handles are closed.
        StopInstanceThread();
        CloseNamedObjects();
        return ASIOFalse;
    }
    // Takes the object lock again on the same thread, so CObjectLock has to stay re-entrant. It
    // must also run before GetAsioSampleType, which reads the bit depth loaded here.
    LoadDeviceSettings();
    sampleType = GetAsioSampleType();
    if (sampleType < 0) {
        SetErrorText("Unsupported bits per sample.\n");
        StopInstanceThread();
        CloseNamedObjects();
        return ASIOFalse;
    }
    NotifyAsioRunning(FALSE);
    if (g_StreamStopEvent == NULL) {
        g_StreamStopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    if (g_StreamStopEvent == NULL) {
        SetErrorText("Memories are not enough.\n");
        StopInstanceThread();
        CloseNamedObjects();
        return ASIOFalse;
    }
    if (!StartBackgroundThreads()) {
        StopBackgroundThreads();
        CloseAndClear(&g_StreamStopEvent);
        StopInstanceThread();
        CloseNamedObjects();
        return ASIOFalse;
    }
    state = AsioStateInitialized;
    if (devInfo->getCurrentSelected() != NULL) {
        ULONG access = 0;
        // Only the success of the query counts: a device that answers for the DSD property is DSD
        // capable, and the access bits are not examined. It is then put into PCM mode as the
        // starting point.
        if (SUCCEEDED(devInfo->getCurrentSelected()->PropertyBasicSupport(KSPROPSETID_UsbAudioPrivate,
                                                                          KSPROPERTY_USBAUDIO_DSD_MODE, &access))) {
            dsdCapable = TRUE;
            ioFormat.FormatType = kASIOPCMFormat;
            SetDsdMode();
        }
    }
    AsioTrace("init: %u inputs, %u outputs, %lu Hz, DSD %s\n", numInputs, numOutputs, (unsigned long)currentRate,
              dsdCapable ? "capable" : "not capable");
    return ASIOTrue;
}

// On failure it leaves whatever it created in place; init follows up with StopInstanceThread,
// which copes with any part being NULL.
BOOL CQmtAsioDriver::StartInstanceThread()
{
    instanceStopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    instanceReadyEvent = instanceStopEvent != NULL ? CreateEventW(NULL, TRUE, FALSE, NULL) : NULL;
    if (instanceReadyEvent == NULL) {
        SetErrorText("Failed to acquire a resource.");
        return FALSE;
    }
    instanceThread = CreateThread(NULL, 0, InstanceThreadProc, this, 0, NULL);
    if (instanceThread == NULL) {
        SetErrorText("Failed to acquire a system resource.");
        return FALSE;
    }
    // InstanceThread stores its result before it signals, so the value is complete once this
    // returns. The wait lasts as long as that thread waits for the run mutex.
    WaitForSingleObject(instanceReadyEvent, INFINITE);
    if (instanceResult == 1) {
        SetErrorText("Another instance already exists.");
        return FALSE;
    }
    if (instanceResult == 2) {
        SetErrorText("Failed to acquire a system resource.");
        return FALSE;
    }
    return TRUE;
}

// The events are closed only after the join, because the thread waits on one and signals the
// other.
void CQmtAsioDriver::StopInstanceThread()
{
    StopAndJoin(instanceStopEvent, &instanceThread);
    CloseAndClear(&instanceReadyEvent);
    CloseAndClear(&instanceStopEvent);
}

void CQmtAsioDriver::CloseNamedObjects()
{
    driverEvents.Close();
    CloseAndClear(&deviceAccessMutex);
    CloseAndClear(&driverRunMutex);
    CloseAndClear(&driverInstanceMutex);
}

// Windows ties a mutex to the thread that acquired it, and a host may create and release the
// driver on different threads. This thread therefore acquires both mutexes, sleeps for the
// object's life and releases them itself. Results: 0 for success, 1 if another instance holds the
// mutex, 2 if the run mutex could not be had.
DWORD CQmtAsioDriver::InstanceThread()
{
    instanceResult = 0;
    BOOL marked = FALSE;
    // Tries without waiting, so a second driver fails init at once and does not hang its host.
    if (!TryWaitSharedMutex(driverInstanceMutex)) {
        instanceResult = 1;
    } else {
        holdsInstanceMutex = TRUE;
        if (!WaitSharedMutex(driverRunMutex)) {
            instanceResult = 2;
        } else {
            holdsRunMutex = TRUE;
            // Has to read the old active mark before the lines below set it to 1.
            RecoverStaleRate();
            ULONG active = 1;
            WriteStdRegValue(StdRegIdActive, &active, sizeof(active));
            marked = TRUE;
        }
    }
    // Signalled on failure too, or StartInstanceThread would wait forever.
    SetEvent(instanceReadyEvent);
    WaitForSingleObject(instanceStopEvent, INFINITE);
    // Only a thread that set the mark clears it; a refused second instance must not erase the mark
    // of the one that is running. Both mutexes are still held at this point.
    if (marked) {
        ULONG active = 0;
        WriteStdRegValue(StdRegIdActive, &active, sizeof(active));
    }
    if (holdsRunMutex) {
        ReleaseMutex(driverRunMutex);
        holdsRunMutex = FALSE;
    }
    if (holdsInstanceMutex) {
        ReleaseMutex(driverInstanceMutex);
        holdsInstanceMutex = FALSE;
    }
    return 0;
}

void CQmtAsioDriver::RecoverStaleRate()
{
    ULONG active = 0;
    // A mark that cannot be read is treated like a cleared one, and the stored rate is left alone.
    if (ReadStdRegValue(StdRegIdActive, &active, sizeof(active)) != 0 || active == 0) {
        return;
    }
    // A previous driver object ended without clearing "active": it may have left a DSD rate,
    // which no PCM client could open.
    BOOL acquired = WaitSharedMutex(deviceAccessMutex);
    BOOL ok = FALSE;
    ULONG rate = ReadSamplingRate(&ok);
    // Only a DSD rate is rewritten, for example 5644800 to 176400. Unlike PcmRateOf, this leaves
    // an unknown value as it is.
    if (ok && IsSupportedDsdRate(rate)) {
        ULONG pcm = rate / 32;
        WriteStdRegValue(StdRegIdSamplingRate, &pcm, sizeof(pcm));
    }
    if (acquired) {
        ReleaseMutex(deviceAccessMutex);
    }
}

BOOL CQmtAsioDriver::WaitDeviceAccess()
{
    if (deviceAccessMutex == NULL) {
        return FALSE;
    }
    // An abandoned mutex, whose owner ended without releasing it, still passes to this thread and
    // must be released, so it counts as acquired. Other threads may run under the object lock
    // during the wait, so members read before the call can have changed.
    const DWORD wait = objectLock.WaitReleased(deviceAccessMutex, INFINITE);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? TRUE : FALSE;
}

// The two bad cases differ: a failed read keeps the index in use, while a stored index out of
// range gives the default.
ULONG CQmtAsioDriver::ReadBufferSizeIndex() const
{
    ULONG index = BUFFER_SIZE_INDEX_DEFAULT;
    if (ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)) != 0) {
        return bufferSizeIndex;
    }
    // An index without a buffer size would leave the host no size at all.
    return index < BUFFER_SIZE_INDEX_LIMIT ? index : BUFFER_SIZE_INDEX_DEFAULT;
}

ULONG CQmtAsioDriver::ReadSamplingRate(BOOL* ok) const
{
    ULONG rate = 0;
    *ok = ReadStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate)) == 0 ? TRUE : FALSE;
    return rate;
}

// Rebuilds the device list, settles the selection, then derives channel counts, rate range and bit
// depth from it. All of these can change in one call, so a caller that checked them earlier has to
// check again.
void CQmtAsioDriver::LoadDeviceSettings()
{
    CObjectLockHold hold(objectLock);
    WCHAR stored[KS_INSTANCE_ID_CHARS] = {};
    // One character stays zero: the stored text carries no terminator.
    if (ReadStdRegValue(StdRegIdSelected, stored, (KS_INSTANCE_ID_CHARS - 1) * sizeof(WCHAR)) == 0) {
        memcpy(selectedId, stored, sizeof(selectedId));
    } else {
        memset(selectedId, 0, sizeof(selectedId));
    }
    // Held until the end of the method. No path in between returns early, and an added one would
    // have to release the mutex.
    BOOL acquired = WaitDeviceAccess();
    devInfo->makeActiveDeviceList();
    devInfo->setCurrentSelectedByDeviceInstanceId(selectedId);

    ActiveDevice* entry = NULL;
    BOOL writeSelected = FALSE;
    // If the stored device is absent, the first active one takes its place, and its id is written
    // back further down.
    if (devInfo->getCurrentSelected() == NULL && devInfo->hasActiveDevices()) {
        devInfo->setCurrentSelectedByIndex(0);
        writeSelected = TRUE;
    }
    if (devInfo->getCurrentSelected() != NULL) {
        UCHAR lockByte = 0;
        if (ReadStdRegValue(StdRegIdLock, &lockByte, sizeof(lockByte)) == 0) {
            rateLock = lockByte;
        }
        bufferSizeIndex = ReadBufferSizeIndex();
        BOOL ok = FALSE;
        ULONG rate = ReadSamplingRate(&ok);
        // Both rates get the same value, so createBuffers finds nothing left to commit. After a
        // failed read they keep their old values.
        if (ok) {
            currentRate = rate;
            committedRate = rate;
        }
        ChangeSettings();
        int index = 0;
        if (writeSelected) {
            entry = devInfo->getActiveDevice(0);
            if (entry != NULL) {
                wcsncpy(selectedId, entry->hwid, KS_INSTANCE_ID_CHARS - 1);
                // wcsncpy adds no terminator when the id fills the whole space, so the last
                // character is set explicitly.
                selectedId[KS_INSTANCE_ID_CHARS - 1] = L'\0';
            }
        } else if (devInfo->getCurrentSelectedIndex(&index)) {
            entry = devInfo->getActiveDevice(index);
        }
    } else {
        // With no device, init can still succeed with zero channels: 32 bits gives
        // GetAsioSampleType a valid PCM answer.
        rateLock = 0;
        bufferSizeIndex = BUFFER_SIZE_INDEX_DEFAULT;
        currentRate = 44100;
        committedRate = 44100;
        ChangeSettings();
        numInputs = numOutputs = 0;
        minRate = maxRate = 0;
        memset(selectedId, 0, sizeof(selectedId));
        bitsPerSample = 32;
    }

    if (entry != NULL) {
        const DataRangeSummary& render = entry->renderRange;
        const DataRangeSummary& capture = entry->captureRange;
        numInputs = (USHORT)capture.MaximumChannels;
        numOutputs = (USHORT)render.MaximumChannels;
        if (numOutputs > 0 && numInputs == 0) {
            maxRate = render.MaximumSampleFrequency;
            minRate = render.MinimumSampleFrequency;
            bitsPerSample = (USHORT)render.MaximumBitsPerSample;
        } else if (numInputs > 0 && numOutputs == 0) {
            maxRate = capture.MaximumSampleFrequency;
            minRate = capture.MinimumSampleFrequency;
            bitsPerSample = (USHORT)capture.MaximumBitsPerSample;
        } else if (numInputs > 0 && numOutputs > 0) {
            // With both directions present, only what they share is offered. Render at 44100 to
            // 192000 Hz and capture at 48000 to 96000 Hz give 48000 to 96000, and depths of 32 and
            // 24 bits give 24.
            maxRate = render.MaximumSampleFrequency < capture.MaximumSampleFrequency ? render.MaximumSampleFrequency
                                                                                   : capture.MaximumSampleFrequency;
            minRate = render.MinimumSampleFrequency > capture.MinimumSampleFrequency ? render.MinimumSampleFrequency
                                                                                   : capture.MinimumSampleFrequency;
            bitsPerSample = (USHORT)(render.MaximumBitsPerSample < capture.MaximumBitsPerSample
                                         ? render.MaximumBitsPerSample
                                         : capture.MaximumBitsPerSample);
        }
        BOOL prepared = state == AsioStatePrepared;
        // A direction that cannot open even its lowest format loses its channels. One whose pin
        // this object already holds is not probed, since its own open pin could make the probe
        // fail.
        if (!(prepared && renderPin != NULL) && numOutputs > 0 &&
            !CanInstantiatePin(FALSE, numOutputs, render.MinimumBitsPerSample, render.MinimumSampleFrequency)) {
            numOutputs = 0;
        }
        if (!(prepared && capturePin != NULL) && numInputs > 0 &&
            !CanInstantiatePin(TRUE, numInputs, capture.MinimumBitsPerSample, capture.MinimumSampleFrequency)) {
            numInputs = 0;
        }
        if (writeSelected) {
            // The length leaves out the terminator, which matches the read above that keeps one
            // character zero.
            WriteStdRegValue(StdRegIdSelected, selectedId, (ULONG)(wcslen(selectedId) * sizeof(WCHAR)));
        }
    } else if (devInfo->getCurrentSelected() != NULL) {
        numInputs = numOutputs = 0;
        minRate = maxRate = 0;
    }
    bytesPerSample = bitsPerSample / 8;
    ChangeSettings();
    if (acquired) {
        ReleaseMutex(deviceAccessMutex);
    }
}

BOOL CQmtAsioDriver::CanInstantiatePin(BOOL capture, ULONG channels, ULONG bits, ULONG rate)
{
    CKsAudFilter2* filter = devInfo->getCurrentSelected();
    if (filter == NULL) {
        return FALSE;
    }
    if (ioFormat.FormatType == kASIODSDFormat && sampleType != ASIOSTDSDInt8NER8) {
        // Cancels the division by 32 that BuildWaveFormat makes under the same condition: 44100
        // goes in as 1411200 and comes out as 44100 again.
        rate *= 32;
    }
    WAVEFORMATEXTENSIBLE format;
    BuildWaveFormat(&format, channels, rate, bits, bits);
    CKsAudPin* pin = capture ? filter->FindViableCapPin(&format.Format) : filter->FindViableRenPin(&format.Format);
    return pin != NULL ? TRUE : FALSE;
}
