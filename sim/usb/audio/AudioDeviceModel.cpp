/*
 * Answers the class and vendor control requests of a simulated USB audio function from its parsed
 * descriptors, and keeps the control values those requests read and change. HandleRequest sorts a
 * transfer by type and recipient, EntityRequest sorts further by kind of entity, and the handler
 * reached checks selector, direction, permission and size before it changes a value, ending in Ack
 * or Stall. Descriptors and behaviour are const after construction and are read without a lock.
 * The maps of current values are guarded by stateLock_, which is not recursive, so code holding it
 * must not call the public getters. ResetState fills the maps at construction and again on a bus
 * reset.
 */
#include "AudioDeviceModel.h"

#include <UsbAudioClass.h>

#include <algorithm>

#include "sim/kernel/Clock.h"

namespace sim::usb::audio {

namespace {

// Type and recipient as they sit in bmRequestType: bits 5-6 and bits 0-4. 0x21, for example, is
// type 1 (class) and recipient 1 (interface).
constexpr uint8_t kTypeClass = 1;
constexpr uint8_t kTypeVendor = 2;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;
// Selector chains longer than this are a loop in a broken descriptor block.
constexpr int kMaxLinkHops = 16;

// Appends the low bytes of value, least significant first: 48000 (0xBB80) in 4 bytes goes out as
// 80 BB 00 00. bytes must not exceed 4, or the shift would pass the width of value.
void PutLe(std::vector<uint8_t>& out, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inverse of PutLe. Input shorter than bytes reads as if padded with zeros, so callers that
// need an exact size check it with SetCarries first.
uint32_t GetLe(const std::vector<uint8_t>& in, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes && i < in.size(); ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return v;
}

// Two-bit UAC 2.0 control field of selector `cs` in a bmControls value.
uint8_t Field2(uint32_t controls, uint8_t cs) {
    // Selector cs owns bits 2*(cs-1) and up: with controls 0x0C, selector 2 gives (0x0C >> 2) & 3
    // = 3, readable and writable. A 32-bit value holds 16 such fields; selectors outside 1..16
    // count as absent, which also keeps the shift in range.
    if (cs == 0 || cs > 16) return 0;
    return static_cast<uint8_t>((controls >> (2 * (cs - 1))) & 0x3);
}
// Tests the read bit alone, so both read-only (1) and read-write (3) fields pass.
bool Readable(uint8_t field) { return (field & UAC2_CONTROL_READABLE) != 0; }
// Needs both bits: a field with just the write bit (2) counts as neither readable nor writable.
bool Writable(uint8_t field) { return field == (UAC2_CONTROL_READABLE | UAC2_CONTROL_WRITABLE); }

// A set request carries exactly the control's size; anything else is stalled.
bool SetCarries(const ControlTransfer& t, size_t bytes) {
    // Compares the announced length and the bytes that really arrived. The second check is what
    // lets callers index t.Out[0] straight afterwards.
    return !t.Setup.IsIn() && t.Setup.wLength == bytes && t.Out.size() == bytes;
}

// Limits a volume to the outer bounds of the ranges taken together; gaps between ranges and the
// step are not applied. With {-25600..-12800} and {-6400..0}, 500 becomes 0 and -30000 becomes
// -25600, but -9000 stays although it lies in the gap. No ranges means no limit.
int16_t Clamp(int32_t value, const std::vector<VolumeRange>& ranges) {
    if (ranges.empty()) return static_cast<int16_t>(value);
    int32_t lo = ranges.front().Min, hi = ranges.front().Max;
    for (const VolumeRange& r : ranges) {
        lo = std::min<int32_t>(lo, r.Min);
        hi = std::max<int32_t>(hi, r.Max);
    }
    // std::clamp is undefined when its low bound exceeds the high one, so the bounds are put in
    // order in case a range was configured with Min above Max.
    return static_cast<int16_t>(std::clamp(value, std::min(lo, hi), std::max(lo, hi)));
}

}  // namespace

// The base class and the parser both read the same descriptors argument, which is not moved from,
// so they see identical bytes.
AudioDeviceModel::AudioDeviceModel(DescriptorSet descriptors, UsbSpeed speed, AudioBehaviour behaviour)
    : DeviceModel(descriptors, speed),
      function_(AudioFunction::Parse(descriptors.Configuration)),
      behaviour_(std::move(behaviour)) {
    // ResetState expects the lock to be held, so the constructor takes it too.
    std::lock_guard<std::mutex> guard(stateLock_);
    ResetState();
    // Set here and not in ResetState, so that a plug state changed through SetConnected survives a
    // bus reset.
    for (const TerminalInfo& t : function_.Terminals())
        connected_[t.Id] = behaviour_.DisconnectedTerminals.count(t.Id) == 0;
}

// Puts the controls at their start values, with stateLock_ held by the caller. clocks_ is updated
// in place rather than cleared, because ClockState::Locked must outlive a reset; connected_ and
// vendorAccepted_ are left alone for the same reason.
void AudioDeviceModel::ResetState() {
    for (const ClockSourceInfo& c : function_.ClockSources()) {
        // After the first run every clock already has an entry, so the count alone can't reveal a
        // duplicate ID. Comparing addresses lets the descriptor that FindClockSource returns for
        // the ID be initialised again, while a second one with the same ID is skipped.
        if (clocks_.count(c.Id) != 0 && function_.FindClockSource(c.Id) != &c) continue;  // ID used twice
        ClockState& s = clocks_[c.Id];
        auto initial = behaviour_.InitialClockRates.find(c.Id);
        // A configured start rate that the clock does not offer is ignored in favour of the lowest
        // Min among its ranges. Ranges 48000 and 44100 thus start at 44100, whatever their order;
        // a clock without ranges starts at 0.
        if (initial != behaviour_.InitialClockRates.end() && ClockOffers(c.Id, initial->second)) {
            s.Rate = initial->second;
        } else {
            s.Rate = 0;
            for (const RateRange& r : RangesOf(c.Id))
                if (s.Rate == 0 || r.Min < s.Rate) s.Rate = r.Min;
        }
        // Machine time 0 has already passed, so a locked clock reads valid straight after a reset,
        // without a settling time.
        s.ValidFrom = 0;
        s.Changes = 0;
    }
    selectors_.clear();
    for (const ClockSelectorInfo& s : function_.ClockSelectors()) {
        if (selectors_.count(s.Id) != 0) continue;
        auto initial = behaviour_.InitialSelectorInputs.find(s.Id);
        // Inputs count from 1, so the default is the first input. A configured value is stored
        // unchecked; ResolveClockLocked tests it against the number of inputs when it is used.
        selectors_[s.Id] = initial != behaviour_.InitialSelectorInputs.end() ? initial->second : 1;
    }
    mute_.clear();
    volume_.clear();
    for (const FeatureUnitInfo& u : function_.FeatureUnits()) {
        // Index 0 is the master channel and the others are logical channels. The limit of 256
        // stops the cast to uint8_t from wrapping onto channel 0 again.
        for (size_t ch = 0; ch < u.Controls.size() && ch < 256; ++ch) {
            ChannelKey key{u.Id, static_cast<uint8_t>(ch)};
            // mute_ and volume_ are filled together, so finding the key in one is enough to see
            // that a unit ID was already handled. The first unit with an ID wins.
            if (mute_.count(key) != 0) continue;
            mute_[key] = behaviour_.InitialMute;
            volume_[key] = Clamp(behaviour_.InitialVolume, VolumeRangesOf(u.Id));
        }
    }
    endpointRates_.clear();
    // In UAC 2.0 the rate belongs to a clock source, so endpointRates_ stays empty and StreamRate
    // does not consult it.
    if (!function_.IsUac2()) {
        for (const StreamInterfaceInfo& s : function_.StreamInterfaces())
            for (const StreamAlternateInfo& a : s.Alternates) {
                const EndpointDescriptorInfo* e = a.DataEndpoint();
                // Alternates often share one endpoint address, and the rate is kept per address:
                // the first alternate that has a data endpoint there chooses the start value.
                if (e == nullptr || endpointRates_.count(e->Address) != 0) continue;
                auto initial = behaviour_.InitialEndpointRates.find(e->Address);
                uint32_t rate = 0;
                // A configured rate comes first and is not compared with the descriptors.
                // Otherwise a continuous format starts at its lower bound and a discrete one at
                // the first rate listed, which need not be the lowest.
                if (initial != behaviour_.InitialEndpointRates.end())
                    rate = initial->second;
                else if (a.Continuous)
                    rate = a.LowerRate;
                else if (!a.Rates.empty())
                    rate = a.Rates.front();
                endpointRates_[e->Address] = rate;
            }
    }
    vendorModes_.clear();
}

void AudioDeviceModel::OnBusReset() {
    // The base class resets before the lock is taken, so stateLock_ is not held while its code
    // runs.
    DeviceModel::OnBusReset();
    std::lock_guard<std::mutex> guard(stateLock_);
    // Connectors and clock locks are the outside world's; the rest is the device's own state.
    ResetState();
}

// ---------------------------------------------------------------------------------------------
// Dispatch

ControlOutcome AudioDeviceModel::HandleRequest(ControlTransfer& t) {
    // The order matters: audio requests are picked out first, and class or vendor requests left
    // over, such as one to an interface other than AudioControl, go to the base class.
    const SetupPacket& s = t.Setup;
    if (s.Type() == kTypeClass && s.Recipient() == kRecipientInterface && function_.HasControlInterface() &&
        (s.wIndex & 0xFF) == function_.ControlInterface())
        return EntityRequest(t);
    // Restricted to UAC 1.0, since there the sampling frequency is set on the endpoint. For a UAC
    // 2.0 function such a request falls through to the base class.
    if (s.Type() == kTypeClass && s.Recipient() == kRecipientEndpoint && !function_.IsUac2())
        return EndpointRequest(t);
    // The whole bmRequestType is compared, direction included, so a vendor IN request with the
    // same number does not reach VendorRequest.
    if (s.bmRequestType == UAC_RT_VENDOR_INTERFACE_OUT && s.bRequest == UAC_VENDOR_REQUEST_SET_MODE)
        return VendorRequest(t);
    if (s.Type() == kTypeVendor || s.Type() == kTypeClass) return DeviceModel::HandleRequest(t);
    return ControlOutcome::Stall;
}

// The high byte of wIndex is the entity: 0x0A00 addresses entity 10 on interface 0. The results of
// the Find calls are dereferenced unchecked, which relies on EntityKind having reported that kind
// for the same ID.
ControlOutcome AudioDeviceModel::EntityRequest(ControlTransfer& t) {
    uint8_t id = static_cast<uint8_t>(t.Setup.wIndex >> 8);
    uint8_t kind = function_.EntityKind(id);
    const bool uac2 = function_.IsUac2();
    if (uac2 && kind == UAC2_AC_CLOCK_SOURCE) return ClockSourceRequest(*function_.FindClockSource(id), t);
    if (uac2 && kind == UAC2_AC_CLOCK_SELECTOR) return ClockSelectorRequest(*function_.FindClockSelector(id), t);
    if (uac2 && (kind == UAC_AC_INPUT_TERMINAL || kind == UAC_AC_OUTPUT_TERMINAL))
        return TerminalRequest(*function_.FindTerminal(id), t);
    if (kind == UAC_AC_FEATURE_UNIT) {
        const FeatureUnitInfo& unit = *function_.FindFeatureUnit(id);
        return uac2 ? FeatureUnit2Request(unit, t) : FeatureUnit1Request(unit, t);
    }
    return ControlOutcome::Stall;
}

// ---------------------------------------------------------------------------------------------
// UAC 2.0 clocks

const std::vector<RateRange>& AudioDeviceModel::RangesOf(uint8_t clockId) const {
    // An entry for this ID replaces the common ranges and is not merged with them, so an empty
    // list there leaves the clock with no rates. The reference stays good for the model's life
    // because behaviour_ is const.
    auto it = behaviour_.ClockRangesById.find(clockId);
    return it != behaviour_.ClockRangesById.end() ? it->second : behaviour_.ClockRanges;
}

// A rate is offered if it equals a single-rate range or falls on a step counted from Min. For
// 8000..48000 with Res 8000, 32000 passes (24000 % 8000 = 0) and 44100 does not (36100 % 8000 =
// 4100). A wide range with Res 0 matches nothing, which also avoids dividing by zero.
bool AudioDeviceModel::ClockOffers(uint8_t clockId, uint32_t rate) const {
    for (const RateRange& r : RangesOf(clockId)) {
        if (rate < r.Min || rate > r.Max) continue;
        if (r.Min == r.Max || (r.Res != 0 && (rate - r.Min) % r.Res == 0)) return true;
    }
    return false;
}

ControlOutcome AudioDeviceModel::ClockSourceRequest(const ClockSourceInfo& clock, ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    uint8_t cs = static_cast<uint8_t>(s.wValue >> 8);
    // Clock controls belong to the whole entity, so the channel byte has to be 0.
    if ((s.wValue & 0xFF) != 0) return ControlOutcome::Stall;
    uint8_t field = Field2(clock.Controls, cs);

    if (cs == UAC2_CS_SAM_FREQ_CONTROL && s.bRequest == UAC2_REQUEST_CUR) {
        std::lock_guard<std::mutex> guard(stateLock_);
        ClockState& state = clocks_[clock.Id];
        if (s.IsIn()) {
            if (!Readable(field)) return ControlOutcome::Stall;
            PutLe(t.In, state.Rate, 4);
            return ControlOutcome::Ack;
        }
        if (!Writable(field) || !SetCarries(t, 4)) return ControlOutcome::Stall;
        uint32_t rate = GetLe(t.Out, 4);
        if (!ClockOffers(clock.Id, rate)) return ControlOutcome::Stall;
        // Writing the rate already in use is acknowledged but is no change: the count stays and
        // the clock remains valid. A real change at time 1,000,000 with a settling time of 500,000
        // reads invalid until 1,500,000.
        if (rate != state.Rate) {
            state.Rate = rate;
            state.Changes++;
            state.ValidFrom = MachineClock::Instance().Now() + behaviour_.ClockSettle100ns;
        }
        return ControlOutcome::Ack;
    }
    if (cs == UAC2_CS_SAM_FREQ_CONTROL && s.bRequest == UAC2_REQUEST_RANGE) {
        if (!s.IsIn() || !Readable(field)) return ControlOutcome::Stall;
        // No lock is needed, since the answer is built from const data and not from the current
        // rate.
        const std::vector<RateRange>& ranges = RangesOf(clock.Id);
        size_t count = std::min<size_t>(ranges.size(), 0xFFFF);
        // A configured count replaces just this number and not the entries after it, so the header
        // can announce more or fewer subranges than follow. Otherwise two ranges give 2 + 2 * 12 =
        // 26 bytes.
        PutLe(t.In, behaviour_.DeclaredSubranges ? *behaviour_.DeclaredSubranges : static_cast<uint32_t>(count), 2);
        for (size_t i = 0; i < count; ++i) {
            PutLe(t.In, ranges[i].Min, 4);
            PutLe(t.In, ranges[i].Max, 4);
            PutLe(t.In, ranges[i].Res, 4);
        }
        // Cuts the finished answer, possibly in the middle of an entry; an answer already within
        // the limit is not padded.
        if (behaviour_.RangeAnswerLimit && t.In.size() > *behaviour_.RangeAnswerLimit)
            t.In.resize(*behaviour_.RangeAnswerLimit);
        return ControlOutcome::Ack;
    }
    // IsClockValid takes stateLock_ itself, so this branch must not hold it.
    if (cs == UAC2_CS_CLOCK_VALID_CONTROL && s.bRequest == UAC2_REQUEST_CUR && s.IsIn()) {
        if (!Readable(field)) return ControlOutcome::Stall;
        t.In.push_back(IsClockValid(clock.Id) ? 1 : 0);
        return ControlOutcome::Ack;
    }
    return ControlOutcome::Stall;
}

ControlOutcome AudioDeviceModel::ClockSelectorRequest(const ClockSelectorInfo& selector, ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    // Comparing all of wValue also requires channel 0.
    if (s.wValue != (UAC2_CX_CLOCK_SELECTOR_CONTROL << 8) || s.bRequest != UAC2_REQUEST_CUR)
        return ControlOutcome::Stall;
    uint8_t field = Field2(selector.Controls, UAC2_CX_CLOCK_SELECTOR_CONTROL);
    std::lock_guard<std::mutex> guard(stateLock_);
    if (s.IsIn()) {
        if (!Readable(field)) return ControlOutcome::Stall;
        t.In.push_back(selectors_[selector.Id]);
        return ControlOutcome::Ack;
    }
    if (!Writable(field) || !SetCarries(t, 1)) return ControlOutcome::Stall;
    uint8_t input = t.Out[0];
    // Refusing 0 and numbers above the input count here means a later lookup can use input - 1 as
    // an index. With three inputs, 1 to 3 are taken and 4 stalls while the old choice stays.
    if (input == 0 || input > selector.Inputs.size()) return ControlOutcome::Stall;
    selectors_[selector.Id] = input;
    return ControlOutcome::Ack;
}

// Follows the selected inputs from one clock entity to the next until it meets a clock source,
// with stateLock_ held by the caller. An entity of another kind, an input out of range or too many
// hops gives 0. The limit counts entities looked at, so 15 selectors followed by a source still
// resolve.
uint8_t AudioDeviceModel::ResolveClockLocked(uint8_t clockId) const {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        uint8_t kind = function_.EntityKind(clockId);
        if (kind == UAC2_AC_CLOCK_SOURCE) return clockId;
        if (kind != UAC2_AC_CLOCK_SELECTOR) return 0;
        const ClockSelectorInfo* sel = function_.FindClockSelector(clockId);
        auto it = selectors_.find(clockId);
        if (it == selectors_.end() || it->second == 0 || it->second > sel->Inputs.size()) return 0;
        clockId = sel->Inputs[it->second - 1];
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// UAC 2.0 terminals

uint8_t AudioDeviceModel::ClusterChannels(const TerminalInfo& terminal, uint32_t* config) const {
    // An output terminal carries the cluster of the input terminal upstream of it.
    uint8_t id = terminal.Id;
    // Steps upstream through SourceId, passing output terminals and feature units. The hop limit
    // stops descriptors that point back at themselves, and *config is written on every way out.
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        uint8_t kind = function_.EntityKind(id);
        if (kind == UAC_AC_INPUT_TERMINAL) {
            const TerminalInfo* t = function_.FindTerminal(id);
            *config = t->ChannelConfig;
            return t->Channels;
        }
        if (kind == UAC_AC_OUTPUT_TERMINAL)
            id = function_.FindTerminal(id)->SourceId;
        else if (kind == UAC_AC_FEATURE_UNIT)
            id = function_.FindFeatureUnit(id)->SourceId;
        else
            break;
    }
    *config = 0x3;
    // Reached when the walk meets another kind of unit or runs out of hops: the answer is then two
    // channels, front left and front right (bits 0 and 1).
    return 2;
}

ControlOutcome AudioDeviceModel::TerminalRequest(const TerminalInfo& terminal, ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    if (s.wValue != (UAC2_TE_CONNECTOR_CONTROL << 8) || s.bRequest != UAC2_REQUEST_CUR || !s.IsIn())
        return ControlOutcome::Stall;
    // The connector control has to be declared readable, even for a terminal whose plug state the
    // model tracks.
    if (!Readable(Field2(terminal.Controls, UAC2_TE_CONNECTOR_CONTROL))) return ControlOutcome::Stall;
    uint32_t config = 0;
    uint8_t channels = ClusterChannels(terminal, &config);
    // The cluster is worked out first and then blanked. A connected stereo terminal answers 02 03
    // 00 00 00 00, an unplugged one six zero bytes.
    if (!IsConnected(terminal.Id)) channels = 0, config = 0;
    t.In.push_back(channels);
    PutLe(t.In, config, 4);
    t.In.push_back(0);  // iChannelNames
    return ControlOutcome::Ack;
}

// ---------------------------------------------------------------------------------------------
// Feature units

const std::vector<VolumeRange>& AudioDeviceModel::VolumeRangesOf(uint8_t unitId) const {
    // Works like RangesOf: an entry for the unit replaces the common ranges entirely.
    auto it = behaviour_.VolumeRangesById.find(unitId);
    return it != behaviour_.VolumeRangesById.end() ? it->second : behaviour_.VolumeRanges;
}

ControlOutcome AudioDeviceModel::FeatureUnit2Request(const FeatureUnitInfo& unit, ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    uint8_t cs = static_cast<uint8_t>(s.wValue >> 8);
    uint8_t ch = static_cast<uint8_t>(s.wValue & 0xFF);
    // Controls has one entry per channel, master included, so this bounds the index on the next
    // line.
    if (ch >= unit.Controls.size()) return ControlOutcome::Stall;
    uint8_t field = Field2(unit.Controls[ch], cs);
    ChannelKey key{unit.Id, ch};

    if (cs == UAC_FU_MUTE_CONTROL && s.bRequest == UAC2_REQUEST_CUR) {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (s.IsIn()) {
            if (!Readable(field)) return ControlOutcome::Stall;
            t.In.push_back(mute_[key]);
            return ControlOutcome::Ack;
        }
        if (!Writable(field) || !SetCarries(t, 1)) return ControlOutcome::Stall;
        // The byte is kept as sent, so a later get returns the same value and not a normalised 0
        // or 1.
        mute_[key] = t.Out[0];
        return ControlOutcome::Ack;
    }
    if (cs == UAC_FU_VOLUME_CONTROL && s.bRequest == UAC2_REQUEST_CUR) {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (s.IsIn()) {
            if (!Readable(field)) return ControlOutcome::Stall;
            PutLe(t.In, static_cast<uint16_t>(volume_[key]), 2);
            return ControlOutcome::Ack;
        }
        if (!Writable(field) || !SetCarries(t, 2)) return ControlOutcome::Stall;
        // The cast to int16_t has to come before Clamp widens the value. Bytes 80 FE are 0xFE80,
        // meaning -384 (-1.5 dB); without the cast they would be 65152 and end up at the maximum.
        volume_[key] = Clamp(static_cast<int16_t>(GetLe(t.Out, 2)), VolumeRangesOf(unit.Id));
        return ControlOutcome::Ack;
    }
    if (cs == UAC_FU_VOLUME_CONTROL && s.bRequest == UAC2_REQUEST_RANGE && s.IsIn()) {
        if (!Readable(field)) return ControlOutcome::Stall;
        // Lists each range as configured, whereas a set is held just to their outer bounds by
        // Clamp.
        const std::vector<VolumeRange>& ranges = VolumeRangesOf(unit.Id);
        size_t count = std::min<size_t>(ranges.size(), 0xFFFF);
        PutLe(t.In, static_cast<uint32_t>(count), 2);
        for (size_t i = 0; i < count; ++i) {
            PutLe(t.In, static_cast<uint16_t>(ranges[i].Min), 2);
            PutLe(t.In, static_cast<uint16_t>(ranges[i].Max), 2);
            PutLe(t.In, ranges[i].Res, 2);
        }
        return ControlOutcome::Ack;
    }
    return ControlOutcome::Stall;
}

ControlOutcome AudioDeviceModel::FeatureUnit1Request(const FeatureUnitInfo& unit, ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    const bool get = s.bmRequestType == UAC_RT_CLASS_INTERFACE_IN;
    const bool set = s.bmRequestType == UAC_RT_CLASS_INTERFACE_OUT && s.bRequest == UAC1_SET_CUR;
    // Lets through SET_CUR, or one of the four GET requests with the IN direction. Later code
    // depends on this: once GET_CUR is excluded, the request must be MIN, MAX or RES.
    if (!set && !(get && s.bRequest >= UAC1_GET_CUR && s.bRequest <= UAC1_GET_RES)) return ControlOutcome::Stall;
    uint8_t cs = static_cast<uint8_t>(s.wValue >> 8);
    uint8_t ch = static_cast<uint8_t>(s.wValue & 0xFF);
    if (ch >= unit.Controls.size() || cs == 0 || cs > 32) return ControlOutcome::Stall;
    // UAC 1.0 has one bit per control instead of two: volume, selector 2, is bit 1. The bit says
    // the control exists, so a set needs no separate write permission. The check above keeps the
    // shift within 0..31.
    if (((unit.Controls[ch] >> (cs - 1)) & 1) == 0) return ControlOutcome::Stall;
    ChannelKey key{unit.Id, ch};

    std::lock_guard<std::mutex> guard(stateLock_);
    if (cs == UAC_FU_MUTE_CONTROL) {
        if (set) {
            if (!SetCarries(t, 1)) return ControlOutcome::Stall;
            mute_[key] = t.Out[0];
            return ControlOutcome::Ack;
        }
        if (s.bRequest != UAC1_GET_CUR) return ControlOutcome::Stall;  // mute has no range
        t.In.push_back(mute_[key]);
        return ControlOutcome::Ack;
    }
    if (cs == UAC_FU_VOLUME_CONTROL) {
        const std::vector<VolumeRange>& ranges = VolumeRangesOf(unit.Id);
        if (set) {
            if (!SetCarries(t, 2)) return ControlOutcome::Stall;
            volume_[key] = Clamp(static_cast<int16_t>(GetLe(t.Out, 2)), ranges);
            return ControlOutcome::Ack;
        }
        int32_t value = volume_[key];
        if (s.bRequest != UAC1_GET_CUR) {
            // Without ranges there are no limits to report, so MIN, MAX and RES stall while CUR
            // still works.
            if (ranges.empty()) return ControlOutcome::Stall;
            int32_t lo = ranges.front().Min, hi = ranges.front().Max;
            for (const VolumeRange& r : ranges) {
                lo = std::min<int32_t>(lo, r.Min);
                hi = std::max<int32_t>(hi, r.Max);
            }
            // MIN and MAX span all ranges, matching the bounds Clamp uses, but the step comes from
            // the first range alone because this protocol has room for one.
            value = s.bRequest == UAC1_GET_MIN ? lo : s.bRequest == UAC1_GET_MAX ? hi : ranges.front().Res;
        }
        PutLe(t.In, static_cast<uint16_t>(value), 2);
        return ControlOutcome::Ack;
    }
    return ControlOutcome::Stall;
}

// ---------------------------------------------------------------------------------------------
// UAC 1.0 endpoints

std::vector<uint32_t> AudioDeviceModel::EndpointRates(uint8_t address) const {
    // Gathers rates over every alternate that uses the address, with duplicates and in no set
    // order; a continuous format adds its two bounds. It serves to find the minimum and maximum:
    // {44100, 48000} and {96000} report 44100 and 96000.
    std::vector<uint32_t> rates;
    for (const StreamAlternateInfo* a : function_.AlternatesWithDataEndpoint(address)) {
        if (a->Continuous) {
            rates.push_back(a->LowerRate);
            rates.push_back(a->UpperRate);
        } else {
            rates.insert(rates.end(), a->Rates.begin(), a->Rates.end());
        }
    }
    return rates;
}

ControlOutcome AudioDeviceModel::EndpointRequest(ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    uint8_t address = static_cast<uint8_t>(s.wIndex & 0xFF);
    // An endpoint address fits in the low byte of wIndex, so anything in the high byte stalls.
    if ((s.wIndex >> 8) != 0 || s.wValue != (UAC1_EP_SAMPLING_FREQ_CONTROL << 8)) return ControlOutcome::Stall;
    std::vector<const StreamAlternateInfo*> alts = function_.AlternatesWithDataEndpoint(address);
    if (alts.empty()) return ControlOutcome::Stall;

    if (s.bmRequestType == UAC_RT_CLASS_ENDPOINT_OUT && s.bRequest == UAC1_SET_CUR) {
        // One alternate declaring the control is enough, and the rate may be offered by a
        // different one. The request names an endpoint and not an alternate, so the alternates are
        // judged together.
        bool settable = std::any_of(alts.begin(), alts.end(), [](const StreamAlternateInfo* a) {
            return a->HasEndpointGeneral && (a->EndpointGeneralAttributes & UAC1_EP_ATTR_SAMPLING_FREQ) != 0;
        });
        if (!settable || !SetCarries(t, 3)) return ControlOutcome::Stall;
        // Three bytes, low first: 80 BB 00 is 48000.
        uint32_t rate = GetLe(t.Out, 3);
        bool offered = std::any_of(alts.begin(), alts.end(), [&](const StreamAlternateInfo* a) { return a->OffersRate(rate); });
        if (!offered) return ControlOutcome::Stall;
        std::lock_guard<std::mutex> guard(stateLock_);
        endpointRates_[address] = rate;
        return ControlOutcome::Ack;
    }
    if (s.bmRequestType != UAC_RT_CLASS_ENDPOINT_IN) return ControlOutcome::Stall;
    uint32_t value = 0;
    std::vector<uint32_t> rates = EndpointRates(address);
    switch (s.bRequest) {
    case UAC1_GET_CUR: {
        std::lock_guard<std::mutex> guard(stateLock_);
        value = endpointRates_[address];
        break;
    }
    case UAC1_GET_MIN:
        // min_element on an empty list returns end(), which must not be dereferenced, so an
        // endpoint with no rates answers 0.
        value = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
        break;
    case UAC1_GET_MAX:
        value = rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
        break;
    case UAC1_GET_RES:
        // The step is reported as 1 Hz even when the format lists discrete rates; a set is still
        // checked against the rates offered.
        value = 1;
        break;
    default:
        return ControlOutcome::Stall;
    }
    PutLe(t.In, value, 3);
    return ControlOutcome::Ack;
}

// ---------------------------------------------------------------------------------------------
// The vendor mode request

bool AudioDeviceModel::VendorAccepts(uint8_t interfaceNumber) const {
    // A choice made through SetVendorModeAccepted overrides the configured behaviour in either
    // direction. The caller holds stateLock_, since vendorAccepted_ can change while the model
    // runs.
    auto it = vendorAccepted_.find(interfaceNumber);
    if (it != vendorAccepted_.end()) return it->second;
    return behaviour_.VendorModeAccepted && behaviour_.VendorModeStalledInterfaces.count(interfaceNumber) == 0;
}

ControlOutcome AudioDeviceModel::VendorRequest(ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    uint8_t iface = static_cast<uint8_t>(s.wIndex & 0xFF);
    // The mode travels in wValue, so a data stage is refused, as is an interface that is not a
    // streaming one.
    if (s.wLength != 0 || (s.wIndex >> 8) != 0 || function_.FindStreamInterface(iface) == nullptr)
        return ControlOutcome::Stall;
    std::lock_guard<std::mutex> guard(stateLock_);
    // A stall leaves the mode taken earlier in place, so VendorMode still reports it.
    if (!VendorAccepts(iface)) return ControlOutcome::Stall;
    vendorModes_[iface] = s.wValue;
    return ControlOutcome::Ack;
}

// ---------------------------------------------------------------------------------------------
// State for tests and streaming models

uint32_t AudioDeviceModel::ClockRate(uint8_t clockId) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Looks up with find, as the other getters do, so asking about an unknown ID adds no entry.
    auto it = clocks_.find(clockId);
    return it == clocks_.end() ? 0 : it->second.Rate;
}

bool AudioDeviceModel::IsClockValid(uint8_t clockId) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = clocks_.find(clockId);
    if (it == clocks_.end()) return false;
    // Being locked and having settled are separate conditions. Locking again starts no new
    // settling time, so the clock is valid at once if ValidFrom has already passed.
    return it->second.Locked && MachineClock::Instance().Now() >= it->second.ValidFrom;
}

