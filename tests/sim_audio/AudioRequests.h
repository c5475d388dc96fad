// Sends class and vendor requests straight to a model, the way the host controller hands them
// over, and returns what came back.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/usb/DeviceModel.h"

namespace sim::usb::audio::test {

// What a device-to-host request brought back. Ack is false for any outcome other than an
// acknowledge.
struct Answer {
    bool Ack = false;
    std::vector<uint8_t> Bytes;
};

// The wanted length travels in the setup packet alone; the model fills the data stage. Bytes are
// returned even when the request was not acknowledged, so check Ack where that matters.
inline Answer Get(DeviceModel& device, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                  uint16_t wLength) {
    ControlTransfer t;
    t.Setup = {bmRequestType, bRequest, wValue, wIndex, wLength};
    Answer a;
    a.Ack = device.Control(t) == ControlOutcome::Ack;
    a.Bytes = t.In;
    return a;
}

// wLength is taken from the data, so the two always agree up to 65535 bytes.
inline bool Set(DeviceModel& device, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                const std::vector<uint8_t>& data) {
    ControlTransfer t;
    t.Setup = {bmRequestType, bRequest, wValue, wIndex, static_cast<uint16_t>(data.size())};
    t.Out = data;
    return device.Control(t) == ControlOutcome::Ack;
}

// Low byte first: Le(44100, 3) is 0x44, 0xAC, 0x00. Bytes past the fourth are written as 0,
// because shifting a 32-bit value by 32 or more is undefined.
inline std::vector<uint8_t> Le(uint32_t value, size_t bytes) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < bytes; ++i) v.push_back(i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
    return v;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// wValue and wIndex of an entity request.
constexpr uint16_t Value(uint8_t controlSelector, uint8_t channel = 0) {
    return static_cast<uint16_t>(controlSelector << 8 | channel);
}
// The entity goes in the high byte: Index(5) is 0x0500. Endpoint requests pass the endpoint
// address as wIndex instead.
constexpr uint16_t Index(uint8_t entityId, uint8_t interfaceNumber = 0) {
    return static_cast<uint16_t>(entityId << 8 | interfaceNumber);
}

}  // namespace sim::usb::audio::test
