// The miniport's property items as PortCls dispatches them: the component id, the jack and
// node items the adapter answers, the device's sample-rate information and DSD mode, and the
// signal-processing modes, through the tables the filter descriptor is built with.
#include "WaveFixture.h"

#include <UsbAudioPrivate.h>

#include <cstring>

#include "adapter/PropertyHelpers.h"

namespace wavetest {
namespace {

class MiniportPropertiesTest : public WaveFixture {
protected:
    // The base fixture has to be set up before the miniport can be initialised. A fatal failure
    // here makes gtest skip the test body, so the tests can rely on a working miniport.
    void SetUp() override {
        WaveFixture::SetUp();
        ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    }
    // A missing item is recorded as a failure but still returned as null, so callers assert on the
    // result before they dereference it.
    const PCPROPERTY_ITEM* FilterItem(const GUID& set, ULONG id) {
        const PCPROPERTY_ITEM* item = FindItem(MiniportAutomationTables.Filter, set, id);
        EXPECT_NE(item, nullptr);
        return item;
    }
};

TEST_F(MiniportPropertiesTest, TheFilterAndNodeTablesAreBuiltIntoTheDescriptor) {
    StartDevice("uac2-dac");
    if (HasFatalFailure()) return;
    EXPECT_EQ(Filter.AutomationTable, MiniportAutomationTables.Filter);
    // The volume and mute nodes carry the node tables and reach the adapter's node handler.
    int withTables = 0;
    for (ULONG i = 0; i < Filter.NodeCount; ++i) {
        const PCNODE_DESCRIPTOR& node = GetFilterNodeEntry(&Filter, i)->Descriptor;
        const bool volume = IsEqualGUID(*node.Type, KSNODETYPE_VOLUME);
        const bool mute = IsEqualGUID(*node.Type, KSNODETYPE_MUTE);
        if (!volume && !mute) {
            EXPECT_EQ(node.AutomationTable, nullptr);
            continue;
        }
        ++withTables;
        const PCPROPERTY_ITEM* item = FindItem(node.AutomationTable, KSPROPSETID_Audio,
                                               volume ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE);
        ASSERT_NE(item, nullptr);
        // One item only: a volume node must not offer mute, nor a mute node volume.
        EXPECT_EQ(node.AutomationTable->PropertyCount, 1u);
        EXPECT_EQ(item->Flags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
        LONG level = 0;
        PropertyCall call(Wave, item, KSPROPERTY_TYPE_GET, &level, sizeof(level));
        // The node index is set on the request itself, which is the same object the adapter is
        // later expected to have received.
        call.Request.Node = i;
        Adapter.HandlerStatus = STATUS_INVALID_DEVICE_REQUEST;
        EXPECT_EQ(call.Send(), STATUS_INVALID_DEVICE_REQUEST);   // the adapter's status, unchanged
        // Fatal because back() on an empty vector is undefined.
        ASSERT_FALSE(Adapter.NodeRequests.empty());
        EXPECT_EQ(Adapter.NodeRequests.back(), &call.Request);
    }
    // Without this count the loop would pass on a filter that has no volume or mute node at all.
    EXPECT_EQ(withTables, 2);
}

TEST_F(MiniportPropertiesTest, TheComponentIdHasOneSizeAndNoSizeQuery) {
    const PCPROPERTY_ITEM* item = FilterItem(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Flags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT));
    struct Case {
        const char* Name;
        ULONG Verb;
        ULONG ValueSize;
        NTSTATUS Expected;
        ULONG ValueSizeAfter;
    };
    // 72 is the exact size of KSCOMPONENTID: four GUIDs of 16 bytes and two ULONGs. One byte less
    // or more is refused, and so is a size of 0; each refusal sets the value size to 0. Basic
    // support accepts 4 bytes for the access flags alone or 40 for a whole KSPROPERTY_DESCRIPTION.
    const Case cases[] = {
        {"GET", KSPROPERTY_TYPE_GET, 72, STATUS_SUCCESS, 72},
        {"size query", KSPROPERTY_TYPE_GET, 0, STATUS_INVALID_PARAMETER, 0},
        {"short value", KSPROPERTY_TYPE_GET, 71, STATUS_INVALID_PARAMETER, 0},
        {"larger value", KSPROPERTY_TYPE_GET, 73, STATUS_INVALID_PARAMETER, 0},
        {"basic support, access flags", KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, 4},
        {"basic support, description", KSPROPERTY_TYPE_BASICSUPPORT, 40, STATUS_SUCCESS, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Longer than the largest size passed, 73, so the byte after a complete answer can be
        // checked for a stray write.
        UCHAR value[80];
        memset(value, 0xCC, sizeof(value));
        PropertyCall call(Wave, item, c.Verb, value, c.ValueSize);
        EXPECT_EQ(call.Send(), c.Expected);
        EXPECT_EQ(call.Request.ValueSize, c.ValueSizeAfter);
        // Both forms of the basic-support answer begin with the access flags, so one check serves
        // 4 and 40 bytes.
        if (c.Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            ULONG access;
            memcpy(&access, value, sizeof(access));
            EXPECT_EQ(access, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT));
        } else if (c.Expected == STATUS_SUCCESS) {
            KSCOMPONENTID id;
            memcpy(&id, value, sizeof(id));
            // {D5A47FA8-6D98-11D1-A21A-00A0C9223196}: manufacturer id 1.
            const GUID manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
            const GUID product = {0x13076051, 0x6613, 0x40E6, {0xB7, 0x37, 0xE6, 0x39, 0x9F, 0xB0, 0x74, 0x74}};
            const GUID name = {0x53351CC7, 0xCEB1, 0x476F, {0x81, 0xB0, 0x0C, 0x2F, 0xC2, 0x5F, 0x1F, 0xC1}};
            EXPECT_TRUE(IsEqualGUID(id.Manufacturer, manufacturer));
            EXPECT_TRUE(IsEqualGUID(id.Product, product));
            EXPECT_TRUE(IsEqualGUID(id.Component, GUID_NULL));
            EXPECT_TRUE(IsEqualGUID(id.Name, name));
            EXPECT_EQ(id.Version, 1u);
            EXPECT_EQ(id.Revision, 0u);
            // The first byte after the 72-byte value must still hold the fill.
            EXPECT_EQ(value[72], 0xCC);
        } else {
            EXPECT_EQ(value[0], 0xCC);
        }
    }
}

TEST_F(MiniportPropertiesTest, JackItemsGoToTheAdapterUnchangedAndOtherIdsAreRefused) {
    const PCPROPERTY_ITEM* jack = FilterItem(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION);
    const PCPROPERTY_ITEM* jack2 = FilterItem(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2);
    ASSERT_TRUE(jack != nullptr && jack2 != nullptr);
    UCHAR value[64] = {};
    // A status the test picks itself; getting it back for a request with no value and for one with
    // 64 bytes shows that sizes are left to the adapter.
    Adapter.HandlerStatus = STATUS_BUFFER_OVERFLOW;
    PropertyCall first(Wave, jack, KSPROPERTY_TYPE_GET, value, 0);
    EXPECT_EQ(first.Send(), STATUS_BUFFER_OVERFLOW);
    PropertyCall second(Wave, jack2, KSPROPERTY_TYPE_GET, value, sizeof(value));
    EXPECT_EQ(second.Send(), STATUS_BUFFER_OVERFLOW);
    // The addresses are compared, so the adapter must get the caller's own request and not a copy
    // of it.
    EXPECT_EQ(Adapter.JackRequests, std::vector<PPCPROPERTY_REQUEST>{&first.Request});
    EXPECT_EQ(Adapter.Jack2Requests, std::vector<PPCPROPERTY_REQUEST>{&second.Request});

    // A handler reached with an id of its set that it does not serve refuses it.
    const struct {
        const PCPROPERTY_ITEM* Item;
        ULONG OtherId;
    } others[] = {{jack, KSPROPERTY_JACK_SINK_INFO},
                  {FilterItem(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID), 1},
                  {FilterItem(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE), 4}};
    for (const auto& o : others) {
        ASSERT_NE(o.Item, nullptr);
        // Works on a copy of the table entry: the handler stays the same, only the id changes, and
        // the shared table is not modified.
        PCPROPERTY_ITEM item = *o.Item;
        item.Id = o.OtherId;
        PropertyCall call(Wave, &item, KSPROPERTY_TYPE_GET, value, sizeof(value));
        EXPECT_EQ(call.Send(), STATUS_INVALID_DEVICE_REQUEST) << o.OtherId;
    }
    // The refused jack id never reached the adapter; the one entry is from the first request
    // above.
    EXPECT_EQ(Adapter.JackRequests.size(), 1u);
}

TEST_F(MiniportPropertiesTest, TheSampleRateItemReportsAndSetsTheDefaultRate) {
    const PCPROPERTY_ITEM* item = FilterItem(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Flags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));

