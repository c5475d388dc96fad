/*
 * Gives six device kinds the definition of Uac2Dac. QuirkDevices.cpp defines four of the same
 * methods, so one program can link only one of the two files.
 */
#include "BuiltInAudioDevices.h"
namespace sim::usb::audio {
AudioDeviceDefinition Uac2Selector::Define() { return Uac2Dac::Define(); }
AudioDeviceDefinition Uac1FullSpeed::Define() { return Uac2Dac::Define(); }
AudioDeviceDefinition Quirk04991504::Define() { return Uac2Dac::Define(); }
AudioDeviceDefinition Quirk168600DD::Define() { return Uac2Dac::Define(); }
AudioDeviceDefinition Quirk06448045::Define() { return Uac2Dac::Define(); }
AudioDeviceDefinition Quirk20B10002::Define() { return Uac2Dac::Define(); }
}
