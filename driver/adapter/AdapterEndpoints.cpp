// The adapter's default sample rate and its endpoints in the Windows endpoint store.
#include "adapter/AdapterUsbAudio.h"
#include "adapter/DriverEntry.h"

#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

NTSTATUS CAdapterUsbAudio::LookupDeviceInstanceId() {
    DeviceInstanceId.Length = 0;
    return GetDeviceInstanceId(&DeviceInstanceId, Pdo);
}

// Caller holds FormatMutex.
NTSTATUS CAdapterUsbAudio::LookupEndpoints() {
    RenderEndpointKey.Length = 0;
    CaptureEndpointKey.Length = 0;
    return FindEndpointKeys(&RenderEndpointKey, &CaptureEndpointKey, &DeviceInstanceId);
}

// Caller holds FormatMutex.
NTSTATUS CAdapterUsbAudio::EnsureEndpoints() {
    if (EndpointKeysKnown) return STATUS_SUCCESS;
    NTSTATUS status = LookupEndpoints();
    if (NT_SUCCESS(status)) EndpointKeysKnown = TRUE;
    return status;
}

NTSTATUS CAdapterUsbAudio::ReadEndpointFormat(BOOLEAN capture, PWAVEFORMATEXTENSIBLE out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    PUNICODE_STRING key = capture ? &CaptureEndpointKey : &RenderEndpointKey;
    if (key->Length == 0) return STATUS_NO_SUCH_DEVICE;
    return ::ReadEndpointFormat(capture, key, out);
}

NTSTATUS CAdapterUsbAudio::ReadStoredSampleRate(PULONG rate) {
    if (rate == NULL) return STATUS_INVALID_PARAMETER;
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS status = ReadEndpointFormat(FALSE, &format);
    if (status == STATUS_NO_SUCH_DEVICE) status = ReadEndpointFormat(TRUE, &format);
    if (!NT_SUCCESS(status)) return status;
    *rate = format.Format.nSamplesPerSec;
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::WriteStoredSampleRate(ULONG rate) {
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (RenderEndpointKey.Length != 0) {
        status = WriteEndpointSampleRate(FALSE, &RenderEndpointKey, rate);
        if (!NT_SUCCESS(status)) return status;
    }
    if (CaptureEndpointKey.Length != 0) return WriteEndpointSampleRate(TRUE, &CaptureEndpointKey, rate);
    return status;
}

NTSTATUS CAdapterUsbAudio::GetDefaultSampleRate(PULONG rate) {
    if (rate == NULL) return STATUS_INVALID_PARAMETER;
    *rate = DefaultSampleRate;
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::GetSampleRateRange(PULONG minRate, PULONG maxRate) {
    return Usb.GetSampleRateRange(minRate, maxRate);
}

NTSTATUS CAdapterUsbAudio::SetDefaultSampleRate(ULONG rate) {
    TRACE_ENTER();
    if (!Usb.IsSharedClock()) return STATUS_INVALID_DEVICE_REQUEST;
    if (rate == DefaultSampleRate) return STATUS_SUCCESS;
    if (!NT_SUCCESS(Usb.IsSampleRateSupported(rate))) return STATUS_INVALID_PARAMETER;

    KeWaitForSingleObject(&FormatMutex, Executive, KernelMode, FALSE, NULL);
    // The endpoint key buffers are rewritten only under the mutex, which every reader holds.
    if (!PreVista && !NT_SUCCESS(EnsureEndpoints())) {
        KeReleaseMutex(&FormatMutex, FALSE);
        return STATUS_DEVICE_NOT_READY;
    }
    NTSTATUS status;
    if (MiniportInterface == NULL) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        // The filter is withdrawn so that Windows rebuilds its endpoints with the new rate.
        IMiniportUsbAudio* miniport = MiniportInterface;
        miniport->AddRef();
        NTSTATUS unregistered = miniport->UnregisterSubdevice(Fdo);
        if (!NT_SUCCESS(unregistered)) TRACE_ERROR("Wave not withdrawn: 0x%08x", (ULONG)unregistered);
        miniport->Release();
        MiniportInterface = NULL;

        status = STATUS_SUCCESS;
        if (!PreVista) {
            status = WriteStoredSampleRate(rate);
            if (!NT_SUCCESS(status)) {
                TRACE_ERROR("stored sample rate not rewritten: 0x%08x", (ULONG)status);
                if (status == STATUS_INVALID_DEVICE_REQUEST) EndpointKeysKnown = FALSE;
            }
        }
        if (NT_SUCCESS(status)) DefaultSampleRate = rate;
        InstallWaveSubdevice(Fdo, PUNKNOWN(static_cast<IAdapterUsbAudio*>(this)));
    }
    KeReleaseMutex(&FormatMutex, FALSE);
    TRACE_EXIT_STATUS(status);
    return status;
}
