// A control transfer as a simulated device sees it: the exact setup packet, the data stage
// that came from the host, and the answer the device gives.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::usb {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool IsIn() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 0x3; }       // 0 standard, 1 class, 2 vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; }        // 0 device, 1 interface, 2 endpoint, 3 other
    bool operator==(const SetupPacket&) const = default;
};

enum class ControlOutcome { Ack, Stall };

struct ControlTransfer {
    SetupPacket Setup;
    std::vector<uint8_t> Out;  // data stage from the host (OUT requests)
    std::vector<uint8_t> In;   // the device's answer (IN requests); cut to wLength afterwards
};

// One entry of a device's request log.
struct ControlRecord {
    SetupPacket Setup;
    std::vector<uint8_t> Out;  // data the host sent
    std::vector<uint8_t> In;   // data the device returned (after truncation)
    ControlOutcome Outcome = ControlOutcome::Ack;
};

}  // namespace sim::usb
