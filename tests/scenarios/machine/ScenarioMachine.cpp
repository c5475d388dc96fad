/*
 * Builds a simulated computer for scenario tests: it plugs catalog audio devices into a PnP
 * manager running the driver under test and answers questions about what they received. Plug
 * attaches streaming parts to a model, hooks the render endpoint's payload and then gives the
 * model to the manager, so the hook is in place before the driver sees the device. Payload
 * callbacks fill a device's runs under its own lock, while an interface listener counts "Wave"
 * changes under the machine's lock. The per-device queries look a device up by instance id and
 * report an empty or zero result for an unknown one. A device stays queryable after Unplug until
 * WaitForRemoval succeeds and drops its record.
 */
#include "ScenarioMachine.h"

#include <wdm.h>
#include <ksmedia.h>

#include <map>
#include <mutex>

#include "sim/io/DeviceNodes.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/pnp/PnpManager.h"
#include "sim/registry/Registry.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamAttach.h"

namespace scenario {

namespace {

constexpr const wchar_t* kService = L"Aurvik_Tessivo";
// The driver's own tags, PortCls's objects and lists, the length-prefix bounce buffers.
constexpr const char* kDriverTags[] = {"USBA", "PcCr", "PcLs", "BPMT"};

// Both the category and the reference string must match, because one device can expose several
// interfaces in the audio category. The arrival counters and WaveLink share this test, so they
// agree on what counts as "Wave".
bool IsWave(const sim::io::DeviceInterface& i)
{
    return IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.ReferenceString == L"Wave";
}

}  // namespace

// One plugged device: its node, model, OUT endpoint and what that endpoint received.
struct Plugged {
    // Filled in last by Plug, after the payload observer is already installed, so the observer
    // must not rely on it.
    sim::pnp::NodePtr Node;
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> Model;
    sim::usb::audio::StreamingParts Parts;
    mutable std::mutex Lock;   // Runs, the counters below
    std::vector<ReceivedRun> Runs;
};

struct WaveChanges {
    uint32_t Arrivals = 0;
    uint32_t Removals = 0;
};

struct ScenarioMachine::Impl {
    std::unique_ptr<sim::pnp::PnpManager> Manager;
    mutable std::mutex Lock;   // Devices (the map; each entry has its own lock), Waves
    // Entries are shared so that a caller holding a result of Find can go on using it after
    // WaitForRemoval has erased the id.
    std::map<std::wstring, std::shared_ptr<Plugged>> Devices;
    // By instance id: a device's "Wave" arrives while Plug is still making its node.
    std::map<std::wstring, WaveChanges> Waves;
    // Handle of the interface listener, needed to take it off again before this object goes away.
    uint64_t Listener = 0;

