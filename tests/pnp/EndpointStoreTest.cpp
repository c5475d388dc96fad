// The audio endpoint store: endpoint keys made when a device's "Wave" filter first appears,
// kept (formats included) when it appears again, and stray or damaged keys left alone.
#include <mmreg.h>

#include "PnpFixture.h"
#include "sim/audio/EndpointStore.h"
#include "sim/kernel/OsProfile.h"

namespace pnptest {
namespace {

using sim::audio::EndpointStore;

class EndpointStoreTest : public PnpFixture {};

// Path of the key that holds an endpoint's device link and its stored formats. Render and capture
// endpoints live in separate branches.
std::wstring Properties(bool capture, const std::wstring& key) {
    return EndpointStore::EndpointPath(capture, key) + L"\\Properties";
}

// Reads a stored format, which is an 8-byte property-variant header followed by the 40-byte
// WAVEFORMATEXTENSIBLE. A missing or shorter value gives an all-zero format and leaves raw as it
// was, so callers notice the failure through the fields or the size of raw.
WAVEFORMATEXTENSIBLE FormatAt(const std::wstring& properties, const wchar_t* name, std::vector<uint8_t>* raw) {
    sim::RegValue v;
    WAVEFORMATEXTENSIBLE w{};
    if (sim::Registry::Instance().ReadValue(properties, name, &v).Ok() && v.data.size() >= 8 + sizeof(w)) {
        // Copied because the registry data is a plain byte array, and the structure may not be
        // read from it in place.
        memcpy(&w, v.data.data() + 8, sizeof(w));
        if (raw != nullptr) *raw = v.data;
    }
    return w;
}

TEST_F(EndpointStoreTest, FirstRegistrationCreatesBothEndpoints) {
    auto node = Plug(u"SN1");
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        const std::wstring key = EndpointStore::FindEndpoint(node->InstanceId(), capture);
        ASSERT_FALSE(key.empty());
        EXPECT_LE(key.size(), 39u);
        const std::wstring props = Properties(capture, key);
        // This value ties an endpoint to its device: a prefix followed by the instance ID.
        EXPECT_EQ(TextAt(props, sim::audio::kDeviceValueName), L"{1}." + node->InstanceId());
        EXPECT_EQ(DwordAt(EndpointStore::EndpointPath(capture, key), L"DeviceState"), sim::audio::kDeviceStateActive);
        for (const wchar_t* name : sim::audio::kStoredFormatValues) {
            SCOPED_TRACE(std::string(name, name + wcslen(name)));
            std::vector<uint8_t> raw;
            WAVEFORMATEXTENSIBLE w = FormatAt(props, name, &raw);
            // 8 bytes of header and 40 bytes of format. It is an ASSERT because the next check
            // reads the first eight bytes.
            ASSERT_EQ(raw.size(), 48u);
            // The property-variant header: VT_BLOB, then the blob's size.
            EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 8),
                      (std::vector<uint8_t>{0x41, 0, 0, 0, 40, 0, 0, 0}));
            EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(w.Format.nSamplesPerSec, 48000u);
            EXPECT_EQ(w.Format.nChannels, 2);
            // Two channels of 16 bits are 2 * 2 = 4 bytes a frame, and 48000 frames of 4 bytes
            // give the 192000 bytes a second below.
            EXPECT_EQ(w.Format.nBlockAlign, 4);
            EXPECT_EQ(w.Format.nAvgBytesPerSec, 192000u);
            // The bytes that follow the 18-byte WAVEFORMATEX: 40 - 18 = 22.
            EXPECT_EQ(w.Format.cbSize, 22);
            EXPECT_TRUE(IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        }
    }
    // One render and one capture endpoint.
    EXPECT_EQ(manager_->Endpoints()->CreatedCount(), 2u);
}

TEST_F(EndpointStoreTest, EndpointsAreKeptAcrossRegistrations) {
    auto node = Plug(u"SN1");
    const std::wstring id = node->InstanceId();
    const std::wstring render = EndpointStore::FindEndpoint(id, false);
    ASSERT_FALSE(render.empty());
    // The driver rewrites a stored rate; the store must not undo it when "Wave" comes back.
    EndpointStore::WriteEndpoint(false, render, L"{1}." + id, EndpointStore::FormatValue({.SampleRate = 96000}),
                                 {sim::audio::kStoredFormatValues[0]});
    manager_->Unplug(node);
    ASSERT_TRUE(manager_->WaitForRemoval(node));
    // Removal only changes the state; the key and its formats stay.
    EXPECT_EQ(DwordAt(EndpointStore::EndpointPath(false, render), L"DeviceState"), sim::audio::kDeviceStateNotPresent);
    auto again = Plug(u"SN1");
    // The same key is found through the instance ID, so no second endpoint appears for the same
    // device.
    EXPECT_EQ(EndpointStore::FindEndpoint(id, false), render);
    EXPECT_EQ(FormatAt(Properties(false, render), sim::audio::kStoredFormatValues[0], nullptr).Format.nSamplesPerSec,
              96000u);
    // Only the first format value was rewritten. The others still hold the default, which shows
    // that the return of the device neither restores nor spreads a rate.
    EXPECT_EQ(FormatAt(Properties(false, render), sim::audio::kStoredFormatValues[1], nullptr).Format.nSamplesPerSec,
              48000u);
    EXPECT_EQ(DwordAt(EndpointStore::EndpointPath(false, render), L"DeviceState"), sim::audio::kDeviceStateActive);
    // Still the two from the first arrival.
    EXPECT_EQ(manager_->Endpoints()->CreatedCount(), 2u);
}