void AudioDeviceModel::SetClockLocked(uint8_t clockId, bool locked) {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = clocks_.find(clockId);
    // An unknown ID is ignored, so no entry appears for a clock the descriptors don't have.
    if (it != clocks_.end()) it->second.Locked = locked;
}

uint32_t AudioDeviceModel::RateChangeCount(uint8_t clockId) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = clocks_.find(clockId);
    // Counts real changes since the last reset; writes of the same rate are left out.
    return it == clocks_.end() ? 0 : it->second.Changes;
}

uint8_t AudioDeviceModel::SelectorInput(uint8_t selectorId) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = selectors_.find(selectorId);
    return it == selectors_.end() ? 0 : it->second;
}

uint8_t AudioDeviceModel::EffectiveClockSource(uint8_t clockId) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Takes the lock for outside callers. Code that already holds it calls ResolveClockLocked
    // directly, as StreamRate does.
    return ResolveClockLocked(clockId);
}

void AudioDeviceModel::SetConnected(uint8_t terminalId, bool connected) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The ID is not compared with the descriptors: an unknown one gets an entry that IsConnected
    // will then report.
    connected_[terminalId] = connected;
}

bool AudioDeviceModel::IsConnected(uint8_t terminalId) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = connected_.find(terminalId);
    return it != connected_.end() && it->second;
}

