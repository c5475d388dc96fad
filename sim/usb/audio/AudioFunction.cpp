/*
 * Turns the raw bytes of a configuration block into lists of clocks, terminals, feature units and
 * stream alternates that can be searched by ID or endpoint address. The block is first cut into
 * bounded descriptor views. One pass then finds the control interface and its version, and a
 * second fills the lists, because field offsets depend on that version. In the second pass each
 * interface descriptor sets the context in which the class and endpoint descriptors after it are
 * read. The lookups scan the finished lists in descriptor order and return pointers into the
 * object, so those pointers must not outlive it.
 */
#include "AudioFunction.h"

#include <UsbAudioClass.h>

#include <algorithm>

namespace sim::usb::audio {

namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kEndpointDescriptor = 0x05;

// One descriptor of the block; fields past its bLength read as 0, so a short descriptor can
// never make the walk read outside it.
struct Descriptor {
    // Borrowed from the block passed to Split, so a Descriptor is valid only while that vector
    // lives unchanged.
    const uint8_t* Bytes = nullptr;
    size_t Length = 0;

    uint8_t Type() const { return Byte(1); }
    uint8_t Subtype() const { return Byte(2); }
    uint8_t Byte(size_t at) const { return at < Length ? Bytes[at] : 0; }
    // Little-endian: bytes 0x44 0xAC give 0xAC44, 44100. If only the low byte lies inside the
    // descriptor, the high one counts as 0.
    uint16_t Word(size_t at) const { return static_cast<uint16_t>(Byte(at) | (Byte(at + 1) << 8)); }
    uint32_t Triple(size_t at) const {
        return static_cast<uint32_t>(Byte(at)) | (static_cast<uint32_t>(Byte(at + 1)) << 8) |
               (static_cast<uint32_t>(Byte(at + 2)) << 16);
    }
    uint32_t Dword(size_t at) const { return Triple(at) | (static_cast<uint32_t>(Byte(at + 3)) << 24); }
    // Little-endian value of `bytes` bytes (at most 4) at `at`.
    uint32_t Field(size_t at, size_t bytes) const {
        uint32_t v = 0;
        // The stop at 4 keeps the shift below 32 bits when a descriptor declares wider fields.
        for (size_t i = 0; i < bytes && i < 4; ++i) v |= static_cast<uint32_t>(Byte(at + i)) << (8 * i);
        return v;
    }
};

// Cuts the block by each descriptor's own length byte. Descriptors before a malformed one are kept
// and everything after it is dropped, since the next boundary is then unknown.
std::vector<Descriptor> Split(const std::vector<uint8_t>& block) {
    std::vector<Descriptor> out;
    size_t at = 0;
    // Two bytes must remain, for length and type; this also keeps the subtraction below from
    // wrapping.
    while (at + 2 <= block.size()) {
        size_t length = block[at];
        // A length of 0 would leave the position unchanged and loop forever.
        if (length < 2 || length > block.size() - at) break;
        out.push_back({block.data() + at, length});
        at += length;
    }
    return out;
}

bool IsAudioClass(uint8_t interfaceClass) {
    return interfaceClass == UAC_CLASS_AUDIO || interfaceClass == UAC_CLASS_VENDOR_SPECIFIC;
}

bool IsControlInterface(const Descriptor& d) {
    return d.Byte(3) == 0 && IsAudioClass(d.Byte(5)) && d.Byte(6) == UAC_SUBCLASS_AUDIOCONTROL;
}

// Accepts any alternate setting, unlike the control check, because each alternate has its own
// interface descriptor and becomes its own entry.
bool IsStreamingInterface(const Descriptor& d) {
    return IsAudioClass(d.Byte(5)) && d.Byte(6) == UAC_SUBCLASS_AUDIOSTREAMING;
}

}  // namespace

// Usage 1, explicit feedback, is skipped. A UAC 1.0 synch endpoint can have usage bits of 0 like a
// data endpoint, so descriptor order decides between the two.
const EndpointDescriptorInfo* StreamAlternateInfo::DataEndpoint() const {
    for (const EndpointDescriptorInfo& e : Endpoints)
        if (e.IsIsochronous() && (e.Usage() == 0 || e.Usage() == 2)) return &e;
    return nullptr;
}

// Both bounds are inclusive. Parse fills rates only for UAC 1.0, so a UAC 2.0 alternate answers
// false for each rate; there the rates belong to the clock.
bool StreamAlternateInfo::OffersRate(uint32_t rate) const {
    if (Continuous) return LowerRate <= rate && rate <= UpperRate;
    return std::find(Rates.begin(), Rates.end(), rate) != Rates.end();
}

