// WaveCyclic pins of the PortCls stand-in, on the test miniport's render pin and its stream:
// creation from a KSPIN_CONNECT and a data format (malformed ones refused before the miniport
// sees them), instance counts, state steps, format changes, the client's data into the cyclic
// buffer, positions, the periodic service, pin property dispatch and close.
#include "PortClsFixture.h"

#include <mmreg.h>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"

namespace {

using namespace pcfixture;

// A KSDATAFORMAT_WAVEFORMATEX audio format; `edit` may spoil it.
struct WaveFormat {
    // The two parts are held together for filling in only. WAVEFORMATEX is packed to 18 bytes
    // while KSDATAFORMAT is 8-byte aligned, so this struct has tail padding and its own size is
    // not the size of a format on the wire.
    KSDATAFORMAT header;
    WAVEFORMATEX wave;
};

// Builds the 82 bytes a client sends: 64 of KSDATAFORMAT and 18 of WAVEFORMATEX. The result is
// consistent in itself whenever bits is a multiple of 8; the cases that need a malformed format
// change one or two fields afterwards through Header() and Wave().
std::vector<UCHAR> Format(USHORT channels, USHORT bits, ULONG rate)
{
    WaveFormat f = {};
    f.header.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    f.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.wave.wFormatTag = WAVE_FORMAT_PCM;
    f.wave.nChannels = channels;
    f.wave.nSamplesPerSec = rate;
    f.wave.wBitsPerSample = bits;
    // Format(2, 24, 48000) gives 2 * 24 / 8 = 6 bytes a frame and 288000 bytes a second. The byte
    // rate on the next line is taken from this field, so the alignment has to be set first.
    f.wave.nBlockAlign = (USHORT)(channels * bits / 8);
    f.wave.nAvgBytesPerSec = rate * f.wave.nBlockAlign;
    // The parts are copied one by one instead of copying the struct, so that the padding stays out
    // and the vector's size equals FormatSize. Tests that compare a returned format byte for byte
    // rely on that.
    std::vector<UCHAR> out(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    std::memcpy(out.data(), &f.header, sizeof(KSDATAFORMAT));
    std::memcpy(out.data() + sizeof(KSDATAFORMAT), &f.wave, sizeof(WAVEFORMATEX));
    return out;
}

// Points into the vector itself, so a change through it spoils the format in place. The pointer is
// good until the vector is resized or destroyed, and the vector must hold at least the 82 bytes of
// Format().
WAVEFORMATEX* Wave(std::vector<UCHAR>& format)
{
    return reinterpret_cast<WAVEFORMATEX*>(format.data() + sizeof(KSDATAFORMAT));
}
KSDATAFORMAT* Header(std::vector<UCHAR>& format)
{
    return reinterpret_cast<KSDATAFORMAT*>(format.data());
}

class PortClsPinTest : public PortClsTest {
protected:
    void TearDown() override
    {
        // The clock is a process-wide singleton and one test here switches it to stepped time, so
        // real time comes back before the base class tears down.
        sim::MachineClock::Instance().SetRealTime();
        PortClsTest::TearDown();
        // Checked after the base teardown because several tests end with their pin still open: the
        // stream has to be gone once the fixture has cleaned up, not at the end of the test body.
        EXPECT_FALSE(State().stream.live);
    }

    // KsCreatePin's request: the pin class, a separator, the KSPIN_CONNECT and the format.
    NTSTATUS CreatePin(PFILE_OBJECT filter, ULONG pinId, const std::vector<UCHAR>& format, PFILE_OBJECT* pin)
    {
        // The create name is text followed by binary: the prefix as WCHARs without a terminator,
        // then the raw KSPIN_CONNECT, then the format. Since the binary part is full of zero
        // bytes, the length travels with the call and nothing may treat the name as a string.
        std::wstring prefix = std::wstring(KSSTRING_Pin) + L"\\";
        std::vector<UCHAR> name(prefix.size() * sizeof(WCHAR));
        std::memcpy(name.data(), prefix.data(), name.size());
        // Zeroed first, so Medium and PinToHandle stay zero: the client names no particular medium
        // and connects to no other pin.
        KSPIN_CONNECT connect = {};
        connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
        connect.PinId = pinId;
        connect.Priority = {KSPRIORITY_NORMAL, 1};
        std::vector<UCHAR> c = Bytes(connect);
        name.insert(name.end(), c.begin(), c.end());
        name.insert(name.end(), format.begin(), format.end());
        *pin = nullptr;
        NTSTATUS status = sim::io::CreateRelatedFile(filter, name.data(), (uint16_t)name.size(),
                                                     GENERIC_READ | GENERIC_WRITE, pin);
        // Any handle handed back is recorded for the fixture, even if the status says failure, so
        // a test that expects a refusal does not lose track of a pin that was opened after all.
        if (*pin != nullptr) files_.push_back(*pin);
        return status;
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. Callers therefore check the result for null before they use it.
    PFILE_OBJECT OpenPin(PFILE_OBJECT filter, const std::vector<UCHAR>& format)
    {
        PFILE_OBJECT pin = nullptr;
        EXPECT_EQ(CreatePin(filter, pctest::kRenderPin, format, &pin), STATUS_SUCCESS);
        return pin;
    }

    // Takes a ULONG rather than a KSSTATE so that a test can also send a number outside the
    // enumeration.
    NTSTATUS SetState(PFILE_OBJECT pin, ULONG state)
    {
        std::vector<UCHAR> value = Bytes(state);
        return Property(pin, Request(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET),
                        &value, sizeof(ULONG));
    }
    // A failed or wrongly sized answer leaves the value at 0, which reads as KSSTATE_STOP; the
    // EXPECT on the status is what reports a failed request.
    KSSTATE GetState(PFILE_OBJECT pin)
    {
        std::vector<UCHAR> value;
        EXPECT_EQ(Property(pin, Request(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET),
                           &value, sizeof(ULONG)),
                  STATUS_SUCCESS);
        ULONG state = 0;
        if (value.size() == sizeof(state)) std::memcpy(&state, value.data(), sizeof(state));
        return (KSSTATE)state;
    }
    // The two offsets count bytes of the stream, not places in the cyclic buffer, so they grow
    // past the buffer size: 5096 stands for byte 1000 of the second lap in a 4096-byte buffer.
    KSAUDIO_POSITION Position(PFILE_OBJECT pin)
    {
        std::vector<UCHAR> value;
        KSAUDIO_POSITION position = {};
        EXPECT_EQ(Property(pin, Request(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET), &value,
                           sizeof(position)),
                  STATUS_SUCCESS);
        if (value.size() == sizeof(position)) std::memcpy(&position, value.data(), sizeof(position));
        return position;
    }
    // The id chooses between the count of this filter handle (CINSTANCES) and the count over all
    // handles (GLOBALCINSTANCES). The pin asked about is the render pin in both cases.
    KSPIN_CINSTANCES Instances(PFILE_OBJECT filter, ULONG id)
    {
        std::vector<UCHAR> value;
        KSPIN_CINSTANCES instances = {};
        EXPECT_EQ(Property(filter, PinRequest(id, pctest::kRenderPin), &value, sizeof(instances)), STATUS_SUCCESS);
        if (value.size() == sizeof(instances)) std::memcpy(&instances, value.data(), sizeof(instances));
        return instances;
    }

    // IOCTL_KS_WRITE_STREAM of one frame; the bytes the port took.
    ULONG Write(PFILE_OBJECT pin, const std::vector<UCHAR>& data, NTSTATUS* status = nullptr)
    {
        KSSTREAM_HEADER header = {};
        header.Size = sizeof(header);
        // FrameExtent is the room in the frame and DataUsed the valid part of it; on a write the
        // whole frame is data, so both are the vector's size.
        header.FrameExtent = header.DataUsed = (ULONG)data.size();
        header.Data = const_cast<UCHAR*>(data.data());
        uint64_t taken = 0;
        // A write may succeed with fewer bytes than offered, so the count that comes back is what
        // callers compare. The status is handed out separately for the case where nothing may flow
        // at all.
        NTSTATUS s = sim::io::DeviceControlSync(pin, IOCTL_KS_WRITE_STREAM, &header, sizeof(header), nullptr, 0, true,
                                                &taken);
        if (status != nullptr) *status = s;
        return (ULONG)taken;
    }

    // The values run modulo 256. At any given offset, two ramps with different starts differ by
    // the same non-zero amount, so comparing a stretch of the buffer shows which write filled it:
    // at offset 0, Ramp(3000, 0) has 0 and Ramp(1002, 50) has 50.
    static std::vector<UCHAR> Ramp(size_t count, UCHAR start)
    {
        std::vector<UCHAR> out(count);
        for (size_t i = 0; i < count; ++i) out[i] = (UCHAR)(start + i);
        return out;
    }

    // Moves the device's place in the cyclic buffer, so the value must lie below the buffer size.
    // The port learns of the move when it next looks, through a service or a position request;
    // several moves between two looks appear to it as one.
    void SetStreamPosition(ULONG position)
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().stream.position = position;
    }
};

// The format is a plain function pointer, which lambdas without captures convert to, so each row
// builds a fresh format when its turn comes and cannot spoil another row's.
struct CreateCase {
    const char* what;
    ULONG pinId;
    std::vector<UCHAR> (*format)();
    NTSTATUS expected;
};

// The statuses tell the refusals apart: STATUS_INVALID_PARAMETER for a format that contradicts
// itself or a pin that does not exist, STATUS_NO_MATCH for a well-formed format outside the pin's
// ranges, and STATUS_INVALID_DEVICE_REQUEST for a pin that cannot be opened.
const CreateCase kCreateCases[] = {
    {"16-bit stereo 48 kHz in the first range", pctest::kRenderPin, [] { return Format(2, 16, 48000); },
     STATUS_SUCCESS},
    {"32-bit stereo 192 kHz in the second range", pctest::kRenderPin, [] { return Format(2, 32, 192000); },
     STATUS_SUCCESS},
    {"mono within a stereo range", pctest::kRenderPin, [] { return Format(1, 24, 44100); }, STATUS_SUCCESS},
    {"no such pin", 7, [] { return Format(2, 16, 48000); }, STATUS_INVALID_PARAMETER},
    {"a bridge pin has no instances", pctest::kBridgePin, [] { return Format(2, 16, 48000); },
     STATUS_INVALID_DEVICE_REQUEST},
    {"FormatSize below header and WAVEFORMATEX", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // 64 + 8 = 72 bytes: more than the header, yet less than the 82 that header and
         // WAVEFORMATEX need, so checking against the header alone would let it through.
         Header(f)->FormatSize = sizeof(KSDATAFORMAT) + 8;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"FormatSize beyond the bytes sent", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // Claims 82 + 64 = 146 bytes while 82 are sent; a reader that believed the field would
         // run past the end of the create name.
         Header(f)->FormatSize += 64;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"cbSize beyond FormatSize", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // The extra bytes would end at 64 + 18 + 22 = 104, beyond the 82 that FormatSize covers.
         Wave(f)->cbSize = 22;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"extensible without its 22 bytes", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // The tag promises the extensible tail while cbSize stays 0, so neither the field nor the
         // data has room for it.
         Wave(f)->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"no channels", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         Wave(f)->nChannels = 0;
         // The alignment is cleared as well, so that it agrees with zero channels (0 * 2 = 0) and
         // the row does not depend on the alignment check.
         Wave(f)->nBlockAlign = 0;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"bits not a multiple of 8", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // 20 bits are two and a half bytes, so a sample does not fill whole bytes.
         Wave(f)->wBitsPerSample = 20;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"rate 0", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         Wave(f)->nSamplesPerSec = 0;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"block alignment not channels x bytes", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // Two channels of two bytes need 4. A frame size of 0 would also leave the port nothing
         // to round its buffer to.
         Wave(f)->nBlockAlign = 0;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"not a WAVEFORMATEX specifier", pctest::kRenderPin,
     [] {
         auto f = Format(2, 16, 48000);
         // The bytes behind the header are still a good WAVEFORMATEX, but the header no longer
         // says so, and the port must not read them as one.
         Header(f)->Specifier = KSDATAFORMAT_SPECIFIER_NONE;
         return f;
     },
     STATUS_INVALID_PARAMETER},
    {"rate outside every range", pctest::kRenderPin, [] { return Format(2, 16, 8000); }, STATUS_NO_MATCH},
    {"more channels than the ranges", pctest::kRenderPin, [] { return Format(4, 16, 48000); }, STATUS_NO_MATCH},
};

TEST_F(PortClsPinTest, PinCreationValidatesTheFormatBeforeTheMiniportSeesIt)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    // Taken with the filter already open, so the difference at the end is what pins left behind,
    // refused ones included.
    uint64_t baseline = sim::PoolAccounting::Instance().OutstandingCount(kPcTag);
    for (const CreateCase& c : kCreateCases) {
        SCOPED_TRACE(c.what);
        // The counter adds up over creations; starting each row at 0 lets the row tell whether the
        // miniport was asked for a stream.
        State().stream.newStreams = 0;
        PFILE_OBJECT pin = nullptr;
        EXPECT_EQ(CreatePin(filter, c.pinId, c.format(), &pin), c.expected);
        EXPECT_EQ(State().stream.newStreams, NT_SUCCESS(c.expected) ? 1u : 0u);
        if (pin != nullptr) {
            EXPECT_FALSE(State().stream.capture);      // the render pin's data flow is in
            EXPECT_FALSE(State().stream.outerGiven);
            EXPECT_EQ(State().stream.notificationInterval, 10u);
            // The pin allows a single instance, so a pin left open here would make the next good
            // row fail with STATUS_DEVICE_BUSY.
            Close(pin);
        }
        EXPECT_FALSE(State().stream.live);
    }
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kPcTag), baseline);
}

