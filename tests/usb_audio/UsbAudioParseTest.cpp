// Device start over the built-in devices and small fixtures: the entity list and its links, the
// streaming interfaces with their alternates and endpoints, the device lists, the header bound.
#include "UsbAudioFixture.h"

namespace uactest {
namespace {

using sim::usb::audio::StreamLayout;

// Attaches a simulated device, built in or assembled from descriptors for one case, lets the audio
// class object read it, and compares the resulting entities, streams, endpoints and format limits
// with a table. Cases of a table run one after another in a single test body, so SCOPED_TRACE
// names the row in a failure, and a failed ASSERT leaves the rows behind it unrun. Tests of
// refused descriptors call Init() and compare its status; tests that need a running device mostly
// call Start(). The class adds nothing to the fixture and gives these tests their own suite name.
class ParseTest : public AudioFixture {};

// ---------------------------------------------------------------------------------------------
// Built-in devices

struct StreamExpect {
    // The interface number, which is the key for Stream() and for the model's AlternateSetting(),
    // not an index into the stream records.
    UCHAR Number;
    UCHAR IsIn;
    // Counts alternate 0 as well, so 4 means the idle setting plus three formats. A 0 here means
    // that the exact count is not compared; the test then still requires at least two alternates.
    ULONG AltCount;
    // The terminal the interface is linked to. For uac2-dac that is input terminal 1 for the
    // render interface and output terminal 7 for the capture interface.
    UCHAR TerminalId;
    UCHAR DataEndpoint;      // alternate 1
    UCHAR FeedbackEndpoint;  // alternate 1, 0 for none
};

struct BuiltInCase {
    const char* Name;
    BOOLEAN Uac2;
    // Compared as one string with EntityList(), so the order of the entities counts as much as
    // their kinds and ids.
    const char* Entities;
    std::vector<StreamExpect> Streams;
    int RenderInterface;   // -1: none
    int CaptureInterface;
    // Expected value of the device-list flag, which does not follow from the endpoints:
    // quirk-0644-8045 expects TRUE although its render interface has feedback endpoint 0x81.
    BOOLEAN ImplicitFeedback;
};

const std::vector<BuiltInCase>& BuiltInCases() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid. A stream row such as {1, 0, 4, 1, 0x01, 0x81} reads as interface 1, OUT, four
    // alternates, terminal 1, data endpoint 0x01 and feedback endpoint 0x81.
    static const std::vector<BuiltInCase> cases = {
        {"uac2-dac", TRUE, "ClockSource(5) IT(1) Feature(2) OT(3) IT(6) OT(7)",
         {{1, 0, 4, 1, 0x01, 0x81}, {2, 1, 4, 7, 0x82, 0}}, 1, 2, FALSE},
        {"uac2-dac-render", TRUE, "ClockSource(5) IT(1) Feature(2) OT(3)", {{1, 0, 4, 1, 0x01, 0x81}}, 1, -1, FALSE},
        {"uac2-selector", TRUE, "ClockSource(8) ClockSource(9) ClockSelector(4) IT(1) Feature(2) OT(3)",
         {{1, 0, 3, 1, 0x01, 0x81}}, 1, -1, FALSE},
        {"uac1-fs", FALSE, "IT(1) Feature(2) OT(3) IT(4) OT(5)", {{1, 0, 3, 1, 0x01, 0}, {2, 1, 2, 5, 0x82, 0}},
         1, 2, FALSE},
        {"quirk-0499-1504", TRUE, "ClockSource(5) IT(1) OT(3) IT(6) OT(7)",
         {{1, 0, 0, 1, 0x01, 0}, {2, 1, 0, 7, 0x81, 0}}, 1, 2, TRUE},
        {"quirk-1686-00dd", FALSE, "IT(1) OT(3) IT(4) OT(5)", {{1, 0, 0, 1, 0x01, 0}, {2, 1, 0, 5, 0x82, 0}}, 1, 2,
         FALSE},
        {"quirk-0644-8045", TRUE, "ClockSource(5) IT(1) Feature(2) OT(3) IT(6) OT(7)",
         {{1, 0, 0, 1, 0x01, 0x81}, {2, 1, 0, 7, 0x82, 0}}, 1, 2, TRUE},
        {"quirk-20b1-0002", TRUE, "ClockSource(5) IT(1) Feature(2) OT(3) IT(6) OT(7)",
         {{1, 0, 0, 1, 0x01, 0x81}, {2, 1, 0, 7, 0x82, 0}}, 1, 2, FALSE},
    };
    return cases;
}

TEST_F(ParseTest, EveryBuiltInDeviceStartsWithItsEntitiesAndStreams) {
    for (const BuiltInCase& c : BuiltInCases()) {
        SCOPED_TRACE(c.Name);
        AttachBuiltIn(c.Name);
        Start();
        EXPECT_EQ(Audio->IsUAC20(), c.Uac2);
        EXPECT_EQ(EntityList(), c.Entities);
        EXPECT_EQ(Audio->ImplicitFeedbackQuirk, c.ImplicitFeedback);
        ASSERT_EQ(Audio->StreamCount, c.Streams.size());
        for (const StreamExpect& s : c.Streams) {
            SCOPED_TRACE(s.Number);
            StreamInterfaceInfo* r = Stream(s.Number);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->IsIn, s.IsIn);
            // Rows with 0 leave the exact count open; the next check covers them with a lower
            // limit.
            if (s.AltCount != 0) {
                EXPECT_EQ(r->AltCount, s.AltCount);
            }
            // Has to stop the test on failure, because alternate 1 is indexed below and a record
            // with a single alternate has no such entry.
            ASSERT_GE(r->AltCount, 2u);
            ASSERT_NE(r->Terminal, nullptr);
            EXPECT_EQ(r->Terminal->GetId(), s.TerminalId);
            // A streaming terminal: the render one is an input terminal, the capture one output.
            EXPECT_EQ(r->Terminal->GetTerminalType(), UAC_TT_USB_STREAMING);
            EXPECT_EQ(r->Terminal->IsInput(), !s.IsIn);
            ASSERT_NE(r->Alts[1].DataEndpoint, nullptr);
            EXPECT_EQ(r->Alts[1].DataEndpoint->bEndpointAddress, s.DataEndpoint);
            if (s.FeedbackEndpoint != 0) {
                ASSERT_NE(r->Alts[1].FeedbackEndpoint, nullptr);
                EXPECT_EQ(r->Alts[1].FeedbackEndpoint->bEndpointAddress, s.FeedbackEndpoint);
            } else {
                EXPECT_EQ(r->Alts[1].FeedbackEndpoint, nullptr);
            }
            // After configuration every interface is on alternate 0, without pipes.
            EXPECT_EQ(r->CurrentAlt, 0u);
            EXPECT_EQ(r->DataPipe, nullptr);
            EXPECT_EQ(Model->AlternateSetting(s.Number), 0);
            // Alternate 0 has nothing but its interface descriptor.
            EXPECT_NE(r->Alts[0].Interface, nullptr);
            EXPECT_EQ(r->Alts[0].DataEndpoint, nullptr);
            EXPECT_EQ(r->Alts[0].General, nullptr);
        }
        // The number is widened to int so that -1 can stand for a missing stream; it cannot
        // collide with a real interface number, which is unsigned.
        EXPECT_EQ(Audio->RenderStream != nullptr ? (int)Audio->RenderStream->InterfaceNumber : -1, c.RenderInterface);
        EXPECT_EQ(Audio->CaptureStream != nullptr ? (int)Audio->CaptureStream->InterfaceNumber : -1,
                  c.CaptureInterface);
        // Configuration value 0 is the unconfigured state in USB, so any other value shows that
        // the start really configured the device.
        EXPECT_NE(Model->Configuration(), 0);
        // The object has to go before the pool is counted. Its own blocks would otherwise show up
        // in the count, and what is left after Destroy() is a leak, which the report then
        // describes.
        Destroy();
        EXPECT_EQ(UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
    }
}

TEST_F(ParseTest, TheDacLinksItsEntities) {
    AttachBuiltIn("uac2-dac");
    Start();
    // The casts are unchecked and rely on the ids having these kinds in the built-in device, as
    // its entity string in BuiltInCases() says. A missing entity stays null through the cast and
    // is caught by the ASSERT before anything is dereferenced.
    auto* it1 = static_cast<CUSBAudioTerminal*>(Audio->FindEntity(1));
    auto* fu2 = static_cast<CUSBAudioFeatureUnit*>(Audio->FindEntity(2));
    auto* ot3 = static_cast<CUSBAudioOutputTerminal*>(Audio->FindEntity(3));
    auto* clock = Audio->FindEntity(5);
    ASSERT_TRUE(it1 && fu2 && ot3 && clock);
    EXPECT_EQ(it1->Clock, clock);
    EXPECT_EQ(ot3->Clock, clock);
    // Links point upstream, against the flow of audio: output terminal 3 leads to feature unit 2,
    // and that leads to input terminal 1.
    EXPECT_EQ(fu2->Source, it1);
    EXPECT_EQ(ot3->Source, fu2);
    // GetSourceId gives the id rather than the resolved pointer. An input terminal has no source
    // inside the function, so it answers -1, which no entity id can be.
    EXPECT_EQ(ot3->GetSourceId(0), 2);
    EXPECT_EQ(it1->GetSourceId(0), -1);
    EXPECT_EQ(it1->GetClockSourceId(), 5);
    EXPECT_EQ(ot3->GetTerminalType(), UAC_TT_SPEAKER);
    // The stream is stereo, yet the unit reports three channels, because a feature unit has
    // controls for master channel 0 as well as for channels 1 and 2.
    EXPECT_EQ(fu2->GetChannelCount(), 3u);
    EXPECT_EQ(Audio->FindEntity(99), nullptr);

    // The iterators split terminals from units; clocks are neither.
    std::vector<UCHAR> terminals, units;
    // Each iterator keeps its own position and ends with null. The ids are expected in list order,
    // so clock 5, first in the list, has to be stepped over by both iterators without ending
    // either walk.
    TerminalIterator ti(Audio.get());
    for (CUSBAudioEntity* e = ti.Next(); e != nullptr; e = ti.Next()) terminals.push_back(e->GetId());
    UnitIterator ui(Audio.get());
    for (CUSBAudioEntity* e = ui.Next(); e != nullptr; e = ui.Next()) units.push_back(e->GetId());
    EXPECT_EQ(terminals, (std::vector<UCHAR>{1, 3, 6, 7}));
    EXPECT_EQ(units, (std::vector<UCHAR>{2}));
}

TEST_F(ParseTest, FormatCapsOfTheBuiltInDevices) {
    struct Case {
        const char* Name;
        BOOLEAN Capture;
        // The limits span all formats of one direction. For uac1-fs they differ between the
        // directions: 16 to 24 bits up to 96000 Hz for render, but 16 bits up to 48000 Hz for
        // capture.
        ULONG Channels, MinBits, MaxBits, MinRate, MaxRate;
    };
    const Case cases[] = {
        {"uac2-dac", FALSE, 2, 16, 32, 44100, 768000},
        {"uac2-dac", TRUE, 2, 16, 32, 44100, 768000},
        {"uac2-selector", FALSE, 2, 24, 32, 44100, 768000},
        {"uac1-fs", FALSE, 2, 16, 24, 44100, 96000},
        {"uac1-fs", TRUE, 2, 16, 16, 44100, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Capture ? " capture" : " render"));
        AttachBuiltIn(c.Name);
        Start();
        // 9 is not an expected value in any column, so an output the call leaves unwritten shows
        // up as a mismatch.
        ULONG channels = 9, minBits = 9, maxBits = 9, minRate = 9, maxRate = 9;
        ASSERT_EQ(Audio->GetFormatCapsForDirection(c.Capture, &channels, &minBits, &maxBits, &minRate, &maxRate),
                  STATUS_SUCCESS);
        EXPECT_EQ(channels, c.Channels);
        EXPECT_EQ(minBits, c.MinBits);
        EXPECT_EQ(maxBits, c.MaxBits);
        EXPECT_EQ(minRate, c.MinRate);
        EXPECT_EQ(maxRate, c.MaxRate);
    }
    // This device has no capture interface, so asking for the capture direction must be refused
    // rather than answered with the render limits. One variable can serve for all five outputs
    // because only the status is examined.
    AttachBuiltIn("uac2-dac-render");
    Start();
    ULONG v = 0;
    EXPECT_EQ(Audio->GetFormatCapsForDirection(TRUE, &v, &v, &v, &v, &v), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Device lists

TEST_F(ParseTest, QuirkMatrixPerDevice) {
    struct Case {
        uint16_t Vid, Pid;
        // Four independent properties: 0x0499:0x1504 has the first three, 0x0499:0x1701 only the
        // first, and 0x20B1:0x0002 only AllInterfaces.
        bool Implicit, VendorClass, AllInterfaces, LengthPrefix;
    };
    // The last rows guard the matching itself. 0x0499:0x1505 shares its vendor id with listed
    // devices but has another product id, and 0x1504:0x0499 is a listed pair with its halves
    // swapped; neither may receive a property.
    const Case cases[] = {
        {0x0499, 0x1504, true, true, true, false},   {0x0499, 0x1701, true, false, false, false},
        {0x0644, 0x8045, true, false, false, false}, {0x0644, 0x804E, true, false, false, false},
        {0x1686, 0xF029, true, false, false, false}, {0x1686, 0x00DD, false, true, true, true},
        {0x20B1, 0x0002, false, false, true, false}, {0x1209, 0x7E51, false, false, false, false},
        {0x0499, 0x1505, false, false, false, false}, {0x1504, 0x0499, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Vid << ":" << c.Pid);
        // The same small device under each id: the vendor-class ones carry class 0xFF.
        FixtureSpec fixture;
        fixture.VendorId = c.Vid;
        fixture.ProductId = c.Pid;
        // The class object picks the class it searches for by device id, so the descriptors have
        // to carry the matching class or no streaming interface would be found and the start would
        // fail.
        fixture.InterfaceClass = c.VendorClass ? UAC_CLASS_VENDOR_SPECIFIC : UAC_CLASS_AUDIO;
        // The lambda refers to the very object it is stored in and reads InterfaceClass when it
        // runs. That works because the fixture lives until the end of this loop pass, after the
        // device has been attached.
        fixture.Streams = [&](UacDescriptorWriter& w) {
            StreamLayout l = RenderLayout(w.Version());
            l.InterfaceClass = fixture.InterfaceClass;
            WriteStreamInterface(w, l);
        };
        // Interface 2 is of the vendor class and has no audio subclass, so it does not become a
        // stream. It exists to tell a configuration that lists all interfaces from one that lists
        // the audio ones alone.
        fixture.Tail = [](DescriptorBuilder& b) { b.AddInterface(2, 0, 0xFF, 0, 0); };
        AttachSpec(fixture);
        Start();
        EXPECT_EQ(Audio->IsImplicitFeedback(), c.Implicit);
        EXPECT_EQ(Audio->IsLengthPrefixDevice(), c.LengthPrefix);
        EXPECT_EQ(Audio->StreamCount, 1u) << "the streaming interface is found under its class";
        // The configuration lists the vendor interface 2 only for the all-interfaces devices.
        EXPECT_EQ(Hc->OpenPipeCount(), 0u);
        // Selecting an alternate serves as a probe: it succeeds only if interface 2 was part of
        // the selected configuration.
        EXPECT_EQ(Audio->SelectAlternate(2, 0) == STATUS_SUCCESS, c.AllInterfaces);
    }
}

// Together with the next test this fixes that one class is searched, chosen by device id, with no
// fallback to the other. Here the id calls for 0xFF while the fixture keeps its default class, so
// the start ends with STATUS_NOT_SUPPORTED.
TEST_F(ParseTest, AudioClassInterfacesOfAVendorClassDeviceAreNotFound) {
    FixtureSpec fixture;
    fixture.VendorId = 0x1686;
    fixture.ProductId = 0x00DD;   // searched with class 0xFF
    AttachSpec(fixture);
    EXPECT_EQ(Init(), STATUS_NOT_SUPPORTED);
}

// The reverse case: the descriptors carry the vendor class, but the fixture's default id is not
// one that is searched with it.
TEST_F(ParseTest, VendorClassInterfacesOfAnOrdinaryDeviceAreNotFound) {
    FixtureSpec fixture;
    fixture.InterfaceClass = UAC_CLASS_VENDOR_SPECIFIC;
    AttachSpec(fixture);
    EXPECT_EQ(Init(), STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// AudioControl entities

struct EntityCase {
    const char* Name;
    UacVersion Version;
    // Writes the entities of the AudioControl block in order. The order is part of the case, since
    // it decides which entities are reached and whose status comes last.
    std::function<void(UacDescriptorWriter&)> Control;
    NTSTATUS Expected;       // of ParseEntities (Init returns it when it fails)
    const char* Entities;    // what the list holds afterwards
};

// The smallest UAC 1.0 path, input terminal 1 feeding output terminal 3. The clock arguments are 0
// because UAC 1.0 has no clock entities.
void Uac1Terminals(UacDescriptorWriter& w) {
    w.InputTerminal(1, UAC_TT_USB_STREAMING, 0, 2, 0x3);
    w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 0);
}

// A processing unit descriptor (UAC 1.0 subtype 7) with no process-specific part.
void Uac1ProcessingUnit(UacDescriptorWriter& w, uint8_t id) {
    // The unit has one input pin, fed by entity 1, so it needs the input terminal that
    // Uac1Terminals() writes. Its two channels have the mask 0x0003.
    w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC1_AC_PROCESSING_UNIT, id, 0x01, 0x00, 1, 1, 2, 0x03, 0x00, 0, 1,
                                                 0x00, 0});
}

// The walk can go wrong in two ways. A subtype that fails at once stops it, and the entity never
// enters the list. An entity that is created but fails in its own Init stays in the list, the walk
// goes on, and the status of the last Init is the result. A third group of subtypes ends the walk
// quietly with success, keeping what was read so far.
TEST_F(ParseTest, EntitySubtypeTable) {
    const EntityCase cases[] = {
        {"uac2 mixer unit fails at once", UacVersion::Uac2,
         [](UacDescriptorWriter& w) {
             DefaultControl(w);
             // Written behind the default entities, so those four remain in the list while unit 9
             // does not appear.
             w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC_AC_MIXER_UNIT, 9, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0});
         },
         STATUS_NOT_IMPLEMENTED, "ClockSource(5) IT(1) Feature(2) OT(3)"},
        {"uac2 effect unit (7) fails at once", UacVersion::Uac2,
         [](UacDescriptorWriter& w) {
             DefaultControl(w);
             w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC2_AC_EFFECT_UNIT, 9, 0, 1, 0, 0, 0, 0, 0});
         },
         STATUS_NOT_IMPLEMENTED, "ClockSource(5) IT(1) Feature(2) OT(3)"},
        {"uac2 clock multiplier fails at once", UacVersion::Uac2,
         [](UacDescriptorWriter& w) {
             // Written first, so the walk stops before any default entity is read and the list
             // stays empty.
             w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC2_AC_CLOCK_MULTIPLIER, 9, 5, 0, 0});
             DefaultControl(w);
         },
         STATUS_NOT_IMPLEMENTED, ""},
        {"uac1 processing unit last fails in its Init", UacVersion::Uac1,
         [](UacDescriptorWriter& w) {
             Uac1Terminals(w);
             // The unit is listed although its Init fails, and since nothing follows it, its
             // failure is the result of the walk.
             Uac1ProcessingUnit(w, 7);
         },
         STATUS_NOT_IMPLEMENTED, "IT(1) OT(3) Processing(7)"},
        {"uac1 processing unit then feature unit succeeds", UacVersion::Uac1,
         [](UacDescriptorWriter& w) {
             Uac1Terminals(w);
             Uac1ProcessingUnit(w, 7);
             // The same failing unit as in the row above, but this feature unit initialises after
             // it and its success replaces the failure.
             w.FeatureUnit(2, 1, {0x01, 0x02, 0x02});
         },
         STATUS_SUCCESS, "IT(1) OT(3) Processing(7) Feature(2)"},
        {"uac1 clock source subtype ends the walk", UacVersion::Uac1,
         [](UacDescriptorWriter& w) {
             Uac1Terminals(w);
             // The UAC 2.0 clock source subtype has no meaning in a UAC 1.0 block. The walk ends
             // here without an error, so feature unit 2 behind it is missing from the expected
             // list.
             w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC2_AC_CLOCK_SOURCE, 5, 3, 7, 0, 0});
             w.FeatureUnit(2, 1, {0x01, 0x02, 0x02});
         },
         STATUS_SUCCESS, "IT(1) OT(3)"},
        {"uac1 extension unit (8) fails at once", UacVersion::Uac1,
         [](UacDescriptorWriter& w) {
             Uac1Terminals(w);
             w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC1_AC_EXTENSION_UNIT, 8, 0, 1, 1, 1, 2, 0, 0, 0, 1, 0, 0});
         },
         STATUS_NOT_IMPLEMENTED, "IT(1) OT(3)"},
        {"an earlier Init failure is overwritten by the last one", UacVersion::Uac2,
         [](UacDescriptorWriter& w) {
             w.ClockSource(5, 3, 7);
             // The terminal keeps its place in the list although its source cannot be found; input
             // terminal 1 comes later and its success hides the error.
             w.OutputTerminal(3, UAC_TT_SPEAKER, 42, 5);   // no entity 42
             w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
         },
         STATUS_SUCCESS, "ClockSource(5) OT(3) IT(1)"},
        {"a link to a later entity resolves", UacVersion::Uac2,
         [](UacDescriptorWriter& w) {
             // Names source 1 and clock 5, both of which are written after it, as clock 5 also is
             // after input terminal 1.
             w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 5);
             w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
             w.ClockSource(5, 3, 7);
         },
         STATUS_SUCCESS, "OT(3) IT(1) ClockSource(5)"},
        {"header subtype inside the block ends the walk", UacVersion::Uac2,
         [](UacDescriptorWriter& w) {
             w.ClockSource(5, 3, 7);
             w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
             // A second header is taken as the end of the entities, so output terminal 3 is not
             // read even though the block's length covers it.
             w.Builder().AddDescriptor(UAC_CS_INTERFACE, {UAC_AC_HEADER, 0x00, 0x02, 0, 9, 0, 0});
             w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 5);
         },
         STATUS_SUCCESS, "ClockSource(5) IT(1)"},
    };
    for (const EntityCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FixtureSpec fixture;
        fixture.Version = c.Version;
        fixture.Control = c.Control;
        AttachSpec(fixture);
        const NTSTATUS status = Init();
        // For rows that expect success Init's own status is not compared, because Init goes on to
        // more than the entities. Only a failing walk determines what it returns.
        if (c.Expected != STATUS_SUCCESS) {
            EXPECT_EQ(status, c.Expected);
        }
        // ParseEntities again on the same header reports the walk's own result.
        ASSERT_NE(Audio->AudioControlHeader, nullptr);
        // This is the second walk over the same block, after the one in Init. The list compared
        // next must name each entity once, so a repeated walk may not add to the entries of the
        // first.
        EXPECT_EQ(Audio->ParseEntities(Audio->AudioControlHeader), c.Expected);
        EXPECT_EQ(EntityList(), c.Entities);
    }
}