// Does not report failure: an empty or unusable block gives an object with empty lists, no control
// interface and version Uac1. Values are copied out of the block, so the result does not depend on
// it afterwards.
AudioFunction AudioFunction::Parse(const std::vector<uint8_t>& configuration) {
    AudioFunction f;
    std::vector<Descriptor> all = Split(configuration);

    // The version decides how every entity reads, so find the header first.
    size_t controlAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].Type() == kInterfaceDescriptor && IsControlInterface(all[i])) {
            controlAt = i;
            break;
        }
    }
    // Without a control interface the streaming interfaces are still read (they take the
    // vendor request).
    if (controlAt != all.size()) {
        f.hasControl_ = true;
        f.controlInterface_ = all[controlAt].Byte(2);
        // Stops at the next interface descriptor, so a header belonging to another interface can't
        // set the version.
        for (size_t i = controlAt + 1; i < all.size() && all[i].Type() != kInterfaceDescriptor; ++i) {
            if (all[i].Type() == UAC_CS_INTERFACE && all[i].Subtype() == UAC_AC_HEADER) {
                // Only an exact 2.0 release number selects the UAC 2.0 layouts; any other value is
                // read with the UAC 1.0 ones.
                f.version_ = all[i].Word(3) == UAC_BCD_ADC_2_0 ? UacVersion::Uac2 : UacVersion::Uac1;
                break;
            }
        }
    }
    const bool uac2 = f.IsUac2();

    enum class Role { None, Control, Streaming } role = Role::None;
    // Points into nested vectors that may reallocate when an interface or alternate is added. It
    // is cleared at each interface descriptor and set again only after those insertions, so it
    // stays valid while the alternate is filled.
    StreamAlternateInfo* alt = nullptr;
    bool sawEndpoint = false;
    for (size_t i = 0; i < all.size(); ++i) {
        const Descriptor& d = all[i];
        if (d.Type() == kInterfaceDescriptor) {
            alt = nullptr;
            sawEndpoint = false;
            // Compared by index, so a later interface that also looks like a control interface
            // gets role None and its entities are not mixed in.
            if (i == controlAt) {
                role = Role::Control;
            } else if (IsStreamingInterface(d)) {
                role = Role::Streaming;
                uint8_t number = d.Byte(2);
                // Alternates with the same interface number share one entry, even if other
                // interfaces stand between them in the block.
                auto it = std::find_if(f.streams_.begin(), f.streams_.end(),
                                       [&](const StreamInterfaceInfo& s) { return s.Number == number; });
                if (it == f.streams_.end()) {
                    f.streams_.push_back({number, {}});
                    it = f.streams_.end() - 1;
                }
                it->Alternates.push_back({});
                alt = &it->Alternates.back();
                alt->Alternate = d.Byte(3);
            } else {
                role = Role::None;
            }
            continue;
        }

        if (role == Role::Control && d.Type() == UAC_CS_INTERFACE) {
            uint8_t subtype = d.Subtype();
            if (subtype == UAC_AC_HEADER) continue;
            uint8_t id = d.Byte(3);
            // Recorded before the subtype is examined, so units with no list of their own, such as
            // mixers, still take part in EntityKind.
            f.entityOrder_.push_back({id, subtype});
            if (subtype == UAC_AC_INPUT_TERMINAL) {
                TerminalInfo t;
                t.Id = id;
                t.Input = true;
                t.Type = d.Word(4);
                if (uac2) {
                    t.ClockId = d.Byte(7);
                    t.Channels = d.Byte(8);
                    t.ChannelConfig = d.Dword(9);
                    t.Controls = d.Word(14);
                } else {
                    t.Channels = d.Byte(7);
                    t.ChannelConfig = d.Word(8);
                }
                f.terminals_.push_back(t);
            } else if (subtype == UAC_AC_OUTPUT_TERMINAL) {
                TerminalInfo t;
                t.Id = id;
                t.Type = d.Word(4);
                t.SourceId = d.Byte(7);
                if (uac2) {
                    t.ClockId = d.Byte(8);
                    t.Controls = d.Word(9);
                }
                f.terminals_.push_back(t);
            } else if (subtype == UAC_AC_FEATURE_UNIT) {
                FeatureUnitInfo u;
                u.Id = id;
                u.SourceId = d.Byte(4);
                if (uac2) {
                    // Five bytes precede the controls and one string index follows, with 4 bytes
                    // per channel. A length of 18 gives (18 - 6) / 4 = 3 entries at offsets 5, 9
                    // and 13: master, channel 1, channel 2. The length check prevents unsigned
                    // wraparound.
                    size_t channels = d.Length >= 6 ? (d.Length - 6) / 4 : 0;
                    for (size_t ch = 0; ch < channels; ++ch) u.Controls.push_back(d.Dword(5 + 4 * ch));
                } else {
                    size_t size = d.Byte(5);
                    // Here the descriptor states the entry size. Length 10 with size 1 gives (10 -
                    // 7) / 1 = 3 entries at offsets 6, 7 and 8. A size of 0 would divide by zero,
                    // so it yields no entries.
                    size_t channels = (size != 0 && d.Length >= 7) ? (d.Length - 7) / size : 0;
                    for (size_t ch = 0; ch < channels; ++ch) u.Controls.push_back(d.Field(6 + ch * size, size));
                }
                f.featureUnits_.push_back(std::move(u));
            } else if (uac2 && subtype == UAC2_AC_CLOCK_SOURCE) {
                f.clockSources_.push_back({id, d.Byte(4), d.Byte(5)});
            } else if (uac2 && subtype == UAC2_AC_CLOCK_SELECTOR) {
                ClockSelectorInfo s;
                s.Id = id;
                size_t pins = d.Byte(4);
                // Bounded by both the declared pin count and the real length, so missing pins
                // don't turn into inputs with ID 0.
                for (size_t p = 0; p < pins && 5 + p < d.Length; ++p) s.Inputs.push_back(d.Byte(5 + p));
                // The controls byte follows the declared pins: with 2 pins at offsets 5 and 6 it
                // is at 7. If the pins run past the end it reads as 0.
                s.Controls = d.Byte(5 + pins);
                f.clockSelectors_.push_back(std::move(s));
            }
            continue;
        }

        // Drops endpoints of the control interface and everything under unrelated interfaces, such
        // as HID.
        if (role != Role::Streaming || alt == nullptr) continue;
        if (d.Type() == kEndpointDescriptor) {
            EndpointDescriptorInfo e;
            e.Address = d.Byte(2);
            e.Attributes = d.Byte(3);
            e.MaxPacketSize = d.Word(4);
            e.Interval = d.Byte(6);
            e.Length = static_cast<uint8_t>(d.Length);
            if (d.Length >= 9) {
                e.Refresh = d.Byte(7);
                e.SynchAddress = d.Byte(8);
            }
            alt->Endpoints.push_back(e);
            sawEndpoint = true;
        } else if (d.Type() == UAC_CS_INTERFACE && d.Subtype() == UAC_AS_GENERAL && !alt->HasGeneral) {
            alt->HasGeneral = true;
            alt->TerminalLink = d.Byte(3);
            if (uac2) {
                alt->Formats = d.Dword(6);
                alt->Channels = d.Byte(10);
            } else {
                alt->FormatTag = d.Word(5);
            }
        } else if (d.Type() == UAC_CS_INTERFACE && d.Subtype() == UAC_AS_FORMAT_TYPE && !alt->HasFormatType) {
            alt->HasFormatType = true;
            alt->FormatType = d.Byte(3);
            if (uac2) {
                alt->SubslotSize = d.Byte(4);
                alt->BitResolution = d.Byte(5);
            } else {
                alt->Channels = d.Byte(4);
                alt->SubslotSize = d.Byte(5);
                alt->BitResolution = d.Byte(6);
                size_t count = d.Byte(7);
                // A count of 0 means a range, stored as two 3-byte rates, instead of a list.
                if (count == 0) {
                    alt->Continuous = true;
                    alt->LowerRate = d.Triple(8);
                    alt->UpperRate = d.Triple(11);
                } else {
                    // A rate is taken only if all 3 bytes fit. Three rates need length 17: the
                    // last starts at 14 and ends at 17. With length 16 only two are kept.
                    for (size_t r = 0; r < count && 8 + 3 * r + 3 <= d.Length; ++r) alt->Rates.push_back(d.Triple(8 + 3 * r));
                }
            }
        } else if (d.Type() == UAC_CS_ENDPOINT && d.Subtype() == UAC_EP_GENERAL && sawEndpoint &&
                   !alt->HasEndpointGeneral) {
            alt->HasEndpointGeneral = true;
            alt->EndpointGeneralAttributes = d.Byte(3);
        }
    }
    return f;
}

