// Text and JSON forms of a DeviceDescription.
#include "DescriptionOutput.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tessivo_sim {

namespace {

// Objects keep their keys in insertion order, so the output is stable from run to run.
using Json = nlohmann::ordered_json;

// The digits argument is a minimum width filled with zeros, not a limit: Hex(0x5, 4) gives "0005",
// and a wider value is written in full. No "0x" is added, so callers put it in front where they
// want it. A 32-bit value needs at most eight digits, which the buffer holds.
std::string Hex(unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%0*x", digits, value);
    return buffer;
}

// The high byte loses its leading zero and the low byte keeps two digits, so 0x0200 becomes "2.00"
// and 0x0110 becomes "1.10".
std::string Bcd(uint16_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%x.%02x", value >> 8, value & 0xFF);
    return buffer;
}

// Bits 1..0 of an endpoint's bmAttributes. The mask keeps the index inside the four names whatever
// the device reports; 0x05 gives "isochronous".
const char* TransferType(uint8_t attributes) {
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 0x3];
}

// Bits 3..2 of bmAttributes: 0x05 >> 2 is 1, "asynchronous". USB gives these bits a meaning for
// isochronous endpoints only; EndpointText checks for that first, EndpointJson writes the name
// regardless.
const char* SyncType(uint8_t attributes) {
    static const char* const names[] = {"none", "asynchronous", "adaptive", "synchronous"};
    return names[(attributes >> 2) & 0x3];
}

// Bits 5..4 of bmAttributes: 0x11 gives "feedback" and 0x25 gives "implicit_feedback_data".
const char* Usage(uint8_t attributes) {
    static const char* const names[] = {"data", "feedback", "implicit_feedback_data", "reserved"};
    return names[(attributes >> 4) & 0x3];
}

// The separator goes in front of an item once the text is non-empty, so nothing trails at the end.
// An empty list gives an empty string, and callers that want a word such as "no inputs" test the
// list themselves.
std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string s;
    for (const std::string& item : items) {
        if (!s.empty()) s += separator;
        s += item;
    }
    return s;
}

// Access other than "programmable" is shown as "(r)". A clock with a programmable sam_freq and a
// read-only clock_valid reads "sam_freq (rw), clock_valid (r)".
std::string Controls(const std::vector<ControlInfo>& controls) {
    std::vector<std::string> parts;
    for (const ControlInfo& c : controls) parts.push_back(c.Name + (c.Access == "programmable" ? " (rw)" : " (r)"));
    return Join(parts, ", ");
}

// ---- text ---------------------------------------------------------------------------------

std::string EndpointText(const EndpointInfo& e) {
    // Bit 7 of the address is the direction. It is also left in the printed number, so 0x81 reads
    // "IN 0x81", the way USB tools write it.
    std::string s = std::string(e.Address & 0x80 ? "IN " : "OUT ") + "0x" + Hex(e.Address, 2) + " " +
                    TransferType(e.Attributes);
    // Synchronisation and usage apply to isochronous endpoints (transfer type 1), so other types
    // go straight on to the packet size.
    if ((e.Attributes & 0x3) == 1) {
        const std::string sync = SyncType(e.Attributes);
        s += ", " + (sync == "none" ? std::string("no sync") : sync) + ", " + Usage(e.Attributes);
    }
    // Bits 10..0 are the packet size in bytes and bits 12..11 the extra transactions per
    // microframe. 0x1400 gives 1024 and 2 extra, printed "max packet 1024 x3"; with no extra ones
    // the factor is left out.
    s += ", max packet " + std::to_string(e.MaxPacketSize & 0x7FF);
    if ((e.MaxPacketSize >> 11) & 0x3) s += " x" + std::to_string(((e.MaxPacketSize >> 11) & 0x3) + 1);
    s += ", interval " + std::to_string(e.Interval);
    // Refresh and synch address are the last two bytes of the 9-byte audio endpoint descriptor;
    // the standard 7-byte one ends before them. A synch address of 0 names no endpoint and is not
    // printed.
    if (e.Length >= 9) {
        s += ", refresh " + std::to_string(e.Refresh);
        if (e.SynchAddress != 0) s += ", synch 0x" + Hex(e.SynchAddress, 2);
    }
    return s;
}

