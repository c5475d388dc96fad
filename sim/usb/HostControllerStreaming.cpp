// Pipes and their transfers: isochronous scheduling on the frame counter, bulk and interrupt
// polling, abort and reset, and the machine-clock timers that move it all forward.
#include "HostControllerCore.h"

#include <usbspec.h>

#include <algorithm>

#include "sim/kernel/Clock.h"

namespace sim::usb {

// The handle serves as a map key and is not dereferenced, so a stale or made-up one yields null.
// The shared pointer keeps the pipe alive if a hook drops it from pipes_ meanwhile. lock_ is
// recursive, so callers may already hold it.
std::shared_ptr<HostControllerCore::Pipe> HostControllerCore::FindPipe(USBD_PIPE_HANDLE handle) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = pipes_.find(reinterpret_cast<uintptr_t>(handle));
    return it == pipes_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Isochronous transfers

NTSTATUS HostControllerCore::IsochTransfer(PIRP irp, PURB urb) {
    const size_t length = urb->UrbHeader.Length;
    // The fixed part must be present before NumberOfPackets can be read; the array that follows is
    // then checked against that count.
    if (length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbIsochronousTransfer;
    const ULONG packets = r.NumberOfPackets;
    // The packet array must lie inside the URB the driver built.
    if (packets > IsoScheduler::kMaxHighSpeedPackets || length < GET_ISO_URB_SIZE(packets))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);

    // A unique_lock, because the error paths must release it before FinishUsbd, which may complete
    // the IRP inside the call.
    std::unique_lock<std::recursive_mutex> lock(lock_);
    std::shared_ptr<Pipe> pipe = FindPipe(r.PipeHandle);
    if (!pipe) {
        lock.unlock();
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
    }
    const EndpointInfo& ep = pipe->Endpoint;
    // Errors found from here on are finished under the endpoint's key, which puts them in order
    // with the transfers already queued on that endpoint.
    const uint32_t key = ep.Address;
    auto fail = [&](USBD_STATUS usbd) {
        lock.unlock();
        return FinishUsbd(irp, urb, usbd, key);
    };
    if (ep.Type() != USB_ENDPOINT_TYPE_ISOCHRONOUS) return fail(USBD_STATUS_INVALID_PARAMETER);

    bool ok;
    uint8_t* buffer = ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
    if (!ok) return fail(USBD_STATUS_INVALID_PARAMETER);

    // Packet sizes come from the offsets, as the stack takes them: for OUT the driver's Length
    // fields are not read; for IN each packet may fill up to the next offset.
    std::vector<uint32_t> offsets(packets);
    for (ULONG i = 0; i < packets; ++i) offsets[i] = r.IsoPacket[i].Offset;
    std::optional<std::vector<uint32_t>> sizes = IsoScheduler::OutPacketLengths(offsets, r.TransferBufferLength);
    if (!sizes) return fail(USBD_STATUS_INVALID_PARAMETER);
    const uint32_t room = ep.BytesPerInterval();
    for (uint32_t& s : *sizes) {
        // An OUT packet larger than the endpoint can carry in one interval fails the whole URB,
        // while an IN slot is merely cut down. With room for 192 bytes, a 256-byte gap is refused
        // for OUT and becomes a capacity of 192 for IN.
        if (!ep.IsIn() && s > room) return fail(USBD_STATUS_INVALID_PARAMETER);
        s = std::min(s, room);
    }

    IsoRequest request;
    request.Asap = (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
    request.StartFrame = r.StartFrame;
    request.Packets = packets;
    request.HighSpeed = highSpeed_;
    request.Interval = ep.Interval;
    const uint64_t now = NowMicroframe();
    // The plan fixes the first frame, the packets already too late and the time the transfer is
    // due. Nothing on the pipe has changed yet, so a refusal needs no undoing.
    IsoPlan plan = IsoScheduler::Plan(request, pipe->Schedule, now, counter_);
    if (plan.Status == IsoPlanStatus::BadPacketCount) return fail(USBD_STATUS_INVALID_PARAMETER);
    if (plan.Status == IsoPlanStatus::BadStartFrame) return fail(USBD_STATUS_BAD_START_FRAME);

    // Written back so that a driver which asked for "as soon as possible" learns the frame it got.
    r.StartFrame = plan.StartFrame;
    r.ErrorCount = 0;
    // The statuses are filled with errors up front, so a packet that is not reached still reports
    // a failure. With 2 late packets out of 8, packets 0 and 1 are marked late and 2 to 7 not
    // accessed.
    for (ULONG i = 0; i < packets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& p = r.IsoPacket[i];
        if (ep.IsIn()) p.Length = 0;
        p.Status = i < plan.LatePackets ? USBD_STATUS_ISO_NOT_ACCESSED_LATE : USBD_STATUS_NOT_ACCESSED;
    }

    auto t = std::make_shared<Transfer>();
    t->Irp = irp;
    t->Urb = urb;
    t->Owner = pipe;
    t->Kind = TransferKind::Isochronous;
    t->Buffer = buffer;
    t->Length = r.TransferBufferLength;
    t->Plan = plan;
    t->Sizes = std::move(*sizes);
    // Late packets count as handled, so delivery to the device starts with the first one that can
    // still go out.
    t->Delivered = plan.LatePackets;
    // Asked for after all checks have passed, so a refused URB does not take a fault meant for a
    // real transfer.
    t->Fault = device_->Faults().TakeTransferFault(ep.Address);
    pipe->Pending.push_back(t);
    pipe->Schedule.Continues = true;
    // The maximum keeps the pipe's next free position from moving backwards when a transfer with
    // an explicit start frame lies before ones already planned.
    pipe->Schedule.Next = std::max(pipe->Schedule.Next, plan.Next);
    // Marked while lock_ is held. Deliver needs the lock before it completes the IRP, so
    // completion cannot overtake the marking.
    IoMarkIrpPending(irp);
    ArmTimer(plan.Due);
    return STATUS_PENDING;
}

// Hands the device each packet whose time on the bus is over, in order, continuing at t.Delivered.
// Both FinishIsoch and CancelPipe use it; lock_ must be held.
void HostControllerCore::DeliverDuePackets(Transfer& t, uint64_t now) {
    // A device hook may cancel this pipe and come back here; the flag stops it from delivering
    // packets inside a delivery.
    if (t.Delivering) return;
    t.Delivering = true;
    auto& r = t.Urb->UrbIsochronousTransfer;
    const EndpointInfo& ep = t.Owner->Endpoint;
    // The state is tested again for each packet because the hook for the previous one may have
    // ended the transfer.
    while (t.State == TransferState::Queued && t.Delivered < t.Sizes.size()) {
        const uint32_t i = t.Delivered;
        const uint64_t at = t.Plan.PacketMicroframe(i);
        // A packet is due when its slot has ended, not when it begins: one starting at microframe
        // 100 with a slot of 8 waits until 108.
        if (at + t.Plan.Slot > now) break;
        // Counted before the hook runs, so a cancel from inside the hook treats this packet as
        // delivered and goes on with the next.
        ++t.Delivered;
        USBD_ISO_PACKET_DESCRIPTOR& p = r.IsoPacket[i];
        uint8_t* data = t.Buffer != nullptr ? t.Buffer + p.Offset : nullptr;
        // An injected fault marks the packet without calling the device, and it takes precedence
        // over a stalled endpoint.
        if (t.Fault) {
            p.Status = t.Fault->UsbdStatus;
        } else if (device_->IsEndpointStalled(ep.Address)) {
            p.Status = USBD_STATUS_STALL_PID;
        } else if (!ep.IsIn()) {
            device_->OnOutPacket(ep.Address, counter_.TimeOf(at), data, t.Sizes[i]);
            p.Status = USBD_STATUS_SUCCESS;
        } else {
            InPacket in = device_->OnInPacket(ep.Address, counter_.TimeOf(at), data, t.Sizes[i]);
            // The model's reported length is cut to the packet's capacity, so the driver is not
            // told of more bytes than the packet has room for.
            p.Length = std::min(in.Length, t.Sizes[i]);
            p.Status = in.UsbdStatus;
        }
    }
    t.Delivering = false;
}

// Ends a transfer whose due time has come: delivers what remains, counts the failed packets and
// chooses the status of the whole URB.
void HostControllerCore::FinishIsoch(Transfer& t, uint64_t now) {
    DeliverDuePackets(t, now);
    if (t.State != TransferState::Queued) return;  // a hook ended it meanwhile
    auto& r = t.Urb->UrbIsochronousTransfer;
    ULONG errors = 0;
    bool stalled = false;
    for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
        if (USBD_ERROR(r.IsoPacket[i].Status)) ++errors;
        if (r.IsoPacket[i].Status == USBD_STATUS_STALL_PID) stalled = true;
    }
    r.ErrorCount = errors;
    // The first match decides: an injected fault, then a stall on even one packet, then failure of
    // all packets. Otherwise the URB succeeds despite single errors: 2 late packets out of 8 give
    // ErrorCount 2 and success, while 8 failures out of 8 give USBD_STATUS_ISOCH_REQUEST_FAILED.
    if (t.Fault)
        CompleteTransfer(t, t.Fault->UsbdStatus, t.Fault->IrpStatus);
    else if (stalled)
        CompleteTransfer(t, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    else if (errors == r.NumberOfPackets)
        CompleteTransfer(t, USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL);
    else
        CompleteTransfer(t, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Bulk and interrupt transfers

NTSTATUS HostControllerCore::BulkOrInterruptTransfer(PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    auto& r = urb->UrbBulkOrInterruptTransfer;
    std::unique_lock<std::recursive_mutex> lock(lock_);
    std::shared_ptr<Pipe> pipe = FindPipe(r.PipeHandle);
    if (!pipe) {
        lock.unlock();
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
    }
    const uint8_t type = pipe->Endpoint.Type();
    bool ok;
    uint8_t* buffer = ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
    if ((type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) || !ok) {
        lock.unlock();
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, pipe->Endpoint.Address);
    }

    // Worked out before the new transfer is added. Transfers that are merely waiting for their
    // completion do not count, as they need no more polls.
    bool idle = std::none_of(pipe->Pending.begin(), pipe->Pending.end(),
                             [](const std::shared_ptr<Transfer>& t) { return t->State == TransferState::Queued; });
    auto t = std::make_shared<Transfer>();
    t->Irp = irp;
    t->Urb = urb;
    t->Owner = pipe;
    t->Kind = TransferKind::Periodic;
    t->Buffer = buffer;
    t->Length = r.TransferBufferLength;
    t->Fault = device_->Faults().TakeTransferFault(pipe->Endpoint.Address);
    pipe->Pending.push_back(t);
    IoMarkIrpPending(irp);
    if (idle) {
        const uint64_t now = NowMicroframe();
        // The next multiple of the spacing strictly after now. With a spacing of 8, microframe 20
        // gives 24, and 24 gives 32.
        pipe->NextPoll = (now / pipe->PollSpacing + 1) * pipe->PollSpacing;
        // A timer already set for this time or earlier is enough, since PollPeriodic sets the next
        // one itself while work remains.
        if (pipe->PollTimerAt == 0 || pipe->PollTimerAt > pipe->NextPoll) {
            ArmTimer(pipe->NextPoll);
            pipe->PollTimerAt = pipe->NextPoll;
        }
    }
    return STATUS_PENDING;
}

// Serves the oldest queued transfer at each poll time up to now, and keeps one timer set while any
// remain. Needs lock_ held.
void HostControllerCore::PollPeriodic(Pipe& pipe, uint64_t now) {
    const EndpointInfo& ep = pipe.Endpoint;
    auto head = [&]() -> std::shared_ptr<Transfer> {
        // Finished transfers stay in Pending until Deliver removes them, so the first entry is not
        // necessarily the one to serve.
        for (auto& t : pipe.Pending)
            if (t->State == TransferState::Queued) return t;
        return nullptr;
    };
    if (pipe.PollTimerAt != 0 && pipe.PollTimerAt <= now) pipe.PollTimerAt = 0;  // it is firing now
    std::shared_ptr<Transfer> t;
    // A late timer makes up for missed polls: with NextPoll 24, a spacing of 8 and now at 40, it
    // polls for 24, 32 and 40.
    while (pipe.NextPoll <= now && (t = head())) {
        const uint64_t at = pipe.NextPoll;
        // Advanced before the device is called, so that a NAK, which leaves the loop body early,
        // moves on to the next interval and does not repeat this one.
        pipe.NextPoll += pipe.PollSpacing;
        auto& r = t->Urb->UrbBulkOrInterruptTransfer;
        if (t->Fault) {
            r.TransferBufferLength = 0;
            CompleteTransfer(*t, t->Fault->UsbdStatus, t->Fault->IrpStatus);
        } else if (device_->IsEndpointStalled(ep.Address)) {
            r.TransferBufferLength = 0;
            CompleteTransfer(*t, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        } else if (!ep.IsIn()) {
            // The whole buffer goes to the device in one call and one poll; it is not split by
            // packet size.
            device_->OnOutPacket(ep.Address, counter_.TimeOf(at), t->Buffer, t->Length);
            // The hook may have cancelled the transfer, and completing it again would post it
            // twice.
            if (t->State == TransferState::Queued) CompleteTransfer(*t, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        } else {
            InPacket in = device_->OnInPacket(ep.Address, counter_.TimeOf(at), t->Buffer, t->Length);
            if (t->State != TransferState::Queued || in.Nak) continue;  // nothing yet: ask again next interval
            r.TransferBufferLength = std::min<ULONG>(in.Length, t->Length);
            CompleteTransfer(*t, in.UsbdStatus, USBD_ERROR(in.UsbdStatus) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        }
    }
    // Without queued work no timer is set; the next submission finds the pipe idle and sets one.
    // The second test avoids a duplicate when a hook has already submitted and armed it.
    if (head() && pipe.PollTimerAt == 0) {
        ArmTimer(pipe.NextPoll);
        pipe.PollTimerAt = pipe.NextPoll;
    }
}

// ---------------------------------------------------------------------------------------------
// Abort, reset, cancellation

NTSTATUS HostControllerCore::AbortPipe(PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    // Zero doubles as "no such pipe" and selects the error status at the end; a real pipe supplies
    // its endpoint address.
    uint32_t key;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::shared_ptr<Pipe> pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (!pipe) {
            key = 0;
        } else {
            key = pipe->Endpoint.Address;
            CancelPipe(*pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, true);
            // Forgets the planned position, so the next isochronous transfer is scheduled afresh
            // and does not follow on from the cancelled ones.
            pipe->Schedule = IsoPipeSchedule{};
        }
    }
    // Queued behind the cancelled transfers of the same pipe, so they all reach the driver
    // before the abort itself does.
    return FinishUsbd(irp, urb, key == 0 ? USBD_STATUS_INVALID_PIPE_HANDLE : USBD_STATUS_SUCCESS, key);
}

// Serves several reset requests: clearStall acts on the device's endpoint, resetHost on the host's
// schedule. Queued transfers are not cancelled here.
NTSTATUS HostControllerCore::ResetPipe(PIRP irp, PURB urb, bool resetHost, bool clearStall) {
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST))
        return FinishUsbd(irp, urb, USBD_STATUS_INVALID_PARAMETER, 0);
    uint32_t key = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::shared_ptr<Pipe> pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe) {
            const EndpointInfo& ep = pipe->Endpoint;
            key = ep.Address;
            if (clearStall) {
                // Isochronous endpoints have no halt feature: only the host side is reset.
                if (ep.Type() != USB_ENDPOINT_TYPE_ISOCHRONOUS)
                    StandardOut(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, ep.Address);
                device_->ClearEndpointStall(ep.Address);
            }
            if (resetHost) {
                bool queued = std::any_of(pipe->Pending.begin(), pipe->Pending.end(), [](const std::shared_ptr<Transfer>& t) {
                    return t->State == TransferState::Queued;
                });
                // While transfers are queued, the schedule still describes the frames they occupy,
                // and later ones must be placed after them.
                if (!queued) pipe->Schedule = IsoPipeSchedule{};
                device_->OnPipeReset(ep.Address);
            }
        }
    }
    return FinishUsbd(irp, urb, key == 0 ? USBD_STATUS_INVALID_PIPE_HANDLE : USBD_STATUS_SUCCESS, key);
}

// Ends the transfers still queued on the pipe; those already completing keep their own status.
// Needs lock_ held.
void HostControllerCore::CancelPipe(Pipe& pipe, USBD_STATUS usbd, NTSTATUS status, bool deliverDue) {
    const uint64_t now = NowMicroframe();
    // Works on a copy, because a device hook called during delivery may change the pipe's list.
    std::vector<std::shared_ptr<Transfer>> pending(pipe.Pending.begin(), pipe.Pending.end());
    for (auto& t : pending) {
        if (t->State != TransferState::Queued) continue;
        if (t->Kind == TransferKind::Isochronous) {
            // What went over the bus before the cancel stays delivered.
            if (deliverDue) DeliverDuePackets(*t, now);
            if (t->State != TransferState::Queued) continue;
            auto& r = t->Urb->UrbIsochronousTransfer;
            ULONG errors = 0;
            for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
                // Delivered packets keep their own result and the rest take the cancel status.
                // With 3 of 8 delivered, packets 3 to 7 are overwritten and ErrorCount is at least
                // 5.
                if (i >= t->Delivered) r.IsoPacket[i].Status = usbd;
                if (USBD_ERROR(r.IsoPacket[i].Status)) ++errors;
            }
            r.ErrorCount = errors;
        } else {
            // Bulk and interrupt transfers move their data in a single poll, so one that is still
            // queued has moved nothing.
            t->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
        CompleteTransfer(*t, usbd, status);
    }
}

void HostControllerCore::CancelAllPipes(USBD_STATUS usbd, NTSTATUS status, bool deliverDue) {
    // Copied first, since a hook reached through CancelPipe may change pipes_ during the walk.
    std::vector<std::shared_ptr<Pipe>> pipes;
    for (auto& [handle, pipe] : pipes_) pipes.push_back(pipe);
    for (auto& pipe : pipes) CancelPipe(*pipe, usbd, status, deliverDue);
}

// Without an interface number all pipes go. This only makes the handles unknown to FindPipe and
// completes nothing, so the callers here cancel first.
void HostControllerCore::InvalidatePipes(std::optional<uint8_t> interfaceNumber) {
    for (auto it = pipes_.begin(); it != pipes_.end();) {
        if (!interfaceNumber || it->second->InterfaceNumber == *interfaceNumber)
            it = pipes_.erase(it);
        else
            ++it;
    }
}

// Records the outcome and posts the completion; the IRP itself is completed later by Deliver. The
// transfer must still be Queued and lock_ held. Changing the state first makes the other paths
// skip it from now on.
void HostControllerCore::CompleteTransfer(Transfer& t, USBD_STATUS usbd, NTSTATUS status) {
    t.State = TransferState::Completing;
    t.Urb->UrbHeader.Status = usbd;
    t.IrpStatus = status;
    std::shared_ptr<Transfer> self;
    // Finds the owning pointer so that the posted callback keeps the transfer, and through Owner
    // its pipe, alive.
    for (auto& p : t.Owner->Pending)
        if (p.get() == &t) self = p;
    // The endpoint address is the queue key, which lines this up with the aborts and resets
    // finished under the same key.
    queue_.Post(t.Owner->Endpoint.Address, [this, self] { Deliver(self); });
}

// Runs from the completion queue. The transfer leaves Pending under the lock, but the IRP is
// completed after its release, as the driver's completion routine may submit again at once.
void HostControllerCore::Deliver(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        Pipe& pipe = *t->Owner;
        pipe.Pending.remove(t);
        // With nothing left on the pipe the stream has a gap, so the next isochronous transfer no
        // longer counts as a continuation.
        if (pipe.Pending.empty()) pipe.Schedule.Continues = false;
    }
    PIRP irp = t->Irp;
    irp->IoStatus.Status = t->IrpStatus;
    irp->IoStatus.Information = 0;
    // Must be the last use of the IRP and its URB, because the driver may free or reuse them as
    // soon as it is told.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---------------------------------------------------------------------------------------------
// Time

void HostControllerCore::ArmTimer(uint64_t microframe) {
    const uint64_t serial = nextTimerSerial_++;
    const uint64_t deadline = counter_.StartOf(microframe);
    // Entered before Schedule is called, so OnTimer can find the serial even if the callback runs
    // before the clock id is known.
    timers_[serial] = {deadline, 0};
    // A weak pointer, so a timer still waiting does not keep the controller alive.
    std::weak_ptr<HostControllerCore> weak = weak_from_this();
    uint64_t id = MachineClock::Instance().Schedule(deadline, [weak, serial] {
        if (auto self = weak.lock()) self->OnTimer(serial);
    });
    // Looked up again because the timer may have fired and removed its entry by now.
    auto it = timers_.find(serial);
    if (it != timers_.end()) it->second.second = id;
}

void HostControllerCore::OnTimer(uint64_t serial) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = timers_.find(serial);
    // No entry means the timer was dropped after its callback had been set off, so there is
    // nothing to do.
    if (it == timers_.end()) return;
    timers_.erase(it);
    if (shutdown_) return;
    // The timer does not say which pipe it was for: whatever is due by now is processed, and a
    // timer that finds nothing due does no harm.
    ProcessDue(NowMicroframe());
}

void HostControllerCore::ProcessDue(uint64_t now) {
    // Both this list and the transfers below are copied, since device hooks may remove pipes or
    // end transfers during the walk; the state test then skips those already ended.
    std::vector<std::shared_ptr<Pipe>> pipes;
    for (auto& [handle, pipe] : pipes_) pipes.push_back(pipe);
    for (auto& pipe : pipes) {
        if (pipe->Endpoint.Type() == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            std::vector<std::shared_ptr<Transfer>> pending(pipe->Pending.begin(), pipe->Pending.end());
            for (auto& t : pending)
                if (t->State == TransferState::Queued && t->Plan.Due <= now) FinishIsoch(*t, now);
        } else {
            PollPeriodic(*pipe, now);
        }
    }
}

}  // namespace sim::usb
