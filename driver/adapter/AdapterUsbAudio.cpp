#include "adapter/AdapterUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace {

constexpr USHORT kUsbStreamingTerminal = 0x0101;
constexpr ULONG kDeviceD0 = PowerDeviceD0;
constexpr ULONG kDeviceD3 = PowerDeviceD3;

}  // namespace

NTSTATUS NewAdapterUsbAudio(PUNKNOWN* out, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    UNREFERENCED_PARAMETER(classId);
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    CAdapterUsbAudio* adapter = new (poolType, AdapterPoolTag) CAdapterUsbAudio(outerUnknown);
    if (adapter == NULL) {
        TRACE_ERROR("no memory for the adapter");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = PUNKNOWN(static_cast<IAdapterUsbAudio*>(adapter));
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

CAdapterUsbAudio::CAdapterUsbAudio(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
    ExInitializeNPagedLookasideList(&QueueEntryLookaside, NULL, NULL, LookasideFlags, sizeof(QueueEntry),
                                    EnginePoolTag, 0);
    ExInitializeNPagedLookasideList(&TransferContextLookaside, NULL, NULL, LookasideFlags, sizeof(TransferContext),
                                    EnginePoolTag, 0);
    RtlZeroMemory(&FilterDescriptor, sizeof(FilterDescriptor));
    InitializeListHead(&FreeRenderContexts);
    InitializeListHead(&InlineRenderCompletions);
    InitializeListHead(&RenderQueue.List);
    InitializeListHead(&CaptureQueue.List);
    KeInitializeSpinLock(&RenderQueue.Lock);
    KeInitializeSpinLock(&CaptureQueue.Lock);
    InitEmptyUnicodeString(DeviceInstanceIdBuffer, sizeof(DeviceInstanceIdBuffer), &DeviceInstanceId);
    InitEmptyUnicodeString(RenderEndpointKeyBuffer, sizeof(RenderEndpointKeyBuffer), &RenderEndpointKey);
    InitEmptyUnicodeString(CaptureEndpointKeyBuffer, sizeof(CaptureEndpointKeyBuffer), &CaptureEndpointKey);
    CaptureRestart = TRUE;
    RenderFirstCompletion = TRUE;
    RenderRestart = TRUE;
}

CAdapterUsbAudio::~CAdapterUsbAudio() {
    Usb.FreeFilterDescriptor(&FilterDescriptor);
    FlushCaptureQueue();
    FlushRenderQueue(FALSE);
    ExDeleteNPagedLookasideList(&TransferContextLookaside);
    ExDeleteNPagedLookasideList(&QueueEntryLookaside);
}

STDMETHODIMP_(NTSTATUS) CAdapterUsbAudio::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IAdapterUsbAudio)) {
        *out = PVOID(PUNKNOWN(static_cast<IAdapterUsbAudio*>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement)) {
        *out = PVOID(static_cast<IAdapterPowerManagement*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IStreamTimeSink)) {
        *out = PVOID(static_cast<IStreamTimeSink*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IAdapterDsdMode) && DsdSupported != 0) {
        *out = PVOID(static_cast<IAdapterDsdMode*>(this));
    } else {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // Every face starts with IUnknown; the reference goes through the face handed out.
    PUNKNOWN(*out)->AddRef();
    return STATUS_SUCCESS;
}

VOID CAdapterUsbAudio::SetMiniport(IMiniportUsbAudio* miniport) {
    // A miniport that goes away after its successor came must not clear the successor's
    // pointer; whoever withdraws the subdevice clears the field itself.
    if (miniport != NULL) MiniportInterface = miniport;
}

VOID CAdapterUsbAudio::ClearMiniport(IMiniportUsbAudio* miniport) {
    if (miniport == NULL) return;
    InterlockedCompareExchangePointer((PVOID volatile*)&MiniportInterface, NULL, miniport);
}

PPCFILTER_DESCRIPTOR CAdapterUsbAudio::GetFilterDescriptor() { return &FilterDescriptor; }

FilterPinEntry* CAdapterUsbAudio::GetPinEntry(ULONG index) {
    FilterPinEntry* entry = GetFilterPinEntry(&FilterDescriptor, index);
    if (entry == NULL) TRACE_ERROR("no pin %u (%u pins)", index, FilterDescriptor.PinCount);
    return entry;
}

FilterNodeEntry* CAdapterUsbAudio::GetNodeEntry(ULONG index) {
    FilterNodeEntry* entry = GetFilterNodeEntry(&FilterDescriptor, index);
    if (entry == NULL) TRACE_ERROR("no node %u (%u nodes)", index, FilterDescriptor.NodeCount);
    return entry;
}

BOOLEAN CAdapterUsbAudio::IsCapturePin(ULONG pinId) {
    FilterPinEntry* start = GetPinEntry(pinId);
    if (start == NULL) return FALSE;
    FilterPinEntry* pins = (FilterPinEntry*)FilterDescriptor.Pins;
    FilterNodeEntry* nodes = (FilterNodeEntry*)FilterDescriptor.Nodes;
    const ULONG pinCount = FilterDescriptor.PinCount;
    const ULONG nodeCount = nodes != NULL ? FilterDescriptor.NodeCount : 0;
    FilterChainLink* link = &start->Chain;
    // Each entry is visited at most once; a link that leaves the two tables ends the walk.
    for (ULONG steps = 0; steps < pinCount + nodeCount; ++steps) {
        if (link->IsPin) {
            CUSBAudioTerminal* terminal = CONTAINING_RECORD(link, FilterPinEntry, Chain)->Terminal;
            if (terminal != NULL && terminal->GetTerminalType() == kUsbStreamingTerminal) {
                return terminal->IsInput() ? FALSE : TRUE;
            }
        }
        PLIST_ENTRY next = link->Link.Flink;
        if (next == NULL || next == &link->Link || next == &start->Chain.Link) return FALSE;
        FilterChainLink* found = NULL;
        for (ULONG i = 0; i < pinCount && found == NULL; ++i) {
            if (next == &pins[i].Chain.Link) found = &pins[i].Chain;
        }
        for (ULONG i = 0; i < nodeCount && found == NULL; ++i) {
            if (next == &nodes[i].Chain.Link) found = &nodes[i].Chain;
        }
        if (found == NULL) return FALSE;
        link = found;
    }
    return FALSE;
}

NTSTATUS CAdapterUsbAudio::GetSignalProcessingModes(ULONG pinId, GUID* modes, PULONG count) {
    if (count == NULL) return STATUS_INVALID_PARAMETER;
    FilterPinEntry* entry = GetPinEntry(pinId);
    if (entry == NULL) {
        *count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (entry->Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
        *count = 0;
        return STATUS_NOT_SUPPORTED;
    }
    if (modes != NULL) {
        if (*count == 0) {
            *count = 1;
            return STATUS_BUFFER_TOO_SMALL;
        }
        modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    }
    *count = 1;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Power management

STDMETHODIMP_(void) CAdapterUsbAudio::PowerChangeState(POWER_STATE newState) {
    const ULONG state = (ULONG)newState.DeviceState;
    if (state == AdapterPowerState) return;
    if (state == kDeviceD0) {
        TRACE_POWER("adapter to D0 from D%u", AdapterPowerState - 1);
        AdapterPowerState = state;
        DeselectIdleFormats();
        // The device forgot its mode while it was off.
        if (DsdSupported) Usb.RestoreVendorMode();
    } else if (state > kDeviceD0 && state <= kDeviceD3) {
        TRACE_POWER("adapter to D%u", state - 1);
        AdapterPowerState = state;
    }
}

STDMETHODIMP_(NTSTATUS) CAdapterUsbAudio::QueryPowerChangeState(POWER_STATE newState) {
    UNREFERENCED_PARAMETER(newState);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterUsbAudio::QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) {
    if (caps == NULL) return STATUS_INVALID_PARAMETER;
    caps->SurpriseRemovalOK = 1;
    TRACE_POWER("latencies D1 %u, D2 %u, D3 %u", caps->D1Latency, caps->D2Latency, caps->D3Latency);
    return STATUS_SUCCESS;
}

ULONG CAdapterUsbAudio::IsDsdNativeModeSupported() { return DsdSupported; }

BOOLEAN CAdapterUsbAudio::OnStreamTime(LONGLONG elapsedMilliseconds, ULONG position) {
    UNREFERENCED_PARAMETER(elapsedMilliseconds);
    UNREFERENCED_PARAMETER(position);
    // One report is enough: the clock drops the sink.
    return FALSE;
}
