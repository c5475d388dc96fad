// The default sample rate across device starts and its change through the filter, with the
// Windows endpoint store kept by the simulated audio service; allocation settings per OS.
#include "DriverFixture.h"
#include "client/FilterClient.h"

#include <UsbAudioPrivate.h>

#include <cstring>

#include "sim/audio/EndpointStore.h"

namespace e2etest {
namespace {

using namespace tessivo_client;
using Client = FilterClient;

std::vector<uint8_t> RateRequest(uint32_t verb, uint32_t rate) {
    std::vector<uint8_t> out(sizeof(GUID) + 8);
    memcpy(out.data(), &KSPROPSETID_UsbAudioPrivate, sizeof(GUID));
    const uint32_t id = KSPROPERTY_USBAUDIO_SAMPLERATE;
    memcpy(out.data() + sizeof(GUID), &id, 4);
    memcpy(out.data() + sizeof(GUID) + 4, &verb, 4);
    if (verb == Client::Set) {
        out.resize(out.size() + 4);
        memcpy(out.data() + sizeof(GUID) + 8, &rate, 4);
    }
    return out;
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) memcpy(&v, bytes.data() + offset, 4);
    return v;
}

class DefaultRateTest : public DriverFixture {
protected:
    sim::pnp::NodePtr PlugDac() {
        sim::pnp::PlugOptions options;
        options.Service = kService;
        options.Serial = L"RATE1";
        return Manager->Plug(Device("uac2-dac"), options);
    }
    // DeviceRateInfo of the device's filter: default, minimum, maximum, DSD.
    std::vector<uint32_t> RateInfo(const sim::pnp::NodePtr& node) {
        Client f(WaveLink(node));
        EXPECT_TRUE(f.IsOpen());
        Client::Reply r = f.Property(RateRequest(Client::Get, 0), sizeof(DeviceRateInfo));
        EXPECT_EQ(r.error, 0u);
        return {U32At(r.value, 0), U32At(r.value, 4), U32At(r.value, 8), U32At(r.value, 12)};
    }
    uint32_t SetRate(const sim::pnp::NodePtr& node, uint32_t rate) {
        Client f(WaveLink(node));
        EXPECT_TRUE(f.IsOpen());
        return f.Property(RateRequest(Client::Set, rate), 4).error;
    }
    // nSamplesPerSec and nAvgBytesPerSec of every stored format of the endpoint.
    static std::vector<std::pair<uint32_t, uint32_t>> StoredRates(bool capture, const std::wstring& instanceId) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const std::wstring key = sim::audio::EndpointStore::FindEndpoint(instanceId, capture);
        for (const wchar_t* name : sim::audio::kStoredFormatValues) {
            sim::RegValue v;
            if (!sim::Registry::Instance()
                     .ReadValue(sim::audio::EndpointStore::EndpointPath(capture, key) + L"\\Properties", name, &v)
                     .Ok()) {
                continue;
            }
            out.push_back({U32At(v.data, 12), U32At(v.data, 16)});
        }
        return out;
    }
};

