// CUSBAudioCL: device start, configuration, the entity list, entity requests, the vendor mode
// request and the render and capture pipe operations.
#include "usb/UsbAudio.h"

#include <usbioctl.h>

#include "UsbAudioClass.h"
#include "common/KernelHelpers.h"
#include "common/Trace.h"

namespace {

// The 16-bit wTotalLength of the AudioControl header sits at byte 6 (UAC 2.0) or 5 (UAC 1.0).
const ULONG Uac2HeaderTotalOffset = 6;
const ULONG Uac1HeaderTotalOffset = 5;
// Both header layouts start with length, type and subtype, so bcdADC sits at byte 3 in either
// version and can be read before the version is known. UAC 2.0 then adds a category byte, which
// pushes wTotalLength from 5 to 6.
const ULONG HeaderBcdAdcOffset = 3;
const ULONG GeneralTerminalLinkOffset = 3;

ULONG HeaderTotalOffset(BOOLEAN uac2) { return uac2 ? Uac2HeaderTotalOffset : Uac1HeaderTotalOffset; }

// What the entity walk does with an AudioControl descriptor subtype.
enum EntityAction { CreateInput, CreateOutput, CreateFeature, CreateProcessing, CreateClockSource,
                    CreateClockSelector, NotImplemented, EndWalk };

// The two negative results differ in effect. EndWalk stops ParseEntities quietly and keeps the
// entities made so far, while NotImplemented makes it fail, and Init with it. A device with a
// mixer or selector unit therefore does not start. From subtype 7 up the meaning depends on the
// class version, so IsUac2 has to be settled first.
EntityAction ActionForSubtype(UCHAR subtype, BOOLEAN uac2) {
    switch (subtype) {
    case UAC_AC_INPUT_TERMINAL: return CreateInput;
    case UAC_AC_OUTPUT_TERMINAL: return CreateOutput;
    case UAC_AC_MIXER_UNIT:
    case UAC_AC_SELECTOR_UNIT: return NotImplemented;
    case UAC_AC_FEATURE_UNIT: return CreateFeature;
    case 7: return uac2 ? NotImplemented : CreateProcessing;   // UAC 2.0 effect, UAC 1.0 processing unit
    case 8: return NotImplemented;                             // UAC 2.0 processing, UAC 1.0 extension unit
    case UAC2_AC_EXTENSION_UNIT: return uac2 ? NotImplemented : EndWalk;
    case UAC2_AC_CLOCK_SOURCE: return uac2 ? CreateClockSource : EndWalk;
    case UAC2_AC_CLOCK_SELECTOR: return uac2 ? CreateClockSelector : EndWalk;
    case UAC2_AC_CLOCK_MULTIPLIER:
    case UAC2_AC_SAMPLE_RATE_CONVERTER: return uac2 ? NotImplemented : EndWalk;
    default: return EndWalk;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life

CUSBAudioCL::CUSBAudioCL()
    : CUSBCL(),
      PatternRow(NULL),
      PatternPosition(0),
      RenderInterval(1),
      IsUac2(FALSE),
      AudioControlInterface(NULL),
      AudioControlHeader(NULL),
      Entities(NULL),
      StreamCount(0),
      Streams(NULL),
      RenderStream(NULL),
      CaptureStream(NULL),
      ImplicitFeedbackQuirk(FALSE) {}

// Stream records go before the entities because their Terminal fields point into the entity list;
// no record outlives the terminal it names.
CUSBAudioCL::~CUSBAudioCL() {
    FreeStreams();
    while (Entities != NULL) {
        CUSBAudioEntity* entity = Entities;
        // The successor is read before the delete, since it is stored in the object being freed.
        Entities = entity->Next;
        delete entity;
    }
}

// Frees what hangs off the record before the record itself. It does not unlink anything: a caller
// must already have taken the record out of Streams, as FreeStreams does. NULL is accepted.
VOID CUSBAudioCL::FreeStream(StreamInterfaceInfo* record) {
    if (record == NULL) return;
    FreeDataRanges(record);
    if (record->Alts != NULL) ExFreePoolWithTag(record->Alts, UsbPoolTag);
    ExFreePoolWithTag(record, UsbPoolTag);
}

VOID CUSBAudioCL::FreeStreams() {
    while (Streams != NULL) {
        StreamInterfaceInfo* record = Streams;
        Streams = record->Next;
        FreeStream(record);
    }
    // RenderStream and CaptureStream are aliases of records in the list just freed, not owners.
    // Clearing them makes the pipe operations take their no-stream branch instead of following a
    // stale pointer.
    StreamCount = 0;
    RenderStream = NULL;
    CaptureStream = NULL;
}

VOID CUSBAudioCL::TransferCompleted(NTSTATUS status, PURB urb, UsbRequestContext* context) {
    if (!NT_SUCCESS(status)) TRACE_VERBOSE("transfer completed: 0x%08x", (ULONG)status);
}

BOOLEAN CUSBAudioCL::IsDeviceInList(const DeviceList& list) {
    return DeviceListContains(list, DeviceDescriptor.idVendor, DeviceDescriptor.idProduct);
}

// Devices in the vendor-class list carry their audio interfaces under the vendor-specific class
// code, so a descriptor search with the plain audio class would miss them. Init searches for the
// AudioControl interface with this value.
UCHAR CUSBAudioCL::AudioInterfaceClass() {
    return IsDeviceInList(VendorClassInterfaceDeviceList) ? UAC_CLASS_VENDOR_SPECIFIC : UAC_CLASS_AUDIO;
}

// Reads a 3-byte little-endian rate: bytes 44 AC 00 (hex) give 0x00AC44 = 44100. The caller must
// have made sure that three bytes are readable at p.
ULONG CUSBAudioCL::ReadSampleFrequency(const UCHAR* p) {
    return ReadLe(p, 3);
}

// ---------------------------------------------------------------------------------------------
// Device start

NTSTATUS CUSBAudioCL::Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount) {
    TRACE_ENTER();
    // Comes first because the steps below work on the device and configuration descriptors.
    NTSTATUS status = Initialize(lowerDevice, irpCount);
    if (!NT_SUCCESS(status)) return status;

    ImplicitFeedbackQuirk = IsDeviceInList(ImplicitFeedbackDeviceList);

    // The -1 arguments match any interface number and any protocol; the 0 asks for alternate
    // setting 0.
    AudioControlInterface = USBD_ParseConfigurationDescriptorEx(
        ConfigurationDescriptor, ConfigurationDescriptor, -1, 0, AudioInterfaceClass(), UAC_SUBCLASS_AUDIOCONTROL, -1);
    if (AudioControlInterface == NULL) {
        TRACE_ERROR("no AudioControl interface");
        return STATUS_NOT_SUPPORTED;
    }
    // Sets IsUac2 and AudioControlHeader, both of which ParseEntities depends on, so the two calls
    // cannot be swapped.
    status = CheckAudioControlHeader();
    if (!NT_SUCCESS(status)) return status;

    status = ParseEntities(AudioControlHeader);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("AudioControl entities: 0x%08x", (ULONG)status);
        return status;
    }
    status = EnumerateStreamingInterfaces();
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("AudioStreaming interfaces: 0x%08x", (ULONG)status);
        return status;
    }

