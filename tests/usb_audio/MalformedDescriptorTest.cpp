// Descriptor sets that lie: lengths below 2, descriptors that run past the block, counts that
// claim more than the bytes hold, links to themselves and in circles. Every one must end in a
// clean status, and whatever did start must answer every query without reading out of bounds
// (the sanitizer build checks that).
#include "UsbAudioFixture.h"

#include <cstring>

namespace uactest {
namespace {

// Offset of the nth descriptor of `type` (and `subtype`, when not -1) in a configuration
// block, walking the chain as it is; SIZE_MAX when there is none.
size_t FindIn(const std::vector<uint8_t>& config, uint8_t type, int subtype = -1, int nth = 0, size_t from = 0) {
    // A length below 2 ends the walk: 0 would never advance, and 1 does not even cover the type
    // byte. The bound guarantees that both header bytes can be read, though not that the whole
    // descriptor fits in the block.
    for (size_t at = from; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        if (config[at + 1] != type) continue;
        // The subtype is the third byte, so a descriptor shorter than 3 cannot match when a
        // subtype is asked for.
        if (subtype >= 0 && (config[at] < 3 || config[at + 2] != subtype)) continue;
        // nth counts down on matches alone, so 0 returns the first one.
        if (nth-- == 0) return at;
    }
    return SIZE_MAX;
}

// The first AudioStreaming interface descriptor: class-specific subtypes repeat between the
// AudioControl and AudioStreaming blocks (2 is INPUT_TERMINAL there and FORMAT_TYPE here).
size_t StreamingStart(const std::vector<uint8_t>& config) {
    // The loop ends because a larger nth finally runs out of interface descriptors and FindIn
    // returns SIZE_MAX.
    for (int nth = 0;; ++nth) {
        const size_t at = FindIn(config, USB_INTERFACE_DESCRIPTOR_TYPE, -1, nth);
        // Byte 6 of an interface descriptor is its subclass, which separates streaming interfaces
        // from the control interface.
        if (at == SIZE_MAX || config[at + 6] == UAC_SUBCLASS_AUDIOSTREAMING) return at;
    }
}

// The nth AudioStreaming class-specific descriptor of a subtype.
size_t FindStreaming(const std::vector<uint8_t>& config, uint8_t subtype, int nth = 0) {
    return FindIn(config, UAC_CS_INTERFACE, subtype, nth, StreamingStart(config));
}

// Writes the low byte first, as USB descriptors store their words.
void SetWord(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = (uint8_t)value;
    bytes[at + 1] = (uint8_t)(value >> 8);
}

// Shortens the descriptor at `at` to `length` bytes and frames the bytes it loses as one
// descriptor of `fillerType`, so the chain stays walkable and only that descriptor is short.
void ShortenDescriptor(std::vector<uint8_t>& config, size_t at, uint8_t length, uint8_t fillerType) {
    // Worked out before the length is overwritten. The filler needs a length and a type byte of
    // its own, so at least 2 bytes have to be lost: shortening 17 to 8 leaves 9, which start at at
    // + 8.
    const uint8_t lost = (uint8_t)(config[at] - length);
    config[at] = length;
    config[at + length] = lost;
    config[at + length + 1] = fillerType;
}

// Whatever started is queried everywhere: every entity operation and every record.
void Exercise(CUSBAudioCL& audio) {
    // Results are ignored on purpose. What matters is that each call returns and stays within the
    // descriptor bytes, whatever the entity was built from.
    for (CUSBAudioEntity* e = audio.Entities; e != nullptr; e = e->Next) {
        char name[24];
        e->GetName(name, sizeof(name));
        e->DumpDescriptor();
        // Four indexes go past the inputs of most entities, so the refusal of an index out of
        // range is covered too.
        for (ULONG i = 0; i < 4; ++i) e->GetSourceId(i);
        // Takes clock sources and clock selectors alike, so broken selector links are followed
        // here as well.
        if (CUSBAudioClock* clock = CUSBAudioClock::FromEntity(e)) {
            ULONG hz = 0, lo = 0, hi = 0;
            clock->GetFrequency(&hz);
            clock->GetFrequencyRange(&lo, &hi, 0, 0xFFFFFFFF);
            clock->IsFrequencySupported(48000);
            clock->IsValid();
        } else if (e->IsTerminal()) {
            auto* t = static_cast<CUSBAudioTerminal*>(e);
            t->GetTerminalType();
            t->GetClockSourceId();
            // The range runs past the controls a terminal defines, so the lookup is also tried
            // where the descriptor has no field.
            for (UCHAR c = 0; c < 8; ++c) t->HasControl(c);
            t->GetConnectorState();
        } else if (e->IsFeatureUnit()) {
            auto* fu = static_cast<CUSBAudioFeatureUnit*>(e);
            const ULONG channels = fu->GetChannelCount();
            for (UCHAR c = 0; c < 16; ++c) fu->HasControl(c);
            SHORT v = 0;
            // The `<=` asks for one channel beyond the last. The cap of 4 keeps the number of
            // requests small when a broken control size yields a large count.
            for (ULONG ch = 0; ch <= channels && ch < 4; ++ch) fu->Request((UCHAR)ch, 1, 0x80, 1, &v, 2);
        }
    }
    for (StreamInterfaceInfo* r = audio.Streams; r != nullptr; r = r->Next) {
        ULONG v[5];
        audio.GetFormatCaps(r, &v[0], &v[1], &v[2], &v[3], &v[4]);
        for (ULONG i = 0; i < r->AltCount; ++i) {
            AltFormat format;
            audio.GetAltFormat(&r->Alts[i], &format);
            // Goes one past the last rate, because a descriptor may claim more rates than it holds
            // and the getter has to refuse the extra index.
            for (ULONG k = 0; k < format.RateCount + 1; ++k) audio.GetAltRate(&r->Alts[i], k);
            audio.IsCandidateAlternate(r, i);
        }
    }
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = audio.CreateAudioInterfaceList(&count);
    // The list is a pool block that belongs to the caller. Left alone, it would show up in the
    // block count taken after Destroy.
    if (list != nullptr) ExFreePool(list);
    audio.GetVendorMode();
}

// Break edits the finished descriptor bytes in place, so each case differs from the good device in
// that one edit.
struct MalformedCase {
    const char* Name;
    UacVersion Version;
    std::function<void(DescriptorSet&)> Break;
    NTSTATUS Expected;   // of Init
};

// The good device every case breaks: UAC 2.0 DAC path with render and capture, or the UAC 1.0
// equivalent.
DescriptorSet GoodDevice(UacVersion version) {
    FixtureSpec fixture;
    fixture.Version = version;
    fixture.Control = DuplexControl;
    fixture.Streams = [](UacDescriptorWriter& w) {
        // Render is written before capture, so a search for the first streaming descriptor lands
        // on the render interface.
        WriteStreamInterface(w, RenderLayout(w.Version(), 1, 1));
        WriteStreamInterface(w, PlainLayout(w.Version(), 2, 7, 0x82));
    };
    return BuildFixture(fixture);
}

const std::vector<MalformedCase>& Cases() {
    using V = UacVersion;
    // Built once and kept for the whole run, which is what makes returning a reference valid. The
    // lambdas capture nothing and may be run any number of times.
    static const std::vector<MalformedCase> cases = {
        {"untouched uac2", V::Uac2, [](DescriptorSet&) {}, STATUS_SUCCESS},
        {"untouched uac1", V::Uac1, [](DescriptorSet&) {}, STATUS_SUCCESS},
        {"bLength 0 in the AudioControl block", V::Uac2,
         [](DescriptorSet& s) { s.Configuration[FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_FEATURE_UNIT)] = 0; },
         STATUS_NOT_SUPPORTED},
        {"bLength 1 in the AudioControl block", V::Uac1,
         [](DescriptorSet& s) { s.Configuration[FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_OUTPUT_TERMINAL)] = 1; },
         STATUS_NOT_SUPPORTED},
        {"bLength 0 in a streaming alternate", V::Uac2,
         [](DescriptorSet& s) { s.Configuration[FindStreaming(s.Configuration, UAC_AS_FORMAT_TYPE, 1)] = 0; },
         STATUS_SUCCESS},
        {"bLength 1 on alternate 1's endpoint", V::Uac2,
         [](DescriptorSet& s) { s.Configuration[FindIn(s.Configuration, USB_ENDPOINT_DESCRIPTOR_TYPE)] = 1; },
         STATUS_NOT_SUPPORTED},
        {"last descriptor truncated", V::Uac2,
         [](DescriptorSet& s) {
             // Three bytes are cut from the end and wTotalLength is set to the new size. Without
             // the second step the case would test a wrong total length instead of a truncated
             // descriptor.
             s.Configuration.resize(s.Configuration.size() - 3);
             SetWord(s.Configuration, 2, (uint16_t)s.Configuration.size());
         },
         STATUS_SUCCESS},
        {"wTotalLength past the block", V::Uac2,
         [](DescriptorSet& s) { SetWord(s.Configuration, 2, (uint16_t)(s.Configuration.size() + 40)); },
         STATUS_NOT_SUPPORTED},
        {"wTotalLength below the configuration header", V::Uac2,
         [](DescriptorSet& s) {
             // The word takes bytes 2 and 3, so it still fits after the cut to 4. The total agrees
             // with the block but is less than the 9 bytes a configuration header needs.
             SetWord(s.Configuration, 2, 4);
             s.Configuration.resize(4);
         },
         STATUS_NOT_SUPPORTED},
        {"configuration of the header alone", V::Uac2,
         [](DescriptorSet& s) {
             // The total length is right and the header whole, so Init fails because no interface
             // follows and not because of a size check.
             s.Configuration.resize(9);
             SetWord(s.Configuration, 2, 9);
         },
         STATUS_NOT_SUPPORTED},
        {"descriptor bLength runs past the block", V::Uac2,
         [](DescriptorSet& s) { s.Configuration[FindStreaming(s.Configuration, UAC_AS_GENERAL, 3)] = 0xFF; },
         STATUS_SUCCESS},
        {"AudioControl interface without its header", V::Uac2,
         [](DescriptorSet& s) { s.Configuration[FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_HEADER) + 2] = 9; },
         STATUS_NOT_SUPPORTED},
        {"header too short for wTotalLength", V::Uac2,
         [](DescriptorSet& s) {
             // 9 bytes become 6 + a 3-byte unknown descriptor.
             ShortenDescriptor(s.Configuration, FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_HEADER), 6, 0x44);
         },
         STATUS_NOT_SUPPORTED},
        {"header wTotalLength 0", V::Uac2,
         [](DescriptorSet& s) { SetWord(s.Configuration, FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_HEADER) + 6, 0); },
         STATUS_NOT_SUPPORTED},
        {"input terminal too short for its fields", V::Uac2,
         [](DescriptorSet& s) {
             // 17 bytes become 8 + a 9-byte unknown CS_ENDPOINT filler.
             ShortenDescriptor(s.Configuration, FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_INPUT_TERMINAL), 8,
                               0x25);
         },
         STATUS_NOT_SUPPORTED},
        {"clock selector bNrInPins past bLength", V::Uac2,
         [](DescriptorSet& s) {
             // Changing the subtype makes the same 8 bytes be read with the selector layout, where
             // byte 4 is the number of inputs. The terminals still name this ID as their clock.
             const size_t cs = FindIn(s.Configuration, UAC_CS_INTERFACE, UAC2_AC_CLOCK_SOURCE);
             // The clock source becomes a selector claiming 200 inputs in 8 bytes.
             s.Configuration[cs + 2] = UAC2_AC_CLOCK_SELECTOR;
             s.Configuration[cs + 4] = 200;
         },
         STATUS_SUCCESS},
        {"feature unit bControlSize 0", V::Uac1,
         [](DescriptorSet& s) { s.Configuration[FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_FEATURE_UNIT) + 5] = 0; },
         STATUS_SUCCESS},
        {"feature unit bControlSize 200", V::Uac1,
         [](DescriptorSet& s) { s.Configuration[FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_FEATURE_UNIT) + 5] = 200; },
         STATUS_SUCCESS},
        {"bSamFreqType past bLength", V::Uac1,
         [](DescriptorSet& s) { s.Configuration[FindStreaming(s.Configuration, UAC_AS_FORMAT_TYPE) + 7] = 250; },
         STATUS_SUCCESS},
        {"bNumEndpoints past the interface", V::Uac2,
         [](DescriptorSet& s) {
             // Index 0 is the control interface and 1 is alternate 0 of the render interface, so 2
             // is its alternate 1. Byte 4 is the number of endpoints.
             const size_t alt1 = FindIn(s.Configuration, USB_INTERFACE_DESCRIPTOR_TYPE, -1, 2);
             s.Configuration[alt1 + 4] = 30;
         },
         STATUS_SUCCESS},
        {"output terminal fed by itself", V::Uac2,
         [](DescriptorSet& s) {
             // Takes the second output terminal. Byte 7 holds the ID of its source and byte 3 its
             // own ID, so following the source never leaves the terminal.
             const size_t ot = FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_OUTPUT_TERMINAL, 1);
             s.Configuration[ot + 7] = s.Configuration[ot + 3];
         },
         STATUS_NOT_SUPPORTED},
        {"feature unit and output terminal feed each other", V::Uac2,
         [](DescriptorSet& s) {
             // Byte 4 of a feature unit is its source. Output terminal 3 is fed by this unit
             // already, so the single edit closes the circle.
             const size_t fu = FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_FEATURE_UNIT);
             s.Configuration[fu + 4] = 3;   // FU 2 <- OT 3 <- FU 2
         },
         STATUS_SUCCESS},
        {"terminal clocked by itself", V::Uac2,
         [](DescriptorSet& s) {
             // In a UAC 2.0 input terminal byte 7 names the clock. It now names a terminal, which
             // is no clock, and the device is still expected to start.
             const size_t it = FindIn(s.Configuration, UAC_CS_INTERFACE, UAC_AC_INPUT_TERMINAL, 1);
             s.Configuration[it + 7] = s.Configuration[it + 3];
         },
         STATUS_SUCCESS},
        {"streaming terminal link to the clock", V::Uac2,
         [](DescriptorSet& s) { s.Configuration[FindStreaming(s.Configuration, UAC_AS_GENERAL) + 3] = 5; },
         STATUS_NOT_SUPPORTED},
        {"interface descriptor of 8 bytes", V::Uac2,
         [](DescriptorSet& s) {
             const size_t alt0 = FindIn(s.Configuration, USB_INTERFACE_DESCRIPTOR_TYPE, -1, 1);
             // The descriptor loses its ninth byte, which the walk then takes for the start of the
             // next one. With a length of 1 there, the walk cannot go on.
             s.Configuration[alt0] = 8;
             s.Configuration[alt0 + 8] = 1;   // its last byte now frames nothing
         },
         STATUS_SUCCESS},
        {"every byte after the configuration header zero", V::Uac2,
         [](DescriptorSet& s) { std::fill(s.Configuration.begin() + 9, s.Configuration.end(), 0); },
         STATUS_NOT_SUPPORTED},
        {"every byte after the configuration header 0xFF", V::Uac1,
         [](DescriptorSet& s) { std::fill(s.Configuration.begin() + 9, s.Configuration.end(), 0xFF); },
         STATUS_NOT_SUPPORTED},
    };
    return cases;
}