TEST_F(PortClsPinTest, InstanceCountsFollowOpenPinsAndARefusedStreamLeavesNoneBehind)
{
    Start();
    PFILE_OBJECT filter = Open();
    // Two handles on the same filter are needed to tell the count per handle from the count over
    // all handles.
    PFILE_OBJECT other = Open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Instances(filter, KSPROPERTY_PIN_CINSTANCES).CurrentCount, 0u);

    PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(Instances(filter, KSPROPERTY_PIN_CINSTANCES).CurrentCount, 1u);
    EXPECT_EQ(Instances(filter, KSPROPERTY_PIN_CINSTANCES).PossibleCount, 1u);
    EXPECT_EQ(Instances(other, KSPROPERTY_PIN_CINSTANCES).CurrentCount, 0u);
    EXPECT_EQ(Instances(other, KSPROPERTY_PIN_GLOBALCINSTANCES).CurrentCount, 1u);

    // One instance per filter and one in all: a second pin is refused on either handle.
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(CreatePin(filter, pctest::kRenderPin, Format(2, 16, 48000), &second), STATUS_DEVICE_BUSY);
    // This handle has no pin of its own, so here it is the global limit that refuses; the line
    // before meets the limit of the handle as well.
    EXPECT_EQ(CreatePin(other, pctest::kRenderPin, Format(2, 16, 48000), &second), STATUS_DEVICE_BUSY);
    // Still the 1 from the first pin: the two busy requests were turned away without asking the
    // miniport for a stream.
    EXPECT_EQ(State().stream.newStreams, 1u);
    Close(pin);
    EXPECT_EQ(Instances(filter, KSPROPERTY_PIN_CINSTANCES).CurrentCount, 0u);

    // A stream the miniport refuses counts nothing.
    State().stream.newStreamStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(CreatePin(other, pctest::kRenderPin, Format(2, 16, 48000), &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Instances(other, KSPROPERTY_PIN_GLOBALCINSTANCES).CurrentCount, 0u);
    State().stream.newStreamStatus = STATUS_SUCCESS;
    // Succeeds only if both the closed pin and the refused stream gave their place back.
    ASSERT_NE(OpenPin(other, Format(2, 16, 48000)), nullptr);
}

