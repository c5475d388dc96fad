/*
 * Serves the control requests and endpoint packets of one simulated device. Control picks a single
 * responder for a request, trims the answer and logs it; the standard requests among them update
 * the configuration, alternate settings and stalled endpoints that the accessors read and a bus
 * reset clears. That state sits behind lock_, which is not recursive, so it is released before any
 * handler, hook, sink or source runs and these can call back into the device. Packets go straight
 * to the endpoint's sink or source without a look at the configuration or the stall set.
 */
#include "DeviceModel.h"

#include <usbspec.h>

#include "ConfigurationView.h"

namespace sim::usb {

namespace {

constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

}  // namespace

DeviceModel::DeviceModel(DescriptorSet descriptors, UsbSpeed speed)
    : speed_(speed), descriptors_(std::move(descriptors)) {}

DeviceModel::~DeviceModel() = default;

DescriptorSet DeviceModel::Descriptors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return descriptors_;
}

// Leaves the selected configuration, alternates and stalls as they are; later SET_CONFIGURATION
// and SET_INTERFACE requests are checked against the new bytes.
void DeviceModel::SetDescriptors(DescriptorSet descriptors) {
    std::lock_guard<std::mutex> guard(lock_);
    descriptors_ = std::move(descriptors);
}

// A second registration for the same pair replaces the first. Registering an empty function brings
// the built-in path back, because Control tests the handler before calling it.
void DeviceModel::OnRequest(uint8_t bmRequestType, uint8_t bRequest, ControlHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[{bmRequestType, bRequest}] = std::move(handler);
}

void DeviceModel::OnAnyRequest(ControlHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    catchAll_ = std::move(handler);
}

ControlOutcome DeviceModel::Control(ControlTransfer& t) {
    t.In.clear();
    // Taking the fault uses up one of its planned occurrences, even for a short answer whose
    // request then stalls. A planned stall returns before any handler runs, so the device state
    // stays untouched.
    std::optional<ControlFault> fault = faults_.TakeControlFault(t.Setup);
    if (fault && fault->Stall) {
        Log(t, ControlOutcome::Stall);
        return ControlOutcome::Stall;
    }

    // Copied out under the lock and called after it is released, so a handler may use the locking
    // accessors or even replace its own registration while it runs.
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = handlers_.find({t.Setup.bmRequestType, t.Setup.bRequest});
        if (it != handlers_.end()) handler = it->second;
    }
    ControlOutcome outcome;
    if (handler) {
        outcome = handler(*this, t);
    } else if (t.Setup.Type() == 0) {
        // A standard request that stalls here ends here; it is not passed on to HandleRequest.
        outcome = StandardRequest(t);
    } else {
        outcome = HandleRequest(t);
    }

    if (outcome == ControlOutcome::Ack) {
        if (!t.Setup.IsIn()) t.In.clear();
        // Responders may return the full data, as the cut happens here: an 18-byte device
        // descriptor asked for with wLength 8 gives 8 bytes, and a planned MaxBytes of 4 then
        // leaves 4.
        if (t.In.size() > t.Setup.wLength) t.In.resize(t.Setup.wLength);
        if (fault && t.In.size() > fault->MaxBytes) t.In.resize(fault->MaxBytes);
    } else {
        t.In.clear();
    }
    // Logged after trimming, so the record holds the bytes the host got and not what the handler
    // produced.
    Log(t, outcome);
    return outcome;
}

void DeviceModel::Log(const ControlTransfer& t, ControlOutcome outcome) {
    ControlRecord r;
    r.Setup = t.Setup;
    r.Out = t.Out;
    r.In = t.In;
    r.Outcome = outcome;
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(std::move(r));
}

std::vector<ControlRecord> DeviceModel::RequestLog() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

void DeviceModel::ClearRequestLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

// An override that does not call this base version also switches off the catch-all handler.
ControlOutcome DeviceModel::HandleRequest(ControlTransfer& t) {
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handler = catchAll_;
    }
    return handler ? handler(*this, t) : ControlOutcome::Stall;
}

