// libFuzzer target: arbitrary requests of the driver's private property set from a user
// process. One simulated computer serves every input: the PnP manager with the driver module
// and the default built-in device plugged in. Each input runs in a fresh user process that opens
// the "Wave" filter and its render and capture pins (as the input asks: bare pins, or pins the
// client has set up with buffers, map, event and lead, stopped or running), then sends the
// input's requests (any id, any verb flags, instance and value of any size and content, handles
// of its own events) to the filter and the pins, and closes everything.
//
// Findings: a crash, a sanitizer report or a machine stop (bug check) while doing so; a view of
// a block still in the process once its pins are closed, or one left for the process end to
// remove; and, at every device cycle (the first input, every 16th and every input that sent a
// filter request that may change the device's rate or mode), any of the driver's or PortCls's
// pool still allocated after the device was unplugged.
#include <wdm.h>
#include <ksmedia.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AsioPrivateFuzz.h"
#include "UsbAudioPrivate.h"
#include "client/AsioKernelClient.h"
#include "client/FilterReport.h"
#include "sim/io/DeviceNodes.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Trace.h"
#include "sim/pnp/PnpManager.h"
#include "sim/process/UserMappings.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamAttach.h"

namespace {

constexpr const wchar_t* kService = L"Aurvik_Tessivo";
constexpr const char* kTags[] = {"USBA", "PcCr", "PcLs"};
constexpr size_t kMaxRequests = 16;
constexpr uint32_t kMaxInstance = 1024;
constexpr uint32_t kMaxValue = 4096;
constexpr uint64_t kCycleEvery = 16;
constexpr const char* kAnchorDevice = "uac2-dac-render";

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "*** asio_private finding: %s\n%s\n", what.c_str(),
                 sim::PoolAccounting::Instance().Report().c_str());
    std::fflush(stderr);
    std::abort();
}

uint64_t Outstanding(const char* tag) {
    return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tag));
}

// The bytes of one input, read front to back; past the end everything reads 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool AtEnd() const { return at_ >= size_; }
    uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16() | (static_cast<uint32_t>(U16()) << 16)); }
    void Bytes(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = U8();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The machine, kept from input to input. A second device of the same service stays plugged in
// all along: the driver module stays loaded while the fuzzed device is cycled (unloading an
// instrumented module under the fuzzer would pull its coverage counters away), and the pool
// baseline is what the driver holds with that device alone.
struct Machine {
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model;
    sim::usb::audio::StreamingParts parts;
    std::unique_ptr<sim::pnp::PnpManager> manager;
    sim::pnp::NodePtr anchor;
    sim::pnp::NodePtr node;
    uint64_t inputs = 0;
    uint32_t defaultRate = 0;
    std::vector<uint64_t> baseline;

    void Plug() {
        sim::pnp::PlugOptions options;
        options.Service = kService;
        node = manager->Plug(model, options);
        if (node->State() != sim::pnp::NodeState::Started) Finding("the default device did not start");
    }

    void Unplug() {
        manager->Unplug(node);
        if (!manager->WaitForRemoval(node)) Finding("the device was not removed (a handle left open?)");
        node.reset();
        for (size_t i = 0; i < sizeof(kTags) / sizeof(kTags[0]); ++i)
            if (Outstanding(kTags[i]) != baseline[i]) Finding(std::string("pool '") + kTags[i] + "' left after unplug");
    }

    std::wstring WaveLink() const {
        for (const sim::io::DeviceInterface& i : manager->Interfaces(&KSCATEGORY_AUDIO))
            if (i.InstanceId == node->InstanceId() && i.ReferenceString == L"Wave") return i.SymbolicLink;
        return std::wstring();
    }
};

Machine& TheMachine() {
    static Machine* m = [] {
        auto* machine = new Machine;
        machine->model = sim::usb::audio::CreateAudioDevice(sim::usb::audio::kDefaultAudioDevice);
        machine->parts = sim::usb::audio::AttachStreaming(*machine->model);
        machine->manager = std::make_unique<sim::pnp::PnpManager>();
        sim::pnp::ServiceImage image;
        image.ModulePath = TESSIVO_DRIVER_MODULE;
        machine->manager->RegisterService(kService, image);
        sim::pnp::PlugOptions anchor;
        anchor.Service = kService;
        machine->anchor = machine->manager->Plug(sim::usb::audio::CreateAudioDevice(kAnchorDevice), anchor);
        if (machine->anchor->State() != sim::pnp::NodeState::Started) Finding("the second device did not start");
        for (const char* tag : kTags) machine->baseline.push_back(Outstanding(tag));
        machine->Plug();
        const tessivo_client::FilterReport report = tessivo_client::ReadFilter(machine->WaveLink());
        machine->defaultRate = report.Rates.DefaultRate;
        return machine;
    }();
    return *m;
}

const uint32_t kIds[] = {KSPROPERTY_USBAUDIO_ASIO_BUFFERS, KSPROPERTY_USBAUDIO_ASIO_EVENT,
                         KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, KSPROPERTY_USBAUDIO_ASIO_START,
                         KSPROPERTY_USBAUDIO_OUTPUT_DELAY, KSPROPERTY_USBAUDIO_SAMPLERATE,
                         KSPROPERTY_USBAUDIO_DSD_MODE, 6, 0x101};
const uint32_t kVerbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT, 0,
                           KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY};

