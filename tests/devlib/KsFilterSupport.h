// Pin descriptions for the test driver: a filter's pins written into its property tables the
// way a kernel-streaming filter answers KSPROPSETID_Pin, and the byte builders for the answers
// (interfaces, mediums, data ranges) so that a test can also answer them malformed.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <functional>
#include <string>
#include <vector>

#include "KsTestSupport.h"
#include "TestKsDriver.h"

namespace kstest {

inline std::vector<uint8_t> Identifier(const GUID& set, uint32_t id, uint32_t flags = 0)
{
    return Bytes().Guid(set).U32(id).U32(flags);
}

// A KSMULTIPLE_ITEM of the items, each on an 8-byte boundary as kernel streaming lays them out.
inline std::vector<uint8_t> Multiple(const std::vector<std::vector<uint8_t>>& items)
{
    std::vector<uint8_t> body;
    for (const auto& item : items) {
        body.insert(body.end(), item.begin(), item.end());
        while (body.size() % 8 != 0) body.push_back(0);
    }
    std::vector<uint8_t> out = Bytes().U32(static_cast<uint32_t>(8 + body.size())).U32(static_cast<uint32_t>(items.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct AudioRange {
    uint32_t maxChannels = 2;
    uint32_t minBits = 16;
    uint32_t maxBits = 24;
    uint32_t minRate = 44100;
    uint32_t maxRate = 96000;
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    GUID majorFormat = KSDATAFORMAT_TYPE_AUDIO;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    uint32_t formatSize = sizeof(KSDATARANGE_AUDIO);   // as the range states it
    uint32_t flags = 0;
};

// The range's bytes: the header with the stated FormatSize, then the audio fields, cut or padded
// to the stated size.
inline std::vector<uint8_t> RangeBytes(const AudioRange& r)
{
    std::vector<uint8_t> out = Bytes()
                                   .U32(r.formatSize)
                                   .U32(r.flags)
                                   .U32(0)
                                   .U32(0)
                                   .Guid(r.majorFormat)
                                   .Guid(r.subFormat)
                                   .Guid(r.specifier)
                                   .U32(r.maxChannels)
                                   .U32(r.minBits)
                                   .U32(r.maxBits)
                                   .U32(r.minRate)
                                   .U32(r.maxRate)
                                   .U32(0);
    out.resize(r.formatSize, 0);
    return out;
}

struct TestPin {
    uint32_t dataFlow = KSPIN_DATAFLOW_IN;
    uint32_t communication = KSPIN_COMMUNICATION_SINK;
    std::vector<std::vector<uint8_t>> interfaces = {Identifier(KSINTERFACESETID_Standard, 0)};
    std::vector<std::vector<uint8_t>> mediums = {Identifier(KSMEDIUMSETID_Standard, 0)};
    std::vector<AudioRange> ranges = {AudioRange{}};
    std::wstring name = L"Pin";
    GUID category = GUID_NULL;
};

inline std::vector<uint8_t> NameBytes(const std::wstring& name)
{
    std::vector<uint8_t> out((name.size() + 1) * sizeof(wchar_t), 0);
    std::memcpy(out.data(), name.c_str(), name.size() * sizeof(wchar_t));
    return out;
}

// The pin property answers of a filter: `set(pinId, propertyId, bytes)` for each, pin id ~0u for
// the pin count (asked with pin 0, answered for any).
inline void DescribePins(const std::vector<TestPin>& pins,
                         const std::function<void(uint32_t, uint32_t, const std::vector<uint8_t>&)>& set)
{
    set(~0u, KSPROPERTY_PIN_CTYPES, U32Value(static_cast<uint32_t>(pins.size())));
    for (uint32_t id = 0; id < pins.size(); ++id) {
        const TestPin& p = pins[id];
        std::vector<std::vector<uint8_t>> ranges;
        for (const AudioRange& r : p.ranges) ranges.push_back(RangeBytes(r));
        set(id, KSPROPERTY_PIN_DATAFLOW, U32Value(p.dataFlow));
        set(id, KSPROPERTY_PIN_COMMUNICATION, U32Value(p.communication));
        set(id, KSPROPERTY_PIN_INTERFACES, Multiple(p.interfaces));
        set(id, KSPROPERTY_PIN_MEDIUMS, Multiple(p.mediums));
        set(id, KSPROPERTY_PIN_DATARANGES, Multiple(ranges));
        set(id, KSPROPERTY_PIN_CINSTANCES, Bytes().U32(1).U32(0));
        set(id, KSPROPERTY_PIN_GLOBALCINSTANCES, Bytes().U32(1).U32(0));
        set(id, KSPROPERTY_PIN_CATEGORY, Bytes().Guid(p.category));
        set(id, KSPROPERTY_PIN_NAME, NameBytes(p.name));
    }
}

// Writes the pins into the test driver's tables.
inline void PublishPins(const std::vector<TestPin>& pins)
{
    DescribePins(pins, [](uint32_t pin, uint32_t id, const std::vector<uint8_t>& value) {
        if (pin == ~0u) {
            testks::SetProperty(KSPROPSETID_Pin, id, value);
        } else {
            testks::SetPinProperty(pin, id, value);
        }
    });
}

inline WAVEFORMATEX Pcm(uint16_t channels, uint16_t bits, uint32_t rate)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.wBitsPerSample = bits;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

inline WAVEFORMATEXTENSIBLE Extensible(uint16_t channels, uint16_t bits, uint32_t rate, const GUID& subFormat)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format = Pcm(channels, bits, rate);
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = 3;
    f.SubFormat = subFormat;
    return f;
}

// The test driver loaded with a filter of these pins, and nothing opened yet.
class FilterFixture : public ::testing::Test {
protected:
    void SetUp() override { testks::Load(); }
    void TearDown() override { testks::Unload(); }
};

}  // namespace kstest