const ClockSourceInfo* AudioFunction::FindClockSource(uint8_t id) const {
    for (const auto& c : clockSources_)
        if (c.Id == id) return &c;
    return nullptr;
}

const ClockSelectorInfo* AudioFunction::FindClockSelector(uint8_t id) const {
    for (const auto& s : clockSelectors_)
        if (s.Id == id) return &s;
    return nullptr;
}

const TerminalInfo* AudioFunction::FindTerminal(uint8_t id) const {
    for (const auto& t : terminals_)
        if (t.Id == id) return &t;
    return nullptr;
}

const FeatureUnitInfo* AudioFunction::FindFeatureUnit(uint8_t id) const {
    for (const auto& u : featureUnits_)
        if (u.Id == id) return &u;
    return nullptr;
}

const StreamInterfaceInfo* AudioFunction::FindStreamInterface(uint8_t number) const {
    for (const auto& s : streams_)
        if (s.Number == number) return &s;
    return nullptr;
}

// Usually one interface's alternates reuse one address, so several matches are normal. Feedback
// endpoints don't match, because only the endpoint chosen by DataEndpoint is compared.
std::vector<const StreamAlternateInfo*> AudioFunction::AlternatesWithDataEndpoint(uint8_t address) const {
    std::vector<const StreamAlternateInfo*> out;
    for (const auto& s : streams_)
        for (const auto& a : s.Alternates) {
            const EndpointDescriptorInfo* e = a.DataEndpoint();
            if (e != nullptr && e->Address == address) out.push_back(&a);
        }
    return out;
}

// Searches across all kinds in one order, whereas the Find methods look within one kind. If a
// terminal and a later clock share ID 5, both Find calls succeed but this returns the terminal's
// subtype.
uint8_t AudioFunction::EntityKind(uint8_t id) const {
    for (const EntityRef& e : entityOrder_)
        if (e.Id == id) return e.Subtype;
    return 0;
}

}  // namespace sim::usb::audio