// Kind picks the label, while most other parts depend on whether their optional is set, so a value
// the driver could not supply leaves no trace in the line. The order of the pushes is the order in
// the output.
std::string EntityText(const EntityInfo& e) {
    std::string s = "  " + e.Name;
    // Pads the name to 18 columns: a 10-character name gets 8 spaces. Sizes are unsigned, so the
    // comparison must come before the subtraction or a long name would wrap to a huge count; such
    // a name gets one space.
    s.append(e.Name.size() < 18 ? 18 - e.Name.size() : 1, ' ');
    std::vector<std::string> parts;
    if (e.Kind == "clock_source") parts.push_back("clock source, " + e.ClockType);
    if (e.Kind == "clock_selector") {
        std::vector<std::string> inputs;
        for (uint8_t id : e.Inputs) inputs.push_back(std::to_string(id));
        parts.push_back("clock selector over " + (inputs.empty() ? std::string("no inputs") : Join(inputs, ", ")));
        // This number is a place in the input list counted from 1, not an entity id: with inputs
        // 41, 42, "input 2 selected" means clock 42.
        if (e.SelectedInput) parts.push_back("input " + std::to_string(*e.SelectedInput) + " selected");
    }
    // DescribeEntity sets TerminalType for terminals alone, so its presence is the test for a
    // terminal and Kind only has to separate input from output.
    if (e.TerminalType) {
        parts.push_back(std::string(e.Kind == "input_terminal" ? "input terminal, " : "output terminal, ") +
                        e.TerminalTypeName + " (0x" + Hex(*e.TerminalType, 4) + ")");
    }
    if (e.Kind == "feature_unit") parts.push_back("feature unit");
    if (e.Kind == "processing_unit") parts.push_back("processing unit");
    // "(unresolved)" marks an id that the descriptor names but that the driver did not link to an
    // entity object. The clock id below follows the same rule.
    if (e.SourceId) parts.push_back("source " + std::to_string(*e.SourceId) + (e.SourceLinked ? "" : " (unresolved)"));
    if (e.ClockId) parts.push_back("clock " + std::to_string(*e.ClockId) + (e.ClockLinked ? "" : " (unresolved)"));
    if (e.FrequencyHz) parts.push_back(std::to_string(*e.FrequencyHz) + " Hz");
    if (e.FrequencyRange) {
        parts.push_back("range " + std::to_string(e.FrequencyRange->first) + ".." +
                        std::to_string(e.FrequencyRange->second) + " Hz");
    }
    if (e.Valid) parts.push_back(*e.Valid ? "valid" : "not valid");
    if (!e.Controls.empty()) parts.push_back("controls " + Controls(e.Controls));
    if (e.Connector) parts.push_back("connector " + *e.Connector);
    // Channel 0 of a feature unit is the master channel, which acts on all the others. Channels
    // without controls are not in the list, so fewer may be named than the count says, as in "3
    // channels: master mute+volume".
    if (e.Channels) {
        std::string channels = std::to_string(*e.Channels) + " channels";
        std::vector<std::string> per;
        for (const ChannelControls& c : e.ChannelControlList) {
            per.push_back((c.Channel == 0 ? std::string("master") : "ch" + std::to_string(c.Channel)) + " " +
                          Join(c.Controls, "+"));
        }
        if (!per.empty()) channels += ": " + Join(per, ", ");
        parts.push_back(channels);
    }
    return s + Join(parts, ", ") + "\n";
}