TEST_F(ParseTest, LinksOfTheWrongKindAreRefused) {
    struct Case {
        const char* Name;
        std::function<void(UacDescriptorWriter&)> Control;
        // The id of the entity with the bad link; its Init is called again on its own further
        // down.
        UCHAR Entity;
    };
    const Case cases[] = {
        {"input terminal clocked by a feature unit",
         [](UacDescriptorWriter& w) {
             w.ClockSource(5, 3, 7);
             w.FeatureUnit(2, 1, {0x03});
             w.InputTerminal(1, UAC_TT_USB_STREAMING, 2, 2, 0x3);
         },
         1},
        {"output terminal clocked by a terminal",
         [](UacDescriptorWriter& w) {
             w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
             w.ClockSource(5, 3, 7);
             // Source 1 is a proper one; the last argument makes terminal 1 its clock as well,
             // which is the link to be refused.
             w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 1);
         },
         3},
        {"output terminal fed by a clock",
         [](UacDescriptorWriter& w) {
             w.ClockSource(5, 3, 7);
             // Here clock 5 is valid and the source is wrong. The test still expects Clock to be
             // null, so a refused source must not leave a half-linked terminal behind.
             w.OutputTerminal(3, UAC_TT_SPEAKER, 5, 5);
         },
         3},
        {"feature unit fed by itself",
         [](UacDescriptorWriter& w) {
             w.ClockSource(5, 3, 7);
             // The second argument is the source id, so unit 2 names itself. Accepting it would
             // make a loop for any code that follows Source upstream.
             w.FeatureUnit(2, 2, {0x03});
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FixtureSpec fixture;
        fixture.Control = c.Control;
        AttachSpec(fixture);
        // The status is ignored on purpose: as the entity table shows, a later entity's success
        // can replace an earlier failure. The entity's own Init below gives the answer for this
        // one link.
        Init();
        CUSBAudioEntity* e = Audio->FindEntity(c.Entity);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Init(), STATUS_NOT_SUPPORTED);
        // Terminals are checked by their clock link and the feature unit by its source link, so
        // the kind has to be known before the cast.
        if (e->IsTerminal()) {
            EXPECT_EQ(static_cast<CUSBAudioTerminal*>(e)->Clock, nullptr);
        } else {
            EXPECT_EQ(static_cast<CUSBAudioFeatureUnit*>(e)->Source, nullptr);
        }
    }
}

