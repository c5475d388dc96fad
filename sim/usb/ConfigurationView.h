// A bounded reading of a device's configuration block: which interfaces and alternate settings
// it has and which endpoints each alternate declares. The bytes may be malformed (they come from
// a device model that tests can break on purpose), so the walk stops at a descriptor with
// bLength below 2 or one that runs past the block, and never reads outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::usb {

struct EndpointInfo {
    uint8_t Address = 0;
    uint8_t Attributes = 0;
    uint16_t MaxPacketSize = 0;  // wMaxPacketSize as declared (high-speed multiplier bits included)
    uint8_t Interval = 0;
    size_t Offset = 0;           // of the endpoint descriptor in the block

    uint8_t Type() const { return Attributes & 0x03; }
    bool IsIn() const { return (Address & 0x80) != 0; }
    // Bytes one (micro)frame may carry: the size bits times the transactions per microframe.
    uint32_t BytesPerInterval() const;
};

struct AlternateInfo {
    uint8_t InterfaceNumber = 0;
    uint8_t AlternateSetting = 0;
    uint8_t Class = 0;
    uint8_t SubClass = 0;
    uint8_t Protocol = 0;
    uint8_t DeclaredEndpoints = 0;          // bNumEndpoints
    size_t Offset = 0;
    std::vector<EndpointInfo> Endpoints;    // at most bNumEndpoints, those actually present
};

class ConfigurationView {
public:
    explicit ConfigurationView(const std::vector<uint8_t>& block);

    bool HasHeader() const { return hasHeader_; }
    uint8_t ConfigurationValue() const { return configurationValue_; }
    uint8_t NumInterfaces() const { return numInterfaces_; }
    const std::vector<AlternateInfo>& Alternates() const { return alternates_; }
    const AlternateInfo* Find(uint8_t interfaceNumber, uint8_t alternate) const;
    // The endpoint with this address in any alternate (first match), or nullptr.
    const EndpointInfo* FindEndpoint(uint8_t address) const;

private:
    bool hasHeader_ = false;
    uint8_t configurationValue_ = 0;
    uint8_t numInterfaces_ = 0;
    std::vector<AlternateInfo> alternates_;
};

}  // namespace sim::usb