std::string AlternateText(const AlternateInfo& a, bool uac2) {
    std::string s = "    alt " + std::to_string(a.Number) + ":";
    // Alternate 0 without endpoints is the setting that uses no bus bandwidth, so it has no format
    // worth printing. An alternate 0 that does have endpoints is described like the others.
    if (a.Number == 0 && a.Endpoints == 0) return s + " no endpoints (streaming off)\n";
    if (a.HasFormat) {
        s += " " + std::to_string(a.Channels) + " ch, " + std::to_string(a.BitResolution) + "-bit in " +
             std::to_string(a.SubslotBytes) + "-byte subslots";
        if (a.FormatType != 1) s += ", format type " + std::to_string(a.FormatType);
        if (!a.Formats.empty()) s += ", " + Join(a.Formats, "+");
        // For UAC 1.0 a continuous format holds exactly two entries, the lowest and highest rate,
        // printed "8000..48000 Hz"; discrete rates are joined as "44100/48000 Hz". The size test
        // guards the two reads. UAC 2.0 prints no rates here because they belong to the clock
        // entity.
        if (!uac2 && a.ContinuousRates && a.Rates.size() == 2) {
            s += ", " + std::to_string(a.Rates[0]) + ".." + std::to_string(a.Rates[1]) + " Hz";
        } else if (!uac2) {
            std::vector<std::string> rates;
            for (uint32_t r : a.Rates) rates.push_back(std::to_string(r));
            s += ", " + (rates.empty() ? std::string("no rates") : Join(rates, "/") + " Hz");
        }
    } else {
        s += " no usable format";
    }
    // Bit 0 means sampling frequency control in the UAC 1.0 endpoint descriptor. UAC 2.0 uses the
    // byte differently, hence the version test.
    if (a.EndpointGeneralAttributes && !uac2 && (*a.EndpointGeneralAttributes & 0x1)) s += ", rate control";
    if (!a.Candidate) s += " [not usable]";
    s += "\n";
    // A missing data endpoint is spelled out, since an alternate cannot stream without one. A
    // missing feedback endpoint is ordinary and prints nothing.
    s += a.DataEndpoint ? "      data " + EndpointText(*a.DataEndpoint) + "\n" : "      no data endpoint\n";
    if (a.FeedbackEndpoint) s += std::string("      ") + (uac2 ? "feedback " : "synch ") + EndpointText(*a.FeedbackEndpoint) + "\n";
    return s;
}


// The limits are filled in for audio ranges only; other ranges show their two format names. Equal
// bit depths collapse, so 16 and 16 read "16 bits" and 16 and 24 read "16..24 bits", while the
// rates keep both ends.
std::string RangeText(const DataRangeInfo& r) {
    std::string s;
    if (r.Audio) {
        s = std::to_string(r.MaxChannels) + " ch, " + std::to_string(r.MinBits) +
            (r.MinBits == r.MaxBits ? "" : ".." + std::to_string(r.MaxBits)) + " bits, " + std::to_string(r.MinRate) +
            ".." + std::to_string(r.MaxRate) + " Hz, " + r.SubFormat;
    } else {
        s = r.MajorFormat + " " + r.SubFormat;
    }
    if (!r.SignalProcessingModes.empty()) s += ", modes " + Join(r.SignalProcessingModes, "+");
    return s;
}

// Without a node the end is a pin of the filter itself. For a node the text drops the node's own
// pin number, which the JSON form keeps.
std::string ConnectionEnd(const std::optional<uint32_t>& node, uint32_t pin) {
    return node ? "node " + std::to_string(*node) : "pin " + std::to_string(pin);
}