// Adds nothing to the fixture and gives these tests a suite name of their own.
class MalformedTest : public AudioFixture {};

TEST_F(MalformedTest, EveryCaseEndsInACleanStatus) {
    for (const MalformedCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        // Built anew for each case, because Break changes the bytes and the damage must not add
        // up.
        DescriptorSet set = GoodDevice(c.Version);
        c.Break(set);
        AttachSet(set, SpeedOf(c.Version));
        const NTSTATUS status = Init();
        EXPECT_EQ(status, c.Expected) << std::hex << status;
        // A device that Init accepts must also be able to select its configuration. After a failed
        // Init this step is left out.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
        }
        // Runs after a failed Init too: the object still exists, and its lists have to be either
        // empty or fit to be walked.
        Exercise(*Audio);
        Destroy();
        // Checked after Destroy, when no block with the driver's tag may be left, whichever step
        // of the start gave up. The report lists what remains.
        EXPECT_EQ(UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
    }
}

TEST_F(MalformedTest, ASelfLinkedSelectorAndALoopOfTwoEnd) {
    for (int loop = 0; loop < 2; ++loop) {
        SCOPED_TRACE(loop == 0 ? "self" : "pair");
        FixtureSpec fixture;
        // Captures the loop counter by reference, which holds because the function is used while
        // this pass is still running.
        fixture.Control = [&](UacDescriptorWriter& w) {
            if (loop == 0) {
                // The single input needs no position request, so this case ends just by noticing
                // the repeated link. The pair below has two inputs each and asks the device as
                // well.
                w.ClockSelector(4, {4}, 0x03);
            } else {
                w.ClockSelector(4, {9, 9}, 0x03);
                w.ClockSelector(9, {4, 4}, 0x03);
            }
            w.InputTerminal(1, UAC_TT_USB_STREAMING, 4, 2, 0x3);
            w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 4);
        };
        AttachSpec(fixture);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
        ULONG v[5];
        EXPECT_EQ(Audio->GetFormatCapsForDirection(FALSE, &v[0], &v[1], &v[2], &v[3], &v[4]), STATUS_SUCCESS);
        // The call itself succeeds, but no clock source stands behind the links, so the last two
        // values come back as 0.
        EXPECT_EQ(v[3], 0u);
        EXPECT_EQ(v[4], 0u);
        // The terminal does hold a clock object, namely selector 4. It is there but can never be
        // valid.
        EXPECT_FALSE(Audio->RenderStream->Terminal->Clock->IsValid());
        Exercise(*Audio);
    }
}