TEST_F(PortClsPinTest, BufferSizeIsAWholeNumberOfFramesWithinTheAllocation)
{
    Start();
    PFILE_OBJECT filter = Open();
    // 6-byte frames: 4096 allocated, 4092 used.
    PFILE_OBJECT pin = OpenPin(filter, Format(2, 24, 48000));
    ASSERT_NE(pin, nullptr);
    // 4096 / 6 is 682 frames with 4 bytes over, and 682 * 6 = 4092. With the leftover bytes in
    // use, a frame would be split across the wrap.
    EXPECT_EQ(State().stream.bufferSize, 4092u);
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(Write(pin, Ramp(6000, 0)), 4092u);
    // Exactly one frame, so it is the lack of room that gives 0 and not the rule that partial
    // frames are not taken.
    EXPECT_EQ(Write(pin, Ramp(6, 0)), 0u);   // full
}

TEST_F(PortClsPinTest, StateChangesAreSingleStepsAndStopAtTheFirstFailure)
{
    Start();
    PFILE_OBJECT filter = Open();
    PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(GetState(pin), KSSTATE_STOP);
    // One request from STOP to RUN; the port has to pass through ACQUIRE and PAUSE on its own, as
    // the recorded list below shows.
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(GetState(pin), KSSTATE_RUN);
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);   // no step at all
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    // Three steps up and three down. The repeated RUN in between adds no entry.
    std::vector<KSSTATE> expected = {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN,
                                     KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
    EXPECT_EQ(State().stream.states, expected);

    State().stream.states.clear();
    // The stream now refuses PAUSE. The attempt is still recorded, which is why PAUSE appears in
    // the list below although the pin does not reach it.
    State().stream.failState = KSSTATE_PAUSE;
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    // The pin reports the last state that worked; it neither falls back to STOP nor claims the
    // state asked for.
    EXPECT_EQ(GetState(pin), KSSTATE_ACQUIRE);
    expected = {KSSTATE_ACQUIRE, KSSTATE_PAUSE};
    EXPECT_EQ(State().stream.states, expected);
    // The states run from 0 (STOP) to 3 (RUN), so 4 is the first number past them.
    EXPECT_EQ(SetState(pin, 4), STATUS_INVALID_PARAMETER);

    // Close walks the stream down from where the pin is.
    State().stream.states.clear();
    // No state has this value, so the stream accepts every step again.
    State().stream.failState = ~0u;
    Close(pin);
    // The pin stood in ACQUIRE after the failed walk, one step above STOP, so closing it takes a
    // single step.
    expected = {KSSTATE_STOP};
    EXPECT_EQ(State().stream.states, expected);
}