// Pin and node numbers are positions in the filter descriptor, the same numbers the connection
// lines use, so the three lists can be read against each other. When the driver could not build
// the filter, the status it returned stands in their place.
std::string FilterText(const DeviceDescription& d) {
    if (!d.Filter) return "Filter: not built (" + d.FilterError + ")\n";
    const FilterInfo& f = *d.Filter;
    std::string s = "Filter: " + std::to_string(f.Pins.size()) + " pins, " + std::to_string(f.Nodes.size()) +
                    " nodes, " + std::to_string(f.Connections.size()) + " connections\n";
    for (const FilterPinInfo& p : f.Pins) {
        s += "  pin " + std::to_string(p.Id) + ": " + p.DataFlow + ", " + p.Communication + ", " +
             (p.Category.empty() ? std::string("no category") : p.Category) + ", " + p.Terminal;
        // One range without audio limits is told by its subformat name, which says more than a
        // count of 1. Other pins get just the count here; the JSON form lists their ranges in
        // full.
        if (p.Ranges.size() == 1 && !p.Ranges[0].Audio) {
            s += ", " + p.Ranges[0].SubFormat + " range";
        } else {
            s += ", " + std::to_string(p.Ranges.size()) + (p.Ranges.size() == 1 ? " range" : " ranges");
        }
        s += "\n";
    }
    for (const FilterNodeInfo& n : f.Nodes) {
        s += "  node " + std::to_string(n.Id) + ": " + n.Type + (n.Entity.empty() ? "" : ", " + n.Entity) + "\n";
    }
    for (const FilterConnectionInfo& c : f.Connections) {
        s += "  connection " + ConnectionEnd(c.FromNode, c.FromPin) + " -> " + ConnectionEnd(c.ToNode, c.ToPin) + "\n";
    }
    return s;
}

// ---- JSON ---------------------------------------------------------------------------------

Json Optional(const std::optional<uint8_t>& v) { return v ? Json(*v) : Json(); }
// An unset value becomes null and its key stays in the object. It must not turn into 0, because 0
// is a real interface, node and pin number.
Json Optional(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(); }

// Starting from an array makes an empty list come out as [] instead of null, so scripts can loop
// over it without a test.
Json Strings(const std::vector<std::string>& items) {
    Json a = Json::array();
    for (const std::string& s : items) a.push_back(s);
    return a;
}

// Sync type and usage are written for all transfer types here, unlike in the text form, so readers
// should look at transfer_type before they use them.
Json EndpointJson(const std::optional<EndpointInfo>& endpoint) {
    if (!endpoint) return Json();
    const EndpointInfo& e = *endpoint;
    Json o = Json::object();
    o["address"] = e.Address;
    o["direction"] = e.Address & 0x80 ? "in" : "out";
    o["transfer_type"] = TransferType(e.Attributes);
    o["sync_type"] = SyncType(e.Attributes);
    o["usage"] = Usage(e.Attributes);
    o["max_packet_size"] = e.MaxPacketSize & 0x7FF;
    // Counts the first transaction too, so the value runs from 1 to 4: 0x0200 gives 512 bytes and
    // 1, 0x1400 gives 1024 bytes and 3.
    o["transactions_per_microframe"] = ((e.MaxPacketSize >> 11) & 0x3) + 1;
    o["interval"] = e.Interval;
    o["descriptor_length"] = e.Length;
    // Null tells a descriptor too short to hold the field from one that holds a 0. The next line
    // does the same.
    o["refresh"] = e.Length >= 9 ? Json(e.Refresh) : Json();
    o["synch_address"] = e.Length >= 9 ? Json(e.SynchAddress) : Json();
    return o;
}