    // Every streaming interface must name a terminal of the audio function; a link to a unit
    // or a clock is a different entity altogether.
    for (StreamInterfaceInfo* record = Streams; record != NULL; record = record->Next) {
        // Alternate 1 stands for the whole interface here. The count is tested first because an
        // interface with alternate 0 alone has no Alts[1] to read.
        const UCHAR* general = record->AltCount > 1 ? record->Alts[1].General : NULL;
        if (general == NULL) {
            TRACE_ERROR("interface %u: alternate 1 has no AS_GENERAL", (ULONG)record->InterfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        CUSBAudioEntity* terminal = FindEntity(DescriptorView(general).Byte(GeneralTerminalLinkOffset));
        if (terminal == NULL || !terminal->IsTerminal()) {
            TRACE_ERROR("interface %u: terminal link %u names no terminal", (ULONG)record->InterfaceNumber,
                        (ULONG)DescriptorView(general).Byte(GeneralTerminalLinkOffset));
            return STATUS_NOT_SUPPORTED;
        }
        // The IsTerminal test above is what makes this downcast valid. The record only borrows the
        // entity, which stays owned by the Entities list.
        record->Terminal = static_cast<CUSBAudioTerminal*>(terminal);
    }

    RenderStream = NULL;
    CaptureStream = NULL;
    for (StreamInterfaceInfo* record = Streams; record != NULL; record = record->Next) {
        // The first interface of each direction in list order wins. Further ones stay in Streams,
        // where they still get alternate 0 and vendor modes, but the pipe operations do not use
        // them.
        if (record->IsIn && CaptureStream == NULL) CaptureStream = record;
        if (!record->IsIn && RenderStream == NULL) RenderStream = record;
    }

    // Only the last build decides: a device whose render ranges fail still starts for capture.
    status = STATUS_SUCCESS;
    // A failed build drops its ranges but keeps the stream. With render failing and capture
    // succeeding, Init returns success; with render failing and no capture stream, the render
    // error is returned; a capture failure is returned even when render succeeded.
    if (RenderStream != NULL) {
        status = BuildDataRanges(RenderStream);
        if (!NT_SUCCESS(status)) FreeDataRanges(RenderStream);
    }
    if (CaptureStream != NULL) {
        status = BuildDataRanges(CaptureStream);
        if (!NT_SUCCESS(status)) FreeDataRanges(CaptureStream);
    }
    TRACE_EXIT_STATUS(status);
    return status;
}

// The descriptor right after the AudioControl interface must be its HEADER, and the block
// the header announces must end before the next interface begins.
NTSTATUS CUSBAudioCL::CheckAudioControlHeader() {
    const DescriptorCursor cursor(ConfigurationDescriptor);
    const UCHAR* control = (const UCHAR*)AudioControlInterface;
    // End of the region that belongs to the AudioControl interface; the announced total length is
    // measured against it below.
    const UCHAR* bound = cursor.InterfaceBound(control);
    const UCHAR* header = cursor.Next(control);
    const DescriptorView h(header);
    // The order of the tests matters: Covers(2, 1) proves that the subtype byte exists before
    // Subtype() reads it, and the last test does the same for the two version bytes read next.
    if (header == NULL || h.Type() != UAC_CS_INTERFACE || !h.Covers(2, 1) || h.Subtype() != UAC_AC_HEADER ||
        !h.Covers(HeaderBcdAdcOffset, 2)) {
        TRACE_ERROR("no AudioControl HEADER after the AudioControl interface");
        return STATUS_NOT_SUPPORTED;
    }
    // Any version other than exactly 2.0 is handled with the UAC 1.0 layout.
    IsUac2 = h.Word(HeaderBcdAdcOffset) == UAC_BCD_ADC_2_0;
    const ULONG totalOffset = HeaderTotalOffset(IsUac2);
    if (!h.Covers(totalOffset, 2)) {
        TRACE_ERROR("AudioControl HEADER of %u bytes has no wTotalLength", h.Size());
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG total = h.Word(totalOffset);
    // The total counts from the first header byte. With 72 bytes up to the bound, a total of 72
    // passes, while 80 is refused and traced as 8 bytes past the interface.
    if (total > (ULONG)(bound - header)) {
        TRACE_ERROR("AudioControl wTotalLength %u runs %u bytes past the interface", total,
                    total - (ULONG)(bound - header));
        return STATUS_NOT_SUPPORTED;
    }
    AudioControlHeader = header;
    return STATUS_SUCCESS;
}

// Rebuilds the list from scratch, so a repeated call does not duplicate entities. It deletes the
// old objects, so it has to run before Init stores terminal pointers in the stream records.
NTSTATUS CUSBAudioCL::ParseEntities(const UCHAR* header) {
    while (Entities != NULL) {
        CUSBAudioEntity* entity = Entities;
        Entities = entity->Next;
        delete entity;
    }
    if (ConfigurationDescriptor == NULL) return STATUS_INVALID_DEVICE_STATE;
    const DescriptorCursor cursor(ConfigurationDescriptor);
    if (cursor.At(header) == NULL) return STATUS_INVALID_PARAMETER;
    const DescriptorView h(header);
    const ULONG total = h.Word(HeaderTotalOffset(IsUac2));
    const ULONG available = (ULONG)(cursor.BlockEnd() - header);
    // The walk ends at the announced length or at the end of the configuration block, whichever
    // comes first: a total of 200 with 150 bytes available stops at 150.
    const UCHAR* end = header + (total < available ? total : available);

    // tail points at the link to fill next, at first the list head itself, so appending needs no
    // case for an empty list and entities keep descriptor order.
    CUSBAudioEntity** tail = &Entities;
    for (const UCHAR* d = cursor.FindAfter(header, UAC_CS_INTERFACE, end); d != NULL;
         d = cursor.FindAfter(d, UAC_CS_INTERFACE, end)) {
        const DescriptorView view(d);
        if (!view.Covers(2, 1)) break;   // no subtype to act on
        const EntityAction action = ActionForSubtype(view.Subtype(), IsUac2);
        if (action == EndWalk) break;
        if (action == NotImplemented) {
            TRACE_ERROR("AudioControl descriptor subtype %u is not handled", (ULONG)view.Subtype());
            return STATUS_NOT_IMPLEMENTED;
        }
        // Checked before an entity is constructed on the descriptor. A skipped one never enters
        // the list, so FindEntity returns NULL for its id.
        if (!CUSBAudioEntity::CoversFixedFields(d, IsUac2)) {
            TRACE_WARNING("AudioControl descriptor subtype %u of %u bytes is too short; skipped",
                          (ULONG)view.Subtype(), view.Size());
            continue;
        }
        CUSBAudioEntity* entity = NULL;
        switch (action) {
        case CreateInput: entity = new (DriverPoolType, UsbPoolTag) CUSBAudioInputTerminal(this, d); break;
        case CreateOutput: entity = new (DriverPoolType, UsbPoolTag) CUSBAudioOutputTerminal(this, d); break;
        case CreateFeature: entity = new (DriverPoolType, UsbPoolTag) CUSBAudioFeatureUnit(this, d); break;
        case CreateProcessing: entity = new (DriverPoolType, UsbPoolTag) CUSBAudioProcessingUnit(this, d); break;
        case CreateClockSource: entity = new (DriverPoolType, UsbPoolTag) CUSBAudioClockSource(this, d); break;
        case CreateClockSelector: entity = new (DriverPoolType, UsbPoolTag) CUSBAudioClockSelector(this, d); break;
        default: break;
        }
        // The entities made so far stay in the list; the destructor frees them.
        if (entity == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        *tail = entity;
        tail = &entity->Next;
    }

    // Links are resolved only now, so a descriptor may name an entity that comes later. Only
    // the last entity's result decides; an earlier failure leaves that entity unlinked.
    NTSTATUS status = STATUS_SUCCESS;
    for (CUSBAudioEntity* entity = Entities; entity != NULL; entity = entity->Next) {
        status = entity->Init();
        if (!NT_SUCCESS(status)) {
            TRACE_WARNING("entity %u (subtype %u): 0x%08x", (ULONG)entity->GetId(), (ULONG)entity->GetSubtype(),
                          (ULONG)status);
        }
    }
    return status;
}

// If two descriptors share an id, the earlier one is found, because the list is in descriptor
// order. NULL means no entity has the id.
CUSBAudioEntity* CUSBAudioCL::FindEntity(ULONG id) {
    for (CUSBAudioEntity* entity = Entities; entity != NULL; entity = entity->Next) {
        if (entity->GetId() == id) return entity;
    }
    return NULL;
}

NTSTATUS CUSBAudioCL::EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                                    UCHAR entityId, USHORT length, PVOID buffer, PULONG bytesReturned) {
    // Zeroed before the first return, so the caller reads a defined count even when no request was
    // sent.
    if (bytesReturned != NULL) *bytesReturned = 0;
    if (AudioControlInterface == NULL) return STATUS_INVALID_DEVICE_STATE;
    // wValue holds the control selector in the high byte and the channel in the low one: selector
    // 2 on channel 1 gives 0x0201.
    const USHORT value = (USHORT)((controlSelector << 8) | channel);
    // wIndex holds the entity id above the AudioControl interface number: entity 5 on interface 0
    // gives 0x0500.
    const USHORT index = (USHORT)((entityId << 8) | AudioControlInterface->bInterfaceNumber);
    const NTSTATUS status = ControlRequest(bmRequestType, bRequest, value, index, length, buffer, bytesReturned);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("entity %u request 0x%02x/0x%02x value 0x%04x: 0x%08x", (ULONG)entityId, (ULONG)bmRequestType,
                    (ULONG)bRequest, (ULONG)value, (ULONG)status);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Configuration

NTSTATUS CUSBAudioCL::SelectConfiguration() {
    TRACE_ENTER();
    if (ConfigurationDescriptor == NULL) return STATUS_INVALID_DEVICE_STATE;
    ULONG count = 0;
    // Either call returns a pool block owned by this function, which must reach the free below on
    // success and failure alike.
    PUSBD_INTERFACE_LIST_ENTRY list =
        IsDeviceInList(AllInterfacesDeviceList) ? CreateInterfaceList(&count) : CreateAudioInterfaceList(&count);
    if (list == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = ConfigurationRequest(list, count);
    // Puts each streaming interface in alternate 0 and stops at the first failure, which also
    // skips the pipe lookup.
    for (StreamInterfaceInfo* record = Streams; NT_SUCCESS(status) && record != NULL; record = record->Next) {
        record->CurrentAlt = 0;
        status = SelectAlternate(record->InterfaceNumber, 0);
    }
    if (NT_SUCCESS(status)) status = LookupPipes();
    ExFreePoolWithTag(list, UsbPoolTag);
    TRACE_EXIT_STATUS(status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Vendor mode

NTSTATUS CUSBAudioCL::SendVendorMode(StreamInterfaceInfo* record, USHORT mode) {
    // The request has no data stage: the mode travels in wValue and the interface number in
    // wIndex.
    const NTSTATUS status =
        ControlRequest(UAC_RT_VENDOR_INTERFACE_OUT, UAC_VENDOR_REQUEST_SET_MODE, mode, record->InterfaceNumber, 0, NULL);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("vendor mode %u on interface %u: 0x%08x", (ULONG)mode, (ULONG)record->InterfaceNumber,
                    (ULONG)status);
    }
    return status;
}

// Stops at the first refusal without undoing earlier interfaces. If the second of three fails, the
// first has the new mode and the other two keep their stored ones. VendorMode changes only after
// the request succeeded, so RestoreVendorMode resends the last accepted values.
NTSTATUS CUSBAudioCL::SetVendorMode(USHORT mode) {
    NTSTATUS status = STATUS_SUCCESS;
    for (StreamInterfaceInfo* record = Streams; record != NULL; record = record->Next) {
        status = SendVendorMode(record, mode);
        if (!NT_SUCCESS(status)) return status;
        record->VendorMode = mode;
    }
    return status;
}

// Sends each interface its own stored mode again and leaves the records unchanged. It too stops at
// the first failure.
NTSTATUS CUSBAudioCL::RestoreVendorMode() {
    NTSTATUS status = STATUS_SUCCESS;
    for (StreamInterfaceInfo* record = Streams; record != NULL; record = record->Next) {
        status = SendVendorMode(record, record->VendorMode);
        if (!NT_SUCCESS(status)) return status;
    }
    return status;
}

// Reports the first record's mode for the whole device. After a SetVendorMode that succeeded
// throughout, all records hold the same value; without streams the result is 0.
USHORT CUSBAudioCL::GetVendorMode() { return Streams != NULL ? Streams->VendorMode : 0; }

// ---------------------------------------------------------------------------------------------
// Pipe operations

// The data and feedback pipes of the render stream are aborted together: both requests are
// sent before either is awaited.
NTSTATUS CUSBAudioCL::RenderPipeAbort() {
    // Nothing to abort counts as success here, unlike in the reset and capture operations below,
    // which return STATUS_INVALID_PARAMETER without a pipe.
    if (RenderStream == NULL || RenderStream->DataPipe == NULL) return STATUS_SUCCESS;
    PUSBD_PIPE_INFORMATION pipes[2] = {RenderStream->DataPipe, RenderStream->FeedbackPipe};
    // The feedback pipe is optional: it joins the abort only when it exists and has a handle.
    // Otherwise the count of 1 keeps the second slot out of use.
    const ULONG count = pipes[1] != NULL && pipes[1]->PipeHandle != NULL ? 2 : 1;
    return AbortPipes(pipes, count);
}

// Resets the data pipe alone; the feedback pipe that RenderPipeAbort may have aborted with it is
// not touched.
NTSTATUS CUSBAudioCL::ResetRenderPipe() {
    if (RenderStream == NULL || RenderStream->DataPipe == NULL) return STATUS_INVALID_PARAMETER;
    return ResetPipe(RenderStream->DataPipe);
}

NTSTATUS CUSBAudioCL::AbortCapturePipe() {
    if (CaptureStream == NULL || CaptureStream->DataPipe == NULL) return STATUS_INVALID_PARAMETER;
    return AbortPipe(CaptureStream->DataPipe);
}

NTSTATUS CUSBAudioCL::ResetCapturePipe() {
    if (CaptureStream == NULL || CaptureStream->DataPipe == NULL) return STATUS_INVALID_PARAMETER;
    return ResetPipe(CaptureStream->DataPipe);
}