    // Holds the machine's lock for the lookup only. Callers then take the device's own lock, so a
    // long copy of received bytes doesn't hold up the interface listener.
    std::shared_ptr<Plugged> Find(const std::wstring& id) const
    {
        std::lock_guard<std::mutex> guard(Lock);
        auto it = Devices.find(id);
        return it != Devices.end() ? it->second : nullptr;
    }
};

ScenarioMachine::ScenarioMachine(const std::string& driverModule) : impl_(std::make_unique<Impl>())
{
    // The registry and the interface list are process-wide, so leftovers of an earlier machine are
    // cleared before the new manager starts using them.
    sim::Registry::Instance().Reset();
    sim::io::ResetInterfacesForTest();
    impl_->Manager = std::make_unique<sim::pnp::PnpManager>();
    sim::pnp::ServiceImage image;
    image.ModulePath = driverModule;
    // Must come before the first Plug, which names this service in its options.
    impl_->Manager->RegisterService(kService, image);
    // The listener captures the Impl and not the machine. The raw pointer stays valid because the
    // destructor removes the listener while impl_ still exists.
    Impl* impl = impl_.get();
    impl_->Listener = sim::io::AddInterfaceListener([impl](sim::io::InterfaceChange change, const sim::io::DeviceInterface& i) {
        if (!IsWave(i)) return;
        std::lock_guard<std::mutex> guard(impl->Lock);
        // Creates the counters on first use, so an arrival reported before Plug has put the device
        // in the map is still counted.
        WaveChanges& w = impl->Waves[i.InstanceId];
        ++(change == sim::io::InterfaceChange::Arrival ? w.Arrivals : w.Removals);
    });
}

// The order matters. Devices go first, while the manager can still process their removal; then the
// listener, which points into impl_; then records whose removal failed; and last the manager.
ScenarioMachine::~ScenarioMachine()
{
    UnplugAll();
    sim::io::RemoveInterfaceListener(impl_->Listener);
    {
        std::lock_guard<std::mutex> guard(impl_->Lock);
        // Only devices whose removal did not complete are left here. Their observers are detached
        // before the records are dropped.
        for (auto& [id, d] : impl_->Devices)
            if (d->Parts.Render) d->Parts.Render->SetPayloadObserver({});
        impl_->Devices.clear();
    }
    impl_->Manager.reset();
    sim::io::ResetInterfacesForTest();
}

std::vector<std::string> ScenarioMachine::BuiltInDevices()
{
    std::vector<std::string> names;
    for (const auto& entry : sim::usb::audio::AudioDeviceCatalog()) names.emplace_back(entry.Name);
    return names;
}

std::wstring ScenarioMachine::Plug(const std::string& name, const std::wstring& serial)
{
    auto d = std::make_shared<Plugged>();
    d->Model = sim::usb::audio::CreateAudioDevice(name);
    if (d->Model == nullptr) return L"";
    d->Parts = sim::usb::audio::AttachStreaming(*d->Model);
    if (d->Parts.Render) {
        // The observer is stored in the render part, which the record itself holds. A strong
        // pointer would make the record keep itself alive, so the callback locks a weak one and
        // ignores payload once the record is gone.
        std::weak_ptr<Plugged> weak = d;
        d->Parts.Render->SetPayloadObserver(
            [weak](const sim::usb::audio::StreamFormat& f, const uint8_t* data, uint32_t length) {
                const std::shared_ptr<Plugged> raw = weak.lock();
                if (raw == nullptr) return;
                const DeviceFormat now{f.Rate, f.Channels, f.SubslotBytes};
                std::lock_guard<std::mutex> guard(raw->Lock);
                // Compares with the last run only, so going from format A to B and back to A gives
                // three runs and keeps the arrival order.
                if (raw->Runs.empty() || raw->Runs.back().Format != now) raw->Runs.push_back({now, {}});
                raw->Runs.back().Bytes.insert(raw->Runs.back().Bytes.end(), data, data + length);
            });
    }
    sim::pnp::PlugOptions options;
    options.Service = kService;
    options.Serial = serial;
    d->Node = impl_->Manager->Plug(d->Model, options);
    // Taken only after the manager's Plug has returned: the interface listener needs the same lock
    // when the "Wave" interface arrives during that call.
    std::lock_guard<std::mutex> guard(impl_->Lock);
    // The PnP manager names every device node apart (by serial number, else by port).
    if (!impl_->Devices.emplace(d->Node->InstanceId(), d).second) return L"";
    return d->Node->InstanceId();
}

// Without `wait` the record stays in place and a true result means only that the removal was
// requested. WaitForRemoval must follow to drop the record and restart the counters.
bool ScenarioMachine::Unplug(const std::wstring& instanceId, bool wait)
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr) return false;
    impl_->Manager->Unplug(d->Node);
    return wait ? WaitForRemoval(instanceId) : true;
}

bool ScenarioMachine::WaitForRemoval(const std::wstring& instanceId)
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr) return false;
    // On failure nothing is dropped, so the device stays listed and the wait can be tried again.
    if (!impl_->Manager->WaitForRemoval(d->Node)) return false;
    if (d->Parts.Render) d->Parts.Render->SetPayloadObserver({});
    std::lock_guard<std::mutex> guard(impl_->Lock);
    impl_->Devices.erase(instanceId);
    impl_->Waves.erase(instanceId);   // a device plugged in again counts afresh
    return true;
}