TEST_F(DefaultRateTest, FirstStartSecondStartAndAChange) {
    sim::audio::EndpointFormat format;
    format.SampleRate = 96000;
    format.Channels = 2;
    format.ContainerBits = 32;
    format.ValidBits = 24;
    Manager->Endpoints()->SetDefaultFormat(format);

    sim::pnp::NodePtr node = PlugDac();
    ASSERT_EQ(node->State(), sim::pnp::NodeState::Started);
    // The first start runs at 44100 whatever the store would like.
    std::vector<uint32_t> info = RateInfo(node);
    EXPECT_EQ(info[0], 44100u);
    EXPECT_EQ(info[1], 44100u);
    EXPECT_EQ(info[2], 768000u);
    EXPECT_EQ(info[3], 1u);
    const std::wstring renderKey = sim::audio::EndpointStore::FindEndpoint(node->InstanceId(), false);
    ASSERT_FALSE(renderKey.empty());
    // The store settled both endpoints on a format the pins take: only the default rate
    // intersects, so a later start finds the rate it ran at.
    for (bool capture : {false, true}) {
        const auto stored = StoredRates(capture, node->InstanceId());
        EXPECT_EQ(stored.size(), 5u);
        for (const auto& [rate, average] : stored) {
            EXPECT_EQ(rate, 44100u);
            EXPECT_EQ(average, 44100u * 8);
        }
    }
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
    node = PlugDac();
    EXPECT_EQ(RateInfo(node)[0], 44100u);
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);

    // The next start takes the rate Windows stored for the render endpoint, whatever wrote it.
    for (const wchar_t* value : sim::audio::kStoredFormatValues) {
        sim::Registry::Instance().WriteValue(sim::audio::EndpointStore::EndpointPath(false, renderKey) + L"\\Properties",
                                             value, 3 /* REG_BINARY */, sim::audio::EndpointStore::FormatValue(format));
    }
    node = PlugDac();
    ASSERT_EQ(node->State(), sim::pnp::NodeState::Started);
    EXPECT_EQ(RateInfo(node)[0], 96000u);

    // A new default: both endpoints' formats are rewritten and "Wave" comes back.
    EXPECT_EQ(SetRate(node, 48000), 0u);
    EXPECT_EQ(RateInfo(node)[0], 48000u);
    for (bool capture : {false, true}) {
        for (const auto& [rate, average] : StoredRates(capture, node->InstanceId())) {
            EXPECT_EQ(rate, 48000u);
            EXPECT_EQ(average, 48000u * 8);
        }
    }
    EXPECT_FALSE(WaveLink(node).empty());
    EXPECT_EQ(SetRate(node, 48000), 0u);
    EXPECT_EQ(SetRate(node, 12345), kErrorInvalidParameter);
    EXPECT_EQ(RateInfo(node)[0], 48000u);
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);

    // The third start keeps the changed rate.
    node = PlugDac();
    EXPECT_EQ(RateInfo(node)[0], 48000u);
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
}

TEST_F(DefaultRateTest, WithoutEndpointsAChangeFailsButWaveReturns) {
    Manager.reset();
    sim::pnp::PnpManager::Options options;
    options.EndpointStore = false;
    Manager = std::make_unique<sim::pnp::PnpManager>(options);
    sim::pnp::ServiceImage image;
    image.ModulePath = TESSIVO_DRIVER_MODULE;
    Manager->RegisterService(kService, image);

    sim::pnp::NodePtr node = PlugDac();
    ASSERT_EQ(node->State(), sim::pnp::NodeState::Started);
    EXPECT_EQ(SetRate(node, 48000), kErrorInvalidFunction);
    EXPECT_FALSE(WaveLink(node).empty());
    EXPECT_EQ(RateInfo(node)[0], 44100u);
    // "initialized" exists now, the store still has nothing: the next start is a first start.
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
    node = PlugDac();
    ASSERT_EQ(node->State(), sim::pnp::NodeState::Started);
    EXPECT_EQ(RateInfo(node)[0], 44100u);
    EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
}

TEST_F(DefaultRateTest, AllocationSettingsFollowTheSystem) {
    struct Case {
        sim::OsVersion os;
        int poolType;       // every non-paged block of the driver's tags
        int otherPoolType;  // none of these
    };
    const Case cases[] = {
        {sim::OsVersion::Win7, 0 /* NonPagedPool */, 512 /* NonPagedPoolNx */},
        {sim::OsVersion::Win8, 512, 0},
        {sim::OsVersion::Win10, 512, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.os);
        sim::ScopedOsProfile profile(c.os);
        sim::pnp::NodePtr node = PlugDac();
        ASSERT_EQ(node->State(), sim::pnp::NodeState::Started);
        for (const char* tag : {"PcCr", "USBA"}) {
            const uint32_t t = sim::PoolAccounting::TagFromName(tag);
            EXPECT_GT(sim::PoolAccounting::Instance().OutstandingCount(t, c.poolType), 0u) << tag;
            EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(t, c.otherPoolType), 0u) << tag;
        }
        EXPECT_EQ(Manager->Remove(node), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace e2etest