// The keys follow Kind, not which optionals happen to be set, so entities of one kind have the
// same keys and a missing value is null. A kind without a branch below, such as processing_unit,
// has just id, kind and name.
Json EntityJson(const EntityInfo& e) {
    Json o = Json::object();
    o["id"] = e.Id;
    o["kind"] = e.Kind;
    o["name"] = e.Name;
    const bool clock = e.Kind == "clock_source" || e.Kind == "clock_selector";
    const bool terminal = e.Kind == "input_terminal" || e.Kind == "output_terminal";
    if (e.Kind == "clock_source") o["clock_type"] = e.ClockType;
    if (e.Kind == "clock_selector") {
        Json inputs = Json::array();
        for (uint8_t id : e.Inputs) inputs.push_back(id);
        o["inputs"] = std::move(inputs);
        o["selected_input"] = Optional(e.SelectedInput);
    }
    if (terminal) {
        o["terminal_type"] = e.TerminalType.value_or(0);
        o["terminal_type_name"] = e.TerminalTypeName;
    }
    // An input terminal is where audio enters the device's topology, so it has no source to
    // report.
    if (e.Kind == "output_terminal" || e.Kind == "feature_unit") {
        o["source_id"] = Optional(e.SourceId);
        o["source_linked"] = e.SourceLinked;
    }
    if (terminal) {
        o["clock_id"] = Optional(e.ClockId);
        o["clock_linked"] = e.ClockLinked;
    }
    if (clock || terminal) {
        Json controls = Json::array();
        for (const ControlInfo& c : e.Controls) {
            Json control = Json::object();
            control["name"] = c.Name;
            control["access"] = c.Access;
            controls.push_back(std::move(control));
        }
        o["controls"] = std::move(controls);
    }
    if (clock) {
        o["frequency_hz"] = Optional(e.FrequencyHz);
        if (e.FrequencyRange) {
            Json range = Json::object();
            range["min_hz"] = e.FrequencyRange->first;
            range["max_hz"] = e.FrequencyRange->second;
            o["frequency_range"] = std::move(range);
        } else {
            o["frequency_range"] = Json();
        }
        // Unset and invalid both come out as false here, while the text form leaves an unset value
        // out.
        o["valid"] = e.Valid.value_or(false);
    }
    if (terminal) o["connector"] = e.Connector ? Json(*e.Connector) : Json();
    if (e.Kind == "feature_unit") {
        o["channels"] = Optional(e.Channels);
        Json list = Json::array();
        // Channel 0 is the master channel. Channels for which the driver found no controls are
        // absent, so take the number from "channel" and not from the position in the array.
        for (const ChannelControls& c : e.ChannelControlList) {
            Json channel = Json::object();
            channel["channel"] = c.Channel;
            channel["controls"] = Strings(c.Controls);
            list.push_back(std::move(channel));
        }
        o["channel_controls"] = std::move(list);
    }
    return o;
}

Json AlternateJson(const AlternateInfo& a, bool uac2) {
    Json o = Json::object();
    o["alternate"] = a.Number;
    o["endpoints"] = a.Endpoints;
    o["terminal_link"] = Optional(a.TerminalLink);
    // Without a usable format these four are null, because the fields were never filled from a
    // descriptor; "formats" is then an empty array.
    o["format_type"] = a.HasFormat ? Json(a.FormatType) : Json();
    o["channels"] = a.HasFormat ? Json(a.Channels) : Json();
    o["subslot_bytes"] = a.HasFormat ? Json(a.SubslotBytes) : Json();
    o["bit_resolution"] = a.HasFormat ? Json(a.BitResolution) : Json();
    o["formats"] = Strings(a.Formats);
    // In UAC 2.0 the clock entity decides the rate, so null here means "ask the clock". An empty
    // array in a UAC 1.0 alternate means that its format lists no rates.
    if (uac2 || !a.HasFormat) {
        o["rates"] = Json();
        o["continuous_rates"] = Json();
    } else {
        Json rates = Json::array();
        for (uint32_t r : a.Rates) rates.push_back(r);
        o["rates"] = std::move(rates);
        // Decides how "rates" is read: [8000, 48000] is a span when this is true and two separate
        // rates when it is false.
        o["continuous_rates"] = a.ContinuousRates;
    }
    o["endpoint_general_attributes"] = a.EndpointGeneralAttributes ? Json(*a.EndpointGeneralAttributes) : Json();
    o["candidate"] = a.Candidate;
    o["data_endpoint"] = EndpointJson(a.DataEndpoint);
    o["feedback_endpoint"] = EndpointJson(a.FeedbackEndpoint);
    return o;
}


