// The miniport's property items: the filter table (component id, DSD mode, jack descriptions,
// sample rate), the streaming pins' tables (their handler is in StreamPrivateProperties.cpp)
// and the volume and mute node tables, with their handlers. Jack and node requests
// go to the adapter unchanged; the private filter ids read and change the adapter's rate and
// DSD mode.
#include "wave/MiniportWaveCyclicUsbAudio.h"

#include <UsbAudioPrivate.h>

#include "adapter/PropertyHelpers.h"
#include "common/Trace.h"

namespace {

// {13076051-6613-40E6-B737-E6399FB07474}
DEFINE_GUID(MiniportProductId, 0x13076051L, 0x6613, 0x40E6, 0xB7, 0x37, 0xE6, 0x39, 0x9F, 0xB0, 0x74, 0x74);
// {53351CC7-CEB1-476F-81B0-0C2FC25F1FC1}
DEFINE_GUID(MiniportNameId, 0x53351CC7L, 0xCEB1, 0x476F, 0x81, 0xB0, 0x0C, 0x2F, 0xC2, 0x5F, 0x1F, 0xC1);
// The multimedia-registration manufacturer id the component id names.
constexpr USHORT MiniportManufacturerId = 1;

ULONG RequestId(PPCPROPERTY_REQUEST request) {
    return request->PropertyItem != NULL ? request->PropertyItem->Id : (ULONG)-1;
}

BOOLEAN HasVerb(PPCPROPERTY_REQUEST request, ULONG verb) { return (request->Verb & verb) != 0; }

const PCPROPERTY_ITEM FilterPropertyItems[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, CMiniportWaveCyclicUsbAudio::PropertyHandler_General},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, CMiniportWaveCyclicUsbAudio::PropertyHandler_Private},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportWaveCyclicUsbAudio::PropertyHandler_Jack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportWaveCyclicUsbAudio::PropertyHandler_Jack},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     CMiniportWaveCyclicUsbAudio::PropertyHandler_Private},
};

const PCPROPERTY_ITEM VolumeNodePropertyItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportWaveCyclicUsbAudio::PropertyHandler_Node},
};

const PCPROPERTY_ITEM MuteNodePropertyItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CMiniportWaveCyclicUsbAudio::PropertyHandler_Node},
};

#define PIN_ITEM(id, flags) \
    {&KSPROPSETID_UsbAudioPrivate, (id), (flags), CMiniportWaveCyclicUsbAudio::PropertyHandler_PinPrivate}
constexpr ULONG PinGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
constexpr ULONG PinSet = PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

const PCPROPERTY_ITEM RenderPinPropertyItems[] = {
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_BUFFERS, PinGetSet),
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_EVENT, PinGetSet),
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, PinGetSet),
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_START, PinSet),
    PIN_ITEM(KSPROPERTY_USBAUDIO_OUTPUT_DELAY, PinSet),
};

const PCPROPERTY_ITEM CapturePinPropertyItems[] = {
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_BUFFERS, PinGetSet),
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_EVENT, PinGetSet),
    PIN_ITEM(KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, PinGetSet),
};
#undef PIN_ITEM

DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomationTable, FilterPropertyItems);
DEFINE_PCAUTOMATION_TABLE_PROP(RenderPinAutomationTable, RenderPinPropertyItems);
DEFINE_PCAUTOMATION_TABLE_PROP(CapturePinAutomationTable, CapturePinPropertyItems);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomationTable, VolumeNodePropertyItems);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomationTable, MuteNodePropertyItems);

}  // namespace

const FilterAutomationTables MiniportAutomationTables = {
    &FilterAutomationTable, &RenderPinAutomationTable, &CapturePinAutomationTable,
    &MuteNodeAutomationTable, &VolumeNodeAutomationTable,
};