// Works in two passes over snapshots of the ids: first it pulls all devices, then it waits for
// each. The removals can thus overlap, and a device already pulled with `wait` false is not pulled
// twice.
bool ScenarioMachine::UnplugAll()
{
    bool ok = true;
    for (const std::wstring& id : Devices()) {
        std::shared_ptr<Plugged> d = impl_->Find(id);
        if (d != nullptr && d->Node->State() != sim::pnp::NodeState::SurpriseRemoved) impl_->Manager->Unplug(d->Node);
    }
    // WaitForRemoval stands left of `&&` so that it still runs after an earlier device has failed.
    for (const std::wstring& id : Devices()) ok = WaitForRemoval(id) && ok;
    return ok;
}

bool ScenarioMachine::IsStarted(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    return d != nullptr && d->Node->State() == sim::pnp::NodeState::Started;
}

std::vector<std::wstring> ScenarioMachine::Devices() const
{
    std::lock_guard<std::mutex> guard(impl_->Lock);
    std::vector<std::wstring> ids;
    for (const auto& [id, d] : impl_->Devices) ids.push_back(id);
    return ids;
}

std::wstring ScenarioMachine::WaveLink(const std::wstring& instanceId) const
{
    for (const sim::io::DeviceInterface& i : impl_->Manager->Interfaces(&KSCATEGORY_AUDIO)) {
        if (i.InstanceId != instanceId || !IsWave(i)) continue;
        std::wstring link = i.SymbolicLink;
        if (link.rfind(L"\\??\\", 0) == 0) link.replace(0, 4, L"\\\\?\\");
        return link;
    }
    return L"";
}

uint32_t ScenarioMachine::WaveArrivals(const std::wstring& instanceId) const
{
    std::lock_guard<std::mutex> guard(impl_->Lock);
    auto it = impl_->Waves.find(instanceId);
    return it != impl_->Waves.end() ? it->second.Arrivals : 0;
}

uint32_t ScenarioMachine::WaveRemovals(const std::wstring& instanceId) const
{
    std::lock_guard<std::mutex> guard(impl_->Lock);
    auto it = impl_->Waves.find(instanceId);
    return it != impl_->Waves.end() ? it->second.Removals : 0;
}

// Returns a copy made under the device's lock, so the caller can examine it while more payload
// arrives.
std::vector<ReceivedRun> ScenarioMachine::Received(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr) return {};
    std::lock_guard<std::mutex> guard(d->Lock);
    return d->Runs;
}

void ScenarioMachine::ClearReceived(const std::wstring& instanceId)
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> guard(d->Lock);
    d->Runs.clear();
}

uint64_t ScenarioMachine::ReceivedFrames(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr) return 0;
    std::lock_guard<std::mutex> guard(d->Lock);
    uint64_t frames = 0;
    for (const ReceivedRun& r : d->Runs) frames += r.Frames();
    return frames;
}

// Scans the last run frame by frame for a byte that isn't silence and counts from that frame to
// the end. With 4-byte frames and 400 bytes, a first non-silent byte at offset 42 lies in the
// frame at 40, so the result is (400 - 40) / 4 = 90. Later silent frames are included.
uint64_t ScenarioMachine::HeardFrames(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr) return 0;
    std::lock_guard<std::mutex> guard(d->Lock);
    if (d->Runs.empty()) return 0;
    const ReceivedRun& run = d->Runs.back();
    const uint32_t fb = run.Format.FrameBytes();
    // One-byte samples are taken as unsigned, with their midpoint 0x80 as silence; wider ones are
    // silent at zero.
    const uint8_t silence = run.Format.SubslotBytes == 1 ? 0x80 : 0x00;
    // A zero frame size would never advance `at`, so it ends the loop at once. An incomplete frame
    // at the end is not examined.
    for (size_t at = 0; fb != 0 && at + fb <= run.Bytes.size(); at += fb)
        for (size_t b = 0; b < fb; ++b)
            if (run.Bytes[at + b] != silence) return (run.Bytes.size() - at) / fb;
    return 0;
}