TEST_F(EndpointStoreTest, StrayAndDamagedKeys) {
    // The keys have to exist before the device arrives, so the ID is worked out without plugging
    // it in.
    const std::wstring id = InstanceIdFor(L"SN1");
    // Another device's endpoint, one of this device without the brace prefix and without any
    // format, and a key without "Properties".
    EndpointStore::WriteEndpoint(false, L"{00000000-0000-0000-0000-000000000001}", L"{1}.USB\\VID_1111&PID_2222\\X",
                                 EndpointStore::FormatValue({}));
    sim::Registry::Instance().WriteValue(
        EndpointStore::EndpointPath(true, L"{00000000-0000-0000-0000-000000000002}") + L"\\Properties",
        sim::audio::kDeviceValueName, REG_SZ, [&] {
            std::wstring text = id;
            // Lower case on purpose: the store has to compare instance IDs without regard to case.
            for (wchar_t& c : text) c = (wchar_t)towlower(c);
            // One character more than the text, all zero, so the REG_SZ value ends with its
            // terminator.
            std::vector<uint8_t> out((text.size() + 1) * sizeof(wchar_t), 0);
            memcpy(out.data(), text.c_str(), text.size() * sizeof(wchar_t));
            return out;
        }());
    // A DWORD of 1, low byte first. This key has no "Properties" below it, and the search has to
    // pass over it without failing.
    sim::Registry::Instance().WriteValue(EndpointStore::EndpointPath(false, L"{bad}"), L"DeviceState", REG_DWORD,
                                         {1, 0, 0, 0});
    // Set before plugging in, because the endpoints are made while the device arrives.
    manager_->Endpoints()->SetDefaultFormat({.SampleRate = 44100, .Channels = 2, .ContainerBits = 32, .ValidBits = 24});
    auto node = Plug(u"SN1");
    // Capture: the existing (lower-case, unprefixed) key matches and is kept as it is.
    EXPECT_EQ(EndpointStore::FindEndpoint(id, true), L"{00000000-0000-0000-0000-000000000002}");
    sim::RegValue v;
    // The matched key had no formats and still has none: the store fills in formats only for
    // endpoints it creates.
    EXPECT_FALSE(sim::Registry::Instance()
                     .ReadValue(Properties(true, L"{00000000-0000-0000-0000-000000000002}"),
                                sim::audio::kStoredFormatValues[0], &v)
                     .Ok());
    // Render: a new endpoint with the chosen format; the other device's endpoint is untouched.
    const std::wstring render = EndpointStore::FindEndpoint(id, false);
    ASSERT_FALSE(render.empty());
    EXPECT_NE(render, L"{00000000-0000-0000-0000-000000000001}");
    WAVEFORMATEXTENSIBLE w = FormatAt(Properties(false, render), sim::audio::kStoredFormatValues[4], nullptr);
    EXPECT_EQ(w.Format.nSamplesPerSec, 44100u);
    // Two channels in 32-bit containers take 2 * 4 = 8 bytes a frame. The 24 valid bits do not
    // change the frame size.
    EXPECT_EQ(w.Format.nBlockAlign, 8);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(TextAt(Properties(false, L"{00000000-0000-0000-0000-000000000001}"), sim::audio::kDeviceValueName),
              L"{1}.USB\\VID_1111&PID_2222\\X");
    // Only the render endpoint was made by the store; the matched capture key and the keys written
    // by the test are not counted.
    EXPECT_EQ(manager_->Endpoints()->CreatedCount(), 1u);
}

TEST_F(EndpointStoreTest, NoStoreBeforeVista) {
    // Has to be in force before the device arrives, since that is when endpoints would be made.
    sim::ScopedOsProfile xp(sim::OsVersion::WinXP);
    auto node = Plug(u"SN1");
    EXPECT_TRUE(EndpointStore::FindEndpoint(node->InstanceId(), false).empty());
    // Not even the root key may be created; an empty search result alone would not show that.
    EXPECT_FALSE(sim::Registry::Instance().KeyExists(sim::audio::kEndpointRoot));
    EXPECT_EQ(manager_->Endpoints()->CreatedCount(), 0u);
}

}  // namespace
}  // namespace pnptest
