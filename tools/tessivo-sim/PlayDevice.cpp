#include "PlayDevice.h"

#include <wdm.h>
#include <ksmedia.h>

#include "client/FilterReport.h"
#include "sim/io/DeviceNodes.h"
#include "sim/pnp/PnpManager.h"
#include "sim/usb/audio/AudioDeviceModel.h"
#include "sim/usb/audio/StreamAttach.h"

namespace tessivo_sim {

namespace {
constexpr const wchar_t* kService = L"Aurvik_Tessivo";
}

OutRecorder::OutRecorder(sim::usb::audio::StreamSink& sink) : sink_(&sink) {
    sink.SetPayloadObserver([this](const sim::usb::audio::StreamFormat& f, const uint8_t* data, uint32_t length) {
        std::lock_guard<std::mutex> guard(lock_);
        const DeviceFormat now{f.Rate, f.Channels, f.SubslotBytes};
        if (format_.Rate != 0 &&
            (now.Rate != format_.Rate || now.Channels != format_.Channels || now.SubslotBytes != format_.SubslotBytes))
            formatChanged_ = true;
        format_ = now;
        received_.insert(received_.end(), data, data + length);
    });
}

OutRecorder::~OutRecorder() { Detach(); }

void OutRecorder::Detach() {
    if (sink_ != nullptr) sink_->SetPayloadObserver({});
    sink_ = nullptr;
}

Reception OutRecorder::Finish() {
    Reception r;
    if (sink_ != nullptr) r.Sink = sink_->GetStats();
    Detach();
    std::lock_guard<std::mutex> guard(lock_);
    r.Format = format_;
    r.FormatChanged = formatChanged_;
    r.Received = received_;
    return r;
}

bool WriteReceivedWav(const std::string& file, const Reception& reception, std::string* error) {
    PcmAudio got;
    got.Rate = reception.Format.Rate;
    got.Channels = reception.Format.Channels;
    got.ContainerBytes = reception.Format.SubslotBytes;
    got.Bytes = reception.Received;
    got.Bytes.resize(got.Frames() * got.FrameBytes());
    return WriteWav(file, got, error);
}

DeviceFormat OutRecorder::Format() const {
    std::lock_guard<std::mutex> guard(lock_);
    return format_;
}

bool OutRecorder::FormatChanged() const {
    std::lock_guard<std::mutex> guard(lock_);
    return formatChanged_;
}

std::vector<uint8_t> OutRecorder::Received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

uint64_t OutRecorder::HeardFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t fb = format_.Channels * format_.SubslotBytes;
    if (fb == 0) return 0;
    const uint64_t have = received_.size() / fb;
    uint64_t first = 0;
    while (first < have && IsSilentFrame(received_.data() + first * fb, format_.Channels, format_.SubslotBytes))
        ++first;
    return have - first;
}

bool IsSilentFrame(const uint8_t* frame, uint32_t channels, uint32_t subslot) {
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t b = 0; b < subslot; ++b) {
            const uint8_t silence = subslot == 1 ? 0x80 : 0x00;
            if (frame[c * subslot + b] != silence) return false;
        }
    return true;
}

int WithPluggedDevice(const std::shared_ptr<sim::usb::audio::AudioDeviceModel>& model,
                      const std::function<void(const std::wstring& waveLink)>& body, std::string* error) {
    sim::pnp::PnpManager manager;
    sim::pnp::ServiceImage image;
    image.ModulePath = TESSIVO_DRIVER_MODULE;
    manager.RegisterService(kService, image);
    sim::pnp::PlugOptions plug;
    plug.Service = kService;
    sim::pnp::NodePtr node = manager.Plug(model, plug);
    if (node->State() != sim::pnp::NodeState::Started) {
        *error = std::string(node->State() == sim::pnp::NodeState::NoDriver ? "the driver did not load"
                                                                            : "the driver did not start the device") +
                 ": " + StatusText(node->StartStatus());
        return kExitDriverRefused;
    }
    std::wstring waveLink;
    for (const sim::io::DeviceInterface& i : manager.Interfaces())
        if (i.InstanceId == node->InstanceId() && IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) &&
            i.ReferenceString == L"Wave")
            waveLink = i.SymbolicLink;
    int code = kExitOk;
    if (waveLink.empty()) {
        code = kExitDriverRefused;
        *error = "the driver registered no \"Wave\" filter";
    } else {
        body(waveLink);
    }
    manager.Unplug(node);
    manager.WaitForRemoval(node);
    return code;
}

uint32_t DriverDefaultRate(const std::wstring& waveLink) {
    const tessivo_client::FilterReport filter = tessivo_client::ReadFilter(waveLink);
    return filter.Rates.Error == 0 && filter.Rates.DefaultRate != 0 ? filter.Rates.DefaultRate : kDefaultSignalRate;
}

}  // namespace tessivo_sim
