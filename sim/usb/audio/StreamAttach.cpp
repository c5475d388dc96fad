/*
 * Connects a device model's isochronous endpoints to the streaming parts that simulate them.
 * AttachStreaming walks the alternates of each streaming interface, creates a part when it first
 * meets a matching endpoint, and registers that same part for the later alternates of the
 * interface. The parts share one clock and ask CurrentStreamFormat for the format, so a new
 * alternate or rate needs no second attach.
 */
#include "StreamAttach.h"

namespace sim::usb::audio {

namespace {

// The devices whose OUT packets start with their payload length.
struct DeviceId {
    uint16_t Vendor;
    uint16_t Product;
};
constexpr DeviceId kLengthPrefixDevices[] = {{0x1686, 0x00DD}};

bool NeedsLengthPrefix(const AudioDeviceModel& model) {
    const std::vector<uint8_t> d = model.Descriptors().Device;
    // The ids are little-endian at offsets 8 and 10 of the device descriptor, so 12 bytes are
    // needed: 86 16 reads as 0x1686. A shorter descriptor matches no device.
    if (d.size() < 12) return false;
    const uint16_t vendor = static_cast<uint16_t>(d[8] | d[9] << 8);
    const uint16_t product = static_cast<uint16_t>(d[10] | d[11] << 8);
    for (const DeviceId& id : kLengthPrefixDevices)
        if (id.Vendor == vendor && id.Product == product) return true;
    return false;
}

const StreamAlternateInfo* FindAlternate(const sim::usb::audio::StreamInterfaceInfo& stream, uint8_t alternate) {
    for (const StreamAlternateInfo& a : stream.Alternates)
        if (a.Alternate == alternate) return &a;
    return nullptr;
}

// The feedback endpoint of a render alternate: UAC 2.0 an IN endpoint of feedback usage,
// UAC 1.0 the endpoint the data endpoint names as its synch endpoint.
const EndpointDescriptorInfo* FeedbackOf(const AudioFunction& function, const StreamAlternateInfo& alt) {
    const EndpointDescriptorInfo* data = alt.DataEndpoint();
    if (data == nullptr) return nullptr;
    for (const EndpointDescriptorInfo& e : alt.Endpoints) {
        if (&e == data || !e.IsIn() || !e.IsIsochronous()) continue;
        // Usage 1 is explicit feedback; an endpoint carrying implicit feedback data has another
        // usage and does not match. For UAC 1.0 a synch address of 0 means there is none.
        if (function.IsUac2() ? e.Usage() == 1 : (data->SynchAddress != 0 && e.Address == data->SynchAddress))
            return &e;
    }
    return nullptr;
}

}  // namespace

StreamFormat CurrentStreamFormat(const AudioDeviceModel& model, uint8_t interfaceNumber) {
    const sim::usb::audio::StreamInterfaceInfo* stream = model.Function().FindStreamInterface(interfaceNumber);
    if (stream == nullptr) return {};
    const StreamAlternateInfo* alt = FindAlternate(*stream, model.AlternateSetting(interfaceNumber));
    // An alternate without a data endpoint gives the empty format. Its rate of 0 makes
    // IsStreaming() false, which is how the parts learn that the stream has stopped.
    if (alt == nullptr || alt->DataEndpoint() == nullptr) return {};
    StreamFormat format;
    format.Channels = alt->Channels;
    format.SubslotBytes = alt->SubslotSize;
    format.Rate = model.StreamRate(interfaceNumber);
    return format;
}

StreamingParts AttachStreaming(AudioDeviceModel& model, const StreamingOptions& options) {
    StreamingParts parts;
    parts.Clock = std::make_shared<StreamClock>(options.PpmError);
    const AudioFunction& function = model.Function();
    AudioDeviceModel* device = &model;
    const bool highSpeed = model.IsHighSpeed();

    for (const sim::usb::audio::StreamInterfaceInfo& stream : function.StreamInterfaces()) {
        const uint8_t number = stream.Number;
        // Captures the model by plain pointer and looks the format up anew on each call, so the
        // model has to be alive whenever a part asks.
        StreamFormatProvider format = [device, number] { return CurrentStreamFormat(*device, number); };
        for (const StreamAlternateInfo& alt : stream.Alternates) {
            const EndpointDescriptorInfo* data = alt.DataEndpoint();
            if (data == nullptr) continue;
            if (!data->IsIn()) {
                // A second render interface stays unattached: the break skips its remaining
                // alternates, while the outer loop goes on and can still find a capture interface.
                if (parts.Render && parts.RenderInterface != number) break;
                if (!parts.Render) {
                    StreamSink::Options sink = options.Sink;
                    // An explicit option wins in both directions, so false turns the prefix off
                    // even for a listed device. What options.Sink holds in LengthPrefix is
                    // overwritten.
                    sink.LengthPrefix = options.LengthPrefix.value_or(NeedsLengthPrefix(model));
                    parts.Render = std::make_shared<StreamSink>(parts.Clock, format, sink);
                    parts.RenderInterface = number;
                    parts.RenderEndpoint = data->Address;
                }
                // Done for each alternate, not just the first, because alternates may use
                // different endpoint addresses; all of them feed the one sink.
                model.SetOutSink(data->Address, parts.Render);
                const EndpointDescriptorInfo* feedback = FeedbackOf(function, alt);
                if (feedback != nullptr) {
                    if (!parts.Feedback) {
                        FeedbackSource::Options fo;
                        fo.HighSpeed = highSpeed;
                        fo.Format = options.FeedbackFormat;
                        // The refresh field exists only in the 9-byte UAC 1.0 form of the endpoint
                        // descriptor; with a shorter one the default of FeedbackSource stays.
                        if (!function.IsUac2() && feedback->Length >= 9) fo.RefreshExponent = feedback->Refresh;
                        parts.Feedback = std::make_shared<FeedbackSource>(parts.Clock, format, fo);
                        parts.FeedbackEndpoint = feedback->Address;
                    }
                    model.SetInSource(feedback->Address, parts.Feedback);
                }
            } else {
                if (parts.Capture && parts.CaptureInterface != number) break;
                if (!parts.Capture) {
                    StreamSource::Options so;
                    so.HighSpeed = highSpeed;
                    // The interval comes from the first capture alternate that has a data endpoint
                    // and is kept for the others.
                    so.Interval = data->Interval;
                    parts.Capture = std::make_shared<StreamSource>(parts.Clock, format, so);
                    parts.CaptureInterface = number;
                    parts.CaptureEndpoint = data->Address;
                }
                model.SetInSource(data->Address, parts.Capture);
            }
        }
    }
    return parts;
}

}  // namespace sim::usb::audio
