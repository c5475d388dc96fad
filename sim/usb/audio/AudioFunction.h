// The audio function a configuration block describes, as a simulated device understands its own
// descriptors: the AudioControl interface with its clocks, terminals and feature units, and each
// AudioStreaming interface with its alternates, endpoints and formats. The block may be anything
// (a raw file, a fuzzer's bytes): the walk stops at a descriptor with bLength below 2 or one that
// runs past the block, and a field beyond a descriptor's bLength reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::usb::audio {

enum class UacVersion { Uac1, Uac2 };

struct ClockSourceInfo {
    uint8_t Id = 0;
    uint8_t Attributes = 0;  // bmAttributes
    uint8_t Controls = 0;    // bmControls: SAM_FREQ bits 1..0, CLOCK_VALID bits 3..2
};

struct ClockSelectorInfo {
    uint8_t Id = 0;
    std::vector<uint8_t> Inputs;  // baCSourceID, at most what bLength holds
    uint8_t Controls = 0;         // bmControls: selector bits 1..0
};

struct TerminalInfo {
    uint8_t Id = 0;
    bool Input = false;
    uint16_t Type = 0;           // wTerminalType
    uint8_t SourceId = 0;        // output terminals
    uint8_t ClockId = 0;         // UAC 2.0
    uint16_t Controls = 0;       // UAC 2.0 bmControls
    uint8_t Channels = 0;        // input terminals: bNrChannels
    uint32_t ChannelConfig = 0;  // input terminals: bmChannelConfig / wChannelConfig
};

struct FeatureUnitInfo {
    uint8_t Id = 0;
    uint8_t SourceId = 0;
    // bmaControls per channel, master channel 0 first. UAC 2.0: two bits per control selector
    // (selector s at bits 2(s-1)); UAC 1.0: one bit per selector (s at bit s-1).
    std::vector<uint32_t> Controls;
};

struct EndpointDescriptorInfo {
    uint8_t Address = 0;
    uint8_t Attributes = 0;
    uint16_t MaxPacketSize = 0;
    uint8_t Interval = 0;
    uint8_t Length = 0;        // bLength (9 for a UAC 1.0 audio endpoint)
    uint8_t Refresh = 0;       // bRefresh, 9-byte endpoints only
    uint8_t SynchAddress = 0;  // bSynchAddress, 9-byte endpoints only

    bool IsIn() const { return (Address & 0x80) != 0; }
    bool IsIsochronous() const { return (Attributes & 0x03) == 0x01; }
    uint8_t Usage() const { return (Attributes >> 4) & 0x03; }  // 0 data, 1 feedback, 2 implicit
};

struct StreamAlternateInfo {
    uint8_t Alternate = 0;
    std::vector<EndpointDescriptorInfo> Endpoints;  // in descriptor order
    bool HasGeneral = false;
    uint8_t TerminalLink = 0;
    uint16_t FormatTag = 0;       // UAC 1.0 wFormatTag
    uint32_t Formats = 0;         // UAC 2.0 bmFormats
    bool HasFormatType = false;
    uint8_t FormatType = 0;
    uint8_t Channels = 0;         // UAC 2.0 from AS_GENERAL, UAC 1.0 from FORMAT_TYPE
    uint8_t SubslotSize = 0;      // bSubslotSize / bSubframeSize
    uint8_t BitResolution = 0;
    // UAC 1.0 rates: continuous [LowerRate, UpperRate] when Continuous, else the listed ones
    // (as many as bLength holds).
    bool Continuous = false;
    uint32_t LowerRate = 0;
    uint32_t UpperRate = 0;
    std::vector<uint32_t> Rates;
    bool HasEndpointGeneral = false;
    uint8_t EndpointGeneralAttributes = 0;

    // The first isochronous data (or implicit-feedback data) endpoint, or nullptr.
    const EndpointDescriptorInfo* DataEndpoint() const;
    bool OffersRate(uint32_t rate) const;  // UAC 1.0
};

struct StreamInterfaceInfo {
    uint8_t Number = 0;
    std::vector<StreamAlternateInfo> Alternates;  // in descriptor order
};

class AudioFunction {
public:
    // Reads the audio function of a configuration block. An AudioControl interface is the first
    // alternate 0 interface of class 1 or 0xFF, subclass 1; the AudioStreaming interfaces are all
    // interfaces of class 1 or 0xFF, subclass 2.
    static AudioFunction Parse(const std::vector<uint8_t>& configuration);

    bool HasControlInterface() const { return hasControl_; }
    uint8_t ControlInterface() const { return controlInterface_; }
    UacVersion Version() const { return version_; }
    bool IsUac2() const { return version_ == UacVersion::Uac2; }

    const std::vector<ClockSourceInfo>& ClockSources() const { return clockSources_; }
    const std::vector<ClockSelectorInfo>& ClockSelectors() const { return clockSelectors_; }
    const std::vector<TerminalInfo>& Terminals() const { return terminals_; }
    const std::vector<FeatureUnitInfo>& FeatureUnits() const { return featureUnits_; }
    const std::vector<StreamInterfaceInfo>& StreamInterfaces() const { return streams_; }

    // First entity with the ID, or nullptr. IDs can clash in a broken block; the first wins,
    // as for a driver that searches the list in order.
    const ClockSourceInfo* FindClockSource(uint8_t id) const;
    const ClockSelectorInfo* FindClockSelector(uint8_t id) const;
    const TerminalInfo* FindTerminal(uint8_t id) const;
    const FeatureUnitInfo* FindFeatureUnit(uint8_t id) const;
    const StreamInterfaceInfo* FindStreamInterface(uint8_t number) const;
    // Every alternate, of any streaming interface, whose data endpoint has this address.
    std::vector<const StreamAlternateInfo*> AlternatesWithDataEndpoint(uint8_t address) const;
    // Which kind of entity the ID belongs to first in descriptor order (0 when none): the
    // descriptor subtype.
    uint8_t EntityKind(uint8_t id) const;

private:
    struct EntityRef {
        uint8_t Id;
        uint8_t Subtype;
    };

    bool hasControl_ = false;
    uint8_t controlInterface_ = 0;
    UacVersion version_ = UacVersion::Uac1;
    std::vector<EntityRef> entityOrder_;
    std::vector<ClockSourceInfo> clockSources_;
    std::vector<ClockSelectorInfo> clockSelectors_;
    std::vector<TerminalInfo> terminals_;
    std::vector<FeatureUnitInfo> featureUnits_;
    std::vector<StreamInterfaceInfo> streams_;
};

}  // namespace sim::usb::audio
