// The simulated computer with one built-in USB audio device under the kernel driver: the device
// plugged into a host controller with its device node, the driver's entry, AddDevice and the
// start request through the PortCls stand-in; and what `tessivo-sim describe` shows of the same
// device. Kernel-side code behind a header of standard types only, so that user-mode tests can
// drive it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/PinView.h"

namespace e2ewave {

using tessivo_client::PinView;
using tessivo_client::RangeText;

// Plugs `device` in and starts the driver on it; "" on success, else what failed.
std::string StartDevice(const std::string& device);
// The same with the device streaming for real: an OUT sink, feedback and an IN source at its
// own clock.
std::string StartStreamingDevice(const std::string& device);
// Every payload byte the device's OUT endpoint received so far, in the device's format.
std::vector<uint8_t> RenderedBytes();
// Removes the device from the driver, unloads the driver and unplugs the device.
void StopDevice();
// The object-manager path ("\??\...") of the started filter's KSCATEGORY_AUDIO interface with
// reference string "Wave", or "" when there is not exactly one.
std::wstring FilterLink();
// The pins of the device's filter as describe shows them, from a class layer of its own.
std::vector<PinView> DescribedPins(const std::string& device);
// Pool blocks of a tag ("PcCr") outstanding now.
uint64_t PoolBlocks(const char* tag);

}  // namespace e2ewave
