// The private-property fuzz target's body, callable without libFuzzer: the replay test runs the
// seed corpus through it in the normal and the sanitizer builds.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the machine (once) and registers the shutdown to run at exit.
void AsioPrivateFuzzInitialize();
// One input; aborts with a finding.
int AsioPrivateFuzzOneInput(const uint8_t* data, size_t size);
// Unplugs the device (checking that nothing of the driver's pool is left) and stops the machine.
void AsioPrivateFuzzShutdown();