TEST_F(PortClsPinTest, DataFormatChangesOutsideRunAndRefusesMalformedFormats)
{
    Start();
    PFILE_OBJECT filter = Open();
    PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
    ASSERT_NE(pin, nullptr);
    // Takes the format by value because Property() wants a vector it may change, while the callers
    // pass temporaries.
    auto setFormat = [&](std::vector<UCHAR> format) {
        return Property(pin, Request(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET),
                        &format, (ULONG)format.size());
    };
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(setFormat(Format(2, 24, 96000)), STATUS_SUCCESS);
    EXPECT_EQ(State().stream.bufferSize, 4092u);   // re-sized for 6-byte frames
    std::vector<UCHAR> got;
    EXPECT_EQ(Property(pin, Request(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET),
                       &got, 256),
              STATUS_SUCCESS);
    // The vector comparison covers the length too: the request offered 256 bytes and 82 come back.
    EXPECT_EQ(got, Format(2, 24, 96000));

    auto broken = Format(2, 16, 44100);
    Wave(broken)->nBlockAlign = 3;
    EXPECT_EQ(setFormat(broken), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(setFormat(Format(2, 16, 8000)), STATUS_NO_MATCH);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // The format is a good one; it is the state that refuses it.
    EXPECT_EQ(setFormat(Format(2, 16, 44100)), STATUS_INVALID_DEVICE_STATE);
    // The opening format is not in the list, since it came with the creation of the stream and not
    // as a change.
    std::vector<ULONG> rates = {96000};
    EXPECT_EQ(State().stream.formatRates, rates);   // only the good one reached the stream

    // A stream that refuses keeps the old format.
    ASSERT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    State().stream.setFormatStatus = STATUS_INVALID_DEVICE_REQUEST;
    // The stream's own status reaches the client unchanged, and the GET that follows must still
    // return the 96 kHz format.
    EXPECT_EQ(setFormat(Format(2, 16, 44100)), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Property(pin, Request(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET),
                       &got, 256),
              STATUS_SUCCESS);
    EXPECT_EQ(got, Format(2, 24, 96000));
}

TEST_F(PortClsPinTest, WritesLandAheadOfThePlayPositionAcrossWrapsAndAStarvedStreamPlaysSilence)
{
    Start();
    PFILE_OBJECT filter = Open();
    PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
    ASSERT_NE(pin, nullptr);
    NTSTATUS status = 0;
    EXPECT_EQ(Write(pin, Ramp(16, 0), &status), 0u);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);   // nothing flows in STOP

    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<UCHAR> first = Ramp(3000, 0);
    EXPECT_EQ(Write(pin, first), 3000u);
    // 4096 - 3000 = 1096 bytes are free, which is 274 whole frames. The rest of the offer is not
    // taken and not kept for later.
    EXPECT_EQ(Write(pin, Ramp(2000, 7)), 1096u);   // only the room left
    KSAUDIO_POSITION p = Position(pin);
    EXPECT_EQ(p.PlayOffset, 0u);
    EXPECT_EQ(p.WriteOffset, 4096u);

    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // 1000 bytes played free as many in the full buffer. The port finds out through the
    // notification on the next line, not from the assignment itself.
    SetStreamPosition(1000);
    pctest::NotifyStream();
    std::vector<UCHAR> second = Ramp(1002, 50);   // a partial frame is not taken
    // 1002 bytes hold 250 whole frames of 4 bytes, or 1000 bytes.
    EXPECT_EQ(Write(pin, second), 1000u);
    std::vector<UCHAR> buffer = State().StreamBuffer();
    ASSERT_EQ(buffer.size(), 4096u);
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 1000, buffer.begin()));       // wrapped to the start
    EXPECT_TRUE(std::equal(first.begin() + 1000, first.end(), buffer.begin() + 1000));    // not yet played
    p = Position(pin);
    EXPECT_EQ(p.PlayOffset, 1000u);
    // 4096 + 1000: the write offset goes on counting over the wrap.
    EXPECT_EQ(p.WriteOffset, 5096u);

    // Bytes written but not yet played are never silenced (the engine may still read them
    // behind the play position).
    SetStreamPosition(3000);
    pctest::NotifyStream();
    buffer = State().StreamBuffer();
    EXPECT_TRUE(std::equal(first.begin() + 3000, first.end(), buffer.begin() + 3000));
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 1000, buffer.begin()));

    // The device plays past everything written: half a buffer after the play position turns
    // silent, and the client goes on from the device's position.
    SetStreamPosition(1500);   // 4596 more played than at 1000: beyond 5096
    // From 3000 to 1500 the device moved (1500 - 3000) mod 4096 = 2596 bytes, so the play offset
    // becomes 5596, 500 bytes past the last byte written at 5096.
    pctest::NotifyStream();
    buffer = State().StreamBuffer();
    // The silence covers bytes 1500 to 3547, half of 4096, and does not meet the end of the
    // buffer.
    EXPECT_TRUE(std::all_of(buffer.begin() + 1500, buffer.begin() + 1500 + 2048, [](UCHAR b) { return b == 0; }));
    p = Position(pin);
    EXPECT_EQ(p.PlayOffset, 4096u + 1500u);
    // With nothing left to play, the write offset is pulled up to the play offset; data written
    // next would otherwise land where the device has already been.
    EXPECT_EQ(p.WriteOffset, p.PlayOffset);
    std::vector<std::string> calls = State().Calls();
    // The writes above reached the buffer's end and went on at its start, so a copy must have been
    // split there; no such entry may be in the log.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), std::string("CopyTo outside the buffer")), calls.end());

    // STOP resets the stream offsets.
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    // The device is put back to the start as well, so that the offsets read below are not moved by
    // the 1500 it last reported.
    SetStreamPosition(0);
    ASSERT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    p = Position(pin);
    EXPECT_EQ(p.PlayOffset, 0u);
    EXPECT_EQ(p.WriteOffset, 0u);
}

