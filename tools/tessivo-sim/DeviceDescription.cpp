// Gathers what the driver found into DeviceDescription, through the driver's own objects.
#include "DeviceDescription.h"

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <UsbAudioClass.h>

#include <cstdio>

#include "client/KsNames.h"
#include "usb/FilterDescriptor.h"
#include "usb/UsbAudio.h"

namespace tessivo_sim {

namespace {

// Only bits 1..0 give the clock type, so 0x05 is "internal_fixed" just like 0x01. The mask leaves
// four values and three have a case, so the default stands for the fourth.
std::string ClockTypeName(UCHAR attributes) {
    switch (attributes & 0x3) {
    case UAC2_CLOCK_TYPE_EXTERNAL: return "external";
    case UAC2_CLOCK_TYPE_INTERNAL_FIXED: return "internal_fixed";
    case UAC2_CLOCK_TYPE_INTERNAL_VARIABLE: return "internal_variable";
    default: return "internal_programmable";
    }
}

// A two-bit UAC 2.0 control field: 0b01 read-only, 0b11 host-programmable, else absent.
void AddControl(std::vector<ControlInfo>& controls, const char* name, unsigned field) {
    if (field == 0x1) controls.push_back({name, "read_only"});
    if (field == 0x3) controls.push_back({name, "programmable"});
}

struct TerminalTypeName {
    uint16_t Type;
    const char* Name;
};

// Searched from the top, so the order has no effect as long as the codes differ. The texts also go
// into the JSON output as terminal_type_name, so rewording one changes what scripts see.
const TerminalTypeName kTerminalTypes[] = {
    {UAC_TT_USB_UNDEFINED, "USB undefined"},
    {UAC_TT_USB_STREAMING, "USB streaming"},
    {UAC_TT_USB_VENDOR_SPECIFIC, "USB vendor specific"},
    {UAC_TT_INPUT_UNDEFINED, "input undefined"},
    {UAC_TT_MICROPHONE, "microphone"},
    {UAC_TT_DESKTOP_MICROPHONE, "desktop microphone"},
    {UAC_TT_PERSONAL_MICROPHONE, "personal microphone"},
    {UAC_TT_OMNI_DIRECTIONAL_MICROPHONE, "omni-directional microphone"},
    {UAC_TT_MICROPHONE_ARRAY, "microphone array"},
    {UAC_TT_PROCESSING_MICROPHONE_ARRAY, "processing microphone array"},
    {UAC_TT_OUTPUT_UNDEFINED, "output undefined"},
    {UAC_TT_SPEAKER, "speaker"},
    {UAC_TT_HEADPHONES, "headphones"},
    {UAC_TT_HEAD_MOUNTED_DISPLAY_AUDIO, "head mounted display audio"},
    {UAC_TT_DESKTOP_SPEAKER, "desktop speaker"},
    {UAC_TT_ROOM_SPEAKER, "room speaker"},
    {UAC_TT_COMMUNICATION_SPEAKER, "communication speaker"},
    {UAC_TT_LOW_FREQUENCY_EFFECTS_SPEAKER, "low frequency effects speaker"},
    {UAC_TT_HANDSET, "handset"},
    {UAC_TT_HEADSET, "headset"},
    {UAC_TT_SPEAKERPHONE, "speakerphone"},
    {UAC_TT_PHONE_LINE, "phone line"},
    {UAC_TT_TELEPHONE, "telephone"},
    {UAC_TT_ANALOG_CONNECTOR, "analog connector"},
    {UAC_TT_DIGITAL_AUDIO_INTERFACE, "digital audio interface"},
    {UAC_TT_LINE_CONNECTOR, "line connector"},
    {UAC_TT_LEGACY_AUDIO_CONNECTOR, "legacy audio connector"},
    {UAC_TT_SPDIF_INTERFACE, "S/PDIF interface"},
    {UAC_TT_CD_PLAYER, "CD player"},
    {UAC_TT_RADIO_RECEIVER, "radio receiver"},
    {UAC_TT_SYNTHESIZER, "synthesizer"},
};

// A code that is not in the table gives "other". Nothing is lost by that, because both output
// forms also print the number.
std::string NameOfTerminalType(uint16_t type) {
    for (const TerminalTypeName& t : kTerminalTypes) {
        if (t.Type == type) return t.Name;
    }
    return "other";
}

// Feature unit control names by index (control selector - 1).
const char* const kFeatureControls[] = {"mute",         "volume",          "bass",          "mid",
                                        "treble",       "graphic_equalizer", "automatic_gain", "delay",
                                        "bass_boost",   "loudness",        "input_gain",    "input_gain_pad",
                                        "phase_inverter", "underflow",     "overflow"};

std::vector<std::string> FormatNames(const AltFormat& f, bool uac2) {
    std::vector<std::string> names;
    if (uac2) {
        static const struct {
            ULONG Bit;
            const char* Name;
        } bits[] = {{UAC2_FORMAT_PCM, "pcm"},       {UAC2_FORMAT_PCM8, "pcm8"},   {UAC2_FORMAT_IEEE_FLOAT, "ieee_float"},
                    {UAC2_FORMAT_ALAW, "alaw"},     {UAC2_FORMAT_MULAW, "mulaw"}, {UAC2_FORMAT_TYPE_I_RAW_DATA, "raw_data"}};
        // Starts with all the format bits and loses each one that has a name; what remains is
        // reported by bit number. Formats of 0x21 gives "pcm" and then "bit_5".
        ULONG rest = f.Formats;
        for (const auto& b : bits) {
            if (f.Formats & b.Bit) names.push_back(b.Name);
            rest &= ~b.Bit;
        }
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (rest & (1u << bit)) names.push_back("bit_" + std::to_string(bit));
        }
        return names;
    }
    switch (f.FormatTag) {
    case UAC1_FORMAT_PCM: names.push_back("pcm"); break;
    case UAC1_FORMAT_PCM8: names.push_back("pcm8"); break;
    case UAC1_FORMAT_IEEE_FLOAT: names.push_back("ieee_float"); break;
    case UAC1_FORMAT_ALAW: names.push_back("alaw"); break;
    case UAC1_FORMAT_MULAW: names.push_back("mulaw"); break;
    // The tag is written in decimal, so an unnamed tag 0x1001 becomes "format_tag_4097".
    default: names.push_back("format_tag_" + std::to_string(f.FormatTag)); break;
    }
    return names;
}

// A null pointer means that the alternate has no such endpoint and gives an empty optional, which
// the printers show as a missing endpoint or null.
std::optional<EndpointInfo> Endpoint(const USB_ENDPOINT_DESCRIPTOR* e) {
    if (e == nullptr) return std::nullopt;
    const DescriptorView d(e);
    EndpointInfo info;
    info.Address = e->bEndpointAddress;
    info.Attributes = e->bmAttributes;
    info.MaxPacketSize = e->wMaxPacketSize;
    info.Interval = e->bInterval;
    info.Length = e->bLength;
    // bRefresh and bSynchAddress sit at offsets 7 and 8, past the end of a 7-byte endpoint
    // descriptor and of the USB_ENDPOINT_DESCRIPTOR structure. That is why the size is tested
    // first and the bytes are read by offset.
    if (d.Size() >= 9) {
        info.Refresh = d.Byte(7);
        info.SynchAddress = d.Byte(8);
    }
    return info;
}

// Tries clock, terminal and feature unit in turn, and each branch returns its result. The static
// casts depend on the test right before them, so a cast must not be moved out of its branch.
EntityInfo DescribeEntity(CUSBAudioCL& audio, CUSBAudioEntity* e) {
    EntityInfo info;
    info.Id = e->GetId();
    info.Subtype = e->GetSubtype();
    char name[32];
    e->GetName(name, sizeof(name));
    info.Name = name;
    const bool uac2 = audio.IsUAC20();

    if (CUSBAudioClock* clock = CUSBAudioClock::FromEntity(e)) {
        ULONG hz = 0, lo = 0, hi = 0;
        // Set only on success, so a failed request shows up as an absent value and not as 0 Hz.
        // The range below works the same way, and its limits 0 and 0xFFFFFFFF exclude no rate.
        if (NT_SUCCESS(clock->GetFrequency(&hz))) info.FrequencyHz = hz;
        if (NT_SUCCESS(clock->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF))) info.FrequencyRange = {lo, hi};
        info.Valid = clock->IsValid() != FALSE;
        if (info.Subtype == UAC2_AC_CLOCK_SOURCE) {
            auto* source = static_cast<CUSBAudioClockSource*>(clock);
            info.Kind = "clock_source";
            info.ClockType = ClockTypeName(source->GetAttributes());
            // Two bits for each control: bits 1..0 for the frequency, bits 3..2 for validity. 0x07
            // makes sam_freq programmable and clock_valid read-only.
            AddControl(info.Controls, "sam_freq", source->GetControls() & 0x3);
            AddControl(info.Controls, "clock_valid", (source->GetControls() >> 2) & 0x3);
        } else {
            auto* selector = static_cast<CUSBAudioClockSelector*>(clock);
            info.Kind = "clock_selector";
            for (ULONG i = 0; i < selector->GetInputCount(); ++i) info.Inputs.push_back((uint8_t)selector->GetSourceId(i));
            UCHAR position = 0;
            // The driver's position counts from 0 and the report counts from 1, as the selector
            // control in UAC 2.0 does: position 0 is input 1. If the request fails, no input is
            // reported.
            if (NT_SUCCESS(selector->GetSelector(&position))) info.SelectedInput = (uint32_t)position + 1;
        }
        return info;
    }

