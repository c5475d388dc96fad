// Requests on the default pipe: descriptors, class and vendor requests, standard features, and
// the configuration and interface selections with the pipe handles they hand out.
#include "HostControllerCore.h"

#include <usbspec.h>

#include <algorithm>
#include <cstring>

namespace sim::usb {

namespace {

constexpr uintptr_t kConfigurationHandleKind = 0xC1;
constexpr uintptr_t kInterfaceHandleKind = 0xA1;
constexpr uintptr_t kPipeHandleKind = 0x91;

constexpr size_t kInterfaceHeaderBytes = GET_USBD_INTERFACE_SIZE(0);

// Returns the microframes between two polls of a bulk or interrupt pipe; FillInterface stores it
// in Pipe::PollSpacing. Bulk ignores bInterval: one microframe at high speed, one frame (8
// microframes) at full speed.
uint32_t PollSpacing(const EndpointInfo& ep, bool highSpeed) {
    if (ep.Type() == USB_ENDPOINT_TYPE_BULK) return highSpeed ? 1 : 8;
    uint8_t interval = ep.Interval;
    // High speed encodes the interval as an exponent, so it is clamped to 1..16 before the shift.
    // An interval of 4 gives 1 << 3 = 8 microframes, and 0 is treated as 1.
    if (highSpeed) {
        if (interval < 1) interval = 1;
        if (interval > 16) interval = 16;
        return 1u << (interval - 1);
    }
    // Full speed counts interrupt intervals in frames; the schedule uses the power of two below.
    uint32_t frames = 1;
    while (frames * 2 <= interval && frames < 32) frames *= 2;
    // Converted from frames to microframes. An interval of 10 stops the loop at 8 frames and
    // returns 64; 255 is capped at 32 frames and returns 256; 0 stays at one frame and returns 8.
    return frames * 8;
}

}  // namespace

// Turns the buffer or MDL of a URB into a pointer usable here. A null result is not itself an
// error, since a zero-length transfer may have no buffer, so callers must test *ok and not the
// pointer.
uint8_t* HostControllerCore::ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, bool* ok) const {
    *ok = true;
    // The MDL wins when both are given. It has to describe at least `length` bytes, because later
    // copies trust `length` alone.
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) {
            *ok = false;
            return nullptr;
        }
        auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (va == nullptr && length > 0) *ok = false;
        return va;
    }
    if (buffer == nullptr && length > 0) *ok = false;
    return static_cast<uint8_t*>(buffer);
}

// Sends a request without a data stage straight to the device model and involves no IRP or URB.
// True means the model acknowledged it. The callers in SelectConfiguration, SelectInterface and
// ResetPipe already hold lock_.
bool HostControllerCore::StandardOut(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex) {
    ControlTransfer t;
    t.Setup = SetupPacket{bmRequestType, bRequest, wValue, wIndex, 0};
    return device_->Control(t) == ControlOutcome::Ack;
}

// Common end of the default-pipe requests: runs one control transfer on the device model and
// finishes the IRP. *transferLength is the URB's own field for most callers; it goes in as the
// buffer size and comes back as the bytes moved.
NTSTATUS HostControllerCore::ControlRequest(PIRP irp, PURB urb, const SetupPacket& setup, PVOID buffer, PMDL mdl,
                                            ULONG* transferLength) {
    bool ok;
    uint8_t* data = ResolveBuffer(buffer, mdl, *transferLength, &ok);
    // wLength in a setup packet has 16 bits, so a longer transfer cannot be expressed and is
    // refused.
    if (!ok || *transferLength > 0xFFFF) return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    USBD_STATUS usbd;
    {
        // The lock covers the model's run and ends before FinishUsbd, which may complete the IRP
        // inside the call.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        ControlTransfer t;
        t.Setup = setup;
        if (!setup.IsIn() && *transferLength > 0) t.Out.assign(data, data + *transferLength);
        if (device_->Control(t) == ControlOutcome::Stall) {
            *transferLength = 0;
            usbd = USBD_STATUS_STALL_PID;
        } else {
            if (setup.IsIn()) {
                // The model may return more than was asked for, so the copy is cut to the caller's
                // buffer. Asked for 64 bytes with 18 returned, it copies 18 and reports 18; asked
                // for 9, it copies 9.
                ULONG n = static_cast<ULONG>(std::min<size_t>(t.In.size(), *transferLength));
                if (n > 0) std::memcpy(data, t.In.data(), n);
                *transferLength = n;
            }
            usbd = USBD_STATUS_SUCCESS;
        }
    }
    return FinishUsbd(irp, urb, usbd, 0);
}