uint8_t AudioDeviceModel::Mute(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = mute_.find({unitId, channel});
    return it == mute_.end() ? 0 : it->second;
}

int16_t AudioDeviceModel::Volume(uint8_t unitId, uint8_t channel) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = volume_.find({unitId, channel});
    return it == volume_.end() ? 0 : it->second;
}

uint32_t AudioDeviceModel::EndpointRate(uint8_t address) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = endpointRates_.find(address);
    return it == endpointRates_.end() ? 0 : it->second;
}

std::optional<uint16_t> AudioDeviceModel::VendorMode(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = vendorModes_.find(interfaceNumber);
    if (it == vendorModes_.end()) return std::nullopt;
    return it->second;
}

void AudioDeviceModel::SetVendorModeAccepted(uint8_t interfaceNumber, bool accepted) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Affects later requests and does not erase a mode already taken. The setting also survives a
    // bus reset, unlike the mode.
    vendorAccepted_[interfaceNumber] = accepted;
}

uint32_t AudioDeviceModel::StreamRate(uint8_t interfaceNumber) const {
    const StreamInterfaceInfo* stream = function_.FindStreamInterface(interfaceNumber);
    if (stream == nullptr) return 0;
    // Held across the whole lookup, so the selector inputs and the clock rate belong to the same
    // moment.
    std::lock_guard<std::mutex> guard(stateLock_);
    for (const StreamAlternateInfo& a : stream->Alternates) {
        if (function_.IsUac2()) {
            // Skips alternates without a general descriptor, typically the idle alternate 0. The
            // first one that has it decides the result, and later ones are not tried even if its
            // terminal is missing.
            if (!a.HasGeneral) continue;
            const TerminalInfo* t = function_.FindTerminal(a.TerminalLink);
            if (t == nullptr) return 0;
            // An unresolved clock comes back as ID 0 and gives rate 0 when no clock has that ID.
            // The rate is returned even while the clock is unlocked or settling, so callers that
            // care ask IsClockValid as well.
            auto it = clocks_.find(ResolveClockLocked(t->ClockId));
            return it == clocks_.end() ? 0 : it->second.Rate;
        }
        const EndpointDescriptorInfo* e = a.DataEndpoint();
        // An alternate without a data endpoint carries no stream, so the search goes on to the
        // next.
        if (e == nullptr) continue;
        auto it = endpointRates_.find(e->Address);
        return it == endpointRates_.end() ? 0 : it->second;
    }
    return 0;
}

}  // namespace sim::usb::audio
