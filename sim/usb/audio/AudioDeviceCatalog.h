// The built-in simulated USB audio devices, by name, and audio devices made from raw descriptor
// bytes. Every model returned here is an AudioDeviceModel, ready for UsbHostController:
//
//   auto model = sim::usb::audio::CreateAudioDevice("uac2-dac");
//   sim::usb::UsbHostController bus(model);
//
// Raw descriptors are laid out as the 18-byte device descriptor followed by the whole
// configuration descriptor. Their contents are not judged here: the model answers whatever
// requests its descriptors make sense of and stalls the rest, so a driver can be handed anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AudioBehaviour.h"
#include "AudioDeviceModel.h"
#include "BuiltInAudioDevices.h"
#include "sim/usb/DescriptorSet.h"

namespace sim::usb::audio {

struct CatalogEntry {
    std::string_view Name;         // e.g. "uac2-dac"
    std::string_view Description;  // one line for listings
};

// The name of the device a tool plugs in when none is chosen.
inline constexpr std::string_view kDefaultAudioDevice = "uac2-dac";

// Every built-in device, in a stable order (the default device first).
const std::vector<CatalogEntry>& AudioDeviceCatalog();

// The descriptors, speed and behaviour of a built-in device; nullopt for an unknown name.
std::optional<AudioDeviceDefinition> FindAudioDeviceDefinition(std::string_view name);

// A fresh model of a built-in device; nullptr for an unknown name.
std::shared_ptr<AudioDeviceModel> CreateAudioDevice(std::string_view name);

// How a model is made from raw descriptor bytes.
struct RawDeviceOptions {
    // Rates every UAC 2.0 clock source reports in its RANGE answer, as discrete subranges.
    std::vector<uint32_t> Rates = DefaultRateFamily();
    // Bus speed; by default high speed for a UAC 2.0 function and full speed otherwise.
    std::optional<UsbSpeed> Speed = std::nullopt;
    // Strict: the bytes must frame as device descriptor + exactly wTotalLength configuration
    // bytes (what a descriptor file must hold). Lenient: the first 18 bytes (or fewer) are the
    // device descriptor and all the rest is the configuration block, however broken.
    bool Lenient = false;
};

struct RawDeviceResult {
    std::shared_ptr<AudioDeviceModel> Model;  // nullptr when the bytes could not be framed
    std::string Error;                        // one line, set when Model is nullptr
};

RawDeviceResult CreateAudioDeviceFromBytes(const std::vector<uint8_t>& bytes, const RawDeviceOptions& options = {});
RawDeviceResult CreateAudioDeviceFromFile(const std::string& path, const RawDeviceOptions& options = {});
// Any descriptor set at all (nothing is checked).
std::shared_ptr<AudioDeviceModel> CreateAudioDeviceFromDescriptors(DescriptorSet descriptors,
                                                                   const RawDeviceOptions& options = {});

}  // namespace sim::usb::audio