NTSTATUS HostControllerCore::GetDescriptor(PIRP irp, PURB urb, uint8_t recipient) {
    // The header's Length is tested before the request-specific fields are read, since a shorter
    // URB may not contain them. The other handlers here start the same way.
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbControlDescriptorRequest;
    if (r.TransferBufferLength > 0xFFFF) return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    // Device-to-host standard request: recipient 1 (interface) gives 0x81. wValue carries the
    // descriptor type in the high byte and the index in the low byte, so type 2, index 0 becomes
    // 0x0200.
    SetupPacket setup{static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                      USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
                      static_cast<uint16_t>(r.TransferBufferLength)};
    return ControlRequest(irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
}

// Builds the setup packet from two sources: the URB function code gives request type and
// recipient, the transfer flags give the direction.
NTSTATUS HostControllerCore::VendorOrClass(PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbControlVendorClassRequest;
    uint8_t type = 0, recipient = 0;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_VENDOR_DEVICE: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_DEVICE; break;
    case URB_FUNCTION_VENDOR_INTERFACE: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_INTERFACE; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_ENDPOINT; break;
    case URB_FUNCTION_VENDOR_OTHER: type = BMREQUEST_VENDOR; recipient = BMREQUEST_TO_OTHER; break;
    case URB_FUNCTION_CLASS_DEVICE: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_DEVICE; break;
    case URB_FUNCTION_CLASS_INTERFACE: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_INTERFACE; break;
    case URB_FUNCTION_CLASS_ENDPOINT: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_ENDPOINT; break;
    // What remains for the default is the class request to "other", so a function code routed here
    // without its own case would be sent as that.
    default: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_OTHER; break;
    }
    if (r.TransferBufferLength > 0xFFFF) return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    uint8_t direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
    // Direction sits in bit 7, type in bits 5 and 6, recipient in the low bits. A class IN request
    // to an interface gives 0x80 | 0x20 | 0x01 = 0xA1. The mask 0x1C lets the caller's reserved
    // bits set bits 2 to 4 only, so they cannot change direction or type.
    SetupPacket setup{static_cast<uint8_t>(direction | (type << 5) | recipient | (r.RequestTypeReservedBits & 0x1C)),
                      r.Request, r.Value, r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
    return ControlRequest(irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
}

NTSTATUS HostControllerCore::RawControlTransfer(PIRP irp, PURB urb) {
    // This handler takes the setup packet as the driver wrote it, so direction and recipient come
    // from its first byte and not from the transfer flags.
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_TRANSFER))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbControlTransfer;
    // There is no control pipe besides the default one on these devices.
    if (r.PipeHandle != nullptr || !(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
    // The 16-bit setup fields are little-endian: bytes 0x12, 0x00 in the last two places mean a
    // wLength of 18.
    const UCHAR* s = r.SetupPacket;
    SetupPacket setup{s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)), static_cast<uint16_t>(s[4] | (s[5] << 8)),
                      static_cast<uint16_t>(s[6] | (s[7] << 8))};
    // The data stage cannot exceed wLength, so a 255-byte buffer with wLength 18 moves at most 18
    // bytes. A buffer shorter than wLength keeps its own length, which then limits the copy.
    if (r.TransferBufferLength > setup.wLength) r.TransferBufferLength = setup.wLength;
    return ControlRequest(irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
}

NTSTATUS HostControllerCore::GetStatus(PIRP irp, PURB urb, uint8_t recipient) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbControlGetStatusRequest;
    // A status answer is two bytes. A smaller buffer is refused, and a larger one is narrowed to 2
    // so that the length reported back fits the answer.
    if (r.TransferBufferLength < 2) return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    r.TransferBufferLength = 2;
    SetupPacket setup{static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, r.Index, 2};
    return ControlRequest(irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
}

NTSTATUS HostControllerCore::Feature(PIRP irp, PURB urb, uint8_t recipient, bool set) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_FEATURE_REQUEST))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbControlFeatureRequest;
    // With bit 7 clear the recipient alone is the whole bmRequestType: a standard host-to-device
    // request.
    SetupPacket setup{recipient, static_cast<uint8_t>(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                      r.FeatureSelector, r.Index, 0};
    // There is no data stage, so a local zero stands in for the URB length field that
    // ControlRequest reads and may write.
    ULONG none = 0;
    return ControlRequest(irp, urb, setup, nullptr, nullptr, &none);
}

