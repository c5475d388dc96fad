/*
 * Fills a FilterReport by sending property requests one after another through a single client
 * handle that lives as long as the ReadFilter call. The pins come first, read by the shared pin
 * functions through a Getter that wraps Get, each followed by its jack; the nodes and then the
 * device rates come after. A failed request leaves default values, in places with an error code,
 * and the later requests still run; a filter that does not open ends the report at once.
 */
#include "FilterReport.h"

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <UsbAudioPrivate.h>

#include "FilterClient.h"
#include "PinReader.h"

namespace tessivo_client {

namespace {

// The answer's first 32-bit value (a request that failed leaves 0).
int32_t FirstValue(const FilterClient::Reply& r) {
    // An answer shorter than four bytes also gives 0, because Read returns zeros when the bytes do
    // not reach that far.
    return r.error == 0 ? Read<int32_t>(r.value, 0) : 0;
}

// A GET through the handle as ReadPin asks for it: a size of 0 asks the driver for the size first.
NTSTATUS Get(FilterClient& f, const std::vector<UCHAR>& request, std::vector<UCHAR>* value, ULONG size) {
    if (size == 0) {
        const FilterClient::Reply probe = f.Property(request, 0);
        // A size query may end with kErrorMoreData and still report the needed size, so that error
        // counts as an answer here.
        if (probe.error != 0 && probe.error != kErrorMoreData) return STATUS_UNSUCCESSFUL;
        size = probe.returned;
    }
    const FilterClient::Reply r = f.Property(request, size);
    if (r.error != 0) return STATUS_UNSUCCESSFUL;
    // Keeps the smaller of the reported count and the buffer: with a 4-byte buffer, 2 reported
    // bytes keep 2 and 8 keep 4, so the copy stays inside r.value.
    value->assign(r.value.begin(), r.value.begin() + (r.returned < r.value.size() ? r.returned : r.value.size()));
    return STATUS_SUCCESS;
}

void ReadJack(FilterClient& f, PinReport* pin) {
    // The answer: a KSMULTIPLE_ITEM, then the pin's jack descriptions.
    constexpr uint32_t kBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
    // The instance data is the pin's id as a raw ULONG, and the buffer has room for one
    // description only.
    const FilterClient::Reply r = f.Property(
        FilterClient::JackRequest(KSPROPERTY_JACK_DESCRIPTION, FilterClient::Get, Bytes(ULONG(pin->Id))), kBytes);
    pin->JackError = r.error;
    if (r.error != 0) return;
    const KSMULTIPLE_ITEM header = Read<KSMULTIPLE_ITEM>(r.value, 0);
    // Jack stays empty with JackError 0, which tells a pin without jacks from a request that
    // failed.
    if (header.Count == 0) return;
    const KSJACK_DESCRIPTION d = Read<KSJACK_DESCRIPTION>(r.value, sizeof(KSMULTIPLE_ITEM));
    JackReport jack;
    jack.ChannelMapping = d.ChannelMapping;
    jack.Color = d.Color;
    jack.ConnectionType = static_cast<uint32_t>(d.ConnectionType);
    jack.GeoLocation = static_cast<uint32_t>(d.GeoLocation);
    jack.GenLocation = static_cast<uint32_t>(d.GenLocation);
    jack.PortConnection = static_cast<uint32_t>(d.PortConnection);
    jack.Connected = d.IsConnected != 0;
    pin->Jack = jack;
}

void ReadNodes(FilterClient& f, FilterReport* report) {
    std::vector<UCHAR> v;
    if (Get(f, FilterClient::TopologyNodesRequest(), &v, 0) != STATUS_SUCCESS) return;
    const KSMULTIPLE_ITEM list = Read<KSMULTIPLE_ITEM>(v, 0);
    // Count comes from the driver, so the received bytes limit the loop too: with an 8-byte header
    // and 16-byte GUIDs, a 40-byte answer gives two nodes even if Count is 3.
    for (ULONG i = 0; i < list.Count && sizeof(KSMULTIPLE_ITEM) + (i + 1) * sizeof(GUID) <= v.size(); ++i) {
        const GUID type = Read<GUID>(v, sizeof(KSMULTIPLE_ITEM) + i * sizeof(GUID));
        NodeReport node;
        // The position in the list is the node's id, and the volume and mute requests below
        // address the node by it.
        node.Id = i;
        node.Type = FilterGuidName(type);
        if (IsEqualGUID(type, KSNODETYPE_VOLUME)) {
            const FilterClient::Reply r = f.Property(
                FilterClient::NodeChannelRequest(KSPROPERTY_AUDIO_VOLUMELEVEL, FilterClient::Get, i, 0, false),
                sizeof(LONG));
            node.Volume = Answer{r.error, FirstValue(r)};
        } else if (IsEqualGUID(type, KSNODETYPE_MUTE)) {
            const FilterClient::Reply r = f.Property(
                FilterClient::NodeChannelRequest(KSPROPERTY_AUDIO_MUTE, FilterClient::Get, i, 0, true), sizeof(BOOL));
            node.Mute = Answer{r.error, FirstValue(r)};
        }
        report->Nodes.push_back(node);
    }
}

void ReadRates(FilterClient& f, FilterReport* report) {
    KSPROPERTY request = {KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, KSPROPERTY_TYPE_GET};
    const FilterClient::Reply r = f.Property(Bytes(request), sizeof(DeviceRateInfo));
    report->Rates.Error = r.error;
    if (r.error != 0) return;
    const DeviceRateInfo info = Read<DeviceRateInfo>(r.value, 0);
    report->Rates.DefaultRate = info.DefaultRate;
    report->Rates.MinimumRate = info.MinimumRate;
    report->Rates.MaximumRate = info.MaximumRate;
    report->Rates.DsdNative = info.DsdNativeSupported != 0;
}

}  // namespace

FilterReport ReadFilter(const std::wstring& symbolicLink) {
    FilterReport report;
    FilterClient f(symbolicLink);
    report.Opened = f.IsOpen();
    if (!f.IsOpen()) {
        report.OpenError = f.OpenError();
        return report;
    }
    // The lambda holds f by reference, so it must not outlive this call.
    const Getter get = [&f](const std::vector<UCHAR>& request, std::vector<UCHAR>* value, ULONG size) {
        return Get(f, request, value, size);
    };
    const ULONG pins = ReadPinCount(get);
    for (ULONG i = 0; i < pins; ++i) {
        PinReport pin;
        pin.Id = i;
        pin.View = ReadPin(get, i);
        ReadJack(f, &pin);
        report.Pins.push_back(pin);
    }
    ReadNodes(f, &report);
    ReadRates(f, &report);
    return report;
}

}  // namespace tessivo_client
