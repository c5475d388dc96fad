/*
 * Makes audio device models by two routes: by name from a fixed table, or from raw descriptors
 * given as bytes or a file. The named route builds a fresh definition on each lookup and calls
 * Create on it. The raw routes produce a DescriptorSet and meet in
 * CreateAudioDeviceFromDescriptors, which settles speed and clock rates. An unknown name gives an
 * empty result, and input that fails to parse gives a result carrying the loader's Error.
 */
#include "AudioDeviceCatalog.h"

#include <algorithm>

#include "AudioFunction.h"

namespace sim::usb::audio {

namespace {

using Define = AudioDeviceDefinition (*)();

// Pairs a listing entry with the function that builds its device. Make is a plain function
// pointer, so the table's lambdas cannot capture, and no definition is built until a lookup calls
// it.
struct Maker {
    CatalogEntry Entry;
    Define Make;
};

// One line per device; the first is the default.
const Maker kMakers[] = {
    {{"uac2-dac", "UAC 2.0 high-speed 2-channel DAC with line-in capture: async OUT with explicit feedback, "
                  "16/24/32-bit, 44.1-768 kHz, one clock"},
     [] { return Uac2Dac::Define(); }},
    {{"uac2-dac-render", "uac2-dac without its capture interface (the render path alone)"},
     [] { return Uac2Dac::Define({.Capture = false}); }},
    {{"uac2-selector", "UAC 2.0 high-speed render-only DAC with a clock selector over a 44.1 kHz and a 48 kHz "
                       "clock source"},
     [] { return Uac2Selector::Define(); }},
    {{"uac1-fs", "UAC 1.0 full-speed device: adaptive OUT, async IN, discrete 44.1/48/96 kHz, endpoint "
                 "sampling frequency control"},
     [] { return Uac1FullSpeed::Define(); }},
    {{"quirk-0499-1504", "0499:1504, UAC 2.0 with vendor-class interfaces and implicit feedback (three quirk lists)"},
     [] { return Quirk04991504::Define(); }},
    {{"quirk-1686-00dd", "1686:00DD, UAC 1.0 with vendor-class interfaces and length-prefixed OUT packets"},
     [] { return Quirk168600DD::Define(); }},
    {{"quirk-0644-8045", "0644:8045, UAC 2.0 paced by implicit feedback despite its explicit feedback endpoint"},
     [] { return Quirk06448045::Define(); }},
    {{"quirk-20b1-0002", "20B1:0002, UAC 2.0 with a HID interface, configured with all its interfaces"},
     [] { return Quirk20B10002::Define(); }},
};

}  // namespace

const std::vector<CatalogEntry>& AudioDeviceCatalog() {
    // Filled on the first call and kept for the rest of the program, so the returned reference
    // stays valid. Table order is preserved, which keeps the default device at index 0.
    static const std::vector<CatalogEntry> entries = [] {
        std::vector<CatalogEntry> out;
        for (const Maker& m : kMakers) out.push_back(m.Entry);
        return out;
    }();
    return entries;
}

std::optional<AudioDeviceDefinition> FindAudioDeviceDefinition(std::string_view name) {
    for (const Maker& m : kMakers) {
        // The match is exact and case-sensitive; if two rows shared a name, the first would win.
        if (m.Entry.Name != name) continue;
        AudioDeviceDefinition d = m.Make();
        // The row's name and description replace whatever Make set. Rows can share one Define, as
        // uac2-dac and uac2-dac-render do, and are told apart here.
        d.Name = std::string(m.Entry.Name);
        d.Description = std::string(m.Entry.Description);
        return d;
    }
    return std::nullopt;
}

std::shared_ptr<AudioDeviceModel> CreateAudioDevice(std::string_view name) {
    std::optional<AudioDeviceDefinition> d = FindAudioDeviceDefinition(name);
    return d ? d->Create() : nullptr;
}

std::shared_ptr<AudioDeviceModel> CreateAudioDeviceFromDescriptors(DescriptorSet descriptors,
                                                                   const RawDeviceOptions& options) {
    // Has to come before the descriptors are moved into the model below.
    AudioFunction function = AudioFunction::Parse(descriptors.Configuration);
    // An explicit speed wins; otherwise UAC 2.0 descriptors run at high speed and all others at
    // full speed.
    UsbSpeed speed = options.Speed ? *options.Speed : (function.IsUac2() ? UsbSpeed::High : UsbSpeed::Full);
    AudioBehaviour behaviour;
    // Replaces the default rate family: a rate of 48000 becomes the range {48000, 48000, 0}. The
    // other behaviour settings keep their defaults.
    behaviour.ClockRanges = DiscreteRanges(options.Rates);
    return std::make_shared<AudioDeviceModel>(std::move(descriptors), speed, std::move(behaviour));
}

RawDeviceResult CreateAudioDeviceFromBytes(const std::vector<uint8_t>& bytes, const RawDeviceOptions& options) {
    RawDeviceResult r;
    if (options.Lenient) {
        DescriptorSet set;
        // Lenient input is split by position alone, with no parsing: 118 bytes give an 18-byte
        // device descriptor and 100 bytes of configuration. The min keeps the iterators in range,
        // so 10 bytes give a short device descriptor and an empty configuration.
        size_t device = std::min<size_t>(bytes.size(), 18);
        set.Device.assign(bytes.begin(), bytes.begin() + device);
        set.Configuration.assign(bytes.begin() + device, bytes.end());
        set.SetLanguageIds({0x0409});
        r.Model = CreateAudioDeviceFromDescriptors(std::move(set), options);
        return r;
    }
    DescriptorLoadResult loaded = ParseRawDescriptors(bytes);
    if (!loaded.Ok) {
        r.Error = loaded.Error;
        return r;
    }
    // The set is moved out only after the Ok check, so a failed load never reaches the model.
    r.Model = CreateAudioDeviceFromDescriptors(std::move(loaded.Set), options);
    return r;
}

RawDeviceResult CreateAudioDeviceFromFile(const std::string& path, const RawDeviceOptions& options) {
    RawDeviceResult r;
    DescriptorLoadResult loaded = LoadDescriptorFile(path);
    if (!loaded.Ok) {
        r.Error = loaded.Error;
        return r;
    }
    r.Model = CreateAudioDeviceFromDescriptors(std::move(loaded.Set), options);
    return r;
}

}  // namespace sim::usb::audio