ControlOutcome DeviceModel::StandardRequest(ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
        return s.IsIn() ? GetDescriptor(t) : ControlOutcome::Stall;
    case USB_REQUEST_SET_CONFIGURATION:
        return s.Recipient() == kRecipientDevice ? SetConfiguration(t) : ControlOutcome::Stall;
    case USB_REQUEST_GET_CONFIGURATION: {
        std::lock_guard<std::mutex> guard(lock_);
        t.In = {configuration_};
        return ControlOutcome::Ack;
    }
    case USB_REQUEST_SET_INTERFACE:
        return s.Recipient() == kRecipientInterface ? SetInterface(t) : ControlOutcome::Stall;
    case USB_REQUEST_GET_INTERFACE:
        if (s.Recipient() != kRecipientInterface) return ControlOutcome::Stall;
        // AlternateSetting takes lock_ itself, so this case must not hold it. An interface never
        // switched, or not present at all, reads as 0.
        t.In = {AlternateSetting(static_cast<uint8_t>(s.wIndex))};
        return ControlOutcome::Ack;
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        // Endpoint halt is the one feature with state behind it. Device features are acknowledged
        // without being stored, and everything else stalls.
        if (s.Recipient() == kRecipientEndpoint && s.wValue == USB_FEATURE_ENDPOINT_STALL)
            return EndpointFeature(t, s.bRequest == USB_REQUEST_SET_FEATURE);
        return s.Recipient() == kRecipientDevice ? ControlOutcome::Ack : ControlOutcome::Stall;
    case USB_REQUEST_GET_STATUS:
        return GetStatus(t);
    case USB_REQUEST_SET_ADDRESS:
        return ControlOutcome::Ack;
    default:
        return ControlOutcome::Stall;
    }
}

ControlOutcome DeviceModel::GetDescriptor(ControlTransfer& t) {
    uint8_t type = static_cast<uint8_t>(t.Setup.wValue >> 8);
    // The high byte of wValue is the type and the low byte the index: 0x0302 asks for string
    // descriptor 2.
    uint8_t index = static_cast<uint8_t>(t.Setup.wValue & 0xFF);
    std::lock_guard<std::mutex> guard(lock_);
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        t.In = descriptors_.Device;
        return ControlOutcome::Ack;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        // The device holds one configuration.
        if (index != 0) return ControlOutcome::Stall;
        t.In = descriptors_.Configuration;
        return ControlOutcome::Ack;
    case USB_STRING_DESCRIPTOR_TYPE: {
        auto it = descriptors_.Strings.find(index);
        if (it == descriptors_.Strings.end()) return ControlOutcome::Stall;
        t.In = it->second;
        return ControlOutcome::Ack;
    }
    default:
        return ControlOutcome::Stall;
    }
}

ControlOutcome DeviceModel::SetConfiguration(ControlTransfer& t) {
    uint8_t value = static_cast<uint8_t>(t.Setup.wValue & 0xFF);
    {
        std::lock_guard<std::mutex> guard(lock_);
        ConfigurationView view(descriptors_.Configuration);
        // Value 0 unconfigures the device and needs no descriptor. Any other value must equal the
        // one in the configuration header, so a block without a readable header can't be selected.
        if (value != 0 && (!view.HasHeader() || view.ConfigurationValue() != value)) return ControlOutcome::Stall;
        configuration_ = value;
        // Selecting a configuration, even the current one again, puts every interface back to
        // alternate 0 and ends all stalls.
        alternates_.clear();
        stalled_.clear();
    }
    // Called with the lock released and the new state in place, so an override can read
    // Configuration() and the rest.
    OnConfigurationChanged(value);
    return ControlOutcome::Ack;
}

ControlOutcome DeviceModel::SetInterface(ControlTransfer& t) {
    uint8_t iface = static_cast<uint8_t>(t.Setup.wIndex & 0xFF);
    uint8_t alt = static_cast<uint8_t>(t.Setup.wValue & 0xFF);
    {
        std::lock_guard<std::mutex> guard(lock_);
        ConfigurationView view(descriptors_.Configuration);
        // Needs a selected configuration and an interface descriptor with exactly this number and
        // alternate; on a stall the old alternate stays.
        if (configuration_ == 0 || view.Find(iface, alt) == nullptr) return ControlOutcome::Stall;
        alternates_[iface] = alt;
    }
    OnInterfaceChanged(iface, alt);
    return ControlOutcome::Ack;
}