TEST_F(ParseTest, AStreamingTerminalLinkMustNameATerminal) {
    struct Case {
        const char* Name;
        // The terminal id the streaming interface names. Ids 2 and 5 exist in the default control
        // block but are a feature unit and a clock source, so finding an entity is not enough; 77
        // names nothing at all.
        uint8_t Link;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"input terminal", 1, STATUS_SUCCESS},
        {"feature unit", 2, STATUS_NOT_SUPPORTED},
        {"clock source", 5, STATUS_NOT_SUPPORTED},
        {"nothing", 77, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FixtureSpec fixture;
        fixture.Streams = [&](UacDescriptorWriter& w) { WriteStreamInterface(w, RenderLayout(w.Version(), 1, c.Link)); };
        AttachSpec(fixture);
        EXPECT_EQ(Init(), c.Expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The AudioControl header

TEST_F(ParseTest, HeaderBoundExactVersusOneByteOver) {
    struct Case {
        const char* Name;
        UacVersion Version;
        // Added to the true length of the control block before it is written into the header.
        int Delta;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"uac2 exact", UacVersion::Uac2, 0, STATUS_SUCCESS},
        {"uac2 one byte over", UacVersion::Uac2, 1, STATUS_NOT_SUPPORTED},
        {"uac2 short of the block", UacVersion::Uac2, -4, STATUS_SUCCESS},
        {"uac1 exact", UacVersion::Uac1, 0, STATUS_SUCCESS},
        {"uac1 one byte over", UacVersion::Uac1, 1, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DescriptorBuilder b;
        b.SetDevice({.idVendor = 0x1209, .idProduct = 0x7F01});
        UacDescriptorWriter w(b, c.Version);
        w.BeginControl(0);
        DefaultControl(w);
        w.EndControl();
        const size_t header = w.HeaderOffset();
        // Has to be taken after EndControl() and before DefaultStreams(). Both write to the same
        // configuration, so a later measurement would count the streaming descriptors as part of
        // the control block.
        const size_t exact = b.Size() - header;
        DefaultStreams(w);
        // The total length sits at byte 5 of a UAC 1.0 header and at byte 6 of a UAC 2.0 one,
        // which has a category byte before it. The streams follow the block, so a length one byte
        // over still lies inside the configuration; refusing it takes a bound at the end of the
        // control block. A length four bytes short is accepted.
        b.SetConfigWord(header + (c.Version == UacVersion::Uac2 ? 6 : 5), (uint16_t)(exact + c.Delta));
        AttachSet(b.Build(), SpeedOf(c.Version));
        EXPECT_EQ(Init(), c.Expected);
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(Audio->IsUAC20(), c.Version == UacVersion::Uac2);
        }
    }
}

TEST_F(ParseTest, OnlyBcdAdc0200IsUac2) {
    // A UAC 1.0 body under other bcdADC values is still read as UAC 1.0.
    for (uint16_t bcd : {0x0100, 0x0110, 0x0201, 0x0000}) {
        SCOPED_TRACE(bcd);
        DescriptorBuilder b;
        b.SetDevice({.bcdUSB = 0x0110, .idVendor = 0x1209, .idProduct = 0x7F02});
        UacDescriptorWriter w(b, UacVersion::Uac1);
        w.BeginControl(0);
        DefaultControl(w);
        w.EndControl();
        // Overwrites bcdADC, at byte 3 of the header, and leaves the UAC 1.0 body alone. 0x0201
        // shows that the version is matched exactly, not as "0x0200 or higher".
        b.SetConfigWord(w.HeaderOffset() + 3, bcd);
        DefaultStreams(w);
        AttachSet(b.Build(), UsbSpeed::Full);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        EXPECT_FALSE(Audio->IsUAC20());
    }
}

// ---------------------------------------------------------------------------------------------
// Streaming interfaces

TEST_F(ParseTest, AGapInInterfaceNumbersEndsTheEnumeration) {
    FixtureSpec fixture;
    fixture.Control = DuplexControl;
    fixture.Streams = [](UacDescriptorWriter& w) {
        WriteStreamInterface(w, RenderLayout(w.Version(), 1, 1));
        WriteStreamInterface(w, PlainLayout(w.Version(), 2, 7, 0x82));
        // Interface 4 is complete, with a valid terminal link and an endpoint of its own, so the
        // gap in the numbers is the one reason for it to be absent from the streams.
        WriteStreamInterface(w, PlainLayout(w.Version(), 4, 1, 0x03));   // interface 3 is missing
    };
    AttachSpec(fixture);
    Start();
    EXPECT_EQ(Audio->StreamCount, 2u);
    EXPECT_EQ(Stream(4), nullptr);
    ASSERT_NE(Audio->RenderStream, nullptr);
    ASSERT_NE(Audio->CaptureStream, nullptr);
    EXPECT_EQ(Audio->RenderStream->InterfaceNumber, 1);
    EXPECT_EQ(Audio->CaptureStream->InterfaceNumber, 2);
}

// A device that only records: no render stream, and the start stands on the capture ranges.
TEST_F(ParseTest, ACaptureOnlyDeviceStartsWithoutARenderStream) {
    for (UacVersion version : {UacVersion::Uac2, UacVersion::Uac1}) {
        SCOPED_TRACE(version == UacVersion::Uac2 ? "uac2" : "uac1");
        FixtureSpec fixture;
        fixture.Version = version;
        fixture.Control = [](UacDescriptorWriter& w) {
            const bool uac2 = w.Version() == UacVersion::Uac2;
            // UAC 1.0 gets no clock entity, which is why both terminals below pass clock id 0 in
            // that version.
            if (uac2) w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
            w.InputTerminal(6, UAC_TT_MICROPHONE, uac2 ? 5 : 0, 2, 0x3);
            w.OutputTerminal(7, UAC_TT_USB_STREAMING, 6, uac2 ? 5 : 0);
        };
        fixture.Streams = [](UacDescriptorWriter& w) {
            // The render layout is reused with link 7, the USB streaming output terminal. Address
            // 0x82 has the direction bit set, which turns the interface into a capture one, and
            // the feedback endpoint is dropped.
            StreamLayout capture = RenderLayout(w.Version(), 1, 7);
            capture.DataEndpoint = 0x82;
            capture.FeedbackEndpoint = 0;
            WriteStreamInterface(w, capture);
        };
        AttachSpec(fixture);
        Start();
        EXPECT_EQ(Audio->StreamCount, 1u);
        EXPECT_EQ(Audio->RenderStream, nullptr);
        ASSERT_NE(Audio->CaptureStream, nullptr);
        EXPECT_EQ(Audio->CaptureStream->InterfaceNumber, 1);
        EXPECT_EQ(Audio->CaptureStream->IsIn, 1);
        // With no render stream to supply them, the data ranges have to come from the capture
        // stream, so they must exist and must not be empty.
        EXPECT_NE(Audio->CaptureStream->DataRanges, nullptr);
        EXPECT_GT(Audio->CaptureStream->DataRangeCount, 0u);
        ULONG v = 0;
        EXPECT_EQ(Audio->GetFormatCapsForDirection(FALSE, &v, &v, &v, &v, &v), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(ParseTest, AlternatesCountUpToTheFirstGap) {
    FixtureSpec fixture;
    fixture.Streams = [](UacDescriptorWriter& w) {
        StreamLayout l = RenderLayout(w.Version());
        // Two formats give alternates 1 and 2, which with alternate 0 make the expected count of
        // 3.
        l.Formats = {{2, 16}, {3, 24}};
        WriteStreamInterface(w, l);
        // Alternate 4 after 0, 1, 2: the gap at 3 ends the count.
        w.StreamInterface(1, 4);
        w.General(1, UAC2_FORMAT_PCM, 2, 0x3);
        w.FormatTypeI(4, 32);
        // Completes alternate 4 with format and endpoint, so that its number, and not a missing
        // descriptor, keeps it out of the count.
        w.Endpoint(0x01, 0x05, 512, 1);
    };
    AttachSpec(fixture);
    Start();
    ASSERT_NE(Stream(1), nullptr);
    EXPECT_EQ(Stream(1)->AltCount, 3u);
}

TEST_F(ParseTest, StreamingInterfacesThatCannotBeUsed) {
    struct Case {
        const char* Name;
        std::function<void(UacDescriptorWriter&)> Streams;
        // Rows that leave this out expect the start to fail; the last row alone sets it to
        // success.
        NTSTATUS Expected = STATUS_NOT_SUPPORTED;
    };
    const Case cases[] = {
        {"no alternate 1",
         [](UacDescriptorWriter& w) { w.StreamInterface(1, 0); }},
        {"alternate 1 without endpoints",
         [](UacDescriptorWriter& w) {
             w.StreamInterface(1, 0);
             w.StreamInterface(1, 1);
             w.General(1, UAC2_FORMAT_PCM, 2, 0x3);
             w.FormatTypeI(2, 16);
         }},
        {"alternate 1's only endpoint lies in the next interface",
         [](UacDescriptorWriter& w) {
             w.StreamInterface(1, 0);
             auto& b = w.Builder();
             b.AddInterface(1, 1, UAC_CLASS_AUDIO, UAC_SUBCLASS_AUDIOSTREAMING, 0x20);
             w.General(1, UAC2_FORMAT_PCM, 2, 0x3);
             w.FormatTypeI(2, 16);
             b.AddInterface(5, 0, 0xFF, 0, 0);
             // Written behind interface 5, so by position it belongs to that interface. The search
             // for alternate 1's endpoint has to stop at the next interface descriptor and must
             // not take it.
             w.Endpoint(0x01, 0x05, 512, 1);
             // bNumEndpoints of alternate 1 claims the endpoint that follows interface 5.
         }},
        // Without alternate 0 the interface is not found at all: a device without streams.
        {"no alternate 0",
         [](UacDescriptorWriter& w) {
             w.StreamInterface(1, 1);
             w.General(1, UAC2_FORMAT_PCM, 2, 0x3);
             w.FormatTypeI(2, 16);
             w.Endpoint(0x01, 0x05, 512, 1);
         },
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DescriptorBuilder b;
        b.SetDevice({.idVendor = 0x1209, .idProduct = 0x7F03});
        UacDescriptorWriter w(b, UacVersion::Uac2);
        w.BeginControl(0);
        DefaultControl(w);
        w.EndControl();
        c.Streams(w);
        DescriptorSet set = b.Build();
        // The row is recognised by a part of its name. Renaming it without adjusting this text
        // would skip the patch below, and the case would no longer contain the false endpoint
        // count.
        if (std::string(c.Name).find("next interface") != std::string::npos) {
            // The builder counts endpoints per interface; claim one for alternate 1 anyway.
            auto& bytes = set.Configuration;
            // Starts behind the 9-byte configuration descriptor and steps by each descriptor's own
            // length. The limit of i + 9 keeps the reads of bytes i + 1 to i + 4 in range and
            // loses nothing, since an interface descriptor is itself 9 bytes long.
            for (size_t i = 9; i + 9 <= bytes.size(); i += bytes[i]) {
                if (bytes[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[i + 2] == 1 && bytes[i + 3] == 1) {
                    // Byte 4 is bNumEndpoints. Alternate 1 of interface 1 now claims an endpoint,
                    // while interface 5, which really precedes it, is set to 0 below.
                    bytes[i + 4] = 1;
                }
                if (bytes[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[i + 2] == 5) bytes[i + 4] = 0;
                // A length of 0 would keep the loop on the same descriptor forever.
                if (bytes[i] == 0) break;
            }
        }
        AttachSet(set, UsbSpeed::High);
        EXPECT_EQ(Init(), c.Expected);
        // Holds for the successful row too: an interface without alternate 0 leaves no record, it
        // is not a stream with an error.
        EXPECT_EQ(Audio->StreamCount, 0u);
    }
}

// Endpoint choice inside an alternate, both class versions and both speeds.
TEST_F(ParseTest, EndpointUsability) {
    struct Case {
        const char* Name;
        UacVersion Version;
        UsbSpeed Speed;
        std::function<void(UacDescriptorWriter&)> Alternate;   // endpoints of alternate 1
        UCHAR Data;       // 0: none
        UCHAR Feedback;   // 0: none
    };
    // The second Endpoint argument is bmAttributes: 0x05 is asynchronous isochronous data, 0x25
    // adds implicit feedback use, 0x11 is an explicit feedback endpoint and 0x02 is bulk. At high
    // speed bInterval n means 2^(n-1) microframes, so 4 is 8 microframes or 1 ms, the longest
    // period accepted, and 5 is 2 ms and refused. At full speed the unit is a 1 ms frame and the
    // limit lies between 15 and 16.
    const Case cases[] = {
        {"uac2 high speed bInterval 4 is usable", UacVersion::Uac2, UsbSpeed::High,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x05, 512, 4); }, 0x01, 0},
        {"uac2 high speed bInterval 5 is not", UacVersion::Uac2, UsbSpeed::High,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x05, 512, 5); }, 0, 0},
        {"uac2 full speed bInterval 15 is usable", UacVersion::Uac2, UsbSpeed::Full,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x05, 512, 15); }, 0x01, 0},
        {"uac2 full speed bInterval 16 is not", UacVersion::Uac2, UsbSpeed::Full,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x05, 512, 16); }, 0, 0},
        {"uac2 an unusable data endpoint gives way to the next one", UacVersion::Uac2, UsbSpeed::High,
         [](UacDescriptorWriter& w) {
             // An interval of 8 is beyond the high-speed limit, so the search has to go on to
             // endpoint 0x02 instead of giving up at the first isochronous OUT endpoint.
             w.Endpoint(0x01, 0x05, 512, 8);
             w.Endpoint(0x02, 0x05, 512, 1);
         },
         0x02, 0},
        {"uac2 implicit feedback data endpoint is a data endpoint", UacVersion::Uac2, UsbSpeed::High,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x25, 512, 1); }, 0x01, 0},
        {"uac2 feedback before data", UacVersion::Uac2, UsbSpeed::High,
         [](UacDescriptorWriter& w) {
             // The feedback endpoint comes first here, so the roles have to follow from the
             // attributes and not from the position.
             w.Endpoint(0x81, 0x11, 4, 4);
             w.Endpoint(0x01, 0x05, 512, 1);
         },
         0x01, 0x81},
        {"uac2 a bulk endpoint is no data endpoint", UacVersion::Uac2, UsbSpeed::High,
         [](UacDescriptorWriter& w) {
             w.Endpoint(0x03, 0x02, 512, 0);
             w.Endpoint(0x01, 0x05, 512, 1);
         },
         0x01, 0},
        {"uac1 data endpoint usability is not tested", UacVersion::Uac1, UsbSpeed::Full,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x09, 200, 16, 0, 0x81); }, 0x01, 0},
        {"uac1 synch endpoint named by bSynchAddress", UacVersion::Uac1, UsbSpeed::Full,
         [](UacDescriptorWriter& w) {
             // The last argument is bSynchAddress. Endpoint 0x81 comes earlier and looks just as
             // suitable, so picking the first isochronous IN endpoint would give the wrong answer;
             // 0x82 is the one named.
             w.Endpoint(0x01, 0x05, 200, 1, 0, 0x82);
             w.Endpoint(0x81, 0x01, 3, 1, 5);   // not named
             w.Endpoint(0x82, 0x01, 3, 1, 5);
         },
         0x01, 0x82},
        {"uac1 synch endpoint with a synchronisation type is refused", UacVersion::Uac1, UsbSpeed::Full,
         [](UacDescriptorWriter& w) {
             w.Endpoint(0x01, 0x05, 200, 1, 0, 0x82);
             // The address matches the named one, but 0x05 carries a synchronisation type where
             // the accepted synch endpoints above have plain 0x01. The alternate keeps its data
             // endpoint and gets no feedback endpoint.
             w.Endpoint(0x82, 0x05, 3, 1, 5);
         },
         0x01, 0},
        {"uac1 data endpoint naming itself has no synch endpoint", UacVersion::Uac1, UsbSpeed::Full,
         [](UacDescriptorWriter& w) { w.Endpoint(0x01, 0x01, 200, 1, 0, 0x01); }, 0x01, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FixtureSpec fixture;
        fixture.Version = c.Version;
        fixture.Streams = [&](UacDescriptorWriter& w) {
            w.StreamInterface(1, 0);
            w.StreamInterface(1, 1);
            w.General(1, c.Version == UacVersion::Uac2 ? UAC2_FORMAT_PCM : UAC1_FORMAT_PCM, 2, 0x3);
            w.FormatTypeI(2, 16, 2, {48000});
            c.Alternate(w);
        };
        // The speed is passed on its own so that a row can combine it freely with the class
        // version, such as UAC 2.0 at full speed.
        AttachSet(BuildFixture(fixture), c.Speed);
        // The start succeeds even for rows without a usable data endpoint: the alternate has an
        // endpoint descriptor, and the record simply holds null for it. An alternate 1 with no
        // endpoint at all makes the start fail instead.
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        const AltSettingInfo& alt = Stream(1)->Alts[1];
        EXPECT_EQ(alt.DataEndpoint != nullptr ? alt.DataEndpoint->bEndpointAddress : 0, c.Data);
        EXPECT_EQ(alt.FeedbackEndpoint != nullptr ? alt.FeedbackEndpoint->bEndpointAddress : 0, c.Feedback);
    }
}

