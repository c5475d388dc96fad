// CAdapterUsbAudio::Init: turns a freshly constructed adapter into a working device before it
// is registered for power management and before "Wave" is installed.
#include "adapter/AdapterRegistry.h"
#include "adapter/AdapterUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace {

constexpr ULONG kUsbIrpCount = 13;
constexpr ULONG kFeedbackSlots = 5;
constexpr ULONG kFirstStartRate = 44100;

VOID ClearFormat(StreamFormat* format) {
    format->FormatTag = 0;
    format->Channels = 0;
    format->BitsPerSample = 0;
    format->SampleRate = 0;
}

}  // namespace

VOID CAdapterUsbAudio::InitCapturePending() {
    KeInitializeSpinLock(&CapturePendingLock);
    CapturePending = 0;
}

VOID CAdapterUsbAudio::InitRenderPending() {
    KeInitializeSpinLock(&RenderPendingLock);
    RenderPending = 0;
}

NTSTATUS CAdapterUsbAudio::Init(PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo) {
    TRACE_ENTER();
    Pdo = pdo;
    Fdo = fdo;
    AdapterPowerState = PowerDeviceD0;
    ClearFormat(&RenderClientFormat);
    ClearFormat(&CaptureClientFormat);
    RenderThreadObject = NULL;
    CaptureThreadObject = NULL;
    ClientSignalled = FALSE;
    ClientDeferred = FALSE;
    RenderResyncRequested = 0;

    // Tuning values.
    if (ReadPerformanceParams(FALSE, &RenderMsPerTransfer, &RenderTransfersInFlight, 1, 3) < 0) {
        RenderMsPerTransfer = 1;
        RenderTransfersInFlight = 3;
    }
    if (ReadPerformanceParams(TRUE, &CaptureMsPerTransfer, &CaptureTransfersInFlight, 1, 8) < 0) {
        CaptureMsPerTransfer = 1;
        CaptureTransfersInFlight = 8;
    }

    // The engine's synchronisation objects.
    KeInitializeSemaphore(&RenderSlots, 0, (LONG)RenderTransfersInFlight);
    KeInitializeSemaphore(&CaptureSlots, (LONG)CaptureTransfersInFlight, (LONG)CaptureTransfersInFlight);
    KeInitializeSemaphore(&FeedbackSlots, (LONG)kFeedbackSlots, (LONG)kFeedbackSlots);
    KeInitializeEvent(&CaptureIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&RenderIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&CaptureErrorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&RenderErrorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&RenderRunEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&CaptureRunEvent, NotificationEvent, FALSE);
    InitCapturePending();
    InitRenderPending();
    KeInitializeSpinLock(&RenderEngineLock);
    KeInitializeMutex(&FormatMutex, 0);
    KeInitializeEvent(&RenderStopEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&CaptureStopEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&RenderQueue.Lock);
    InitializeListHead(&RenderQueue.List);
    KeInitializeSpinLock(&CaptureQueue.Lock);
    InitializeListHead(&CaptureQueue.List);
    KeInitializeSpinLock(&ImplicitFramesLock);

    PreVista = IsOsVersionAtLeast(NTDDI_VISTA, 6, 0) ? FALSE : TRUE;
    if (PreVista) TRACE_VERBOSE("system older than Windows Vista: no endpoint store");

    // The USB device.
    NTSTATUS status = Usb.Init(Pdo, kUsbIrpCount);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("USB start failed: 0x%08x", (ULONG)status);
        TRACE_EXIT_STATUS(status);
        return status;
    }
    status = Usb.SelectConfiguration();
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("USB configuration failed: 0x%08x", (ULONG)status);
        TRACE_EXIT_STATUS(status);
        return status;
    }

    // DSD native mode: the device value decides; without one, the PCM request probes it.
    ULONG dsdValue = 0;
    if (NT_SUCCESS(ReadDeviceRegistryDword(Pdo, L"DSDNativeModeSupported", &dsdValue))) {
        DsdSupported = dsdValue != 0 ? 1 : 0;
        TRACE_WARNING("DSD native mode %s by the device key", DsdSupported ? "enabled" : "disabled");
    } else {
        DsdSupported = NT_SUCCESS(Usb.SetVendorMode(0)) ? 1 : 0;
        TRACE_WARNING("DSD native mode probe: %s", DsdSupported ? "supported" : "not supported");
    }
    ReadDeviceRegistryDword(Pdo, L"gDumpCapture", &gDumpCapture);

    // Device floors of the process-wide render tuning.
    if (Usb.RenderStream != NULL && Usb.CaptureStream != NULL) {
        Duplex = TRUE;
    } else if (Usb.RenderStream != NULL) {
        if (RenderMsPerTransfer < 4) RenderMsPerTransfer = 4;
        if (RenderTransfersInFlight < 3) RenderTransfersInFlight = 3;
    }
    if (!Usb.HighSpeed && RenderTransfersInFlight < 5) RenderTransfersInFlight = 5;

    RtlZeroMemory(&FilterDescriptor, sizeof(FilterDescriptor));
    status = Usb.BuildFilter(&FilterDescriptor, &MiniportAutomationTables);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("filter descriptor not built: 0x%08x", (ULONG)status);
        TRACE_EXIT_STATUS(status);
        return status;
    }

    // The default rate: only a shared clock has one, and only Vista and later keep endpoints.
    if (!Usb.IsSharedClock() || PreVista) {
        DefaultSampleRate = 0;
        TRACE_EXIT_STATUS(STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    status = LookupDeviceInstanceId();
    if (!NT_SUCCESS(status)) {
        TRACE_EXIT_STATUS(status);
        return status;
    }
    KeWaitForSingleObject(&FormatMutex, Executive, KernelMode, FALSE, NULL);
    status = LookupEndpoints();
    KeReleaseMutex(&FormatMutex, FALSE);
    if (!NT_SUCCESS(status) && status != STATUS_INVALID_DEVICE_REQUEST) {
        TRACE_ERROR("endpoint lookup failed: 0x%08x; the device is re-enumerated", (ULONG)status);
        Usb.CyclePort();
        TRACE_EXIT_STATUS(status);
        return status;
    }

    ULONG initialized = 0;
    status = ReadDeviceRegistryDword(Pdo, L"initialized", &initialized);
    BOOLEAN present = NT_SUCCESS(status);
    if (!present && status != STATUS_OBJECT_NAME_NOT_FOUND) {
        TRACE_EXIT_STATUS(status);
        return status;
    }
    DefaultSampleRate = 0;
    if (present) {
        status = ReadStoredSampleRate(&DefaultSampleRate);
        if (NT_SUCCESS(status)) {
            EndpointKeysKnown = TRUE;
            TRACE_EXIT_STATUS(status);
            return status;
        }
        // The store holds no endpoint or no format of the device (Windows has not created
        // them yet, or they were removed): the device starts as on its first start.
        if (status != STATUS_NO_SUCH_DEVICE && status != STATUS_OBJECT_NAME_NOT_FOUND) {
            TRACE_ERROR("stored sample rate not read: 0x%08x", (ULONG)status);
            TRACE_EXIT_STATUS(status);
            return status;
        }
        TRACE_WARNING("no stored format of the device (0x%08x): first-start default", (ULONG)status);
        DefaultSampleRate = 0;
    }
    DefaultSampleRate = kFirstStartRate;
    EndpointKeysKnown = FALSE;
    status = WriteDeviceRegistryDword(Pdo, L"initialized", 0);
    TRACE_EXIT_STATUS(status);
    return status;
}