    if (e->IsTerminal()) {
        auto* t = static_cast<CUSBAudioTerminal*>(e);
        const bool input = t->IsInput() != FALSE;
        info.Kind = input ? "input_terminal" : "output_terminal";
        info.TerminalType = t->GetTerminalType();
        info.TerminalTypeName = NameOfTerminalType(*info.TerminalType);
        // A negative id means that the terminal names no clock. It has to be tested before the
        // cast to uint8_t, which would turn -1 into the believable id 255.
        if (t->GetClockSourceId() >= 0) {
            info.ClockId = (uint8_t)t->GetClockSourceId();
            info.ClockLinked = t->Clock != nullptr;
        }
        if (!input) {
            // Only output terminals are fed by another entity, and only their class has the Source
            // link that the next line reads. The id comes from the descriptor, the link shows
            // whether that entity was found.
            info.SourceId = (uint8_t)t->GetSourceId(0);
            info.SourceLinked = static_cast<CUSBAudioOutputTerminal*>(t)->Source != nullptr;
        }
        static const char* const inputNames[] = {"copy_protect", "connector", "overload", "cluster"};
        static const char* const outputNames[] = {"copy_protect", "connector", "overload", "underflow"};
        // Control c occupies bits 2c and 2c+1, so 0x000C is control 1, "connector", with the value
        // 3, programmable. Input and output terminals share the first three names and differ in
        // the fourth.
        for (UCHAR c = 0; c < 4; ++c) {
            if (!t->HasControl(c)) continue;
            AddControl(info.Controls, input ? inputNames[c] : outputNames[c], (t->GetControls() >> (2 * c)) & 0x3);
        }
        // Control selectors count from 1 and HasControl takes an index from 0, hence the minus
        // one. A state other than 1 or 0 is reported as "unknown".
        if (t->HasControl(UAC2_TE_CONNECTOR_CONTROL - 1)) {
            const LONG state = t->GetConnectorState();
            info.Connector = state == 1 ? "connected" : state == 0 ? "disconnected" : "unknown";
        }
        return info;
    }

