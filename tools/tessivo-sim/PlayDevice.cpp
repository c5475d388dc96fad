/*
 * Keeps a simulated audio device plugged in under the kernel driver while a caller plays to it,
 * and records the bytes the device receives. PluggedDevice registers the driver's service, plugs
 * the model in and stores the outcome, so Status comes before any use of WaveLink. OutRecorder
 * hangs an observer on the stream sink and appends under a lock, which lets its getters run during
 * streaming; Finish ends the recording and yields what WriteReceivedWav stores. WithPluggedDevice
 * ties the device's lifetime to one callback, and InProcess gives a callback a simulated process
 * to run in.
 */
#include "PlayDevice.h"

#include <wdm.h>
#include <ksmedia.h>

#include "client/FilterReport.h"
#include "sim/io/DeviceNodes.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "sim/pnp/PnpManager.h"
#include "sim/process/ThreadUnwind.h"
#include "sim/process/UserProcessState.h"
#include "sim/usb/audio/AudioDeviceModel.h"
#include "sim/usb/audio/StreamAttach.h"

namespace tessivo_sim {

namespace {
// RegisterService, Plug and Stats must all be given the same name, or the manager is asked about
// another service.
constexpr const wchar_t* kService = L"Aurvik_Tessivo";
}

// The observer captures this, so the recorder must stay where it is, and the sink must live until
// Detach has run.
OutRecorder::OutRecorder(sim::usb::audio::StreamSink& sink) : sink_(&sink) {
    sink.SetPayloadObserver([this](const sim::usb::audio::StreamFormat& f, const uint8_t* data, uint32_t length) {
        std::lock_guard<std::mutex> guard(lock_);
        const DeviceFormat now{f.Rate, f.Channels, f.SubslotBytes};
        // Rate 0 marks that nothing has arrived yet, so the first payload sets the format without
        // counting as a change. Going from 48000 Hz to 96000 Hz later sets the flag, and going
        // back does not clear it.
        if (format_.Rate != 0 &&
            (now.Rate != format_.Rate || now.Channels != format_.Channels || now.SubslotBytes != format_.SubslotBytes))
            formatChanged_ = true;
        format_ = now;
        received_.insert(received_.end(), data, data + length);
    });
}

OutRecorder::~OutRecorder() { Detach(); }

// Clearing sink_ makes a second call harmless, as when the destructor follows Finish. lock_ is not
// held here, so an observer call under way can still take it and end.
void OutRecorder::Detach() {
    if (sink_ != nullptr) sink_->SetPayloadObserver({});
    sink_ = nullptr;
}

Reception OutRecorder::Finish() {
    Reception r;
    // The counters have to be read before Detach, which drops the pointer to the sink.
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
    // Brings the data to a whole number of frames, since a payload may end inside one.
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

// With 2 channels of 2 bytes a frame is 4 bytes: 4000 bytes are 1000 frames, and if the first 100
// are silent the result is 900. Silence after the first sound still counts. The observer waits on
// lock_ during the scan.
uint64_t OutRecorder::HeardFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t fb = format_.Channels * format_.SubslotBytes;
    // Before the first payload the format is all zero, and the division below needs a frame size.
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

// Model is kept so that PlugBack can plug in the very same device. Members are destroyed in
// reverse order, so Node goes before Manager and Manager before Model.
struct PluggedDevice::Impl {
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> Model;
    sim::pnp::PnpManager Manager;
    sim::pnp::NodePtr Node;
    int Code = kExitOk;
    std::string Error;
    std::wstring WaveLink;
    bool Unplugged = false;

    void Plug() {
        sim::pnp::PlugOptions plug;
        plug.Service = kService;
        Node = Manager.Plug(Model, plug);
        // Forgets the previous plugging, so that Status judges this one alone and a later Unplug
        // acts again.
        Unplugged = false;
        WaveLink.clear();
        Code = kExitOk;
        Error.clear();
        if (Node->State() != sim::pnp::NodeState::Started) {
            Error = std::string(Node->State() == sim::pnp::NodeState::NoDriver ? "the driver did not load"
                                                                                : "the driver did not start the device") +
                    ": " + StatusText(Node->StartStatus());
            Code = kExitDriverRefused;
            return;
        }
        for (const sim::io::DeviceInterface& i : Manager.Interfaces())
            if (i.InstanceId == Node->InstanceId() && IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) &&
                i.ReferenceString == L"Wave")
                WaveLink = i.SymbolicLink;
        // The device stays plugged in although the status is a refusal; the destructor still pulls
        // it out.
        if (WaveLink.empty()) {
            Code = kExitDriverRefused;
            Error = "the driver registered no \"Wave\" filter";
        }
    }
};

PluggedDevice::PluggedDevice(std::shared_ptr<sim::usb::audio::AudioDeviceModel> model) : impl_(new Impl) {
    impl_->Model = std::move(model);
    sim::pnp::ServiceImage image;
    image.ModulePath = TESSIVO_DRIVER_MODULE;
    impl_->Manager.RegisterService(kService, image);
    impl_->Plug();
}

PluggedDevice::~PluggedDevice() {
    Unplug();
    WaitForRemoval();
}

int PluggedDevice::Status(std::string* error) const {
    if (impl_->Code != kExitOk) *error = impl_->Error;
    return impl_->Code;
}

// The reference is to the stored string, which PlugBack clears and fills anew: copy it to keep the
// old name.
const std::wstring& PluggedDevice::WaveLink() const { return impl_->WaveLink; }

void PluggedDevice::Unplug() {
    if (impl_->Unplugged) return;
    impl_->Unplugged = true;
    impl_->Manager.Unplug(impl_->Node);
}

bool PluggedDevice::WaitForRemoval(unsigned timeoutMs) { return impl_->Manager.WaitForRemoval(impl_->Node, timeoutMs); }

void PluggedDevice::PlugBack() { impl_->Plug(); }

bool PluggedDevice::DriverLoaded() const { return impl_->Manager.Stats(kService).Loaded; }

long PluggedDevice::Suspend() { return impl_->Manager.Suspend(); }

long PluggedDevice::Resume() { return impl_->Manager.Resume(); }

uint64_t OutstandingPoolBlocks(const char* tag) {
    return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tag));
}