// The five limits are null unless the range is an audio one, so a script never takes an unfilled 0
// for a real limit.
Json RangeJson(const DataRangeInfo& r) {
    Json o = Json::object();
    o["format_size"] = r.FormatSize;
    o["major_format"] = r.MajorFormat;
    o["subformat"] = r.SubFormat;
    o["specifier"] = r.Specifier;
    o["max_channels"] = r.Audio ? Json(r.MaxChannels) : Json();
    o["min_bits"] = r.Audio ? Json(r.MinBits) : Json();
    o["max_bits"] = r.Audio ? Json(r.MaxBits) : Json();
    o["min_rate_hz"] = r.Audio ? Json(r.MinRate) : Json();
    o["max_rate_hz"] = r.Audio ? Json(r.MaxRate) : Json();
    o["signal_processing_modes"] = Strings(r.SignalProcessingModes);
    return o;
}

// Serves both the streaming interfaces and the filter pins, which keeps the two "ranges" lists in
// the same form.
Json RangesJson(const std::vector<DataRangeInfo>& ranges) {
    Json a = Json::array();
    for (const DataRangeInfo& r : ranges) a.push_back(RangeJson(r));
    return a;
}

Json FilterJson(const DeviceDescription& d) {
    if (!d.Filter) return Json();
    const FilterInfo& f = *d.Filter;
    Json o = Json::object();
    Json pins = Json::array();
    for (const FilterPinInfo& p : f.Pins) {
        Json pin = Json::object();
        pin["id"] = p.Id;
        pin["data_flow"] = p.DataFlow;
        pin["communication"] = p.Communication;
        // Text that was not found is an empty string in the description and null in JSON; node
        // entities below are treated alike.
        pin["category"] = p.Category.empty() ? Json() : Json(p.Category);
        pin["terminal_id"] = Optional(p.TerminalId);
        pin["terminal"] = p.Terminal;
        pin["ranges"] = RangesJson(p.Ranges);
        pins.push_back(std::move(pin));
    }
    o["pins"] = std::move(pins);
    Json nodes = Json::array();
    for (const FilterNodeInfo& n : f.Nodes) {
        Json node = Json::object();
        node["id"] = n.Id;
        node["type"] = n.Type;
        node["entity_id"] = Optional(n.EntityId);
        node["entity"] = n.Entity.empty() ? Json() : Json(n.Entity);
        nodes.push_back(std::move(node));
    }
    o["nodes"] = std::move(nodes);
    Json connections = Json::array();
    for (const FilterConnectionInfo& c : f.Connections) {
        Json connection = Json::object();
        // A null from_node means that from_pin is a pin of the filter; otherwise from_pin is a pin
        // of that node. to_node and to_pin pair up the same way.
        connection["from_node"] = Optional(c.FromNode);
        connection["from_pin"] = c.FromPin;
        connection["to_node"] = Optional(c.ToNode);
        connection["to_pin"] = c.ToPin;
        connections.push_back(std::move(connection));
    }
    o["connections"] = std::move(connections);
    return o;
}

}  // namespace

// Prints from the device down to the filter, in the order the driver holds its lists. Empty lists
// get a "none" line, so a heading never stands without content.
std::string FormatDescriptionText(const DeviceDescription& d) {
    std::string s;
    s += "Device " + Hex(d.VendorId, 4) + ":" + Hex(d.ProductId, 4) + ", USB " + Bcd(d.BcdUsb) + ", " +
         (d.HighSpeed ? "high speed" : "full speed") + ", USB Audio Class " + (d.Uac2 ? "2.0" : "1.0") + "\n";
    s += "Quirks: " + (d.Quirks.empty() ? std::string("none") : Join(d.Quirks, ", ")) + "\n";
    s += d.ControlInterface ? "AudioControl interface " + std::to_string(*d.ControlInterface) + "\n"
                            : std::string("No AudioControl interface\n");
    s += "Entities:\n";
    if (d.Entities.empty()) s += "  none\n";
    for (const EntityInfo& e : d.Entities) s += EntityText(e);
    s += "Streaming interfaces:\n";
    if (d.Streams.empty()) s += "  none\n";
    for (const StreamInfo& st : d.Streams) {
        s += "  interface " + std::to_string(st.Interface) + ": " + (st.Capture ? "capture" : "render");
        if (st.TerminalId) s += ", terminal " + std::to_string(*st.TerminalId);
        if (st.Role == "render_stream") s += ", RenderStream";
        if (st.Role == "capture_stream") s += ", CaptureStream";
        s += ", " + std::to_string(st.Alternates.size()) + " alternates\n";
        // The caps start at zero in DescribeDevice, so zero channels means that the driver
        // reported no format limits and the line would only show zeros.
        if (st.Caps.MaxChannels != 0) {
            s += "    up to " + std::to_string(st.Caps.MaxChannels) + " channels, " + std::to_string(st.Caps.MinBits) +
                 ".." + std::to_string(st.Caps.MaxBits) + " bits, " + std::to_string(st.Caps.MinRate) + ".." +
                 std::to_string(st.Caps.MaxRate) + " Hz\n";
        }
        for (const AlternateInfo& a : st.Alternates) s += AlternateText(a, d.Uac2);
        if (st.DataRanges.empty()) s += "    no data ranges\n";
        for (const DataRangeInfo& r : st.DataRanges) s += "    data range: " + RangeText(r) + "\n";
    }
    s += "RenderStream: " + (d.RenderStream ? "interface " + std::to_string(*d.RenderStream) : std::string("none")) + "\n";
    s += "CaptureStream: " + (d.CaptureStream ? "interface " + std::to_string(*d.CaptureStream) : std::string("none")) +
         "\n";
    s += FilterText(d);
    return s;
}