    if (e->IsFeatureUnit()) {
        auto* fu = static_cast<CUSBAudioFeatureUnit*>(e);
        info.Kind = "feature_unit";
        info.SourceId = (uint8_t)fu->GetSourceId(0);
        info.SourceLinked = fu->Source != nullptr;
        const ULONG channels = fu->GetChannelCount();
        info.Channels = channels;
        // UAC 1.0 defines the first ten controls, mute to loudness, and UAC 2.0 all fifteen. The
        // count also keeps k inside kFeatureControls, so a new control needs a name there first.
        const UCHAR controls = uac2 ? 15 : 10;
        // Channel 0 is the master channel. The limit of 256 matters because the number is cast to
        // UCHAR below, where channel 256 would wrap round and be reported with the controls of
        // channel 0.
        for (ULONG ch = 0; ch < channels && ch < 256; ++ch) {
            ChannelControls c;
            c.Channel = ch;
            for (UCHAR k = 0; k < controls; ++k) {
                if (fu->IsControlPresent((UCHAR)ch, k, 1)) c.Controls.push_back(kFeatureControls[k]);
            }
            // Channels without controls are dropped, which is why each entry carries its own
            // channel number.
            if (!c.Controls.empty()) info.ChannelControlList.push_back(std::move(c));
        }
        return info;
    }