bool InProcess(const wchar_t* image, const std::function<void()>& body) {
    // Released, not destroyed: threads the driver started may still hold the process.
    auto* process = new sim::Process(image);
    sim::UserStateOf(*process).SetSessionId(1);
    bool ran = true;
    try {
        sim::RunInProcess(*process, body);
    } catch (const sim::ThreadUnwind&) {
        ran = false;   // the process ended under the body
    }
    process->Terminate(0);
    if (!ran) {
        // A process killed under the body is gone only once its last thread (those the driver
        // started in it) has left: what comes next starts after that, as a person restarting a
        // program that crashed does.
        DISPATCHER_HEADER* ended = process->Waitable();
        // A negative timeout is relative, in units of 100 ns: 10 * 10000000 of them make 10 s. The
        // wait's result is not used, so the call goes on after that time in either case.
        const int64_t timeout = -10 * 10000000LL;   // 10 s of machine time
        sim::Wait(&ended, 1, false, &timeout);
    }
    process->Release();
    return ran;
}

int WithPluggedDevice(const std::shared_ptr<sim::usb::audio::AudioDeviceModel>& model,
                      const std::function<void(const std::wstring& waveLink)>& body, std::string* error) {
    // Destroyed on return, so the unplugging and the wait for removal follow the body, and also
    // follow a refused start.
    PluggedDevice device(model);
    const int code = device.Status(error);
    if (code == kExitOk) body(device.WaveLink());
    return code;
}

uint32_t DriverDefaultRate(const std::wstring& waveLink) {
    const tessivo_client::FilterReport filter = tessivo_client::ReadFilter(waveLink);
    return filter.Rates.Error == 0 && filter.Rates.DefaultRate != 0 ? filter.Rates.DefaultRate : kDefaultSignalRate;
}

}  // namespace tessivo_sim
