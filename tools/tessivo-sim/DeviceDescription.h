// What the kernel driver's USB audio class layer found on a device after its own Init and
// SelectConfiguration, with the data ranges and the kernel-streaming filter it builds from
// them, gathered into plain records for printing. Nothing here parses descriptors itself: every
// value comes from the driver's objects (entities, streaming records, the descriptor pointers
// they keep, the filter descriptor) and from the class requests those objects send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CUSBAudioCL;

namespace tessivo_sim {

struct EndpointInfo {
    uint8_t Address = 0;
    uint8_t Attributes = 0;      // bmAttributes
    uint16_t MaxPacketSize = 0;  // wMaxPacketSize as declared (bits 12..11: extra transactions)
    uint8_t Interval = 0;        // bInterval
    uint8_t Length = 0;          // bLength (9 for a UAC 1.0 audio endpoint)
    uint8_t Refresh = 0;         // bRefresh, 9-byte endpoints
    uint8_t SynchAddress = 0;    // bSynchAddress, 9-byte endpoints
};

struct AlternateInfo {
    uint32_t Number = 0;
    uint8_t Endpoints = 0;                   // bNumEndpoints
    std::optional<uint8_t> TerminalLink;     // AS_GENERAL bTerminalLink
    bool HasFormat = false;                  // AS_GENERAL and FORMAT_TYPE both usable
    uint8_t FormatType = 0;
    uint32_t Channels = 0;
    uint32_t SubslotBytes = 0;
    uint32_t BitResolution = 0;
    std::vector<std::string> Formats;        // "pcm", "ieee_float", ...
    bool ContinuousRates = false;            // UAC 1.0
    std::vector<uint32_t> Rates;             // UAC 1.0: discrete rates, or {lower, upper}
    std::optional<uint8_t> EndpointGeneralAttributes;
    std::optional<EndpointInfo> DataEndpoint;
    std::optional<EndpointInfo> FeedbackEndpoint;
    bool Candidate = false;                  // can carry audio (a format can be chosen on it)
};

struct FormatCaps {
    uint32_t MaxChannels = 0;
    uint32_t MinBits = 0;
    uint32_t MaxBits = 0;
    uint32_t MinRate = 0;
    uint32_t MaxRate = 0;
};

// One kernel-streaming data range as the driver built it.
struct DataRangeInfo {
    uint32_t FormatSize = 0;
    std::string MajorFormat;                 // "audio", or the GUID
    std::string SubFormat;                   // "pcm", "ieee_float", "alaw", "mulaw", "analog", "none", or the GUID
    std::string Specifier;                   // "waveformatex", "dsound", "none", or the GUID
    bool Audio = false;                      // a KSDATARANGE_AUDIO: the limits below apply
    uint32_t MaxChannels = 0;
    uint32_t MinBits = 0;
    uint32_t MaxBits = 0;
    uint32_t MinRate = 0;
    uint32_t MaxRate = 0;
    std::vector<std::string> SignalProcessingModes;   // of the attribute list after it: "raw", "default"
};

struct StreamInfo {
    uint8_t Interface = 0;
    bool Capture = false;
    std::optional<uint8_t> TerminalId;       // the terminal the driver linked
    std::string Role;                        // "render_stream", "capture_stream" or ""
    FormatCaps Caps;
    std::vector<AlternateInfo> Alternates;
    std::vector<DataRangeInfo> DataRanges;
};

// The kernel-streaming filter the driver builds from the descriptors (without the property
// tables, which belong to the miniport).
struct FilterPinInfo {
    uint32_t Id = 0;
    std::string DataFlow;                    // "in" or "out"
    std::string Communication;               // "sink", "bridge", ...
    std::string Category;                    // "KSCATEGORY_AUDIO", "KSNODETYPE_SPEAKER", ... or "" for none
    std::optional<uint8_t> TerminalId;
    std::string Terminal;                    // the terminal's trace name
    std::vector<DataRangeInfo> Ranges;
};

struct FilterNodeInfo {
    uint32_t Id = 0;
    std::string Type;                        // "KSNODETYPE_VOLUME", ...
    std::optional<uint8_t> EntityId;         // the unit behind the node; none for converters
    std::string Entity;
};

// An end is a node (its pin 0 is its output, 1 its input) or, without a node, a filter pin.
struct FilterConnectionInfo {
    std::optional<uint32_t> FromNode;
    uint32_t FromPin = 0;
    std::optional<uint32_t> ToNode;
    uint32_t ToPin = 0;
};

struct FilterInfo {
    std::vector<FilterPinInfo> Pins;
    std::vector<FilterNodeInfo> Nodes;
    std::vector<FilterConnectionInfo> Connections;
};

struct ChannelControls {
    uint32_t Channel = 0;
    std::vector<std::string> Controls;       // "mute", "volume", ...
};

// A control an entity declares: its name and "read_only" or "programmable".
struct ControlInfo {
    std::string Name;
    std::string Access;
};

struct EntityInfo {
    uint8_t Id = 0;
    uint8_t Subtype = 0;
    std::string Kind;                        // "clock_source", "input_terminal", ...
    std::string Name;                        // the driver's trace name, e.g. "IT(1)"
    // Links as the descriptor declares them, and whether the driver resolved them.
    std::optional<uint8_t> ClockId;
    bool ClockLinked = false;
    std::optional<uint8_t> SourceId;
    bool SourceLinked = false;
    std::vector<uint8_t> Inputs;             // clock selector
    // Clocks.
    std::string ClockType;                   // clock source: "external", "internal_fixed", ...
    std::optional<uint32_t> FrequencyHz;
    std::optional<std::pair<uint32_t, uint32_t>> FrequencyRange;
    std::optional<bool> Valid;
    std::optional<uint32_t> SelectedInput;   // clock selector, 1-based
    std::vector<ControlInfo> Controls;       // clock source and terminal controls present
    // Terminals.
    std::optional<uint16_t> TerminalType;
    std::string TerminalTypeName;
    std::optional<std::string> Connector;    // "connected", "disconnected", "unknown"
    // Feature units.
    std::optional<uint32_t> Channels;
    std::vector<ChannelControls> ChannelControlList;
};

struct DeviceDescription {
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
    uint16_t BcdUsb = 0;
    uint16_t BcdDevice = 0;
    bool HighSpeed = false;
    bool Uac2 = false;
    std::vector<std::string> Quirks;         // "implicit_feedback", "vendor_class_interfaces", ...
    std::optional<uint8_t> ControlInterface;
    std::vector<EntityInfo> Entities;
    std::vector<StreamInfo> Streams;
    std::optional<uint8_t> RenderStream;
    std::optional<uint8_t> CaptureStream;
    std::optional<FilterInfo> Filter;        // none when the driver could not build it
    std::string FilterError;                 // then: the status it returned
};

// The driver must have started the device (Init and SelectConfiguration succeeded). The filter
// is built with the driver's own builder and released again.
DeviceDescription DescribeDevice(CUSBAudioCL& audio);

}  // namespace tessivo_sim