ControlOutcome DeviceModel::EndpointFeature(ControlTransfer& t, bool set) {
    // The address keeps its direction bit, so 0x01 and 0x81 stall independently.
    uint8_t address = static_cast<uint8_t>(t.Setup.wIndex & 0xFF);
    if (set)
        StallEndpoint(address);
    else
        ClearEndpointStall(address);
    return ControlOutcome::Ack;
}

ControlOutcome DeviceModel::GetStatus(ControlTransfer& t) {
    uint16_t status = 0;
    if (t.Setup.Recipient() == kRecipientEndpoint)
        status = IsEndpointStalled(static_cast<uint8_t>(t.Setup.wIndex & 0xFF)) ? 1 : 0;
    else if (t.Setup.Recipient() != kRecipientDevice && t.Setup.Recipient() != kRecipientInterface)
        return ControlOutcome::Stall;
    // Two bytes, low byte first: a stalled endpoint answers 01 00. Devices and interfaces report
    // 0.
    t.In = {static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8)};
    return ControlOutcome::Ack;
}

uint8_t DeviceModel::Configuration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

uint8_t DeviceModel::AlternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

void DeviceModel::StallEndpoint(uint8_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    stalled_.insert(address);
}

void DeviceModel::ClearEndpointStall(uint8_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    stalled_.erase(address);
}

bool DeviceModel::IsEndpointStalled(uint8_t address) const {
    std::lock_guard<std::mutex> guard(lock_);
    return stalled_.count(address) != 0;
}

void DeviceModel::SetOutSink(uint8_t address, std::shared_ptr<OutSink> sink) {
    std::lock_guard<std::mutex> guard(lock_);
    sinks_[address] = std::move(sink);
}

void DeviceModel::SetInSource(uint8_t address, std::shared_ptr<InSource> source) {
    std::lock_guard<std::mutex> guard(lock_);
    sources_[address] = std::move(source);
}

std::shared_ptr<OutSink> DeviceModel::Sink(uint8_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    // Indexing adds an empty entry for a new address, and a null sink set by the caller looks the
    // same, so both get the default recorder. The returned pointer keeps the sink alive if another
    // thread replaces it during a packet.
    std::shared_ptr<OutSink>& s = sinks_[address];
    if (!s) s = std::make_shared<RecordingSink>();
    return s;
}

std::shared_ptr<InSource> DeviceModel::Source(uint8_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<InSource>& s = sources_[address];
    if (!s) s = std::make_shared<CounterSource>();
    return s;
}

std::shared_ptr<RecordingSink> DeviceModel::Recording(uint8_t address) {
    // Creates the default recorder if the endpoint has no sink yet, so a test can fetch it before
    // any data flows.
    return std::dynamic_pointer_cast<RecordingSink>(Sink(address));
}

void DeviceModel::OnOutPacket(uint8_t address, const BusTime& time, const uint8_t* data, uint32_t length) {
    Sink(address)->Receive(time, data, length);
}

InPacket DeviceModel::OnInPacket(uint8_t address, const BusTime& time, uint8_t* buffer, uint32_t capacity) {
    InPacket p = Source(address)->Produce(time, buffer, capacity);
    if (p.Length > capacity) p.Length = capacity;  // a source cannot send more than the slot holds
    return p;
}

// Descriptors, handlers, the log, sinks and sources survive a reset. OnConfigurationChanged is not
// called, so a subclass with state of its own must override this and call the base.
void DeviceModel::OnBusReset() {
    std::lock_guard<std::mutex> guard(lock_);
    configuration_ = 0;
    alternates_.clear();
    stalled_.clear();
}

void DeviceModel::OnPipeReset(uint8_t) {}
void DeviceModel::OnConfigurationChanged(uint8_t) {}
void DeviceModel::OnInterfaceChanged(uint8_t, uint8_t) {}

}  // namespace sim::usb
