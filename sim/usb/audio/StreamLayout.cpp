/*
 * Turns a compact layout into the descriptors of one streaming interface. WriteStreamInterface
 * takes the highest of MaxRate and Rates and has MaxPacketFor size the data endpoint of each
 * format for it. The writer calls follow descriptor order: each alternate, then its class
 * descriptors, then its endpoints.
 */
#include "StreamLayout.h"

#include <UsbAudioClass.h>

#include <algorithm>

namespace sim::usb::audio {

uint16_t MaxPacketFor(uint32_t rate, uint8_t channels, uint8_t subslot, uint8_t interval, bool highSpeed) {
    uint64_t periods = 1;  // (micro)frames per packet
    // The interval is an exponent: 4 means 2^3 = 8 periods. 0 counts as 1, and the shift stops at
    // 15.
    if (interval > 1) periods = uint64_t{1} << std::min<uint8_t>(interval - 1, 15);
    uint64_t perSecond = highSpeed ? 8000 : 1000;
    // Rounds up before adding the spare frame: 44100 Hz at high speed is 5.5 frames per
    // microframe, so 6 + 1 = 7.
    uint64_t frames = (uint64_t{rate} * periods + perSecond - 1) / perSecond + 1;
    uint64_t bytes = frames * channels * subslot;
    return static_cast<uint16_t>(std::min<uint64_t>(bytes, highSpeed ? 1024 : 1023));
}

void WriteStreamInterface(UacDescriptorWriter& w, const StreamLayout& l) {
    const bool uac2 = w.Version() == UacVersion::Uac2;
    uint32_t maxRate = l.MaxRate;
    for (uint32_t r : l.Rates) maxRate = std::max(maxRate, r);

    w.StreamInterface(l.Number, 0, l.InterfaceClass);
    uint8_t alternate = 1;
    for (const SampleFormat& f : l.Formats) {
        w.StreamInterface(l.Number, alternate++, l.InterfaceClass);
        w.General(l.TerminalLink, uac2 ? UAC2_FORMAT_PCM : l.FormatTag, l.Channels, l.ChannelConfig);
        w.FormatTypeI(f.SubslotSize, f.BitResolution, l.Channels, l.Rates);
        uint16_t packet = MaxPacketFor(maxRate, l.Channels, f.SubslotSize, l.Interval, l.HighSpeed);
        // Only UAC 1.0 names the synch endpoint in the data endpoint's descriptor; FeedbackOf
        // finds it through this address.
        w.Endpoint(l.DataEndpoint, l.DataAttributes, packet, l.Interval, 0, uac2 ? 0 : l.FeedbackEndpoint);
        w.EndpointGeneral(l.EndpointGeneralAttributes);
        if (l.FeedbackEndpoint != 0) {
            if (uac2)
                w.Endpoint(l.FeedbackEndpoint, UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_USAGE_FEEDBACK, 4,
                           l.FeedbackInterval);
            else
                w.Endpoint(l.FeedbackEndpoint, UAC_EP_TRANSFER_ISOCHRONOUS, 3, 1, l.FeedbackRefresh);
        }
    }
}

}  // namespace sim::usb::audio
