/*
 * Each method assembles one descriptor body in wire order, starting at its subtype byte, and
 * appends it to the shared builder, so call order is descriptor order. The builder adds the two
 * leading bytes, length and type. Version checks choose between the UAC 1.0 and 2.0 layouts, which
 * differ in field order and width, not just in extra fields. The state kept between calls is the
 * header offset, which BeginControl sets and EndControl uses.
 */
#include "UacDescriptorWriter.h"

#include <UsbAudioClass.h>

namespace sim::usb::audio {

namespace {

// Appends the low bytes first and silently drops higher ones: 44100 (0xAC44) in 3 bytes becomes 44
// AC 00.
void Le(std::vector<uint8_t>& v, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

void UacDescriptorWriter::BeginControl(uint8_t interfaceNumber, uint8_t interfaceClass, uint8_t category,
                                       const std::vector<uint8_t>& streamingInterfaces) {
    b_.AddInterface(interfaceNumber, 0, interfaceClass, UAC_SUBCLASS_AUDIOCONTROL,
                    Uac2() ? UAC_PROTOCOL_IP_VERSION_02_00 : UAC_PROTOCOL_UNDEFINED);
    std::vector<uint8_t> body = {UAC_AC_HEADER};
    if (Uac2()) {
        Le(body, UAC_BCD_ADC_2_0, 2);
        body.push_back(category);
        Le(body, 0, 2);   // wTotalLength, patched by EndControl
        body.push_back(0);  // bmControls
    } else {
        Le(body, UAC_BCD_ADC_1_0, 2);
        Le(body, 0, 2);
        body.push_back(static_cast<uint8_t>(streamingInterfaces.size()));
        body.insert(body.end(), streamingInterfaces.begin(), streamingInterfaces.end());
    }
    // The offset is taken from the header, not from the interface descriptor before it, because
    // wTotalLength starts counting at the header.
    header_ = b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

// Must run after the last control entity and before the first StreamInterface call, or streaming
// descriptors would be counted too.
void UacDescriptorWriter::EndControl() {
    size_t total = b_.Size() - header_;
    // Length, type, subtype and the two-byte version fill offsets 0 to 4. UAC 1.0 has the total at
    // 5; UAC 2.0 puts the category there and the total at 6.
    b_.SetConfigWord(header_ + (Uac2() ? 6 : 5), static_cast<uint16_t>(total));
}

void UacDescriptorWriter::ClockSource(uint8_t id, uint8_t attributes, uint8_t controls, uint8_t assocTerminal) {
    b_.AddDescriptor(UAC_CS_INTERFACE, {UAC2_AC_CLOCK_SOURCE, id, attributes, controls, assocTerminal, 0});
}

// The pin list has variable length, so the controls byte comes after it and its position depends
// on the count: two inputs put it at descriptor offset 7.
void UacDescriptorWriter::ClockSelector(uint8_t id, const std::vector<uint8_t>& inputs, uint8_t controls) {
    std::vector<uint8_t> body = {UAC2_AC_CLOCK_SELECTOR, id, static_cast<uint8_t>(inputs.size())};
    body.insert(body.end(), inputs.begin(), inputs.end());
    body.push_back(controls);
    body.push_back(0);  // iClockSelector
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

// The channel mask is 4 bytes wide in UAC 2.0 but 2 in UAC 1.0, where bits above 15 are lost.
void UacDescriptorWriter::InputTerminal(uint8_t id, uint16_t type, uint8_t clockId, uint8_t channels,
                                        uint32_t channelConfig, uint16_t controls, uint8_t assocTerminal) {
    std::vector<uint8_t> body = {UAC_AC_INPUT_TERMINAL, id};
    Le(body, type, 2);
    body.push_back(assocTerminal);
    if (Uac2()) {
        body.push_back(clockId);
        body.push_back(channels);
        Le(body, channelConfig, 4);
        body.push_back(0);  // iChannelNames
        Le(body, controls, 2);
        body.push_back(0);  // iTerminal
    } else {
        body.push_back(channels);
        Le(body, channelConfig, 2);
        body.push_back(0);
        body.push_back(0);
    }
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

void UacDescriptorWriter::OutputTerminal(uint8_t id, uint16_t type, uint8_t sourceId, uint8_t clockId,
                                         uint16_t controls, uint8_t assocTerminal) {
    std::vector<uint8_t> body = {UAC_AC_OUTPUT_TERMINAL, id};
    Le(body, type, 2);
    body.push_back(assocTerminal);
    body.push_back(sourceId);
    if (Uac2()) {
        body.push_back(clockId);
        Le(body, controls, 2);
    }
    body.push_back(0);  // iTerminal
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

// No channel count is written; a host derives it from the descriptor length. Three masks make 18
// bytes in UAC 2.0 and, with one-byte controls, 10 in UAC 1.0, so the list needs one entry for the
// master plus one per channel.
void UacDescriptorWriter::FeatureUnit(uint8_t id, uint8_t sourceId, const std::vector<uint32_t>& controls,
                                      uint8_t controlSize) {
    std::vector<uint8_t> body = {UAC_AC_FEATURE_UNIT, id, sourceId};
    if (Uac2()) {
        for (uint32_t c : controls) Le(body, c, 4);
    } else {
        body.push_back(controlSize);
        for (uint32_t c : controls) Le(body, c, controlSize);
    }
    body.push_back(0);  // iFeature
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

void UacDescriptorWriter::StreamInterface(uint8_t number, uint8_t alternate, uint8_t interfaceClass) {
    b_.AddInterface(number, alternate, interfaceClass, UAC_SUBCLASS_AUDIOSTREAMING,
                    Uac2() ? UAC_PROTOCOL_IP_VERSION_02_00 : UAC_PROTOCOL_UNDEFINED);
}

void UacDescriptorWriter::General(uint8_t terminalLink, uint32_t formats, uint8_t channels, uint32_t channelConfig) {
    std::vector<uint8_t> body = {UAC_AS_GENERAL, terminalLink};
    if (Uac2()) {
        body.push_back(0);  // bmControls
        body.push_back(UAC_FORMAT_TYPE_I);
        Le(body, formats, 4);
        body.push_back(channels);
        Le(body, channelConfig, 4);
        body.push_back(0);  // iChannelNames
    } else {
        body.push_back(1);  // bDelay, in frames
        Le(body, formats, 2);
    }
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

void UacDescriptorWriter::FormatTypeI(uint8_t subslotSize, uint8_t bitResolution, uint8_t channels,
                                      const std::vector<uint32_t>& rates) {
    std::vector<uint8_t> body = {UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I};
    if (Uac2()) {
        body.push_back(subslotSize);
        body.push_back(bitResolution);
    } else {
        body.push_back(channels);
        body.push_back(subslotSize);
        body.push_back(bitResolution);
        // A count of 0 means a continuous range in UAC 1.0, so the list must hold at least one
        // rate here. Rates take 3 bytes: 96000 is written as 00 77 01.
        body.push_back(static_cast<uint8_t>(rates.size()));
        for (uint32_t r : rates) Le(body, r, 3);
    }
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

// Writes the UAC 1.0 layout whatever the writer's version, so it belongs to UAC 1.0 devices only.
// The 0 in the rate count's place announces the lower and upper bounds that follow.
void UacDescriptorWriter::FormatTypeIContinuous(uint8_t channels, uint8_t subframeSize, uint8_t bitResolution,
                                                uint32_t lower, uint32_t upper) {
    std::vector<uint8_t> body = {UAC_AS_FORMAT_TYPE, UAC_FORMAT_TYPE_I, channels, subframeSize, bitResolution, 0};
    Le(body, lower, 3);
    Le(body, upper, 3);
    b_.AddDescriptor(UAC_CS_INTERFACE, body);
}

void UacDescriptorWriter::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval,
                                   uint8_t refresh, uint8_t synchAddress) {
    // UAC 2.0 uses the standard 7-byte endpoint descriptor, so refresh and synchAddress are
    // ignored there.
    if (Uac2())
        b_.AddEndpoint(address, attributes, maxPacketSize, interval);
    else
        b_.AddEndpoint(address, attributes, maxPacketSize, interval, {refresh, synchAddress});
}

void UacDescriptorWriter::EndpointGeneral(uint8_t attributes) {
    // UAC 2.0 has an extra controls byte after the attributes, which makes the descriptor 8 bytes
    // instead of 7. The lock delay unit and value stay 0.
    if (Uac2())
        b_.AddDescriptor(UAC_CS_ENDPOINT, {UAC_EP_GENERAL, attributes, 0, 0, 0, 0});
    else
        b_.AddDescriptor(UAC_CS_ENDPOINT, {UAC_EP_GENERAL, attributes, 0, 0, 0});
}

}  // namespace sim::usb::audio
