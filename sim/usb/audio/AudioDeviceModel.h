// A simulated USB audio device: it reads its own descriptors (AudioFunction) and answers the
// USB Audio Class requests they make meaningful, exactly on the wire.
//
// Addressing: an entity request goes to the AudioControl interface with wIndex = entity ID x 256
// + interface number and wValue = control selector x 256 + channel; a UAC 1.0 endpoint request
// has wIndex = endpoint address. What a device does not have, or does not allow (a control its
// bmControls leave out or mark read-only, a channel beyond its cluster, a data stage of the wrong
// size, a rate its clock does not offer), is stalled, as a real device does.
//
// UAC 2.0 (bRequest CUR 1 / RANGE 2; bmRequestType 0xA1 get, 0x21 set):
//   clock source    SAM_FREQ CUR (4 bytes) get/set, RANGE (wNumSubRanges + 12-byte {MIN, MAX,
//                   RES}; cut to wLength, so 2 bytes give the count alone), CLOCK_VALID CUR
//                   (1 byte), 0 for AudioBehaviour::ClockSettle100ns after a rate change
//   clock selector  CUR (1 byte, 1-based input) get/set
//   terminal        CONNECTOR CUR (6 bytes: bNrChannels, bmChannelConfig, iChannelNames;
//                   all 0 while disconnected)
//   feature unit    MUTE CUR (1 byte), VOLUME CUR (2 bytes, 1/256 dB) get/set, VOLUME RANGE
//                   (wNumSubRanges + 6-byte {MIN, MAX, RES}); a set volume is clamped into the
//                   unit's range
// UAC 1.0 (SET_CUR 0x01, GET_CUR/MIN/MAX/RES 0x81..0x84):
//   feature unit    MUTE CUR, VOLUME CUR/MIN/MAX/RES
//   data endpoint   SAMPLING_FREQ (bmRequestType 0x22 / 0xA2, wValue 0x0100, 3 bytes): GET_CUR
//                   always, SET_CUR only where EP_GENERAL declares the control
// Vendor: bmRequestType 0x41, bRequest 0, wValue = mode, wIndex = streaming interface, wLength
// 0: taken or stalled per interface (AudioBehaviour), the mode kept per interface.
//
// A bus reset (port cycle) returns every control to its start value.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "AudioBehaviour.h"
#include "AudioFunction.h"
#include "sim/usb/DeviceModel.h"

namespace sim::usb::audio {

class AudioDeviceModel : public DeviceModel {
public:
    AudioDeviceModel(DescriptorSet descriptors, UsbSpeed speed, AudioBehaviour behaviour = {});

    const AudioFunction& Function() const { return function_; }
    const AudioBehaviour& Behaviour() const { return behaviour_; }
    bool IsUac2() const { return function_.IsUac2(); }

    // --- clocks (UAC 2.0) ---
    uint32_t ClockRate(uint8_t clockId) const;          // 0 for no such clock source
    bool IsClockValid(uint8_t clockId) const;           // what CLOCK_VALID would answer now
    // An unlocked clock (no signal at an external input, say) stays invalid until locked again.
    void SetClockLocked(uint8_t clockId, bool locked);
    uint32_t RateChangeCount(uint8_t clockId) const;
    uint8_t SelectorInput(uint8_t selectorId) const;    // 1-based; 0 for no such selector
    // The clock source a clock entity resolves to through its selectors (0 when none does).
    uint8_t EffectiveClockSource(uint8_t clockId) const;

    // --- terminals ---
    void SetConnected(uint8_t terminalId, bool connected);
    bool IsConnected(uint8_t terminalId) const;

    // --- feature units ---
    uint8_t Mute(uint8_t unitId, uint8_t channel) const;
    int16_t Volume(uint8_t unitId, uint8_t channel) const;

    // --- UAC 1.0 data endpoints ---
    uint32_t EndpointRate(uint8_t address) const;       // 0 for no such data endpoint

    // --- the vendor mode request ---
    // The last mode an interface took; nullopt while it never took one.
    std::optional<uint16_t> VendorMode(uint8_t interfaceNumber) const;
    void SetVendorModeAccepted(uint8_t interfaceNumber, bool accepted);

    // --- for streaming models ---
    // The rate an AudioStreaming interface runs at now: UAC 2.0 the clock behind its terminal
    // (bTerminalLink of its first AS_GENERAL), UAC 1.0 its data endpoint's sampling frequency.
    // 0 when it cannot be resolved.
    uint32_t StreamRate(uint8_t interfaceNumber) const;

    void OnBusReset() override;

protected:
    ControlOutcome HandleRequest(ControlTransfer& transfer) override;

private:
    struct ClockState {
        uint32_t Rate = 0;
        uint64_t ValidFrom = 0;  // machine time at which CLOCK_VALID reads 1 again
        bool Locked = true;
        uint32_t Changes = 0;
    };
    using ChannelKey = std::pair<uint8_t, uint8_t>;  // (unit, channel)

    void ResetState();  // lock held
    ControlOutcome EntityRequest(ControlTransfer& t);
    ControlOutcome ClockSourceRequest(const ClockSourceInfo& clock, ControlTransfer& t);
    ControlOutcome ClockSelectorRequest(const ClockSelectorInfo& selector, ControlTransfer& t);
    ControlOutcome TerminalRequest(const TerminalInfo& terminal, ControlTransfer& t);
    ControlOutcome FeatureUnit2Request(const FeatureUnitInfo& unit, ControlTransfer& t);
    ControlOutcome FeatureUnit1Request(const FeatureUnitInfo& unit, ControlTransfer& t);
    ControlOutcome EndpointRequest(ControlTransfer& t);
    ControlOutcome VendorRequest(ControlTransfer& t);

    const std::vector<RateRange>& RangesOf(uint8_t clockId) const;
    const std::vector<VolumeRange>& VolumeRangesOf(uint8_t unitId) const;
    bool ClockOffers(uint8_t clockId, uint32_t rate) const;
    uint8_t ResolveClockLocked(uint8_t clockId) const;
    uint8_t ClusterChannels(const TerminalInfo& terminal, uint32_t* config) const;
    std::vector<uint32_t> EndpointRates(uint8_t address) const;
    bool VendorAccepts(uint8_t interfaceNumber) const;

    const AudioFunction function_;
    const AudioBehaviour behaviour_;

    mutable std::mutex stateLock_;  // everything below
    std::map<uint8_t, ClockState> clocks_;
    std::map<uint8_t, uint8_t> selectors_;
    std::map<uint8_t, bool> connected_;
    std::map<ChannelKey, uint8_t> mute_;
    std::map<ChannelKey, int16_t> volume_;
    std::map<uint8_t, uint32_t> endpointRates_;
    std::map<uint8_t, uint16_t> vendorModes_;
    std::map<uint8_t, bool> vendorAccepted_;
};

}  // namespace sim::usb::audio
