// Text and JSON forms of a DeviceDescription.
#include "DescriptionOutput.h"

#include <cstdio>

#include "JsonWriter.h"

namespace tessivo_sim {

namespace {

// Turns a DeviceDescription into one string, either indented text for people or a JSON tree for
// scripts. Both forms walk the description in the same order: device, quirks, control interface,
// entities, streaming interfaces with alternates and data ranges, chosen streams, filter. Small
// helpers decode raw descriptor fields for both, and each form then has its own functions for the
// nested parts, which the two entry points at the end call. The description is only read and no
// state is kept between calls. A new field has to be added to each half separately. The text
// leaves out or words what is absent, while the JSON mostly writes null.
std::string Hex(unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%0*x", digits, value);
    return buffer;
}

// BCD digits read the same in hexadecimal, so the two bytes are printed as hex without conversion.
// 0x0200 gives "2.00" and 0x0110 gives "1.10".
std::string Bcd(uint16_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%x.%02x", value >> 8, value & 0xFF);
    return buffer;
}

// The transfer type is in bits 0 and 1 of the endpoint attributes. The mask also keeps the index
// inside the four names, so 0x05 gives index 1, "isochronous".
const char* TransferType(uint8_t attributes) {
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 0x3];
}

// The synchronisation type is in bits 2 and 3: 0x05 shifted right by two is 1, "asynchronous".
const char* SyncType(uint8_t attributes) {
    static const char* const names[] = {"none", "asynchronous", "adaptive", "synchronous"};
    return names[(attributes >> 2) & 0x3];
}

// The usage is in bits 4 and 5: 0x11 gives 1, "feedback", and 0x25 gives 2,
// "implicit_feedback_data".
const char* Usage(uint8_t attributes) {
    static const char* const names[] = {"data", "feedback", "implicit_feedback_data", "reserved"};
    return names[(attributes >> 4) & 0x3];
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string s;
    for (const std::string& item : items) {
        // The test is on the text so far, not on the position in the list, so empty items at the
        // front bring no separator. An empty list gives an empty string.
        if (!s.empty()) s += separator;
        s += item;
    }
    return s;
}

std::string Controls(const std::vector<ControlInfo>& controls) {
    std::vector<std::string> parts;
    // Only "programmable" is shown as (rw); any other access word comes out as (r).
    for (const ControlInfo& c : controls) parts.push_back(c.Name + (c.Access == "programmable" ? " (rw)" : " (r)"));
    return Join(parts, ", ");
}

// ---- text ---------------------------------------------------------------------------------

std::string EndpointText(const EndpointInfo& e) {
    // Bit 7 of an endpoint address is its direction, so 0x81 prints as "IN 0x81" and 0x01 as "OUT
    // 0x01".
    std::string s = std::string(e.Address & 0x80 ? "IN " : "OUT ") + "0x" + Hex(e.Address, 2) + " " +
                    TransferType(e.Attributes);
    // Type 1 is isochronous. For the other types the sync and usage bits are not printed here,
    // although EndpointJson writes them for any endpoint.
    if ((e.Attributes & 0x3) == 1) {
        const std::string sync = SyncType(e.Attributes);
        s += ", " + (sync == "none" ? std::string("no sync") : sync) + ", " + Usage(e.Attributes);
    }
    // The low 11 bits are the packet size, and bits 11 and 12 count the extra transactions in a
    // microframe. 0x1400 holds 1024 and 2, so it prints "max packet 1024 x3"; with no extra
    // transactions the factor is left out.
    s += ", max packet " + std::to_string(e.MaxPacketSize & 0x7FF);
    if ((e.MaxPacketSize >> 11) & 0x3) s += " x" + std::to_string(((e.MaxPacketSize >> 11) & 0x3) + 1);
    s += ", interval " + std::to_string(e.Interval);
    // Only the 9-byte audio form of the endpoint descriptor ends in the refresh and synch address
    // bytes; the standard 7-byte form lacks them. A synch address of 0 names no endpoint and is
    // not printed.
    if (e.Length >= 9) {
        s += ", refresh " + std::to_string(e.Refresh);
        if (e.SynchAddress != 0) s += ", synch 0x" + Hex(e.SynchAddress, 2);
    }
    return s;
}

// Collects the facts about one entity as parts and joins them with commas. Most parts depend on
// which optional fields DescribeEntity filled rather than on the kind, so values that were not
// read simply do not appear.
std::string EntityText(const EntityInfo& e) {
    std::string s = "  " + e.Name;
    // Pads the name to a column of 18: a 12-character name gets 6 spaces, and one of 18 or more
    // gets a single space. The size test must come first, because the unsigned subtraction would
    // wrap to a huge count for a longer name.
    s.append(e.Name.size() < 18 ? 18 - e.Name.size() : 1, ' ');
    std::vector<std::string> parts;
    if (e.Kind == "clock_source") parts.push_back("clock source, " + e.ClockType);
    if (e.Kind == "clock_selector") {
        std::vector<std::string> inputs;
        for (uint8_t id : e.Inputs) inputs.push_back(std::to_string(id));
        parts.push_back("clock selector over " + (inputs.empty() ? std::string("no inputs") : Join(inputs, ", ")));
        // This is a position counted from 1 in the list of inputs, not an entity id. With inputs
        // 5, 6 and "input 2 selected", the clock in use is entity 6.
        if (e.SelectedInput) parts.push_back("input " + std::to_string(*e.SelectedInput) + " selected");
    }
    // A terminal type is set for terminals only, so its presence is enough to tell that the kind
    // is one of the two terminal kinds.
    if (e.TerminalType) {
        parts.push_back(std::string(e.Kind == "input_terminal" ? "input terminal, " : "output terminal, ") +
                        e.TerminalTypeName + " (0x" + Hex(*e.TerminalType, 4) + ")");
    }
    if (e.Kind == "feature_unit") parts.push_back("feature unit");
    if (e.Kind == "processing_unit") parts.push_back("processing unit");
    // The id comes from the descriptor and the link from the driver. "(unresolved)" marks an id
    // for which the driver holds no linked entity.
    if (e.SourceId) parts.push_back("source " + std::to_string(*e.SourceId) + (e.SourceLinked ? "" : " (unresolved)"));
    if (e.ClockId) parts.push_back("clock " + std::to_string(*e.ClockId) + (e.ClockLinked ? "" : " (unresolved)"));
    if (e.FrequencyHz) parts.push_back(std::to_string(*e.FrequencyHz) + " Hz");
    if (e.FrequencyRange) {
        parts.push_back("range " + std::to_string(e.FrequencyRange->first) + ".." +
                        std::to_string(e.FrequencyRange->second) + " Hz");
    }
    // There are three states: entities that are not clocks have no value and print nothing, while
    // a clock prints either "valid" or "not valid".
    if (e.Valid) parts.push_back(*e.Valid ? "valid" : "not valid");
    if (!e.Controls.empty()) parts.push_back("controls " + Controls(e.Controls));
    if (e.Connector) parts.push_back("connector " + *e.Connector);
    // The channel count includes the master channel 0, so a stereo feature unit can read "3
    // channels: master mute+volume, ch1 volume, ch2 volume". Channels without controls are missing
    // from the list but still counted.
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

// Writes one alternate setting over several lines: the format line, the data endpoint line, and a
// feedback line if there is such an endpoint.
std::string AlternateText(const AlternateInfo& a, bool uac2) {
    std::string s = "    alt " + std::to_string(a.Number) + ":";
    // The usual idle setting ends here. An alternate 0 that does have endpoints goes on and is
    // described like the others.
    if (a.Number == 0 && a.Endpoints == 0) return s + " no endpoints (streaming off)\n";
    if (a.HasFormat) {
        s += " " + std::to_string(a.Channels) + " ch, " + std::to_string(a.BitResolution) + "-bit in " +
             std::to_string(a.SubslotBytes) + "-byte subslots";
        if (a.FormatType != 1) s += ", format type " + std::to_string(a.FormatType);
        if (!a.Formats.empty()) s += ", " + Join(a.Formats, "+");
        // For a continuous range the two entries are the lower and upper bound, so they print as
        // "8000..48000 Hz". The size test guards the two index reads. UAC 2.0 prints no rates
        // here, since there they belong to the clock entities.
        if (!uac2 && a.ContinuousRates && a.Rates.size() == 2) {
            s += ", " + std::to_string(a.Rates[0]) + ".." + std::to_string(a.Rates[1]) + " Hz";
        } else if (!uac2) {
            std::vector<std::string> rates;
            for (uint32_t r : a.Rates) rates.push_back(std::to_string(r));
            // " Hz" is joined to the list only: discrete rates print as "44100/48000 Hz", an empty
            // list as plain "no rates".
            s += ", " + (rates.empty() ? std::string("no rates") : Join(rates, "/") + " Hz");
        }
    } else {
        s += " no usable format";
    }
    // Bit 0 stands for sampling frequency control only in the UAC 1.0 endpoint descriptor. UAC 2.0
    // lays this byte out differently, so it is not decoded there.
    if (a.EndpointGeneralAttributes && !uac2 && (*a.EndpointGeneralAttributes & 0x1)) s += ", rate control";
    if (!a.Candidate) s += " [not usable]";
    s += "\n";
    s += a.DataEndpoint ? "      data " + EndpointText(*a.DataEndpoint) + "\n" : "      no data endpoint\n";
    // The same field is labelled after the class version: "synch" for UAC 1.0 and "feedback" for
    // UAC 2.0.
    if (a.FeedbackEndpoint) s += std::string("      ") + (uac2 ? "feedback " : "synch ") + EndpointText(*a.FeedbackEndpoint) + "\n";
    return s;
}


// Describes one data range. Ranges without audio limits show only their format names; equal bit
// limits are printed once, so 16 and 16 give "16 bits" but 16 and 24 give "16..24 bits".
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

// An end without a node lies on the filter itself, and the pin number is then a filter pin. With a
// node only the node is named; its pin number is dropped here but kept in the JSON.
std::string ConnectionEnd(const std::optional<uint32_t>& node, uint32_t pin) {
    return node ? "node " + std::to_string(*node) : "pin " + std::to_string(pin);
}

std::string FilterText(const DeviceDescription& d) {
    // Without a filter the one line carries the status text that DescribeDevice stored, and the
    // rest of the function may then rely on the filter being there.
    if (!d.Filter) return "Filter: not built (" + d.FilterError + ")\n";
    const FilterInfo& f = *d.Filter;
    std::string s = "Filter: " + std::to_string(f.Pins.size()) + " pins, " + std::to_string(f.Nodes.size()) +
                    " nodes, " + std::to_string(f.Connections.size()) + " connections\n";
    for (const FilterPinInfo& p : f.Pins) {
        s += "  pin " + std::to_string(p.Id) + ": " + p.DataFlow + ", " + p.Communication + ", " +
             (p.Category.empty() ? std::string("no category") : p.Category) + ", " + p.Terminal;
        // A single range without audio limits is named by its subformat, for example "analog
        // range". The size is tested first because a pin may have no ranges, which prints as "0
        // ranges".
        if (p.Ranges.size() == 1 && !p.Ranges[0].Audio) {
            s += ", " + p.Ranges[0].SubFormat + " range";
        } else {
            s += ", " + std::to_string(p.Ranges.size()) + (p.Ranges.size() == 1 ? " range" : " ranges");
        }
        s += "\n";
    }
    for (const FilterNodeInfo& n : f.Nodes) {
        // The entity is left out for a node that has no driver entity behind it.
        s += "  node " + std::to_string(n.Id) + ": " + n.Type + (n.Entity.empty() ? "" : ", " + n.Entity) + "\n";
    }
    for (const FilterConnectionInfo& c : f.Connections) {
        s += "  connection " + ConnectionEnd(c.FromNode, c.FromPin) + " -> " + ConnectionEnd(c.ToNode, c.ToPin) + "\n";
    }
    return s;
}

// ---- JSON ---------------------------------------------------------------------------------

JsonValue Optional(const std::optional<uint8_t>& v) { return v ? JsonValue::Number(*v) : JsonValue::Null(); }
// The two overloads let one call serve ids and 32-bit values alike. An unset value becomes null,
// so scripts can tell it from a real 0.
JsonValue Optional(const std::optional<uint32_t>& v) { return v ? JsonValue::Number(*v) : JsonValue::Null(); }

// An empty list becomes an empty array, never null, so callers can iterate without a check.
JsonValue Strings(const std::vector<std::string>& items) {
    JsonValue a = JsonValue::Array();
    for (const std::string& s : items) a.Push(JsonValue::String(s));
    return a;
}

JsonValue EndpointJson(const std::optional<EndpointInfo>& endpoint) {
    // The key for a missing endpoint stays in the alternate with a null value.
    if (!endpoint) return JsonValue::Null();
    const EndpointInfo& e = *endpoint;
    JsonValue o = JsonValue::Object();
    o.Set("address", JsonValue::Number(e.Address));
    o.Set("direction", JsonValue::String(e.Address & 0x80 ? "in" : "out"));
    o.Set("transfer_type", JsonValue::String(TransferType(e.Attributes)));
    o.Set("sync_type", JsonValue::String(SyncType(e.Attributes)));
    o.Set("usage", JsonValue::String(Usage(e.Attributes)));
    o.Set("max_packet_size", JsonValue::Number(e.MaxPacketSize & 0x7FF));
    // The field counts the extra transactions, so one is added: 0 means one transaction and 2
    // means three.
    o.Set("transactions_per_microframe", JsonValue::Number(((e.MaxPacketSize >> 11) & 0x3) + 1));
    o.Set("interval", JsonValue::Number(e.Interval));
    o.Set("descriptor_length", JsonValue::Number(e.Length));
    // Null says that the descriptor is too short to hold these two bytes. A 0 is what a 9-byte
    // descriptor really contained, so it is written as it is.
    o.Set("refresh", e.Length >= 9 ? JsonValue::Number(e.Refresh) : JsonValue::Null());
    o.Set("synch_address", e.Length >= 9 ? JsonValue::Number(e.SynchAddress) : JsonValue::Null());
    return o;
}

// Writes one entity. Unlike EntityText, the set of keys depends on the kind alone, so a script
// finds the same keys on each entity of a kind, even if a value could not be read.
JsonValue EntityJson(const EntityInfo& e) {
    JsonValue o = JsonValue::Object();
    o.Set("id", JsonValue::Number(e.Id));
    o.Set("kind", JsonValue::String(e.Kind));
    o.Set("name", JsonValue::String(e.Name));
    const bool clock = e.Kind == "clock_source" || e.Kind == "clock_selector";
    const bool terminal = e.Kind == "input_terminal" || e.Kind == "output_terminal";
    if (e.Kind == "clock_source") o.Set("clock_type", JsonValue::String(e.ClockType));
    if (e.Kind == "clock_selector") {
        JsonValue inputs = JsonValue::Array();
        for (uint8_t id : e.Inputs) inputs.Push(JsonValue::Number(id));
        o.Set("inputs", std::move(inputs));
        // Position counted from 1 within "inputs", or null if the selector could not be read.
        o.Set("selected_input", Optional(e.SelectedInput));
    }
    if (terminal) {
        o.Set("terminal_type", JsonValue::Number(e.TerminalType.value_or(0)));
        o.Set("terminal_type_name", JsonValue::String(e.TerminalTypeName));
    }
    // Input terminals are where a signal path begins, so they have no source and do not get these
    // two keys.
    if (e.Kind == "output_terminal" || e.Kind == "feature_unit") {
        o.Set("source_id", Optional(e.SourceId));
        o.Set("source_linked", JsonValue::Bool(e.SourceLinked));
    }
    if (terminal) {
        o.Set("clock_id", Optional(e.ClockId));
        o.Set("clock_linked", JsonValue::Bool(e.ClockLinked));
    }
    // Clocks and terminals carry one flat list of controls. A feature unit has controls per
    // channel and writes them under "channel_controls" instead.
    if (clock || terminal) {
        JsonValue controls = JsonValue::Array();
        for (const ControlInfo& c : e.Controls) {
            JsonValue control = JsonValue::Object();
            control.Set("name", JsonValue::String(c.Name));
            control.Set("access", JsonValue::String(c.Access));
            controls.Push(std::move(control));
        }
        o.Set("controls", std::move(controls));
    }
    if (clock) {
        o.Set("frequency_hz", Optional(e.FrequencyHz));
        if (e.FrequencyRange) {
            JsonValue range = JsonValue::Object();
            range.Set("min_hz", JsonValue::Number(e.FrequencyRange->first));
            range.Set("max_hz", JsonValue::Number(e.FrequencyRange->second));
            o.Set("frequency_range", std::move(range));
        } else {
            o.Set("frequency_range", JsonValue::Null());
        }
        // Unlike the optional values above, an unset validity is written as false rather than
        // null.
        o.Set("valid", JsonValue::Bool(e.Valid.value_or(false)));
    }
    // Null means that the terminal has no connector control, which differs from the "unknown"
    // given for a state that is neither connected nor disconnected.
    if (terminal) o.Set("connector", e.Connector ? JsonValue::String(*e.Connector) : JsonValue::Null());
    if (e.Kind == "feature_unit") {
        o.Set("channels", Optional(e.Channels));
        JsonValue list = JsonValue::Array();
        for (const ChannelControls& c : e.ChannelControlList) {
            JsonValue channel = JsonValue::Object();
            // Channel 0 is the master channel. Only channels with at least one control are in the
            // list, so look entries up by this number and not by their index.
            channel.Set("channel", JsonValue::Number(c.Channel));
            channel.Set("controls", Strings(c.Controls));
            list.Push(std::move(channel));
        }
        o.Set("channel_controls", std::move(list));
    }
    return o;
}

JsonValue AlternateJson(const AlternateInfo& a, bool uac2) {
    JsonValue o = JsonValue::Object();
    o.Set("alternate", JsonValue::Number(a.Number));
    o.Set("endpoints", JsonValue::Number(a.Endpoints));
    o.Set("terminal_link", Optional(a.TerminalLink));
    // Without a format the numbers were never filled in, so null is written in place of defaults
    // that would look like real values.
    o.Set("format_type", a.HasFormat ? JsonValue::Number(a.FormatType) : JsonValue::Null());
    o.Set("channels", a.HasFormat ? JsonValue::Number(a.Channels) : JsonValue::Null());
    o.Set("subslot_bytes", a.HasFormat ? JsonValue::Number(a.SubslotBytes) : JsonValue::Null());
    o.Set("bit_resolution", a.HasFormat ? JsonValue::Number(a.BitResolution) : JsonValue::Null());
    o.Set("formats", Strings(a.Formats));
    // Null means that rates do not apply to this alternate. A UAC 1.0 alternate that has a format
    // but lists no rates gives an empty array instead.
    if (uac2 || !a.HasFormat) {
        o.Set("rates", JsonValue::Null());
        o.Set("continuous_rates", JsonValue::Null());
    } else {
        JsonValue rates = JsonValue::Array();
        for (uint32_t r : a.Rates) rates.Push(JsonValue::Number(r));
        o.Set("rates", std::move(rates));
        // This flag decides how "rates" is to be read. If true, the two entries are the bounds of
        // a range; if false, each entry is one supported rate, even if there happen to be two.
        o.Set("continuous_rates", JsonValue::Bool(a.ContinuousRates));
    }
    o.Set("endpoint_general_attributes",
          a.EndpointGeneralAttributes ? JsonValue::Number(*a.EndpointGeneralAttributes) : JsonValue::Null());
    o.Set("candidate", JsonValue::Bool(a.Candidate));
    o.Set("data_endpoint", EndpointJson(a.DataEndpoint));
    o.Set("feedback_endpoint", EndpointJson(a.FeedbackEndpoint));
    return o;
}


JsonValue RangeJson(const DataRangeInfo& r) {
    JsonValue o = JsonValue::Object();
    o.Set("format_size", JsonValue::Number(r.FormatSize));
    o.Set("major_format", JsonValue::String(r.MajorFormat));
    o.Set("subformat", JsonValue::String(r.SubFormat));
    o.Set("specifier", JsonValue::String(r.Specifier));
    // The limits exist only for audio ranges; for others they are null, although the format names
    // above are still written.
    o.Set("max_channels", r.Audio ? JsonValue::Number(r.MaxChannels) : JsonValue::Null());
    o.Set("min_bits", r.Audio ? JsonValue::Number(r.MinBits) : JsonValue::Null());
    o.Set("max_bits", r.Audio ? JsonValue::Number(r.MaxBits) : JsonValue::Null());
    o.Set("min_rate_hz", r.Audio ? JsonValue::Number(r.MinRate) : JsonValue::Null());
    o.Set("max_rate_hz", r.Audio ? JsonValue::Number(r.MaxRate) : JsonValue::Null());
    o.Set("signal_processing_modes", Strings(r.SignalProcessingModes));
    return o;
}

// Serves both the streaming interfaces and the filter pins, so their ranges have the same shape in
// the output.
JsonValue RangesJson(const std::vector<DataRangeInfo>& ranges) {
    JsonValue a = JsonValue::Array();
    for (const DataRangeInfo& r : ranges) a.Push(RangeJson(r));
    return a;
}

JsonValue FilterJson(const DeviceDescription& d) {
    // The reason for the null is written next to it by FormatDescriptionJson as "filter_error".
    if (!d.Filter) return JsonValue::Null();
    const FilterInfo& f = *d.Filter;
    JsonValue o = JsonValue::Object();
    JsonValue pins = JsonValue::Array();
    for (const FilterPinInfo& p : f.Pins) {
        JsonValue pin = JsonValue::Object();
        pin.Set("id", JsonValue::Number(p.Id));
        pin.Set("data_flow", JsonValue::String(p.DataFlow));
        pin.Set("communication", JsonValue::String(p.Communication));
        pin.Set("category", p.Category.empty() ? JsonValue::Null() : JsonValue::String(p.Category));
        pin.Set("terminal_id", Optional(p.TerminalId));
        // A pin without a terminal has an empty string here and null in "terminal_id", so test the
        // id to tell whether there is one.
        pin.Set("terminal", JsonValue::String(p.Terminal));
        pin.Set("ranges", RangesJson(p.Ranges));
        pins.Push(std::move(pin));
    }
    o.Set("pins", std::move(pins));
    JsonValue nodes = JsonValue::Array();
    for (const FilterNodeInfo& n : f.Nodes) {
        JsonValue node = JsonValue::Object();
        node.Set("id", JsonValue::Number(n.Id));
        node.Set("type", JsonValue::String(n.Type));
        node.Set("entity_id", Optional(n.EntityId));
        node.Set("entity", n.Entity.empty() ? JsonValue::Null() : JsonValue::String(n.Entity));
        nodes.Push(std::move(node));
    }
    o.Set("nodes", std::move(nodes));
    JsonValue connections = JsonValue::Array();
    for (const FilterConnectionInfo& c : f.Connections) {
        JsonValue connection = JsonValue::Object();
        // A null node puts this end on the filter itself, which makes the pin number an index into
        // "pins". Otherwise it is a pin of that node.
        connection.Set("from_node", Optional(c.FromNode));
        connection.Set("from_pin", JsonValue::Number(c.FromPin));
        connection.Set("to_node", Optional(c.ToNode));
        connection.Set("to_pin", JsonValue::Number(c.ToPin));
        connections.Push(std::move(connection));
    }
    o.Set("connections", std::move(connections));
    return o;
}

}  // namespace

// Builds the text form from top to bottom. Empty sections keep their heading and say "none", so
// the layout stays the same from device to device.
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
        // A maximum of 0 channels is taken as no capabilities found, and the line is left out. The
        // JSON writes the zeros.
        if (st.Caps.MaxChannels != 0) {
            s += "    up to " + std::to_string(st.Caps.MaxChannels) + " channels, " + std::to_string(st.Caps.MinBits) +
                 ".." + std::to_string(st.Caps.MaxBits) + " bits, " + std::to_string(st.Caps.MinRate) + ".." +
                 std::to_string(st.Caps.MaxRate) + " Hz\n";
        }
        // The class version is known for the whole device and not stored in the alternate, so it
        // is passed down to choose labels and rate handling.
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

// Builds the whole tree first and turns it into text in the last step. Finished branches are moved
// into their parent, so a branch must be complete before it is set.
std::string FormatDescriptionJson(const DeviceDescription& d) {
    JsonValue root = JsonValue::Object();
    JsonValue device = JsonValue::Object();
    device.Set("vendor_id", JsonValue::Number(d.VendorId));
    device.Set("product_id", JsonValue::Number(d.ProductId));
    device.Set("id", JsonValue::String(Hex(d.VendorId, 4) + ":" + Hex(d.ProductId, 4)));
    device.Set("bcd_usb", JsonValue::Number(d.BcdUsb));
    device.Set("bcd_device", JsonValue::Number(d.BcdDevice));
    device.Set("speed", JsonValue::String(d.HighSpeed ? "high" : "full"));
    device.Set("uac_version", JsonValue::String(d.Uac2 ? "2.0" : "1.0"));
    root.Set("device", std::move(device));
    root.Set("quirks", Strings(d.Quirks));
    root.Set("audio_control_interface", Optional(d.ControlInterface));
    JsonValue entities = JsonValue::Array();
    for (const EntityInfo& e : d.Entities) entities.Push(EntityJson(e));
    root.Set("entities", std::move(entities));
    JsonValue streams = JsonValue::Array();
    for (const StreamInfo& st : d.Streams) {
        JsonValue o = JsonValue::Object();
        o.Set("interface", JsonValue::Number(st.Interface));
        o.Set("direction", JsonValue::String(st.Capture ? "capture" : "render"));
        o.Set("terminal_id", Optional(st.TerminalId));
        // The role is null for a stream that the driver chose neither for rendering nor for
        // capture.
        o.Set("role", st.Role.empty() ? JsonValue::Null() : JsonValue::String(st.Role));
        JsonValue caps = JsonValue::Object();
        caps.Set("max_channels", JsonValue::Number(st.Caps.MaxChannels));
        caps.Set("min_bits", JsonValue::Number(st.Caps.MinBits));
        caps.Set("max_bits", JsonValue::Number(st.Caps.MaxBits));
        caps.Set("min_rate_hz", JsonValue::Number(st.Caps.MinRate));
        caps.Set("max_rate_hz", JsonValue::Number(st.Caps.MaxRate));
        o.Set("format_caps", std::move(caps));
        JsonValue alts = JsonValue::Array();
        for (const AlternateInfo& a : st.Alternates) alts.Push(AlternateJson(a, d.Uac2));
        o.Set("alternates", std::move(alts));
        o.Set("data_ranges", RangesJson(st.DataRanges));
        streams.Push(std::move(o));
    }
    root.Set("streaming_interfaces", std::move(streams));
    root.Set("render_stream", Optional(d.RenderStream));
    root.Set("capture_stream", Optional(d.CaptureStream));
    root.Set("filter", FilterJson(d));
    // Exactly one of "filter" and "filter_error" is null, so a script can test either one to learn
    // whether the build worked.
    root.Set("filter_error", d.Filter ? JsonValue::Null() : JsonValue::String(d.FilterError));
    return root.Write();
}

}  // namespace tessivo_sim
