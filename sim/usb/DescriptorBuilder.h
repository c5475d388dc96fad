// Builds a device's descriptors in code. Lengths are computed: every bLength, the
// configuration's wTotalLength and bNumInterfaces, each interface's bNumEndpoints. Any byte can
// be overridden afterwards (the overrides are applied after the computed fields), and the block
// can be cut short, so malformed devices are as easy to describe as good ones.
//
//   DescriptorBuilder b;
//   b.SetDevice({.bcdUSB = 0x0200, .idVendor = 0x1234, .idProduct = 0x5678});
//   b.AddInterface(0, 0, 0x01, 0x02, 0x20);
//   b.AddInterface(0, 1, 0x01, 0x02, 0x20);
//   size_t header = b.AddDescriptor(0x24, {0x01, 0x01, 0x00});   // class-specific, raw body
//   b.AddEndpoint(0x01, 0x05, 192, 1);
//   b.SetConfigWord(header + 5, 0xFFFF);                          // a lie, on purpose
//   DescriptorSet set = b.Build();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DescriptorSet.h"

namespace sim::usb {

class DescriptorBuilder {
public:
    struct DeviceFields {
        uint16_t bcdUSB = 0x0200;
        uint8_t bDeviceClass = 0;
        uint8_t bDeviceSubClass = 0;
        uint8_t bDeviceProtocol = 0;
        uint8_t bMaxPacketSize0 = 64;
        uint16_t idVendor = 0;
        uint16_t idProduct = 0;
        uint16_t bcdDevice = 0x0100;
        uint8_t iManufacturer = 0;
        uint8_t iProduct = 0;
        uint8_t iSerialNumber = 0;
        uint8_t bNumConfigurations = 1;
    };

    DescriptorBuilder();

    DescriptorBuilder& SetDevice(const DeviceFields& fields);
    DescriptorBuilder& SetConfiguration(uint8_t bConfigurationValue = 1, uint8_t bmAttributes = 0x80,
                                        uint8_t bMaxPower = 50, uint8_t iConfiguration = 0);

    // Each Add returns the offset of the new descriptor in the configuration block.
    size_t AddInterfaceAssociation(uint8_t firstInterface, uint8_t count, uint8_t functionClass,
                                   uint8_t functionSubClass, uint8_t functionProtocol, uint8_t iFunction = 0);
    size_t AddInterface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subClass,
                        uint8_t protocol, uint8_t iInterface = 0);
    // A standard endpoint descriptor; `extra` bytes follow the seven standard ones (e.g. the
    // bRefresh and bSynchAddress of a 9-byte audio endpoint) and are counted in bLength.
    size_t AddEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval,
                       const std::vector<uint8_t>& extra = {});
    // Any descriptor: bLength = 2 + body size, then bDescriptorType, then the body.
    size_t AddDescriptor(uint8_t type, const std::vector<uint8_t>& body);
    // Bytes taken exactly as given (nothing computed).
    size_t AddRaw(const std::vector<uint8_t>& bytes);

    // Bytes of the configuration block so far.
    size_t Size() const { return config_.size(); }

    // Overrides, applied after the computed fields; a later override of a byte wins.
    DescriptorBuilder& SetConfigByte(size_t offset, uint8_t value);
    DescriptorBuilder& SetConfigWord(size_t offset, uint16_t value);
    DescriptorBuilder& SetDeviceByte(size_t offset, uint8_t value);
    // The configuration block the device holds ends after `length` bytes (wTotalLength keeps
    // the computed value unless overridden).
    DescriptorBuilder& TruncateConfiguration(size_t length);

    DescriptorBuilder& SetLanguageIds(const std::vector<uint16_t>& languages);
    DescriptorBuilder& SetString(uint8_t index, const std::u16string& text);
    DescriptorBuilder& SetStringBytes(uint8_t index, const std::vector<uint8_t>& bytes);

    DescriptorSet Build() const;

private:
    struct Override {
        bool device;
        size_t offset;
        uint8_t value;
    };
    size_t Append(const std::vector<uint8_t>& bytes);

    DeviceFields device_;
    uint8_t configValue_ = 1, configAttributes_ = 0x80, configPower_ = 50, configString_ = 0;
    std::vector<uint8_t> config_;         // header placeholder + descriptors as added
    std::vector<size_t> interfaceOffsets_;
    std::vector<Override> overrides_;
    size_t truncateAt_ = SIZE_MAX;
    DescriptorSet strings_;               // only Strings is used
};

}  // namespace sim::usb
