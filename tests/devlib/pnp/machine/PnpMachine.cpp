/*
 * Wraps a PnP manager so that tests can refer to devices by instance id alone. The plug methods
 * each store the resulting node under its id, and the unplug and wait methods look it up there.
 * The registry and the interface list are process-wide, so the constructor and the destructor both
 * reset state around a machine's life. Two machines alive at once would therefore disturb each
 * other.
 */
#include "PnpMachine.h"

#include <wdm.h>

#include <cstring>
#include <map>
#include <vector>

#include "KsPnpDriver.h"
#include "sim/io/DeviceNodes.h"
#include "sim/pnp/PnpManager.h"
#include "sim/registry/Registry.h"
#include "sim/usb/GenericIsoDevice.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamAttach.h"

namespace devtest {

struct PnpMachine::Impl {
    std::unique_ptr<sim::pnp::PnpManager> manager;
    // An entry stays after an unplug until a wait for its removal succeeds, so a wait that gave up
    // can be repeated.
    std::map<std::wstring, sim::pnp::NodePtr> nodes;
    std::vector<std::shared_ptr<sim::usb::audio::StreamSink>> sinks;   // observed OUT endpoints
};

PnpMachine::PnpMachine(const std::string& ownDriverModule) : impl_(std::make_unique<Impl>())
{
    sim::Registry::Instance().Reset();
    sim::io::ResetInterfacesForTest();
    impl_->manager = std::make_unique<sim::pnp::PnpManager>();
    for (const wchar_t* service : {kOwnService, kForeignService}) {
        sim::pnp::ServiceImage image;
        // Compares pointers, not text, which works because the loop runs over the very constants
        // named here.
        if (service == kOwnService && !ownDriverModule.empty()) {
            image.ModulePath = ownDriverModule;
        } else {
            image.Entry = reinterpret_cast<PDRIVER_INITIALIZE>(kspnp::DriverEntryAddress());
        }
        impl_->manager->RegisterService(service, image);
    }
}

PnpMachine::~PnpMachine()
{
    // The observers hold the test's callbacks, so they are detached before teardown can deliver
    // another payload. The manager goes before the property tables its driver answers from.
    for (const auto& sink : impl_->sinks) sink->SetPayloadObserver({});
    impl_->nodes.clear();
    impl_->manager.reset();
    kspnp::ClearDevices();
    sim::io::ResetInterfacesForTest();
}

std::wstring PnpMachine::InstanceIdFor(const std::wstring& serial)
{
    return L"USB\\VID_1209&PID_0001\\" + serial;
}

std::wstring PnpMachine::Plug(const std::wstring& serial, const std::wstring& service, const std::wstring& description)
{
    sim::pnp::PlugOptions options;
    options.Service = service;
    options.Serial = serial;
    options.Description = description;
    sim::pnp::NodePtr node = impl_->manager->Plug(std::make_shared<sim::usb::GenericIsoDevice>(), options);
    impl_->nodes[node->InstanceId()] = node;
    return node->InstanceId();
}

std::vector<std::string> PnpMachine::BuiltInDevices()
{
    std::vector<std::string> names;
    for (const auto& entry : sim::usb::audio::AudioDeviceCatalog()) names.emplace_back(entry.Name);
    return names;
}

std::wstring PnpMachine::PlugBuiltIn(const std::string& name, const std::wstring& service, const std::wstring& serial)
{
    auto model = sim::usb::audio::CreateAudioDevice(name);
    if (model == nullptr) return L"";
    sim::pnp::PlugOptions options;
    options.Service = service;
    options.Serial = serial;
    sim::pnp::NodePtr node = impl_->manager->Plug(model, options);
    impl_->nodes[node->InstanceId()] = node;
    return node->InstanceId();
}

std::wstring PnpMachine::PlugBuiltInStreaming(const std::string& name, ReceivedBytes received)
{
    // An empty function must be passed on as empty: wrapped in the lambda it would look callable
    // and throw at the first payload.
    if (!received) return PlugBuiltInStreamingAtRate(name, nullptr);
    return PlugBuiltInStreamingAtRate(name, [received](uint32_t, uint32_t channels, uint32_t subslotBytes,
                                                       const uint8_t* data, uint32_t length) {
        received(channels, subslotBytes, data, length);
    });
}

std::wstring PnpMachine::PlugBuiltInStreamingAtRate(const std::string& name, ReceivedAtRate received)
{
    auto model = sim::usb::audio::CreateAudioDevice(name);
    if (model == nullptr) return L"";
    sim::usb::audio::StreamingParts parts = sim::usb::audio::AttachStreaming(*model);
    // Without an OUT endpoint or a callback the device is still plugged, just unobserved. The
    // observer is set before the plug so that no early payload is missed.
    if (parts.Render != nullptr && received) {
        parts.Render->SetPayloadObserver(
            [received](const sim::usb::audio::StreamFormat& f, const uint8_t* data, uint32_t length) {
                received(f.Rate, f.Channels, f.SubslotBytes, data, length);
            });
        impl_->sinks.push_back(parts.Render);
    }
    sim::pnp::PlugOptions options;
    options.Service = kOwnService;
    sim::pnp::NodePtr node = impl_->manager->Plug(model, options);
    impl_->nodes[node->InstanceId()] = node;
    return node->InstanceId();
}

bool PnpMachine::Unplug(const std::wstring& instanceId, bool wait)
{
    auto it = impl_->nodes.find(instanceId);
    if (it == impl_->nodes.end()) return false;
    impl_->manager->Unplug(it->second);
    // Without the wait, true means only that the id was known and the unplug was requested.
    return wait ? WaitForRemoval(instanceId) : true;
}

bool PnpMachine::WaitForRemoval(const std::wstring& instanceId)
{
    auto it = impl_->nodes.find(instanceId);
    if (it == impl_->nodes.end()) return false;
    bool removed = impl_->manager->WaitForRemoval(it->second);
    // After this the id is unknown here, so a second wait for the same removal returns false.
    if (removed) impl_->nodes.erase(it);
    return removed;
}

bool PnpMachine::IsPresent(const std::wstring& instanceId) const
{
    // Asks the manager, since the map may still hold a device that was already pulled.
    return impl_->manager->FindNode(instanceId) != nullptr;
}

void PnpMachine::WriteEnumText(const std::wstring& instanceId, const std::wstring& name, const std::wstring& text,
                               bool terminated)
{
    // The zero fill supplies the terminator: with two-byte characters "abc" gives 8 bytes
    // terminated and 6 without.
    std::vector<uint8_t> data((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t), 0);
    std::memcpy(data.data(), text.data(), text.size() * sizeof(wchar_t));
    sim::Registry::Instance().WriteValue(sim::io::EnumKeyPath(instanceId), name, REG_SZ, data);
}

}  // namespace devtest