TEST_F(ParseTest, Uac1ShortDataEndpointHasNoSynchEndpoint) {
    FixtureSpec fixture;
    fixture.Version = UacVersion::Uac1;
    fixture.Streams = [](UacDescriptorWriter& w) {
        w.StreamInterface(1, 0);
        w.StreamInterface(1, 1);
        w.General(1, UAC1_FORMAT_PCM, 2, 0x3);
        w.FormatTypeI(2, 16, 2, {48000});
        // Without the two extra bytes the descriptor ends before bSynchAddress, which would be at
        // offset 8. Reading it anyway would take a byte of the next descriptor.
        w.Builder().AddEndpoint(0x01, 0x05, 200, 1);            // 7 bytes
        // A valid synch endpoint stands ready, so the missing name in the data endpoint, and not a
        // missing endpoint, explains the null result.
        w.Builder().AddEndpoint(0x82, 0x01, 3, 1, {5, 0});      // a synch endpoint anyway
    };
    AttachSet(BuildFixture(fixture), UsbSpeed::Full);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    const AltSettingInfo& alt = Stream(1)->Alts[1];
    ASSERT_NE(alt.DataEndpoint, nullptr);
    EXPECT_EQ(alt.FeedbackEndpoint, nullptr);
}

TEST_F(ParseTest, CandidateAlternates) {
    // One alternate: AS_GENERAL (PCM, stereo unless Channels says otherwise), Type I FORMAT_TYPE
    // (UAC 1.0 with 44.1 kHz) and the data endpoint; a raw descriptor replaces the general or the
    // format descriptor where a case needs one the writer would not make.
    struct Case {
        const char* Name;
        UacVersion Version;
        uint8_t Channels;
        uint8_t Subslot;
        uint8_t Bits;
        uint8_t Interval;
        // When not empty, these bytes replace the descriptor the writer would make, and the
        // matching fields above are then ignored for it. The bytes begin with the subtype.
        std::vector<uint8_t> RawGeneral;
        std::vector<uint8_t> RawFormat;
        bool Candidate;
    };
    // The rows with bInterval 0 and 16 show a check separate from the endpoint choice:
    // EndpointUsability has a UAC 1.0 endpoint with interval 16 accepted as the data endpoint, yet
    // here such an alternate is no candidate. In the last row the rate count 0 means a continuous
    // range, which needs two rates; 0x44, 0xAC, 0 gives 44100 as the lower one and the descriptor
    // ends there.
    const Case cases[] = {
        {"uac2 2-byte 16-bit PCM", UacVersion::Uac2, 2, 2, 16, 1, {}, {}, true},
        {"uac2 zero channels", UacVersion::Uac2, 0, 2, 16, 1, {}, {}, false},
        {"uac2 zero subslot", UacVersion::Uac2, 2, 0, 16, 1, {}, {}, false},
        {"uac2 five-byte subslot", UacVersion::Uac2, 2, 5, 32, 1, {}, {}, false},
        {"uac2 bInterval 0", UacVersion::Uac2, 2, 2, 16, 0, {}, {}, false},
        {"uac2 truncated AS_GENERAL", UacVersion::Uac2, 2, 2, 16, 1, {UAC_AS_GENERAL, 1, 0, 1, 1, 0, 0, 0}, {}, false},
        {"uac1 3-byte 24-bit PCM", UacVersion::Uac1, 2, 3, 24, 1, {}, {}, true},
        {"uac1 bInterval 16 at full speed", UacVersion::Uac1, 2, 3, 24, 16, {}, {}, false},
        {"uac1 continuous format missing its upper rate", UacVersion::Uac1, 2, 3, 24, 1, {},
         {UAC_AS_FORMAT_TYPE, 1, 2, 2, 16, 0, 0x44, 0xAC, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool uac2 = c.Version == UacVersion::Uac2;
        FixtureSpec fixture;
        fixture.Version = c.Version;
        fixture.Streams = [&](UacDescriptorWriter& w) {
            w.StreamInterface(1, 0);
            w.StreamInterface(1, 1);
            if (c.RawGeneral.empty()) {
                w.General(1, uac2 ? UAC2_FORMAT_PCM : UAC1_FORMAT_PCM, c.Channels, c.Channels != 0 ? 0x3 : 0);
            } else {
                w.Builder().AddDescriptor(UAC_CS_INTERFACE, c.RawGeneral);
            }
            if (c.RawFormat.empty()) {
                w.FormatTypeI(c.Subslot, c.Bits, 2, {44100});
            } else {
                w.Builder().AddDescriptor(UAC_CS_INTERFACE, c.RawFormat);
            }
            // The packet size is ample, so it is no reason for a refusal: 44.1 kHz stereo in
            // 3-byte samples needs at most 45 frames of 6 bytes, 270 bytes, in a 1 ms frame, and
            // 300 are offered.
            w.Endpoint(0x01, uac2 ? 0x05 : 0x09, uac2 ? 512 : 300, c.Interval);
        };
        AttachSpec(fixture);
        Init();   // a truncated AS_GENERAL also fails the start; the record is there either way
        ASSERT_NE(Stream(1), nullptr);
        EXPECT_EQ((bool)Audio->IsCandidateAlternate(Stream(1), 1), c.Candidate);
    }
}

// The descriptor is 14 bytes long with its length and type bytes. The rates start at byte 8, which
// leaves 6 bytes, or two rates of 3 bytes each: 0x00AC44 is 44100 and 0x00BB80 is 48000. The
// claimed nine would reach into the endpoint descriptor behind it.
TEST_F(ParseTest, Uac1DiscreteRateCountIsClampedToTheDescriptor) {
    FixtureSpec fixture;
    fixture.Version = UacVersion::Uac1;
    fixture.Streams = [](UacDescriptorWriter& w) {
        w.StreamInterface(1, 0);
        w.StreamInterface(1, 1);
        w.General(1, UAC1_FORMAT_PCM, 2, 0x3);
        // bSamFreqType claims 9 rates, the descriptor holds 2.
        w.Builder().AddDescriptor(UAC_CS_INTERFACE,
                                  {UAC_AS_FORMAT_TYPE, 1, 2, 2, 16, 9, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00});
        w.Endpoint(0x01, 0x09, 200, 1);
    };
    AttachSpec(fixture);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    AltFormat format;
    ASSERT_TRUE(Audio->GetAltFormat(&Stream(1)->Alts[1], &format));
    EXPECT_EQ(format.RateCount, 2u);
    EXPECT_EQ(Audio->GetAltRate(&Stream(1)->Alts[1], 0), 44100u);
    EXPECT_EQ(Audio->GetAltRate(&Stream(1)->Alts[1], 1), 48000u);
    // Index 2 is below the claimed count but above the clamped one. It answers 0, which is no
    // rate, instead of reading on.
    EXPECT_EQ(Audio->GetAltRate(&Stream(1)->Alts[1], 2), 0u);
    ULONG channels, minBits, maxBits, minRate, maxRate;
    Audio->GetFormatCaps(Stream(1), &channels, &minBits, &maxBits, &minRate, &maxRate);
    EXPECT_EQ(minRate, 44100u);
    // The limits come from the clamped list as well; bytes behind the descriptor would otherwise
    // be able to change the maximum.
    EXPECT_EQ(maxRate, 48000u);
}

TEST_F(ParseTest, Uac2FormatCapsUseContainerBits) {
    FixtureSpec fixture;
    fixture.Streams = [](UacDescriptorWriter& w) {
        StreamLayout l = RenderLayout(w.Version());
        // Each pair is the subslot size in bytes and the valid bits. The second format holds 24
        // bits in 4 bytes, so the maximum reported below is 32, the container size, and not 24.
        l.Formats = {{2, 16}, {4, 24}};
        WriteStreamInterface(w, l);
    };
    AttachSpec(fixture);
    Start();
    ULONG channels, minBits, maxBits, minRate, maxRate;
    ASSERT_EQ(Audio->GetFormatCaps(Stream(1), &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(maxBits, 32u);
}

TEST_F(ParseTest, TheInterfaceListCountsWhatItHolds) {
    AttachBuiltIn("uac2-dac");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = Audio->CreateAudioInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    // One AudioControl interface and two streaming ones. The closing entry with a null descriptor,
    // at index 3, is not part of the count, so the allocation has to hold one entry more than it
    // reports.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(list[0].InterfaceDescriptor, Audio->AudioControlInterface);
    EXPECT_EQ(list[1].InterfaceDescriptor->bInterfaceNumber, 1);
    EXPECT_EQ(list[2].InterfaceDescriptor->bInterfaceNumber, 2);
    EXPECT_EQ(list[3].InterfaceDescriptor, nullptr);
    // The caller owns the list and has to free it; each successful call in this test is paired
    // with its own ExFreePool.
    ExFreePool(list);

    // Without an AudioControl interface the list holds the streaming interfaces alone.
    PUSB_INTERFACE_DESCRIPTOR control = Audio->AudioControlInterface;
    // The pointer is taken away for one call only and put back afterwards, so that the object is
    // whole again for what follows.
    Audio->AudioControlInterface = nullptr;
    list = Audio->CreateAudioInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[2].InterfaceDescriptor, nullptr);
    ExFreePool(list);
    Audio->AudioControlInterface = control;

    // Pool exhausted: no list, the count untouched.
    count = 77;
    // Makes one allocation with this pool tag fail, which the next call runs into. 77 differs from
    // the counts 3 and 2 seen above, so a count written before the allocation is checked would be
    // noticed.
    sim::PoolAccounting::Instance().FailAllocations(UsbPoolTag, 1);
    EXPECT_EQ(Audio->CreateAudioInterfaceList(&count), nullptr);
    EXPECT_EQ(count, 77u);
}

}  // namespace
}  // namespace uactest