    for (BOOLEAN dsd : {FALSE, TRUE}) {
        SCOPED_TRACE(dsd ? "with DSD" : "without DSD");
        Adapter.DsdSupported = dsd;
        DeviceRateInfo info;
        // Filled so that a field the handler skips is not mistaken for a zero answer.
        memset(&info, 0xCC, sizeof(info));
        PropertyCall call(Wave, item, KSPROPERTY_TYPE_GET, &info, sizeof(info));
        ASSERT_EQ(call.Send(), STATUS_SUCCESS);
        EXPECT_EQ(info.DefaultRate, 48000u);
        EXPECT_EQ(info.MinimumRate, 44100u);
        EXPECT_EQ(info.MaximumRate, 768000u);
        // Compared with exactly 1, so a different non-zero value would fail.
        EXPECT_EQ(info.DsdNativeSupported, dsd ? 1u : 0u);
    }
    EXPECT_EQ(Adapter.References, 2u);   // the DSD query's reference was given back

    struct Case {
        const char* Name;
        ULONG Verb;
        ULONG ValueSize;
        ULONG InstanceSize;
        NTSTATUS Expected;
    };
    // The two failures differ on purpose, so each row shows where its status came from. The GET
    // into 12 bytes gets STATUS_INVALID_PARAMETER and not STATUS_DEVICE_NOT_READY, which means the
    // size is checked before the range is asked for.
    Adapter.RangeStatus = STATUS_DEVICE_NOT_READY;
    Adapter.SetRateStatus = STATUS_INVALID_PARAMETER;
    const Case cases[] = {
        {"GET into 12 bytes", KSPROPERTY_TYPE_GET, 12, 0, STATUS_INVALID_PARAMETER},
        {"GET when the range fails", KSPROPERTY_TYPE_GET, 16, 0, STATUS_DEVICE_NOT_READY},
        {"SET with a short instance", KSPROPERTY_TYPE_SET, 0, 3, STATUS_INVALID_DEVICE_REQUEST},
        {"SET", KSPROPERTY_TYPE_SET, 0, 4, STATUS_INVALID_PARAMETER},   // the adapter's answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UCHAR value[16];
        memset(value, 0xCC, sizeof(value));
        ULONG rate = 96000;
        // A SET carries the new rate in the instance data and has no value. Zero sizes go with
        // null pointers, as in a real request without that part.
        PropertyCall call(Wave, item, c.Verb, c.ValueSize ? value : NULL, c.ValueSize,
                          c.InstanceSize ? &rate : NULL, c.InstanceSize);
        EXPECT_EQ(call.Send(), c.Expected);
        EXPECT_EQ(value[0], 0xCC);
    }
    // Only the SET with a full 4-byte instance got through to the adapter; the 3-byte one was
    // refused first.
    EXPECT_EQ(Adapter.SetRates, std::vector<ULONG>{96000});
}

TEST_F(MiniportPropertiesTest, TheDsdModeItemAnswersOnlyForADsdDevice) {
    const PCPROPERTY_ITEM* item = FilterItem(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Flags, ULONG(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
    struct Case {
        const char* Name;
        BOOLEAN Dsd;
        ULONG Verb;
        ULONG ValueSize;
        USHORT Mode;
        NTSTATUS Expected;
        std::vector<USHORT> ModesSent;
    };
    // The value is a 2-byte mode, and only 0 and 1 are accepted. A refused SET must leave
    // ModesSent empty, which shows that the checks come before the adapter is called.
    const Case cases[] = {
        {"basic support without DSD", FALSE, KSPROPERTY_TYPE_BASICSUPPORT, 4, 0, STATUS_NOT_IMPLEMENTED, {}},
        {"basic support with DSD", TRUE, KSPROPERTY_TYPE_BASICSUPPORT, 4, 0, STATUS_SUCCESS, {}},
        {"SET with a 4-byte value", TRUE, KSPROPERTY_TYPE_SET, 4, 1, STATUS_INVALID_PARAMETER, {}},
        {"size query", TRUE, KSPROPERTY_TYPE_SET, 0, 1, STATUS_INVALID_PARAMETER, {}},
        {"SET 2 is refused", TRUE, KSPROPERTY_TYPE_SET, 2, 2, STATUS_INVALID_PARAMETER, {}},
        {"SET 0xFFFF is refused", TRUE, KSPROPERTY_TYPE_SET, 2, 0xFFFF, STATUS_INVALID_PARAMETER, {}},
        {"SET DSD", TRUE, KSPROPERTY_TYPE_SET, 2, 1, STATUS_SUCCESS, {1}},
        {"SET PCM", TRUE, KSPROPERTY_TYPE_SET, 2, 0, STATUS_SUCCESS, {0}},
        {"SET without DSD", FALSE, KSPROPERTY_TYPE_SET, 2, 1, STATUS_INVALID_PARAMETER, {}},
        {"GET writes nothing", TRUE, KSPROPERTY_TYPE_GET, 2, 7, STATUS_SUCCESS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Adapter.DsdSupported = c.Dsd;
        // Cleared for each case so that the comparison sees only the modes sent by this one.
        Adapter.DsdModes.clear();
        UCHAR value[8];
        memset(value, 0xCC, sizeof(value));
        // The mode is copied over the fill and the size is passed separately, so the 4-byte SET is
        // refused for its size alone: its first two bytes hold the valid mode 1.
        memcpy(value, &c.Mode, sizeof(c.Mode));
        PropertyCall call(Wave, item, c.Verb, c.ValueSize ? value : NULL, c.ValueSize);
        EXPECT_EQ(call.Send(), c.Expected);
        EXPECT_EQ(Adapter.DsdModes, c.ModesSent);
        if (c.Verb == KSPROPERTY_TYPE_BASICSUPPORT && c.Expected == STATUS_SUCCESS) {
            ULONG access;
            memcpy(&access, value, sizeof(access));
            EXPECT_EQ(access, ULONG(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
        }
        // The GET succeeds, yet the 7 placed in the buffer must still be there afterwards.
        if (c.Verb == KSPROPERTY_TYPE_GET) {
            USHORT after;
            memcpy(&after, value, sizeof(after));
            EXPECT_EQ(after, c.Mode);
        }
    }
    // The count is the same after served and refused requests, so each path gives back any
    // reference it takes.
    EXPECT_EQ(Adapter.References, 2u);
}

TEST_F(MiniportPropertiesTest, SignalProcessingModesAreTheAdaptersAnswer) {
    PMINIPORTAUDIOSIGNALPROCESSING modes = NULL;
    // QueryInterface hands out a reference of its own, which the Release at the end returns.
    ASSERT_EQ(Wave->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID*)&modes), STATUS_SUCCESS);
    GUID buffer[2];
    ULONG count = 2;
    Adapter.ModesStatus = STATUS_BUFFER_TOO_SMALL;
    EXPECT_EQ(modes->GetModes(3, buffer, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Adapter.ModesPin, 3u);
    // The addresses are compared: the caller's buffer and count go to the adapter directly, with
    // no copies in between.
    EXPECT_EQ(Adapter.ModesBuffer, buffer);
    EXPECT_EQ(Adapter.ModesCount, &count);
    modes->Release();
}

}  // namespace
}  // namespace wavetest
