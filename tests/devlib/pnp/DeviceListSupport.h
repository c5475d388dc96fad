// The device-list fixture: a fresh simulated computer per test, with helpers that describe a
// device's filter to the test driver before the device is plugged.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <string>

#include "KsFilterSupport.h"
#include "KsPnpDriver.h"
#include "PnpMachine.h"

namespace devtest {

using kstest::AudioRange;
using kstest::TestPin;

inline TestPin StreamPin(uint32_t dataFlow, std::vector<AudioRange> ranges)
{
    TestPin p;
    p.dataFlow = dataFlow;
    p.communication = KSPIN_COMMUNICATION_SINK;
    p.ranges = std::move(ranges);
    return p;
}

inline AudioRange Range(uint32_t channels, uint32_t minBits, uint32_t maxBits, uint32_t minRate, uint32_t maxRate)
{
    AudioRange r;
    r.maxChannels = channels;
    r.minBits = minBits;
    r.maxBits = maxBits;
    r.minRate = minRate;
    r.maxRate = maxRate;
    return r;
}

// A render and a capture pin and a bridge pin, as the "Wave" filter has them.
inline std::vector<TestPin> WavePins()
{
    TestPin bridge;
    bridge.communication = KSPIN_COMMUNICATION_BRIDGE;
    return {StreamPin(KSPIN_DATAFLOW_IN, {Range(2, 16, 24, 44100, 96000), Range(2, 32, 32, 44100, 192000)}),
            StreamPin(KSPIN_DATAFLOW_OUT, {Range(2, 24, 24, 44100, 48000)}), bridge};
}

class DeviceListFixture : public ::testing::Test {
protected:
    void Describe(const std::wstring& instanceId, const std::vector<TestPin>& pins)
    {
        kstest::DescribePins(pins, [&](uint32_t pin, uint32_t id, const std::vector<uint8_t>& value) {
            kspnp::SetProperty(instanceId, KSPROPSETID_Pin, id, pin, value);
        });
    }
    std::wstring Plug(const std::wstring& serial, const std::vector<TestPin>& pins = WavePins(),
                      const std::wstring& service = kOwnService, const std::wstring& description = L"Tessivo Test Device")
    {
        Describe(PnpMachine::InstanceIdFor(serial), pins);
        return machine_.Plug(serial, service, description);
    }

    PnpMachine machine_;
};

}  // namespace devtest