// Writes the driver-visible record and builds the matching Pipe objects, but does not enter them
// in pipes_; both callers do that after cancelling and dropping the old pipes. Needs lock_ held.
USBD_STATUS HostControllerCore::FillInterface(PUSBD_INTERFACE_INFORMATION info, const AlternateInfo& alt,
                                              std::vector<std::shared_ptr<Pipe>>& pipes) {
    // info->Length must already be known to cover the header, or this unsigned subtraction would
    // wrap to a huge room. Both callers check that first.
    size_t room = (info->Length - kInterfaceHeaderBytes) / sizeof(USBD_PIPE_INFORMATION);
    if (alt.Endpoints.size() > room) return USBD_STATUS_BUFFER_TOO_SMALL;
    info->Class = alt.Class;
    info->SubClass = alt.SubClass;
    info->Protocol = alt.Protocol;
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(NextHandle(kInterfaceHandleKind));
    info->NumberOfPipes = static_cast<ULONG>(alt.Endpoints.size());
    for (size_t i = 0; i < alt.Endpoints.size(); ++i) {
        const EndpointInfo& ep = alt.Endpoints[i];
        auto pipe = std::make_shared<Pipe>();
        pipe->Handle = NextHandle(kPipeHandleKind);
        pipe->Endpoint = ep;
        pipe->InterfaceNumber = alt.InterfaceNumber;
        pipe->PollSpacing = PollSpacing(ep, highSpeed_);
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        // The driver sees the bytes of a whole interval here, not of a single packet; the field is
        // a USHORT, hence the cap at 0xFFFF.
        uint32_t bytes = ep.BytesPerInterval();
        p.MaximumPacketSize = static_cast<USHORT>(bytes > 0xFFFF ? 0xFFFF : bytes);
        p.EndpointAddress = ep.Address;
        p.Interval = ep.Interval;
        // The USBD_PIPE_TYPE values follow the endpoint type codes of the descriptor, so a cast is
        // enough.
        p.PipeType = static_cast<USBD_PIPE_TYPE>(ep.Type());
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe->Handle);
        pipes.push_back(std::move(pipe));
    }
    return USBD_STATUS_SUCCESS;
}

// Works in three stages: check every interface record, ask the device to switch, and only then
// replace the host's pipes and handles. A failure in the first two leaves pipes_, interfaces_ and
// configurationHandle_ as they were.
NTSTATUS HostControllerCore::SelectConfiguration(PIRP irp, PURB urb) {
    const size_t first = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const size_t end = urb->UrbHeader.Length;
    if (end < first) return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, CompletionQueue::kBarrier);
    auto& sc = urb->UrbSelectConfiguration;

    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (sc.ConfigurationDescriptor == nullptr) {
            // Back to the unconfigured state.
            StandardOut(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0);
            // Cancelling comes before invalidating because CancelAllPipes finds the transfers
            // through pipes_. The cancelled transfers keep their Pipe alive through Owner until
            // they are delivered.
            CancelAllPipes(USBD_STATUS_CANCELED, STATUS_CANCELLED, true);
            InvalidatePipes(std::nullopt);
            interfaces_.clear();
            configurationHandle_ = 0;
        } else {
            ConfigurationView view(device_->Descriptors().Configuration);
            struct Selection {
                PUSBD_INTERFACE_INFORMATION info;
                const AlternateInfo* alt;
            };
            std::vector<Selection> selections;
            // The records follow each other with differing sizes, so each one's Length leads to
            // the next. The first error ends the walk.
            for (size_t pos = first; pos < end && usbd == USBD_STATUS_SUCCESS;) {
                auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + pos);
                // Each record's own Length must lie inside the URB and keep the next one aligned.
                if (end - pos < kInterfaceHeaderBytes || info->Length < kInterfaceHeaderBytes ||
                    info->Length > end - pos || info->Length % alignof(USBD_INTERFACE_INFORMATION) != 0) {
                    usbd = USBD_STATUS_INVALID_PARAMETER;
                    break;
                }
                const AlternateInfo* alt = view.Find(info->InterfaceNumber, info->AlternateSetting);
                // Two records for one interface number are refused even if they name different
                // alternates, since an interface has one active alternate at a time.
                bool repeated = std::any_of(selections.begin(), selections.end(), [&](const Selection& s) {
                    return s.info->InterfaceNumber == info->InterfaceNumber;
                });
                if (alt == nullptr)
                    usbd = USBD_STATUS_INTERFACE_NOT_FOUND;
                else if (repeated)
                    usbd = USBD_STATUS_INVALID_PARAMETER;
                else if (alt->Endpoints.size() > (info->Length - kInterfaceHeaderBytes) / sizeof(USBD_PIPE_INFORMATION))
                    usbd = USBD_STATUS_BUFFER_TOO_SMALL;
                // alt can be null here, but then usbd already holds an error, so the loops below
                // that dereference it are skipped.
                selections.push_back({info, alt});
                pos += info->Length;
            }
            if (usbd == USBD_STATUS_SUCCESS && !view.HasHeader()) usbd = USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
            // The value comes from the driver's copy of the descriptor, while the alternates above
            // were looked up in the device's own.
            if (usbd == USBD_STATUS_SUCCESS &&
                !StandardOut(0x00, USB_REQUEST_SET_CONFIGURATION, sc.ConfigurationDescriptor->bConfigurationValue, 0))
                usbd = USBD_STATUS_SET_CONFIG_FAILED;
            for (size_t i = 0; usbd == USBD_STATUS_SUCCESS && i < selections.size(); ++i) {
                const AlternateInfo& alt = *selections[i].alt;
                // SET_CONFIGURATION already puts each interface in alternate 0, so a SET_INTERFACE
                // is sent for other alternates only.
                if (alt.AlternateSetting != 0 &&
                    !StandardOut(0x01, USB_REQUEST_SET_INTERFACE, alt.AlternateSetting, alt.InterfaceNumber))
                    usbd = USBD_STATUS_STALL_PID;
            }
            if (usbd == USBD_STATUS_SUCCESS) {
                CancelAllPipes(USBD_STATUS_CANCELED, STATUS_CANCELLED, true);
                InvalidatePipes(std::nullopt);
                interfaces_.clear();
                std::vector<std::shared_ptr<Pipe>> fresh;
                for (const Selection& s : selections) {
                    // The result needs no check: the walk above has already compared this record's
                    // room with the endpoint count.
                    FillInterface(s.info, *s.alt, fresh);
                    interfaces_[s.alt->InterfaceNumber] =
                        InterfaceState{reinterpret_cast<uintptr_t>(s.info->InterfaceHandle), s.alt->AlternateSetting};
                }
                for (auto& p : fresh) pipes_[p->Handle] = p;
                // Nonzero marks the device as configured; SelectInterface compares the driver's
                // handle with it, so handles from an earlier selection are refused.
                configurationHandle_ = NextHandle(kConfigurationHandleKind);
                sc.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(configurationHandle_);
            }
        }
    }
    return FinishUsbd(irp, urb, usbd, CompletionQueue::kBarrier);
}