// Mirrors the structure of the description and gives absent values as null, so the set of
// top-level keys does not change from device to device.
std::string FormatDescriptionJson(const DeviceDescription& d) {
    Json root = Json::object();
    Json device = Json::object();
    device["vendor_id"] = d.VendorId;
    device["product_id"] = d.ProductId;
    // JSON has no hexadecimal numbers, so vendor_id 0x1234 appears as 4660; this string adds the
    // usual hexadecimal pair.
    device["id"] = Hex(d.VendorId, 4) + ":" + Hex(d.ProductId, 4);
    device["bcd_usb"] = d.BcdUsb;
    device["bcd_device"] = d.BcdDevice;
    device["speed"] = d.HighSpeed ? "high" : "full";
    device["uac_version"] = d.Uac2 ? "2.0" : "1.0";
    root["device"] = std::move(device);
    root["quirks"] = Strings(d.Quirks);
    root["audio_control_interface"] = Optional(d.ControlInterface);
    Json entities = Json::array();
    for (const EntityInfo& e : d.Entities) entities.push_back(EntityJson(e));
    root["entities"] = std::move(entities);
    Json streams = Json::array();
    for (const StreamInfo& st : d.Streams) {
        Json o = Json::object();
        o["interface"] = st.Interface;
        o["direction"] = st.Capture ? "capture" : "render";
        o["terminal_id"] = Optional(st.TerminalId);
        o["role"] = st.Role.empty() ? Json() : Json(st.Role);
        Json caps = Json::object();
        caps["max_channels"] = st.Caps.MaxChannels;
        caps["min_bits"] = st.Caps.MinBits;
        caps["max_bits"] = st.Caps.MaxBits;
        caps["min_rate_hz"] = st.Caps.MinRate;
        caps["max_rate_hz"] = st.Caps.MaxRate;
        o["format_caps"] = std::move(caps);
        Json alts = Json::array();
        for (const AlternateInfo& a : st.Alternates) alts.push_back(AlternateJson(a, d.Uac2));
        o["alternates"] = std::move(alts);
        o["data_ranges"] = RangesJson(st.DataRanges);
        streams.push_back(std::move(o));
    }
    root["streaming_interfaces"] = std::move(streams);
    root["render_stream"] = Optional(d.RenderStream);
    root["capture_stream"] = Optional(d.CaptureStream);
    root["filter"] = FilterJson(d);
    // Exactly one of "filter" and "filter_error" is non-null, since both depend on whether
    // d.Filter is set.
    root["filter_error"] = d.Filter ? Json() : Json(d.FilterError);
    // Text that is not UTF-8 (a name taken from a device) is replaced, never thrown over.
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tessivo_sim
