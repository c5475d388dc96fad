// The framework of simulated USB devices: a device is data (its descriptors) plus behaviour
// (answers to control requests, what its endpoints do with data). The host controller hands
// every request and every packet to the model it has attached; tests read back what the device
// saw through the request log and the endpoint sinks.
//
// Control requests go, in this order, to: a planned fault (stall, short answer); the handler
// registered for the exact (bmRequestType, bRequest); the built-in standard requests (descriptors,
// configuration, interface, endpoint halt); HandleRequest, which subclasses override and which
// by default calls the catch-all handler or stalls. Every request is logged with its exact setup
// packet and data.
//
// Class behaviour (audio controls and the like) is not in here: concrete models add it as
// subclasses or as registered handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ControlRequest.h"
#include "DescriptorSet.h"
#include "EndpointStreams.h"
#include "FaultPlan.h"
#include "FrameCounter.h"

namespace sim::usb {

enum class UsbSpeed { Full, High };

class DeviceModel {
public:
    using ControlHandler = std::function<ControlOutcome(DeviceModel& device, ControlTransfer& transfer)>;

    DeviceModel(DescriptorSet descriptors, UsbSpeed speed);
    virtual ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    UsbSpeed Speed() const { return speed_; }
    bool IsHighSpeed() const { return speed_ == UsbSpeed::High; }

    // The descriptor bytes (a copy); replacing them takes effect with the next request.
    DescriptorSet Descriptors() const;
    void SetDescriptors(DescriptorSet descriptors);

    // --- control requests ---
    // The host controller's entry: runs the request through faults, handlers and the log.
    // On Ack, transfer.In holds the answer, at most wLength bytes.
    ControlOutcome Control(ControlTransfer& transfer);
    void OnRequest(uint8_t bmRequestType, uint8_t bRequest, ControlHandler handler);
    void OnAnyRequest(ControlHandler handler);
    // The built-in answers to standard requests, for handlers that change one detail and
    // defer to the default for the rest.
    ControlOutcome StandardRequest(ControlTransfer& transfer);
    std::vector<ControlRecord> RequestLog() const;
    void ClearRequestLog();

    // --- state the standard requests keep ---
    uint8_t Configuration() const;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;

    // --- endpoints ---
    // A stalled endpoint fails every transfer until the host clears it (pipe reset).
    void StallEndpoint(uint8_t address);
    void ClearEndpointStall(uint8_t address);
    bool IsEndpointStalled(uint8_t address) const;

    void SetOutSink(uint8_t address, std::shared_ptr<OutSink> sink);
    void SetInSource(uint8_t address, std::shared_ptr<InSource> source);
    // The sink or source in use (the default one is made on first use).
    std::shared_ptr<OutSink> Sink(uint8_t address);
    std::shared_ptr<InSource> Source(uint8_t address);
    // The default recording sink of an OUT endpoint; nullptr when a custom sink replaced it.
    std::shared_ptr<RecordingSink> Recording(uint8_t address);

    // Packets, called by the host controller in each endpoint's bus order. The defaults hand
    // them to the endpoint's sink or source.
    virtual void OnOutPacket(uint8_t address, const BusTime& time, const uint8_t* data, uint32_t length);
    virtual InPacket OnInPacket(uint8_t address, const BusTime& time, uint8_t* buffer, uint32_t capacity);

    // --- bus events ---
    // The port was reset and the device enumerated again: no configuration, alternates 0, no
    // stalls. Subclasses that keep more state extend it.
    virtual void OnBusReset();
    // The host reset a pipe (isochronous pipes send nothing to the device, so this is the only
    // sign of it).
    virtual void OnPipeReset(uint8_t address);

    FaultPlan& Faults() { return faults_; }

protected:
    virtual void OnConfigurationChanged(uint8_t value);
    virtual void OnInterfaceChanged(uint8_t interfaceNumber, uint8_t alternate);
    // Requests that no registered handler and no standard answer took.
    virtual ControlOutcome HandleRequest(ControlTransfer& transfer);

private:
    ControlOutcome GetDescriptor(ControlTransfer& t);
    ControlOutcome SetConfiguration(ControlTransfer& t);
    ControlOutcome SetInterface(ControlTransfer& t);
    ControlOutcome EndpointFeature(ControlTransfer& t, bool set);
    ControlOutcome GetStatus(ControlTransfer& t);
    void Log(const ControlTransfer& t, ControlOutcome outcome);

    const UsbSpeed speed_;
    FaultPlan faults_;

    mutable std::mutex lock_;  // everything below; never held while a handler or hook runs
    DescriptorSet descriptors_;
    std::map<std::pair<uint8_t, uint8_t>, ControlHandler> handlers_;
    ControlHandler catchAll_;
    std::vector<ControlRecord> log_;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::set<uint8_t> stalled_;
    std::map<uint8_t, std::shared_ptr<OutSink>> sinks_;
    std::map<uint8_t, std::shared_ptr<InSource>> sources_;
};

}  // namespace sim::usb
