// What a user process reads from a "Wave" filter through its handle: the pins (KSPROPSETID_Pin),
// the nodes and their answers (KSPROPSETID_Topology, KSPROPSETID_Audio), the jacks
// (KSPROPSETID_Jack) and the device's rates (the driver's private property set). Standard types
// only, for the kernel-side tool code that prints it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PinView.h"

namespace tessivo_client {

// The Win32 error of a request (0: it succeeded) and the value it answered.
struct Answer {
    uint32_t Error = 0;
    int32_t Value = 0;
};

struct JackReport {
    uint32_t ChannelMapping = 0;
    uint32_t Color = 0;
    uint32_t ConnectionType = 0;
    uint32_t GeoLocation = 0;
    uint32_t GenLocation = 0;
    uint32_t PortConnection = 0;
    bool Connected = false;
};

struct PinReport {
    uint32_t Id = 0;
    PinView View;
    uint32_t JackError = 0;                 // KSPROPERTY_JACK_DESCRIPTION's Win32 error
    std::optional<JackReport> Jack;         // the first jack of the pin when it answered
};

struct NodeReport {
    uint32_t Id = 0;
    std::string Type;                       // "KSNODETYPE_VOLUME", ...
    std::optional<Answer> Volume;           // KSPROPERTY_AUDIO_VOLUMELEVEL GET, channel 0 (volume nodes)
    std::optional<Answer> Mute;             // KSPROPERTY_AUDIO_MUTE GET, channel 0 (mute nodes)
};

struct RateReport {
    uint32_t Error = 0;
    uint32_t DefaultRate = 0;
    uint32_t MinimumRate = 0;
    uint32_t MaximumRate = 0;
    bool DsdNative = false;
};

struct FilterReport {
    bool Opened = false;
    uint32_t OpenError = 0;                 // GetLastError of CreateFileW when not opened
    std::vector<PinReport> Pins;
    std::vector<NodeReport> Nodes;
    RateReport Rates;
};

// symbolicLink: the interface name as the I/O manager lists it ("\??\USB#...").
FilterReport ReadFilter(const std::wstring& symbolicLink);

}  // namespace tessivo_client
