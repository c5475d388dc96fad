// The usual shape of an AudioStreaming interface, written in one call: alternate 0 without
// endpoints, then one alternate per sample format, each with AS_GENERAL, a type I format, its
// isochronous data endpoint with EP_GENERAL and, where asked, an explicit feedback (UAC 2.0) or
// synch (UAC 1.0) endpoint. wMaxPacketSize is sized for the highest rate plus one spare frame.
#pragma once

#include <cstdint>
#include <vector>

#include "UacDescriptorWriter.h"

namespace sim::usb::audio {

struct SampleFormat {
    uint8_t SubslotSize = 0;    // bytes per sample
    uint8_t BitResolution = 0;
};

struct StreamLayout {
    uint8_t Number = 0;
    uint8_t InterfaceClass = 0x01;      // 0xFF for vendor-class devices
    uint8_t TerminalLink = 0;
    uint8_t Channels = 2;
    uint32_t ChannelConfig = 0x3;       // front left, front right
    std::vector<SampleFormat> Formats = {};  // alternates 1, 2, ...
    uint16_t FormatTag = 0x0001;        // UAC 1.0 wFormatTag; UAC 2.0 writes bmFormats PCM
    // UAC 1.0 discrete rates, also the highest rate the packet size is made for.
    std::vector<uint32_t> Rates = {};
    uint32_t MaxRate = 0;               // UAC 2.0: the clock's highest rate
    uint8_t DataEndpoint = 0;
    uint8_t DataAttributes = 0x05;      // isochronous, asynchronous, data
    uint8_t Interval = 1;
    uint8_t EndpointGeneralAttributes = 0;
    uint8_t FeedbackEndpoint = 0;       // 0: none
    uint8_t FeedbackInterval = 4;       // UAC 2.0 bInterval of the feedback endpoint
    uint8_t FeedbackRefresh = 5;        // UAC 1.0 bRefresh of the synch endpoint (2^5 ms)
    bool HighSpeed = true;
};

// Largest packet of one service interval: the frames the highest rate delivers in it, one more
// for the fractional ones, times the frame size.
uint16_t MaxPacketFor(uint32_t rate, uint8_t channels, uint8_t subslot, uint8_t interval, bool highSpeed);

void WriteStreamInterface(UacDescriptorWriter& writer, const StreamLayout& layout);

}  // namespace sim::usb::audio