// One input inside its user process. Returns whether it sent a filter request that may change
// the device's rate or mode.
bool RunInput(Machine& m, Reader& in) {
    const uint8_t flags = in.U8();
    const uint8_t sizes = in.U8();
    tessivo_client::AsioKernelSetup setup;
    setup.Render = (flags & 1) != 0;
    setup.Capture = (flags & 2) != 0;
    setup.PinsOnly = (flags & 4) == 0;
    setup.Rate = m.defaultRate != 0 ? m.defaultRate : 48000;
    setup.BufferSamples = 64u << (sizes & 7);
    const bool run = (flags & 8) != 0;
    bool touchedDevice = false;

    const std::wstring link = m.WaveLink();
    if (link.empty()) Finding("no \"Wave\" filter");
    tessivo_client::AsioKernelClient client(link);
    if (setup.Render || setup.Capture) {
        if (client.Open(setup) != 0) return false;   // a full setup the sizes do not suit: nothing to fuzz
    } else {
        setup.Render = true;
        setup.PinsOnly = true;
        if (client.Open(setup) != 0) return false;
    }
    if (run) client.Run();

    std::vector<uint32_t> events;
    for (size_t r = 0; r < kMaxRequests && !in.AtEnd(); ++r) {
        const uint8_t target = in.U8();
        const uint8_t idByte = in.U8();
        const uint8_t verbByte = in.U8();
        const uint32_t id = (idByte & 0x0F) < 9 ? kIds[idByte & 0x0F] : in.U32();
        const uint32_t verb = (verbByte & 7) < 6 ? kVerbs[verbByte & 7] : in.U32();
        const uint32_t instanceBytes = in.U16() % (kMaxInstance + 1);
        const uint32_t valueBytes = in.U16() % (kMaxValue + 1);
        std::vector<uint8_t> instance(instanceBytes);
        in.Bytes(instance.data(), instance.size());
        // Handles of the process's own: the switch event the client handed over (0x10), a new
        // event (0x20, manual-reset with 0x40) or the last one this input made (0x30).
        if ((idByte & 0x30) != 0 && instance.size() >= sizeof(ULONG)) {
            ULONG handle = (idByte & 0x30) == 0x10 ? client.EventHandle() : 0;
            if ((idByte & 0x30) == 0x30 && !events.empty()) handle = events.back();
            if (handle == 0) {
                handle = tessivo_client::CreateProcessEvent((idByte & 0x40) != 0);
                if (handle != 0) events.push_back(handle);
            }
            std::memcpy(instance.data(), &handle, sizeof(handle));
        }
        std::vector<uint8_t> value(valueBytes);
        in.Bytes(value.data(), std::min<size_t>(value.size(), 8));
        uintptr_t handle = 0;
        switch (target % 3) {
            case 0: handle = client.FilterHandle(); break;
            case 1: handle = client.RenderPinHandle(); break;
            default: handle = client.CapturePinHandle(); break;
        }
        if (handle == 0) continue;
        if (target % 3 == 0 && (id == KSPROPERTY_USBAUDIO_SAMPLERATE || id == KSPROPERTY_USBAUDIO_DSD_MODE))
            touchedDevice = true;
        tessivo_client::SendPrivateRequest(handle, tessivo_client::PrivatePropertyRequest(id, verb, instance), &value);
    }
    if (run) client.Stop();
    client.Close();
    for (uint32_t e : events) tessivo_client::CloseProcessHandle(e);
    return touchedDevice;
}

}  // namespace

void AsioPrivateFuzzInitialize() {
    // The pins run on the machine's clock: it runs in real time.
    sim::MachineClock::Instance().SetRealTime();
    sim::UserMappings::ResetForTest();
    TheMachine();
    std::atexit(AsioPrivateFuzzShutdown);
}

void AsioPrivateFuzzShutdown() {
    Machine& m = TheMachine();
    if (!m.manager) return;
    m.Unplug();
    m.manager->Unplug(m.anchor);
    m.manager->WaitForRemoval(m.anchor);
    m.anchor.reset();
    m.manager.reset();
    m.parts = sim::usb::audio::StreamingParts();
    m.model.reset();
}

int AsioPrivateFuzzOneInput(const uint8_t* data, size_t size) {
    Machine& m = TheMachine();
    if (!m.manager) return 0;
    const size_t removedBefore = sim::UserMappings::RemovedAtProcessEnd();
    Reader in(data, size);
    bool touchedDevice = false;
    {
        sim::Process process(L"asiohost.exe");
        size_t views = 0;
        sim::RunInProcess(process, [&] {
            touchedDevice = RunInput(m, in);
            views = sim::UserMappings::LiveViews(process);
        });
        process.Terminate(0);
        if (views != 0) Finding("a view of a block is left in the process after its pins closed");
    }
    if (sim::UserMappings::RemovedAtProcessEnd() != removedBefore)
        Finding("the process end had to remove a view nobody unmapped");
    if (touchedDevice || m.inputs % kCycleEvery == 0) {
        // The device cycle: everything of the driver goes with the device, and the next inputs
        // find it as at the start (rate and mode as they were).
        m.Unplug();
        m.Plug();
    }
    ++m.inputs;
    sim::TraceSink::Instance().Clear();
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    AsioPrivateFuzzInitialize();
    return 0;
}

#ifndef TESSIVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return AsioPrivateFuzzOneInput(data, size); }
#endif