// Switches one interface of the current configuration and leaves the pipes of the others alone.
NTSTATUS HostControllerCore::SelectInterface(PIRP irp, PURB urb) {
    const size_t first = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    const size_t end = urb->UrbHeader.Length;
    auto& si = urb->UrbSelectInterface;
    PUSBD_INTERFACE_INFORMATION info = &si.Interface;
    // The order matters: the record's Length is read only once the URB is known to contain the
    // record's header.
    if (end < first + kInterfaceHeaderBytes || info->Length < kInterfaceHeaderBytes || info->Length > end - first)
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, CompletionQueue::kBarrier);

    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        ConfigurationView view(device_->Descriptors().Configuration);
        const AlternateInfo* alt = view.Find(info->InterfaceNumber, info->AlternateSetting);
        // The checks on the host's side come first, so the device receives SET_INTERFACE only for
        // a request that can be carried out. Unlike in SelectConfiguration, alternate 0 is sent
        // too, because the interface may be leaving another alternate.
        if (configurationHandle_ == 0 || reinterpret_cast<uintptr_t>(si.ConfigurationHandle) != configurationHandle_)
            usbd = USBD_STATUS_INVALID_PARAMETER;
        else if (interfaces_.count(info->InterfaceNumber) == 0 || alt == nullptr)
            usbd = USBD_STATUS_INTERFACE_NOT_FOUND;
        else if (alt->Endpoints.size() > (info->Length - kInterfaceHeaderBytes) / sizeof(USBD_PIPE_INFORMATION))
            usbd = USBD_STATUS_BUFFER_TOO_SMALL;
        else if (!StandardOut(0x01, USB_REQUEST_SET_INTERFACE, alt->AlternateSetting, alt->InterfaceNumber))
            usbd = USBD_STATUS_STALL_PID;
        if (usbd == USBD_STATUS_SUCCESS) {
            // The interface's old pipes end here: what is queued on them is cancelled and their
            // handles are refused from now on.
            for (auto& [handle, pipe] : pipes_)
                if (pipe->InterfaceNumber == alt->InterfaceNumber)
                    CancelPipe(*pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, true);
            // Done after the cancels and before the new pipes are entered; the filter is the
            // interface number, so a later call would erase the new pipes as well.
            InvalidatePipes(alt->InterfaceNumber);
            std::vector<std::shared_ptr<Pipe>> fresh;
            FillInterface(info, *alt, fresh);
            for (auto& p : fresh) pipes_[p->Handle] = p;
            // Overwrites the old entry, as the record now carries a new interface handle.
            interfaces_[alt->InterfaceNumber] =
                InterfaceState{reinterpret_cast<uintptr_t>(info->InterfaceHandle), alt->AlternateSetting};
        }
    }
    return FinishUsbd(irp, urb, usbd, CompletionQueue::kBarrier);
}

}  // namespace sim::usb
