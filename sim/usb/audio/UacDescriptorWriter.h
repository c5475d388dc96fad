// Writes USB Audio Class descriptors into a DescriptorBuilder, byte-exact for UAC 1.0 and 2.0,
// so a device is described by what it has instead of by raw bytes. The AudioControl header's
// wTotalLength is filled in by EndControl from what was written between the two calls.
//
//   UacDescriptorWriter w(builder, UacVersion::Uac2);
//   w.BeginControl(0);
//   w.ClockSource(5, 0x03, 0x07);
//   w.InputTerminal(1, 0x0101, /*clock*/ 5, 2, 0x3);
//   ...
//   w.EndControl();
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AudioFunction.h"
#include "sim/usb/DescriptorBuilder.h"

namespace sim::usb::audio {

class UacDescriptorWriter {
public:
    UacDescriptorWriter(DescriptorBuilder& builder, UacVersion version) : b_(builder), version_(version) {}

    DescriptorBuilder& Builder() { return b_; }
    UacVersion Version() const { return version_; }

    // --- AudioControl ---
    // The AudioControl interface (alternate 0, no endpoints) and its HEADER. UAC 2.0 takes the
    // function category; UAC 1.0 lists the streaming interfaces in baInterfaceNr.
    void BeginControl(uint8_t interfaceNumber, uint8_t interfaceClass = 0x01, uint8_t category = 0x0A,
                      const std::vector<uint8_t>& streamingInterfaces = {});
    // Patches the header's wTotalLength to cover everything written since BeginControl.
    void EndControl();
    size_t HeaderOffset() const { return header_; }

    // UAC 2.0 entities.
    void ClockSource(uint8_t id, uint8_t attributes, uint8_t controls, uint8_t assocTerminal = 0);
    void ClockSelector(uint8_t id, const std::vector<uint8_t>& inputs, uint8_t controls);
    // Terminals in both versions: clockId and controls are UAC 2.0 only.
    void InputTerminal(uint8_t id, uint16_t type, uint8_t clockId, uint8_t channels, uint32_t channelConfig,
                       uint16_t controls = 0, uint8_t assocTerminal = 0);
    void OutputTerminal(uint8_t id, uint16_t type, uint8_t sourceId, uint8_t clockId, uint16_t controls = 0,
                        uint8_t assocTerminal = 0);
    // bmaControls per channel, master first. UAC 1.0 writes each in `controlSize` bytes.
    void FeatureUnit(uint8_t id, uint8_t sourceId, const std::vector<uint32_t>& controls, uint8_t controlSize = 1);

    // --- AudioStreaming ---
    void StreamInterface(uint8_t number, uint8_t alternate, uint8_t interfaceClass = 0x01);
    // UAC 2.0: bmFormats and the channel cluster; UAC 1.0: wFormatTag (formats) and bDelay 1.
    void General(uint8_t terminalLink, uint32_t formats, uint8_t channels, uint32_t channelConfig);
    // Type I. UAC 2.0 ignores channels and rates; UAC 1.0 lists the discrete rates.
    void FormatTypeI(uint8_t subslotSize, uint8_t bitResolution, uint8_t channels = 0,
                     const std::vector<uint32_t>& rates = {});
    void FormatTypeIContinuous(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution, uint32_t lower,
                               uint32_t upper);
    // An isochronous endpoint: UAC 1.0 endpoints are 9 bytes (bRefresh, bSynchAddress).
    void Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval, uint8_t refresh = 0,
                  uint8_t synchAddress = 0);
    // CS_ENDPOINT EP_GENERAL; UAC 1.0 bmAttributes bit 0 is the sampling frequency control.
    void EndpointGeneral(uint8_t attributes = 0);

private:
    bool Uac2() const { return version_ == UacVersion::Uac2; }

    DescriptorBuilder& b_;
    UacVersion version_;
    size_t header_ = 0;
};

}  // namespace sim::usb::audio
