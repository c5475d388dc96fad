/*
 * Forwards the public interface to a HostControllerCore, which holds all the state; the header
 * needs only a forward declaration of it. The constructor builds the core and then its PDO, and
 * the destructor shuts the core down. The calls in between add no locking or checks of their own.
 */
#include "UsbHostController.h"

#include "HostControllerCore.h"
#include "sim/kernel/Thread.h"

namespace sim::usb {

UsbHostController::UsbHostController(std::shared_ptr<DeviceModel> device, const Options& options)
    : core_(std::make_shared<HostControllerCore>(std::move(device), options)) {
    // Runs once core_ is fully built. A failure goes to BugCheck instead of back to the caller,
    // since a constructor has no status to return.
    if (!NT_SUCCESS(core_->CreatePdo())) BugCheck("the simulated host controller could not create its PDO");
}

UsbHostController::~UsbHostController() {
    // Called explicitly because core_ is a shared pointer: releasing this reference would not end
    // the core while another holder remains. The member itself is released only after this body.
    core_->Shutdown();
}

PDEVICE_OBJECT UsbHostController::Pdo() const { return core_->Pdo(); }
// A plain reference, like the one from Counter: it keeps nothing alive, so don't hold on to it
// beyond the controller's lifetime.
DeviceModel& UsbHostController::Device() const { return core_->Device(); }
bool UsbHostController::IsHighSpeed() const { return core_->IsHighSpeed(); }
const FrameCounter& UsbHostController::Counter() const { return core_->Counter(); }
// Converts the absolute microframe to a 32-bit frame number, which depends on the initial frame
// and can wrap. Measure elapsed time with CurrentMicroframe instead.
uint32_t UsbHostController::CurrentFrame() const { return core_->Counter().FrameNumber(core_->NowMicroframe()); }
uint64_t UsbHostController::CurrentMicroframe() const { return core_->NowMicroframe(); }
void UsbHostController::SetSynchronousCompletion(bool on) { core_->SetSynchronousCompletion(on); }
void UsbHostController::HoldCompletions(bool hold) { core_->HoldCompletions(hold); }
bool UsbHostController::WaitForIdle(unsigned timeoutMs) { return core_->WaitForIdle(timeoutMs); }
uint64_t UsbHostController::CompletionsDelivered() const { return core_->CompletionsDelivered(); }
void UsbHostController::SurpriseRemove(NTSTATUS status) { core_->SurpriseRemove(status); }
bool UsbHostController::IsRemoved() const { return core_->IsRemoved(); }
uint32_t UsbHostController::ReenumerationCount() const { return core_->ReenumerationCount(); }
void UsbHostController::SetReenumerationHook(std::function<void()> hook) { core_->SetReenumerationHook(std::move(hook)); }
void UsbHostController::SetBusInterfaceMode(BusInterfaceMode mode, NTSTATUS failure) {
    core_->SetBusInterfaceMode(mode, failure);
}
uint32_t UsbHostController::BusInterfaceQueries() const { return core_->BusInterfaceQueries(); }
long UsbHostController::BusInterfaceReferences() const { return core_->BusInterfaceReferences(); }
bool UsbHostController::IsConfigured() const { return core_->IsConfigured(); }
USBD_CONFIGURATION_HANDLE UsbHostController::ConfigurationHandle() const { return core_->ConfigurationHandle(); }
size_t UsbHostController::OpenPipeCount() const { return core_->OpenPipeCount(); }
bool UsbHostController::IsPipeHandleValid(USBD_PIPE_HANDLE handle) const { return core_->IsPipeHandleValid(handle); }
size_t UsbHostController::PendingTransfers(uint8_t endpointAddress) const {
    return core_->PendingTransfers(endpointAddress);
}

}  // namespace sim::usb