    // Whatever passed none of the tests above gets this kind, so it does not prove the type of the
    // unit; Subtype keeps the number that does.
    info.Kind = "processing_unit";
    return info;
}

// The index into Alts is also reported as the alternate number, so the two have to agree. The
// caller keeps i below AltCount.
AlternateInfo DescribeAlternate(CUSBAudioCL& audio, StreamInterfaceInfo* r, ULONG i) {
    const AltSettingInfo& alt = r->Alts[i];
    AlternateInfo a;
    a.Number = i;
    a.Endpoints = alt.Interface != nullptr ? alt.Interface->bNumEndpoints : 0;
    // Byte 3 of the class-specific interface descriptor is bTerminalLink in both UAC versions, so
    // no version test is needed.
    if (alt.General != nullptr) a.TerminalLink = DescriptorView(alt.General).Byte(3);
    AltFormat f;
    // If the driver cannot read a format, HasFormat stays false and the printers ignore the format
    // fields. The endpoints and the candidate flag are still filled in below.
    if (audio.GetAltFormat(&alt, &f)) {
        a.HasFormat = true;
        a.FormatType = f.FormatType;
        a.Channels = f.Channels;
        a.SubslotBytes = f.SubslotBytes;
        a.BitResolution = f.BitResolution;
        a.Formats = FormatNames(f, audio.IsUAC20() != FALSE);
        if (!audio.IsUAC20()) {
            a.ContinuousRates = f.Continuous != FALSE;
            if (f.Continuous) {
                // Exactly two entries, lower and then upper: AlternateText prints a span only when
                // it finds two.
                a.Rates = {f.LowerRate, f.UpperRate};
            } else {
                for (ULONG k = 0; k < f.RateCount; ++k) a.Rates.push_back(audio.GetAltRate(&alt, k));
            }
        }
    }
    // Byte 3 is bmAttributes of the class-specific endpoint descriptor. It is passed on undecoded
    // because its bits differ between UAC 1.0 and 2.0.
    if (alt.EndpointGeneral != nullptr) a.EndpointGeneralAttributes = DescriptorView(alt.EndpointGeneral).Byte(3);
    a.DataEndpoint = Endpoint(alt.DataEndpoint);
    a.FeedbackEndpoint = Endpoint(alt.FeedbackEndpoint);
    // The driver's own verdict on the alternate, not one worked out here, so the report agrees
    // with what the driver would choose from.
    a.Candidate = audio.IsCandidateAlternate(r, i) != FALSE;
    return a;
}


// ---- kernel-streaming data ranges and the filter --------------------------------------------

std::string CommunicationName(KSPIN_COMMUNICATION c) {
    switch (c) {
    case KSPIN_COMMUNICATION_NONE: return "none";
    case KSPIN_COMMUNICATION_SINK: return "sink";
    case KSPIN_COMMUNICATION_SOURCE: return "source";
    case KSPIN_COMMUNICATION_BOTH: return "both";
    case KSPIN_COMMUNICATION_BRIDGE: return "bridge";
    default: return "unknown";
    }
}