// Pool exhaustion at every allocation of device start: each gives a clean failure and leaves
// nothing behind once the object is gone.
TEST_F(MalformedTest, AllocationFailureAtEveryStep) {
    // A first start without failures confirms that Init takes pool memory at all. Otherwise the
    // loop below could pass without testing anything.
    AttachBuiltIn("uac2-dac");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    const uint64_t allocations = sim::PoolAccounting::Instance().TotalAllocations(UsbPoolTag);
    Destroy();
    ASSERT_GT(allocations, 0u);
    bool sawEntityFailure = false;
    // Each pass lets one more allocation succeed before the failure. The loop normally ends at the
    // break, once nth is past the last allocation of Init, and 64 is just an upper limit.
    for (uint64_t nth = 1; nth <= 64; ++nth) {
        SCOPED_TRACE(nth);
        // Resets the accounting, so blocks and injected failures of the last pass do not count in
        // this one.
        sim::PoolAccounting::Instance().ResetForTest();
        AttachBuiltIn("uac2-dac");
        // Armed after the attach, so the count starts with the allocations of Init.
        sim::PoolAccounting::Instance().FailAllocations(UsbPoolTag, nth);
        const NTSTATUS status = Init();
        // Disarmed straight after Init, so the failure cannot strike in the checks or in Destroy.
        sim::PoolAccounting::Instance().ClearFailures();
        if (status == STATUS_SUCCESS) {
            // Beyond the allocations of the start nothing failed; otherwise it was the render
            // data ranges, which do not stop a device whose capture ranges build.
            if (sim::PoolAccounting::Instance().InjectedFailures() == 0) break;
            // Init succeeded although an allocation failed. The checks pin down the one case where
            // this is allowed: the render stream exists without data ranges while the capture
            // stream has its own.
            ASSERT_NE(Audio->RenderStream, nullptr);
            EXPECT_EQ(Audio->RenderStream->DataRanges, nullptr);
            EXPECT_NE(Audio->CaptureStream->DataRanges, nullptr);
            Destroy();
            continue;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // The control header was found but no stream exists yet, so the failure struck while the
        // entities were being built.
        if (Audio->AudioControlHeader != nullptr && Audio->Streams == nullptr) sawEntityFailure = true;
        Destroy();
        EXPECT_EQ(UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
    }
    // Makes sure that the loop really reached that stage, which the status alone would not show.
    EXPECT_TRUE(sawEntityFailure);
}

}  // namespace
}  // namespace uactest