uint64_t ScenarioMachine::Underruns(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    return d != nullptr && d->Parts.Render ? d->Parts.Render->GetStats().Underruns : 0;
}

uint64_t ScenarioMachine::Overflows(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    return d != nullptr && d->Parts.Render ? d->Parts.Render->GetStats().Overflows : 0;
}

DeviceFormat ScenarioMachine::CaptureFormat(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr || !d->Parts.Capture) return {};
    const sim::usb::audio::StreamFormat f = sim::usb::audio::CurrentStreamFormat(*d->Model, d->Parts.CaptureInterface);
    // An idle interface yields the same all-zero format as an unknown device or one without a
    // capture part.
    if (!f.IsStreaming()) return {};
    return {f.Rate, f.Channels, f.SubslotBytes};
}

uint32_t ScenarioMachine::CapturedChannel(uint32_t sample, uint32_t subslotBytes)
{
    return sim::usb::audio::StreamSource::ChannelOf(sample, subslotBytes);
}

uint64_t ScenarioMachine::CapturedFrame(uint32_t sample, uint32_t subslotBytes)
{
    return sim::usb::audio::StreamSource::FrameOf(sample, subslotBytes);
}

uint64_t ScenarioMachine::CaptureFrameModulus(uint32_t subslotBytes)
{
    return sim::usb::audio::StreamSource::FrameCounterModulus(subslotBytes);
}

uint32_t ScenarioMachine::CaptureSample(uint64_t frame, uint32_t channel, uint32_t subslotBytes)
{
    return sim::usb::audio::StreamSource::SampleValue(frame, channel, subslotBytes);
}

uint32_t ScenarioMachine::RenderRate(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    return d != nullptr && d->Parts.Render ? d->Model->StreamRate(d->Parts.RenderInterface) : 0;
}

std::optional<uint16_t> ScenarioMachine::RenderVendorMode(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    if (d == nullptr || !d->Parts.Render) return std::nullopt;
    return d->Model->VendorMode(d->Parts.RenderInterface);
}

std::vector<uint16_t> ScenarioMachine::RenderVendorModeRequests(const std::wstring& instanceId) const
{
    std::shared_ptr<Plugged> d = impl_->Find(instanceId);
    std::vector<uint16_t> modes;
    if (d == nullptr || !d->Parts.Render) return modes;
    // Walks the whole request log and keeps only acknowledged requests, so a mode the device
    // refused is left out. The low byte of wIndex is the interface number, which separates the
    // render interface from others.
    for (const sim::usb::ControlRecord& r : d->Model->RequestLog()) {
        // Vendor, host to device, to an interface: request 0 with the mode in wValue.
        if (r.Setup.bmRequestType == 0x41 && r.Setup.bRequest == 0 && (r.Setup.wIndex & 0xFF) == d->Parts.RenderInterface &&
            r.Outcome == sim::usb::ControlOutcome::Ack)
            modes.push_back(r.Setup.wValue);
    }
    return modes;
}

int32_t ScenarioMachine::Suspend() { return impl_->Manager->Suspend(); }

int32_t ScenarioMachine::Resume() { return impl_->Manager->Resume(); }

bool ScenarioMachine::DriverLoaded() const { return impl_->Manager->Stats(kService).Loaded; }

DriverPool ScenarioMachine::Pool()
{
    sim::PoolAccounting& pool = sim::PoolAccounting::Instance();
    DriverPool out;
    // Only the block count is limited to these tags; the report is the accounting's own text.
    for (const char* tag : kDriverTags) out.Blocks += pool.OutstandingCount(sim::PoolAccounting::TagFromName(tag));
    out.Report = pool.Report();
    return out;
}

}  // namespace scenario