DataRangeInfo DescribeRange(const KSDATARANGE* range) {
    DataRangeInfo r;
    r.FormatSize = range->FormatSize;
    r.MajorFormat = tessivo_client::FormatGuidName(range->MajorFormat);
    r.SubFormat = tessivo_client::FormatGuidName(range->SubFormat);
    r.Specifier = tessivo_client::FormatGuidName(range->Specifier);
    // Both tests are needed before the cast: the size shows that the limits are present, and the
    // major format shows that they are audio limits. Otherwise Audio stays false and the limits
    // are not read.
    if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
        r.Audio = true;
        r.MaxChannels = audio->MaximumChannels;
        r.MinBits = audio->MinimumBitsPerSample;
        r.MaxBits = audio->MaximumBitsPerSample;
        r.MinRate = audio->MinimumSampleFrequency;
        r.MaxRate = audio->MaximumSampleFrequency;
    }
    return r;
}

// The ranges of a pin's range array; the entry after a range with attributes is its
// attribute list, whose signal-processing modes go with that range.
std::vector<DataRangeInfo> DescribeRanges(const PKSDATARANGE* ranges, ULONG count) {
    std::vector<DataRangeInfo> list;
    for (ULONG i = 0; ranges != nullptr && i < count; ++i) {
        const KSDATARANGE* range = ranges[i];
        DataRangeInfo r = DescribeRange(range);
        // The test against count keeps a flagged range in the last place from reading beyond the
        // array.
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0 && i + 1 < count) {
            // The increment uses up the attribute list's entry, so the loop does not take it for a
            // range. With range A (flagged), its list and range B, i goes 0, 1, 2 and two ranges
            // come out.
            const auto* attributes = reinterpret_cast<const KSATTRIBUTE_LIST*>(ranges[++i]);
            for (ULONG a = 0; a < attributes->Count; ++a) {
                const KSATTRIBUTE* attribute = attributes->Attributes[a];
                // The cast below fits this attribute only, so the GUID must match first; other
                // attributes are passed over.
                if (!IsEqualGUID(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) continue;
                const auto* mode = reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(attribute);
                r.SignalProcessingModes.push_back(tessivo_client::FormatGuidName(mode->SignalProcessingMode));
            }
        }
        list.push_back(std::move(r));
    }
    return list;
}

// Pins and nodes need not belong to an entity. A null pointer gives an empty string, which the
// printers leave out or write as null.
std::string EntityName(CUSBAudioEntity* e) {
    if (e == nullptr) return "";
    char name[32];
    e->GetName(name, sizeof(name));
    return name;
}

// Copies the filter into plain values, so the result can outlive the descriptor. An entry that
// cannot be fetched ends its list early; the ids of those already copied still equal their
// positions, as the connections require.
FilterInfo DescribeFilter(const PCFILTER_DESCRIPTOR& d) {
    FilterInfo f;
    for (ULONG i = 0; i < d.PinCount; ++i) {
        const FilterPinEntry* entry = GetFilterPinEntry(&d, i);
        if (entry == nullptr) break;
        const KSPIN_DESCRIPTOR& ks = entry->Descriptor.KsPinDescriptor;
        FilterPinInfo p;
        p.Id = i;
        p.DataFlow = ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out";
        p.Communication = CommunicationName(ks.Communication);
        if (ks.Category != nullptr) p.Category = tessivo_client::FilterGuidName(*ks.Category);
        if (entry->Terminal != nullptr) p.TerminalId = entry->Terminal->GetId();
        p.Terminal = EntityName(entry->Terminal);
        p.Ranges = DescribeRanges(ks.DataRanges, ks.DataRangesCount);
        f.Pins.push_back(std::move(p));
    }
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        const FilterNodeEntry* entry = GetFilterNodeEntry(&d, i);
        if (entry == nullptr) break;
        FilterNodeInfo n;
        n.Id = i;
        if (entry->Descriptor.Type != nullptr) n.Type = tessivo_client::FilterGuidName(*entry->Descriptor.Type);
        if (entry->Unit != nullptr) n.EntityId = entry->Unit->GetId();
        n.Entity = EntityName(entry->Unit);
        f.Nodes.push_back(std::move(n));
    }
    for (ULONG i = 0; d.Connections != nullptr && i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        FilterConnectionInfo info;
        // KSFILTER_NODE marks the filter's own edge and is no node number. Leaving FromNode unset
        // then tells the printers that FromPin is a filter pin; the To side follows the same rule.
        if (c.FromNode != KSFILTER_NODE) info.FromNode = c.FromNode;
        info.FromPin = c.FromNodePin;
        if (c.ToNode != KSFILTER_NODE) info.ToNode = c.ToNode;
        info.ToPin = c.ToNodePin;
        f.Connections.push_back(info);
    }
    return f;
}
}  // namespace