CMiniportWaveCyclicUsbAudio* CMiniportWaveCyclicUsbAudio::FromRequest(PPCPROPERTY_REQUEST request) {
    if (request == NULL || request->MajorTarget == NULL) return NULL;
    CMiniportWaveCyclicUsbAudio* miniport =
        static_cast<CMiniportWaveCyclicUsbAudio*>(static_cast<PMINIPORTWAVECYCLIC>(request->MajorTarget));
    // Before Init there is no adapter to answer for.
    return miniport->Adapter != NULL ? miniport : NULL;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_General(PPCPROPERTY_REQUEST request) {
    CMiniportWaveCyclicUsbAudio* miniport = FromRequest(request);
    if (miniport == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    if (RequestId(request) == KSPROPERTY_GENERAL_COMPONENTID) return miniport->PropertyComponentId(request);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_Jack(PPCPROPERTY_REQUEST request) {
    CMiniportWaveCyclicUsbAudio* miniport = FromRequest(request);
    if (miniport == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    switch (RequestId(request)) {
    case KSPROPERTY_JACK_DESCRIPTION:
        return miniport->Adapter->PropertyHandler_JackDescription(request);
    case KSPROPERTY_JACK_DESCRIPTION2:
        return miniport->Adapter->PropertyHandler_JackDescription2(request);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_Private(PPCPROPERTY_REQUEST request) {
    CMiniportWaveCyclicUsbAudio* miniport = FromRequest(request);
    if (miniport == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    switch (RequestId(request)) {
    case KSPROPERTY_USBAUDIO_SAMPLERATE:
        return miniport->PropertySampleRate(request);
    case KSPROPERTY_USBAUDIO_DSD_MODE:
        return miniport->PropertyDsdMode(request);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_Node(PPCPROPERTY_REQUEST request) {
    CMiniportWaveCyclicUsbAudio* miniport = FromRequest(request);
    if (miniport == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = miniport->Adapter->PropertyHandler_Node(request);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("node %u property %u: 0x%08x", request->Node, RequestId(request), (ULONG)status);
    }
    return status;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyComponentId(PPCPROPERTY_REQUEST request) {
    if (HasVerb(request, KSPROPERTY_TYPE_BASICSUPPORT)) {
        return PropertyHandlerBasicSupport(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
                                           PROPERTY_TYPE_NONE);
    }
    // Every failed check is answered alike, the size query included: the value has one size.
    if (!NT_SUCCESS(ValidatePropertyRequest(request, sizeof(KSCOMPONENTID), 0))) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasVerb(request, KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;

    KSCOMPONENTID id;
    RtlZeroMemory(&id, sizeof(id));
    INIT_MMREG_MID(&id.Manufacturer, MiniportManufacturerId);
    id.Product = MiniportProductId;
    id.Name = MiniportNameId;
    id.Version = 1;
    id.Revision = 0;
    RtlCopyMemory(request->Value, &id, sizeof(id));
    request->ValueSize = sizeof(id);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertySampleRate(PPCPROPERTY_REQUEST request) {
    if (HasVerb(request, KSPROPERTY_TYPE_GET)) {
        if (request->Value == NULL || request->ValueSize < sizeof(DeviceRateInfo)) return STATUS_INVALID_PARAMETER;
        DeviceRateInfo info;
        RtlZeroMemory(&info, sizeof(info));
        NTSTATUS status = Adapter->GetDefaultSampleRate(&info.DefaultRate);
        if (!NT_SUCCESS(status)) return status;
        status = Adapter->GetSampleRateRange(&info.MinimumRate, &info.MaximumRate);
        if (!NT_SUCCESS(status)) return status;
        IAdapterDsdMode* dsd = NULL;
        if (NT_SUCCESS(Adapter->QueryInterface(IID_IAdapterDsdMode, (PVOID*)&dsd)) && dsd != NULL) {
            info.DsdNativeSupported = dsd->IsDsdNativeModeSupported() ? 1 : 0;
            dsd->Release();
        }
        RtlCopyMemory(request->Value, &info, sizeof(info));
        return STATUS_SUCCESS;
    }
    if (HasVerb(request, KSPROPERTY_TYPE_SET)) {
        if (request->Instance == NULL || request->InstanceSize < sizeof(ULONG)) return STATUS_INVALID_DEVICE_REQUEST;
        ULONG rate;
        RtlCopyMemory(&rate, request->Instance, sizeof(rate));
        return Adapter->SetDefaultSampleRate(rate);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyDsdMode(PPCPROPERTY_REQUEST request) {
    IAdapterDsdMode* dsd = NULL;
    if (HasVerb(request, KSPROPERTY_TYPE_BASICSUPPORT)) {
        // The user-mode side takes this answer as the test for DSD native mode.
        if (!NT_SUCCESS(Adapter->QueryInterface(IID_IAdapterDsdMode, (PVOID*)&dsd)) || dsd == NULL) {
            TRACE_ERROR("DSD mode: the device has no DSD native mode");
            return STATUS_NOT_IMPLEMENTED;
        }
        dsd->Release();
        return PropertyHandlerBasicSupport(request, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                                           PROPERTY_TYPE_NONE);
    }
    if (!NT_SUCCESS(ValidatePropertyRequest(request, sizeof(USHORT), 0))) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (HasVerb(request, KSPROPERTY_TYPE_GET)) return STATUS_SUCCESS;
    if (!HasVerb(request, KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;

    USHORT mode;
    RtlCopyMemory(&mode, request->Value, sizeof(mode));
    if (mode >= 2) {
        // Neither PCM nor DSD: refused, not reported as done.
        TRACE_ERROR("DSD mode: value %u is neither PCM nor DSD", mode);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Adapter->QueryInterface(IID_IAdapterDsdMode, (PVOID*)&dsd);
    if (!NT_SUCCESS(status)) return status;
    status = dsd->SetDsdNativeMode(mode);
    dsd->Release();
    return status;
}