TEST_F(PortClsPinTest, InRunThePortServesItselfEveryNotificationInterval)
{
    // Has to come before the pin runs: from here on time moves only through Advance(), so each
    // service happens where the test puts it.
    sim::MachineClock::Instance().SetStepped();
    Start();
    PFILE_OBJECT filter = Open();
    PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Two moves of 3000 bytes each wrap the 4096-byte buffer; only a service in between sees
    // both, and nobody but the port's timer serves here.
    SetStreamPosition(3000);
    // Clock units are 100 ns, so this is 10 ms, one notification interval: the timer comes due
    // once and the port sees the first 3000 bytes.
    sim::MachineClock::Instance().Advance(10 * 10000);
    // 6000 % 4096 = 1904. Seen from 3000 that is 3000 bytes further on; without the service in
    // between it would look like 1904 bytes from the start.
    SetStreamPosition(6000 % 4096);
    sim::MachineClock::Instance().Advance(10 * 10000);
    EXPECT_EQ(Position(pin).PlayOffset, 6000u);
    // In PAUSE the timer is off: the same two moves look like one short one.
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    SetStreamPosition((6000 + 3000) % 4096);
    sim::MachineClock::Instance().Advance(10 * 10000);
    SetStreamPosition((6000 + 6000) % 4096);
    sim::MachineClock::Instance().Advance(10 * 10000);
    // The device went from 1904 over 808 to 3808 with nobody looking at 808. The port sees 1904
    // bytes, so the offset is 7904 and one whole lap of 4096 is missing.
    EXPECT_EQ(Position(pin).PlayOffset, 6000u + 6000u - 4096u);
}