// Reads the driver's lists in their own order and stores numbers and text, not pointers into
// audio. Absent parts stay unset, so a device without an AudioControl interface or streams still
// gets a description.
DeviceDescription DescribeDevice(CUSBAudioCL& audio) {
    DeviceDescription d;
    d.VendorId = audio.DeviceDescriptor.idVendor;
    d.ProductId = audio.DeviceDescriptor.idProduct;
    d.BcdUsb = audio.DeviceDescriptor.bcdUSB;
    d.BcdDevice = audio.DeviceDescriptor.bcdDevice;
    d.HighSpeed = audio.HighSpeed != FALSE;
    d.Uac2 = audio.IsUAC20() != FALSE;
    // The quirks are independent of one another, so a device can show several or none.
    if (audio.ImplicitFeedbackQuirk) d.Quirks.push_back("implicit_feedback");
    if (audio.IsDeviceInList(VendorClassInterfaceDeviceList)) d.Quirks.push_back("vendor_class_interfaces");
    if (audio.IsDeviceInList(AllInterfacesDeviceList)) d.Quirks.push_back("all_interfaces");
    if (audio.IsDeviceInList(PacketLengthPrefixDeviceList)) d.Quirks.push_back("packet_length_prefix");
    if (audio.AudioControlInterface != nullptr) d.ControlInterface = audio.AudioControlInterface->bInterfaceNumber;

    for (CUSBAudioEntity* e = audio.Entities; e != nullptr; e = e->Next) d.Entities.push_back(DescribeEntity(audio, e));

    for (StreamInterfaceInfo* r = audio.Streams; r != nullptr; r = r->Next) {
        StreamInfo s;
        s.Interface = r->InterfaceNumber;
        s.Capture = r->IsIn != 0;
        if (r->Terminal != nullptr) s.TerminalId = r->Terminal->GetId();
        // Roles are matched by pointer against the streams the driver picked. An interface that it
        // did not pick keeps an empty role, which becomes null in JSON.
        if (r == audio.RenderStream) s.Role = "render_stream";
        if (r == audio.CaptureStream) s.Role = "capture_stream";
        // In order: most channels, lowest and highest bit depth, lowest and highest rate. They
        // start at zero so that an interface without limits shows 0 channels, which the text form
        // uses to skip the line.
        ULONG caps[5] = {0, 0, 0, 0, 0};
        audio.GetFormatCaps(r, &caps[0], &caps[1], &caps[2], &caps[3], &caps[4]);
        s.Caps = {caps[0], caps[1], caps[2], caps[3], caps[4]};
        for (ULONG i = 0; r->Alts != nullptr && i < r->AltCount; ++i) s.Alternates.push_back(DescribeAlternate(audio, r, i));
        s.DataRanges = DescribeRanges(r->DataRanges, r->DataRangeCount);
        d.Streams.push_back(std::move(s));
    }
    if (audio.RenderStream != nullptr) d.RenderStream = audio.RenderStream->InterfaceNumber;
    if (audio.CaptureStream != nullptr) d.CaptureStream = audio.CaptureStream->InterfaceNumber;

    // Zeroed first because FreeFilterDescriptor runs on it below even when BuildFilter fails.
    PCFILTER_DESCRIPTOR filter = {};
    const NTSTATUS status = audio.BuildFilter(&filter, nullptr);
    if (NT_SUCCESS(status)) {
        d.Filter = DescribeFilter(filter);
    } else {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
        d.FilterError = text;
    }
    // Has to stay behind DescribeFilter, which follows the descriptor's pointers to pins, nodes
    // and connections.
    audio.FreeFilterDescriptor(&filter);
    return d;
}

}  // namespace tessivo_sim
