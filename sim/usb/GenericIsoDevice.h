// A small built-in device for the bus-level tests: vendor-specific interface 0 with alternate 0
// (no endpoints) and alternate 1 (isochronous OUT 0x01 and isochronous IN 0x82), and
// interface 1 with an interrupt IN endpoint 0x83. Class and vendor requests act as a memory:
// an OUT request stores its data under (request type, request, wValue, wIndex) and the IN
// request of the same type, request, value and index reads it back; an IN request with nothing
// stored stalls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "DeviceModel.h"

namespace sim::usb {

class GenericIsoDevice : public DeviceModel {
public:
    static constexpr uint16_t kVendorId = 0x1209;
    static constexpr uint16_t kProductId = 0x0001;
    static constexpr uint8_t kStreamInterface = 0;
    static constexpr uint8_t kInterruptInterface = 1;
    static constexpr uint8_t kIsoOut = 0x01;
    static constexpr uint8_t kIsoIn = 0x82;
    static constexpr uint8_t kInterruptIn = 0x83;

    struct Options {
        UsbSpeed Speed = UsbSpeed::Full;
        uint16_t OutMaxPacket = 192;
        uint16_t InMaxPacket = 192;
        uint8_t Interval = 1;           // bInterval of both isochronous endpoints
        uint8_t InterruptInterval = 0;  // 0: one packet per ms at either speed
    };

    GenericIsoDevice() : GenericIsoDevice(Options{}) {}
    explicit GenericIsoDevice(const Options& options);

    // The descriptors the device is built with, for tests that start from them and break a byte.
    static DescriptorSet BuildDescriptors(const Options& options);

protected:
    ControlOutcome HandleRequest(ControlTransfer& transfer) override;

private:
    using Key = std::tuple<uint8_t, uint8_t, uint16_t, uint16_t>;
    std::mutex memoryLock_;
    std::map<Key, std::vector<uint8_t>> memory_;
};

}  // namespace sim::usb