TEST_F(PortClsPinTest, PinRequestsReachThePinTableWithTheStreamAndCloseRunsInTheClosingProcess)
{
    Start();
    PFILE_OBJECT filter = Open();
    testsupport::TestProcess process(L"engine.exe");
    PVOID clientProcess = nullptr;
    NTSTATUS status = 0, unknown = 0;
    // The ASSERTs inside leave just the lambda, so the results are kept in variables outside and
    // checked after the run.
    process.Run([&] {
        clientProcess = PsGetCurrentProcess();
        PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<UCHAR> value;
        status = Property(pin, Request(pctest::KSPROPSETID_PcTest, pctest::kPropPinEcho, KSPROPERTY_TYPE_GET),
                          &value, 8);
        // The filter's own items are not the pin's.
        unknown = Property(pin, Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_GET),
                           &value, 8);
        // The pin is closed while it still runs and inside the client process, so that the process
        // recorded at close can be compared below.
        Close(pin);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The pin's table knows the property set but not this item, hence STATUS_NOT_FOUND and not the
    // status for an unknown set.
    EXPECT_EQ(unknown, STATUS_NOT_FOUND);
    // A pin request carries two targets: the miniport as the major one and the stream as the minor
    // one. The handler needs the second to know which stream is meant.
    EXPECT_TRUE(State().stream.minorWasStream);
    ASSERT_FALSE(State().requests.empty());
    EXPECT_TRUE(State().requests.back().majorIsMiniport);
    // The refused request reached no handler, so the last one recorded is the pin's echo.
    EXPECT_EQ(State().requests.back().process, clientProcess);
    EXPECT_EQ(State().stream.closeProcess, clientProcess);
    process.Terminate(0);
}

TEST_F(PortClsPinTest, AFilterClosedBeforeItsPinStaysUsableForThePin)
{
    Start();
    // Taken before the filter is opened, so the comparison at the end covers the filter's memory
    // and the pin's together.
    uint64_t baseline = sim::PoolAccounting::Instance().OutstandingCount(kPcTag);
    PFILE_OBJECT filter = Open();
    PFILE_OBJECT pin = OpenPin(filter, Format(2, 16, 48000));
    ASSERT_NE(pin, nullptr);
    // The order under test: the pin must itself keep alive whatever it uses of the filter. Client
    // handles may close in any order, for instance when a process ends.
    Close(filter);
    EXPECT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // 16 whole frames, all taken, so the data path works without the filter handle and not just
    // the state change.
    EXPECT_EQ(Write(pin, Ramp(64, 0)), 64u);
    Close(pin);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kPcTag), baseline);
}

}  // namespace
