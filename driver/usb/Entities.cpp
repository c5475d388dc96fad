// The audio-control entity classes: links, class requests, descriptor fields.
#include "usb/Entities.h"

#include "UsbAudioClass.h"
#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/UsbAudio.h"

namespace {

// Offsets of the descriptor fields the entities read.
const ULONG IdOffset = 3;
const ULONG TerminalTypeOffset = 4;
const ULONG InputClockOffset = 7;        // UAC 2.0 bCSourceID
const ULONG InputControlsOffset = 14;    // UAC 2.0 bmControls
const ULONG OutputSourceOffset = 7;
const ULONG OutputClockOffset = 8;       // UAC 2.0
const ULONG OutputControlsOffset = 9;    // UAC 2.0
const ULONG FeatureSourceOffset = 4;
// Offset 5 differs between the versions: UAC 2.0 starts the master channel's control bits there,
// UAC 1.0 stores the size of one control field there and starts the bits at 6.
const ULONG Uac2FeatureControlsOffset = 5;
const ULONG Uac1FeatureControlSizeOffset = 5;
const ULONG Uac1FeatureControlsOffset = 6;
const ULONG ClockAttributesOffset = 4;
const ULONG ClockControlsOffset = 5;
const ULONG SelectorPinsOffset = 4;
const ULONG SelectorInputsOffset = 5;

// RANGE answers: a 2-byte count, then subranges of three 4-byte values.
const ULONG RangeHeaderBytes = 2;
const ULONG SubrangeBytes = 12;
// Room for the count and one subrange (14 bytes), though ReadRanges takes only the count from this
// first answer.
const USHORT RangeProbeBytes = 16;
// The connector request answers with a cluster: bNrChannels, bmChannelConfig, iChannelNames.
const USHORT ConnectorAnswerBytes = 6;

// Clock validity readable: bit 2 of a clock source's bmControls.
const UCHAR ClockValidReadable = 0x04;

// The shortest descriptor each kind may have: every fixed field it reads must be covered.
ULONG MinimumLength(UCHAR subtype, BOOLEAN uac2) {
    // Each result is the offset of the last fixed field read plus its width. A UAC 2.0 input
    // terminal needs its two control bytes at 14, hence 16 bytes; a UAC 1.0 one needs only the
    // terminal type at 4, hence 6. The variable arrays of selectors and feature units are not
    // counted here; their accessors bound them by bLength.
    switch (subtype) {
    case UAC_AC_INPUT_TERMINAL: return uac2 ? InputControlsOffset + 2 : TerminalTypeOffset + 2;
    case UAC_AC_OUTPUT_TERMINAL: return uac2 ? OutputControlsOffset + 2 : OutputSourceOffset + 1;
    case UAC_AC_FEATURE_UNIT: return uac2 ? FeatureSourceOffset + 1 : Uac1FeatureControlSizeOffset + 1;
    // The clock kinds exist only in UAC 2.0. Under UAC 1.0 just the ID has to be covered, since
    // Init refuses such an entity anyway.
    case UAC2_AC_CLOCK_SOURCE: return uac2 ? ClockControlsOffset + 1 : IdOffset + 1;
    case UAC2_AC_CLOCK_SELECTOR: return uac2 ? SelectorPinsOffset + 1 : IdOffset + 1;
    default: return IdOffset + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CUSBAudioEntity

void* CUSBAudioEntity::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    // The block is zeroed before the constructor runs, so a member that no constructor sets starts
    // as 0 or NULL. Being noexcept, a NULL result makes the new expression yield NULL without
    // running the constructor, so creators must test for it.
    void* block = ExAllocatePoolWithTag(poolType, size, tag);
    if (block != NULL) RtlZeroMemory(block, size);
    return block;
}

void CUSBAudioEntity::operator delete(void* block) noexcept {
    if (block != NULL) ExFreePool(block);
}

// The form the language pairs with the pool-typed operator new: it is called only if a constructor
// throws, while a normal delete uses the one above.
void CUSBAudioEntity::operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept {
    if (block != NULL) ExFreePool(block);
}

// The descriptor is kept by pointer and read again by nearly every accessor, so the configuration
// block it lies in has to outlive the entity.
CUSBAudioEntity::CUSBAudioEntity(CUSBAudioCL* owner, const UCHAR* descriptor)
    : Next(NULL), Descriptor(descriptor), Owner(owner) {}

CUSBAudioEntity::~CUSBAudioEntity() {}

VOID CUSBAudioEntity::DumpDescriptor() {
    const DescriptorView d = View();
    TRACE_VERBOSE("bLength %u bDescriptorType 0x%02x bDescriptorSubtype 0x%02x bUnitID %u", (ULONG)d.Byte(0),
                  (ULONG)d.Byte(1), (ULONG)d.Byte(2), (ULONG)d.Byte(3));
}

UCHAR CUSBAudioEntity::GetId() { return View().Byte(IdOffset); }

UCHAR CUSBAudioEntity::GetSubtype() const { return View().Subtype(); }

// Goes by subtype alone, without asking for the UAC version. A clock multiplier is not counted, so
// a link to one does not resolve to a clock.
BOOLEAN CUSBAudioEntity::IsClock() const {
    const UCHAR subtype = GetSubtype();
    return subtype == UAC2_AC_CLOCK_SOURCE || subtype == UAC2_AC_CLOCK_SELECTOR;
}

BOOLEAN CUSBAudioEntity::IsTerminal() const {
    const UCHAR subtype = GetSubtype();
    return subtype == UAC_AC_INPUT_TERMINAL || subtype == UAC_AC_OUTPUT_TERMINAL;
}

BOOLEAN CUSBAudioEntity::IsFeatureUnit() const { return GetSubtype() == UAC_AC_FEATURE_UNIT; }

// Works on raw bytes, so a descriptor can be checked before an entity is built on it. It compares
// the bLength the descriptor declares; that this length lies inside the configuration block must
// already be known.
BOOLEAN CUSBAudioEntity::CoversFixedFields(const UCHAR* descriptor, BOOLEAN uac2) {
    if (descriptor == NULL) return FALSE;
    const DescriptorView d(descriptor);
    return d.Size() >= MinimumLength(d.Subtype(), uac2);
}

// Without an owner the entity counts as UAC 1.0. The answer decides field offsets, control widths
// and request codes throughout the entity classes.
BOOLEAN CUSBAudioEntity::IsUac2() const { return Owner != NULL && Owner->IsUac2; }

// Builds prefix, opening parenthesis, ID and closing parenthesis, so prefix "IT" with ID 12 gives
// "IT(12)". Each character is written only while a byte remains for the terminator, so a small
// buffer gets a cut but terminated name; a NULL or empty buffer is left alone.
VOID CUSBAudioEntity::FormatName(PCHAR buffer, ULONG size, PCSTR prefix) {
    if (buffer == NULL || size == 0) return;
    ULONG at = 0;
    for (PCSTR p = prefix; *p != '\0' && at + 1 < size; ++p) buffer[at++] = *p;
    // The ID as a signed decimal number.
    CHAR digits[12];
    ULONG count = 0;
    LONG id = (LONG)GetId();
    const BOOLEAN negative = id < 0;
    ULONG magnitude = negative ? (ULONG)(-(LONGLONG)id) : (ULONG)id;
    // Digits come out lowest first and are copied back in reverse below. The test sits at the end
    // so that an ID of 0 still produces one digit.
    do {
        digits[count++] = (CHAR)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && count < sizeof(digits));
    if (at + 1 < size) buffer[at++] = '(';
    if (negative && at + 1 < size) buffer[at++] = '-';
    while (count > 0 && at + 1 < size) buffer[at++] = digits[--count];
    if (at + 1 < size) buffer[at++] = ')';
    buffer[at] = '\0';
}

// Resolves an ID through the owner's entity list, so the entities must be in that list before any
// Init runs. Only a direct link to itself is caught here; longer loops among clock selectors are
// stopped by EnterWalk.
CUSBAudioEntity* CUSBAudioEntity::FindLinked(UCHAR id) {
    CUSBAudioEntity* entity = Owner != NULL ? Owner->FindEntity(id) : NULL;
    // An entity cannot feed or clock itself; such a link is as good as none.
    return entity == this ? NULL : entity;
}

// ---------------------------------------------------------------------------------------------
// CUSBAudioClock

CUSBAudioClock* CUSBAudioClock::FromEntity(CUSBAudioEntity* entity) {
    // The cast relies on entities with a clock subtype having been created as CUSBAudioClock
    // objects; the subtype is the only thing checked.
    return entity != NULL && entity->IsClock() ? static_cast<CUSBAudioClock*>(entity) : NULL;
}

// The count the device gives first sizes the second request; the subranges walked are those
// that count claims and the second answer really holds, whichever is fewer.
NTSTATUS CUSBAudioClock::ReadRanges(ClockRanges* ranges) {
    // On success the caller owns the block and hands it back through FreeRanges. On a failed
    // request or allocation the result stays empty, so there is nothing to free.
    if (ranges == NULL) return STATUS_INVALID_PARAMETER;
    ranges->Block = NULL;
    ranges->Count = 0;
    UCHAR probe[RangeProbeBytes] = {};
    ULONG got = 0;
    NTSTATUS status = Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_RANGE, UAC2_CS_SAM_FREQ_CONTROL,
                                           0, GetId(), sizeof(probe), probe, &got);
    if (!NT_SUCCESS(status)) return status;
    // An answer too short to hold the count is treated as a count of 0. The second request then
    // asks for the two count bytes only, and the call can still succeed with no subranges.
    const ULONG claimed = got >= RangeHeaderBytes ? ReadLe(probe, 2) : 0;

    // wLength is 16 bits: a huge count asks for what fits, and the walk is clamped to it.
    USHORT length = (USHORT)(RangeHeaderBytes + SubrangeBytes * claimed);
    if (length < RangeHeaderBytes) length = (USHORT)RangeHeaderBytes;
    PUCHAR block = (PUCHAR)ExAllocatePoolWithTag(DriverPoolType, length, UsbPoolTag);
    if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, length);

    // Cleared so that the length of the first answer cannot be taken for that of the second.
    got = 0;
    status = Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_RANGE, UAC2_CS_SAM_FREQ_CONTROL, 0,
                                  GetId(), length, block, &got);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(block, UsbPoolTag);
        return status;
    }
    // Never more than the buffer, whatever the request reports.
    if (got > length) got = length;
    // Only whole subranges count. If the device claims 3, the request asks for 2 + 3 x 12 = 38
    // bytes; an answer of 30 bytes holds (30 - 2) / 12 = 2, so Count becomes 2 and the partial
    // third is never read.
    const ULONG held = got >= RangeHeaderBytes ? (got - RangeHeaderBytes) / SubrangeBytes : 0;
    if (held < claimed) TRACE_WARNING("clock %u claims %u subranges, sent %u", (ULONG)GetId(), claimed, held);
    ranges->Block = block;
    ranges->Count = claimed < held ? claimed : held;
    return STATUS_SUCCESS;
}

// Clearing Block makes a second call, or a call on a result that was never filled, do nothing.
VOID CUSBAudioClock::FreeRanges(ClockRanges* ranges) {
    if (ranges == NULL || ranges->Block == NULL) return;
    ExFreePoolWithTag(ranges->Block, UsbPoolTag);
    ranges->Block = NULL;
    ranges->Count = 0;
}

// Returns FALSE past the last subrange, which is what ends the loops that count index up from 0.
// Subrange 1, for instance, starts at byte 2 + 12 = 14.
BOOLEAN ClockRanges::Get(ULONG index, ClockSubrange* subrange) const {
    if (Block == NULL || subrange == NULL || index >= Count) return FALSE;
    const UCHAR* sub = Block + RangeHeaderBytes + index * SubrangeBytes;
    subrange->Minimum = ReadLe(sub, 4);
    subrange->Maximum = ReadLe(sub + 4, 4);
    subrange->Resolution = ReadLe(sub + 8, 4);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CUSBAudioClockSource

CUSBAudioClockSource::CUSBAudioClockSource(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioClock(owner, descriptor) {
    TRACE_VERBOSE("clock source %u", (ULONG)GetId());
}

// Clock entities belong to UAC 2.0 only. A source has no links of its own, so there is nothing
// else to resolve.
NTSTATUS CUSBAudioClockSource::Init() { return IsUac2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

VOID CUSBAudioClockSource::GetName(PCHAR buffer, ULONG size) { FormatName(buffer, size, "ClockSource"); }

LONG CUSBAudioClockSource::GetSourceId(ULONG index) { return NoSource(); }

UCHAR CUSBAudioClockSource::GetAttributes() { return View().Byte(ClockAttributesOffset); }

UCHAR CUSBAudioClockSource::GetControls() { return View().Byte(ClockControlsOffset); }

// Asks the device each time; no rate is cached. The output is written only after a full answer:
// bytes 44 AC 00 00 read as 0xAC44, which is 44100 Hz.
NTSTATUS CUSBAudioClockSource::GetFrequency(PULONG hz) {
    if (hz == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR data[4];
    ULONG got = 0;
    const NTSTATUS status = Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_CUR,
                                                 UAC2_CS_SAM_FREQ_CONTROL, 0, GetId(), sizeof(data), data, &got);
    if (!NT_SUCCESS(status)) return status;
    // A rate of fewer than four bytes is not a rate.
    if (got < sizeof(data)) {
        TRACE_ERROR("clock %u answered its rate with %u bytes", (ULONG)GetId(), got);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    *hz = ReadLe(data, 4);
    return STATUS_SUCCESS;
}

// Sends the rate as it is, without comparing it with the ranges. WalkSetFrequency asks for support
// first; a direct caller has to do so itself.
NTSTATUS CUSBAudioClockSource::SetFrequency(ULONG hz) {
    UCHAR data[4];
    WriteLe(data, hz, sizeof(data));
    return Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_OUT, UAC2_REQUEST_CUR, UAC2_CS_SAM_FREQ_CONTROL, 0, GetId(),
                                sizeof(data), data);
}

// The lowest and the highest rate between low and high that IsFrequencySupported accepts: a
// subrange names its single rate when MIN = MAX, else MIN + k x RES up to MAX; a continuous
// subrange without a resolution names none. Data ranges, format caps and the narrowing of a
// format request thus never offer a rate that selecting it would refuse. 0 and 0 when none.
NTSTATUS CUSBAudioClockSource::GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high) {
    if (minimum == NULL || maximum == NULL) return STATUS_INVALID_PARAMETER;
    ClockRanges ranges;
    const NTSTATUS status = ReadRanges(&ranges);
    if (!NT_SUCCESS(status)) return status;

    // Needed beside lo and hi because 0 is a possible value of either and cannot mark them as
    // unset.
    BOOLEAN found = FALSE;
    ULONG lo = 0;
    ULONG hi = 0;
    ClockSubrange sub;
    for (ULONG i = 0; ranges.Get(i, &sub); ++i) {
        if (sub.Maximum < sub.Minimum || high < low) continue;
        // The sums are done in 64 bits, because rounding up to the next step can pass the 32-bit
        // limit when the device reports values near it.
        ULONGLONG lowest = sub.Minimum;
        ULONGLONG highest = sub.Maximum;
        if (sub.Minimum == sub.Maximum) {
            if (sub.Minimum < low || sub.Minimum > high) continue;
        } else {
            if (sub.Resolution == 0) continue;
            // Rounds the lower bound up to the next rate on the subrange's grid. With MIN 8000,
            // RES 1000 and low 44100, steps is (36100 + 999) / 1000 = 37, so lowest is 45000.
            if (low > sub.Minimum) {
                const ULONGLONG steps = ((ULONGLONG)low - sub.Minimum + sub.Resolution - 1) / sub.Resolution;
                lowest = sub.Minimum + steps * sub.Resolution;
            }
            const ULONGLONG top = sub.Maximum < high ? sub.Maximum : high;
            // Also drops a subrange that starts above high. That has to happen before the next
            // line, where top - MIN would otherwise wrap below zero.
            if (lowest > top) continue;
            // Rounds the upper bound down to the grid: MIN 8000, RES 1000 and top 50500 give 42
            // steps and 50000. Since lowest is on the same grid and not above top, highest cannot
            // fall below it.
            highest = sub.Minimum + ((top - sub.Minimum) / sub.Resolution) * sub.Resolution;
        }
        if (!found || lowest < lo) lo = (ULONG)lowest;
        if (!found || highest > hi) hi = (ULONG)highest;
        found = TRUE;
    }
    FreeRanges(&ranges);
    *minimum = lo;
    *maximum = hi;
    return status;
}

// Reads the ranges from the device on every call. STATUS_NOT_SUPPORTED means that no subrange
// names the rate; other failures come from the read itself. With MIN 8000, MAX 96000 and RES 8000,
// 48000 passes (40000 is a multiple of 8000) and 44100 does not (36100 leaves 4100).
NTSTATUS CUSBAudioClockSource::IsFrequencySupported(ULONG hz) {
    ClockRanges ranges;
    NTSTATUS status = ReadRanges(&ranges);
    if (!NT_SUCCESS(status)) return status;

    status = STATUS_NOT_SUPPORTED;
    ClockSubrange sub;
    for (ULONG i = 0; ranges.Get(i, &sub); ++i) {
        if (hz < sub.Minimum || hz > sub.Maximum) continue;
        // A continuous subrange without a resolution names no rate but its single one.
        if (sub.Minimum == sub.Maximum || (sub.Resolution != 0 && (hz - sub.Minimum) % sub.Resolution == 0)) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    FreeRanges(&ranges);
    return status;
}

BOOLEAN CUSBAudioClockSource::IsValid() {
    // Without a readable validity control the clock is taken as valid.
    if ((GetControls() & ClockValidReadable) == 0) return TRUE;
    // Preset to 0, and a failed or empty request also gives FALSE: once the clock says its
    // validity can be read, only a non-zero answer makes it valid.
    UCHAR valid = 0;
    ULONG got = 0;
    const NTSTATUS status = Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_CUR,
                                                 UAC2_CS_CLOCK_VALID_CONTROL, 0, GetId(), 1, &valid, &got);
    return NT_SUCCESS(status) && got >= 1 && valid != 0;
}

// ---------------------------------------------------------------------------------------------
// CUSBAudioClockSelector

CUSBAudioClockSelector::CUSBAudioClockSelector(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioClock(owner, descriptor) {
    // Reading the input count here already works because the base constructor has stored the
    // descriptor.
    TRACE_VERBOSE("clock selector %u with %u inputs", (ULONG)GetId(), GetInputCount());
}

NTSTATUS CUSBAudioClockSelector::Init() { return IsUac2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

VOID CUSBAudioClockSelector::GetName(PCHAR buffer, ULONG size) { FormatName(buffer, size, "ClockSelector"); }

// The pin count is the device's claim, so it is limited to the bytes that follow it. With bLength
// 8 and 5 claimed pins, only 8 - 5 = 3 ID bytes exist and the result is 3.
ULONG CUSBAudioClockSelector::GetInputCount() {
    const DescriptorView d = View();
    const ULONG pins = d.Byte(SelectorPinsOffset);
    const ULONG held = d.Size() > SelectorInputsOffset ? d.Size() - SelectorInputsOffset : 0;
    return pins < held ? pins : held;
}

// Gives the raw ID from the descriptor, whether or not it resolves to a clock. The signed result
// keeps -1, past the last input, apart from every ID from 0 to 255.
LONG CUSBAudioClockSelector::GetSourceId(ULONG index) {
    return index < GetInputCount() ? (LONG)View().Byte(SelectorInputsOffset + index) : -1;
}

CUSBAudioClock* CUSBAudioClockSelector::GetInput(ULONG index) {
    if (index >= GetInputCount()) return NULL;
    // An input that names a unit or a terminal is no clock input at all.
    return CUSBAudioClock::FromEntity(FindLinked(View().Byte(SelectorInputsOffset + index)));
}

// Returns a zero-based position for GetInput, whereas the device counts its pins from 1. With a
// single input there is no choice, so the device is not asked.
NTSTATUS CUSBAudioClockSelector::GetSelector(PUCHAR position) {
    if (position == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG pins = GetInputCount();
    if (pins == 0) return STATUS_UNSUCCESSFUL;
    if (pins == 1) {
        *position = 0;
        return STATUS_SUCCESS;
    }
    // Preset to 0 so that an answer left unfilled behaves like a reported 0. It becomes position
    // 255, and since a descriptor of at most 255 bytes holds at most 250 inputs, GetInput returns
    // NULL for it.
    UCHAR value = 0;
    const NTSTATUS status = Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_CUR,
                                                 UAC2_CX_CLOCK_SELECTOR_CONTROL, 0, GetId(), 1, &value);
    if (!NT_SUCCESS(status)) return status;
    // A reported 0 becomes a position past every input, which callers refuse.
    *position = (UCHAR)(value - 1);
    return STATUS_SUCCESS;
}

// Takes the pin number as the device counts it, from 1, not the zero-based position GetSelector
// returns.
NTSTATUS CUSBAudioClockSelector::SetSelector(UCHAR input) {
    return Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_OUT, UAC2_REQUEST_CUR, UAC2_CX_CLOCK_SELECTOR_CONTROL, 0,
                                GetId(), 1, &input);
}

// Selectors may name each other in a loop, and the device decides the links, so each walk carries
// two limits. Depth is raised and lowered around a nested selector and bounds the recursion.
// Visits only grows and bounds the total work, which depth alone would not do when nested
// selectors branch.
BOOLEAN CUSBAudioClockSelector::EnterWalk(ClockWalk* walk) {
    if (walk->Depth >= MaxDepth || walk->Visits >= MaxVisits) {
        TRACE_ERROR("clock selector %u: selectors nested too deep or in a cycle", (ULONG)GetId());
        return FALSE;
    }
    ++walk->Visits;
    return TRUE;
}

// A nested selector is entered through its Walk method with the same ClockWalk. Its public
// GetFrequency would start a new walk with both counters at 0, and a loop of selectors would then
// never reach a limit. The other Input methods below follow the same rule.
NTSTATUS CUSBAudioClockSelector::InputGetFrequency(CUSBAudioClock* input, PULONG hz, ClockWalk* walk) {
    if (input->GetSubtype() != UAC2_AC_CLOCK_SELECTOR) return input->GetFrequency(hz);
    ++walk->Depth;
    const NTSTATUS status = static_cast<CUSBAudioClockSelector*>(input)->WalkGetFrequency(hz, walk);
    --walk->Depth;
    return status;
}

NTSTATUS CUSBAudioClockSelector::InputGetFrequencyRange(CUSBAudioClock* input, PULONG minimum, PULONG maximum,
                                                        ULONG low, ULONG high, ClockWalk* walk) {
    if (input->GetSubtype() != UAC2_AC_CLOCK_SELECTOR) return input->GetFrequencyRange(minimum, maximum, low, high);
    ++walk->Depth;
    const NTSTATUS status =
        static_cast<CUSBAudioClockSelector*>(input)->WalkGetFrequencyRange(minimum, maximum, low, high, walk);
    --walk->Depth;
    return status;
}

NTSTATUS CUSBAudioClockSelector::InputIsFrequencySupported(CUSBAudioClock* input, ULONG hz, ClockWalk* walk) {
    if (input->GetSubtype() != UAC2_AC_CLOCK_SELECTOR) return input->IsFrequencySupported(hz);
    ++walk->Depth;
    const NTSTATUS status = static_cast<CUSBAudioClockSelector*>(input)->WalkIsFrequencySupported(hz, walk);
    --walk->Depth;
    return status;
}

NTSTATUS CUSBAudioClockSelector::InputSetFrequency(CUSBAudioClock* input, ULONG hz, ClockWalk* walk) {
    if (input->GetSubtype() != UAC2_AC_CLOCK_SELECTOR) return input->SetFrequency(hz);
    ++walk->Depth;
    const NTSTATUS status = static_cast<CUSBAudioClockSelector*>(input)->WalkSetFrequency(hz, walk);
    --walk->Depth;
    return status;
}

BOOLEAN CUSBAudioClockSelector::InputIsValid(CUSBAudioClock* input, ClockWalk* walk) {
    if (input->GetSubtype() != UAC2_AC_CLOCK_SELECTOR) return input->IsValid();
    ++walk->Depth;
    const BOOLEAN valid = static_cast<CUSBAudioClockSelector*>(input)->WalkIsValid(walk);
    --walk->Depth;
    return valid;
}

// Follows only the input the device has selected now, level by level, until a clock that is no
// selector answers. A position without a usable clock gives STATUS_NOT_SUPPORTED.
NTSTATUS CUSBAudioClockSelector::WalkGetFrequency(PULONG hz, ClockWalk* walk) {
    if (!EnterWalk(walk)) return STATUS_NOT_SUPPORTED;
    UCHAR position = 0;
    const NTSTATUS status = GetSelector(&position);
    if (!NT_SUCCESS(status)) return status;
    CUSBAudioClock* input = GetInput(position);
    if (input == NULL) return STATUS_NOT_SUPPORTED;
    return InputGetFrequency(input, hz, walk);
}

NTSTATUS CUSBAudioClockSelector::WalkGetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high,
                                                       ClockWalk* walk) {
    if (!EnterWalk(walk)) return STATUS_NOT_SUPPORTED;
    ULONG lo = 0;
    ULONG hi = 0;
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG pins = GetInputCount();
    for (ULONG i = 0; i < pins; ++i) {
        CUSBAudioClock* input = GetInput(i);
        // Each input costs a visit in addition to the one paid on entry, so a selector with two
        // clock sources uses three visits.
        if (input == NULL || !EnterWalk(walk)) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        ULONG inputMin = 0;
        ULONG inputMax = 0;
        status = InputGetFrequencyRange(input, &inputMin, &inputMax, low, high, walk);
        // An input that supports nothing in the bounds (0 and 0) widens nothing.
        if (!NT_SUCCESS(status) || inputMax == 0) continue;
        // Spans the results of the inputs, with 0 standing for not set yet. Inputs giving 44100 to
        // 88200 and 48000 to 96000 combine to 44100 to 96000. Rates inside the span need not all
        // be available, so a particular rate still has to go through IsFrequencySupported.
        if (lo == 0 || lo > inputMin) lo = inputMin;
        if (hi == 0 || hi < inputMax) hi = inputMax;
    }
    *minimum = lo;
    *maximum = hi;
    return status;
}

// Asks the inputs in pin order whichever one is selected, because WalkSetFrequency may switch to
// another. The first that supports the rate ends the search, and so does an input that resolves to
// no clock. With no inputs the result is STATUS_NOT_SUPPORTED.
NTSTATUS CUSBAudioClockSelector::WalkIsFrequencySupported(ULONG hz, ClockWalk* walk) {
    if (!EnterWalk(walk)) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    const ULONG pins = GetInputCount();
    for (ULONG i = 0; i < pins; ++i) {
        CUSBAudioClock* input = GetInput(i);
        if (input == NULL || !EnterWalk(walk)) return STATUS_NOT_SUPPORTED;
        status = InputIsFrequencySupported(input, hz, walk);
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}

// Tries the inputs in pin order and keeps the first that supports the rate, accepts it and can be
// selected. This can therefore change the selected input, even when the current one would support
// the rate too. When none succeeds, the status of the last attempt is returned.
NTSTATUS CUSBAudioClockSelector::WalkSetFrequency(ULONG hz, ClockWalk* walk) {
    if (!EnterWalk(walk)) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    const ULONG pins = GetInputCount();
    for (ULONG i = 0; i < pins; ++i) {
        CUSBAudioClock* input = GetInput(i);
        if (input == NULL || !EnterWalk(walk)) return STATUS_NOT_SUPPORTED;
        status = InputIsFrequencySupported(input, hz, walk);
        if (!NT_SUCCESS(status)) continue;
        // The rate is set before the selector is switched, so the selector moves only to an input
        // that has accepted the rate. If the switch then fails, the rate set on that input is not
        // put back.
        status = InputSetFrequency(input, hz, walk);
        if (!NT_SUCCESS(status)) continue;
        // Position i counts from 0 and the device's pins from 1, so the first input is selected as
        // 1.
        status = SetSelector((UCHAR)(i + 1));
        if (NT_SUCCESS(status)) return status;
    }
    return status;
}

// Judges only the selected input, like WalkGetFrequency. A failed selector request, a position
// without a clock or a used-up walk limit all count as not valid.
BOOLEAN CUSBAudioClockSelector::WalkIsValid(ClockWalk* walk) {
    if (!EnterWalk(walk)) return FALSE;
    UCHAR position = 0;
    if (!NT_SUCCESS(GetSelector(&position))) return FALSE;
    CUSBAudioClock* input = GetInput(position);
    return input != NULL && InputIsValid(input, walk);
}

// Each public call starts its own walk with both counters at 0, so nothing carries over from one
// call to the next.
NTSTATUS CUSBAudioClockSelector::GetFrequency(PULONG hz) {
    if (hz == NULL) return STATUS_INVALID_PARAMETER;
    ClockWalk walk = {0, 0};
    return WalkGetFrequency(hz, &walk);
}

NTSTATUS CUSBAudioClockSelector::GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high) {
    if (minimum == NULL || maximum == NULL) return STATUS_INVALID_PARAMETER;
    ClockWalk walk = {0, 0};
    return WalkGetFrequencyRange(minimum, maximum, low, high, &walk);
}

NTSTATUS CUSBAudioClockSelector::IsFrequencySupported(ULONG hz) {
    ClockWalk walk = {0, 0};
    return WalkIsFrequencySupported(hz, &walk);
}

NTSTATUS CUSBAudioClockSelector::SetFrequency(ULONG hz) {
    ClockWalk walk = {0, 0};
    return WalkSetFrequency(hz, &walk);
}

BOOLEAN CUSBAudioClockSelector::IsValid() {
    ClockWalk walk = {0, 0};
    return WalkIsValid(&walk);
}

// ---------------------------------------------------------------------------------------------
// Terminals

USHORT CUSBAudioTerminal::GetTerminalType() {
    // A descriptor too short for the field gives 0, because the view does not read past bLength.
    return Descriptor != NULL ? View().Word(TerminalTypeOffset) : UAC_TT_USB_UNDEFINED;
}

BOOLEAN CUSBAudioTerminal::IsInput() { return GetSubtype() == UAC_AC_INPUT_TERMINAL; }

// Two bits per control in the low byte of bmControls: 0b10 is not a valid field and reports
// the control absent; otherwise bit 0 says it can be read.
BOOLEAN CUSBAudioTerminal::ControlPresent(UCHAR control, UCHAR limit) {
    // Four two-bit fields fill the low byte, so a control from 4 up is refused even where the
    // caller's limit is 5 or 6.
    if (control >= limit || control >= 4) return FALSE;
    // For example, bmControls 0x000C and control 1 give (0x0C >> 2) & 3 = 3, so the control is
    // present and readable.
    const UCHAR field = (UCHAR)(((GetControls() & 0xFF) >> (2 * control)) & 0x3);
    if (field == 0x2) return FALSE;
    return (field & 0x1) != 0;
}

// Returns 1 when the cluster reports channels, 0 when it reports none, and -1 when the state is
// unknown. Under UAC 1.0 GetControls gives 0, so the result is -1 without a request to the device.
LONG CUSBAudioTerminal::ReadConnectorState() {
    // HasControl counts controls from 0 while the selectors used in requests start at 1, hence the
    // - 1 here but not in the request below.
    if (!HasControl(UAC2_TE_CONNECTOR_CONTROL - 1)) return -1;
    UCHAR cluster[ConnectorAnswerBytes];
    ULONG got = 0;
    const NTSTATUS status = Owner->EntityRequest(UAC_RT_CLASS_INTERFACE_IN, UAC2_REQUEST_CUR,
                                                 UAC2_TE_CONNECTOR_CONTROL, 0, GetId(), sizeof(cluster), cluster, &got);
    // An answer without even the channel count says nothing about the connector.
    if (status != STATUS_SUCCESS || got < 1) return -1;
    return cluster[0] != 0 ? 1 : 0;
}

// Clock is overwritten even on failure, so an ID that leads nowhere leaves NULL and not an earlier
// clock.
NTSTATUS CUSBAudioTerminal::ResolveClock(UCHAR id) {
    Clock = CUSBAudioClock::FromEntity(FindLinked(id));
    if (Clock == NULL) {
        TRACE_ERROR("terminal %u: clock %u is missing or no clock", (ULONG)GetId(), (ULONG)id);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

CUSBAudioInputTerminal::CUSBAudioInputTerminal(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioTerminal(owner, descriptor) {
    TRACE_VERBOSE("input terminal %u type 0x%04x", (ULONG)GetId(), (ULONG)GetTerminalType());
}

NTSTATUS CUSBAudioInputTerminal::Init() {
    Clock = NULL;
    // UAC 1.0 terminals have no clock link, so Clock stays NULL after a successful Init and users
    // of it must allow for that.
    if (!IsUac2()) return STATUS_SUCCESS;
    return ResolveClock(View().Byte(InputClockOffset));
}

VOID CUSBAudioInputTerminal::GetName(PCHAR buffer, ULONG size) { FormatName(buffer, size, "IT"); }

LONG CUSBAudioInputTerminal::GetSourceId(ULONG index) { return NoSource(); }

// The ID as the descriptor states it, not proof that such a clock exists; Init is what resolves
// it. -1 means that the UAC version has no such field.
LONG CUSBAudioInputTerminal::GetClockSourceId() { return IsUac2() ? (LONG)View().Byte(InputClockOffset) : -1; }

USHORT CUSBAudioInputTerminal::GetControls() { return IsUac2() ? View().Word(InputControlsOffset) : 0; }

BOOLEAN CUSBAudioInputTerminal::HasControl(UCHAR control) { return ControlPresent(control, 6); }

LONG CUSBAudioInputTerminal::GetConnectorState() { return ReadConnectorState(); }

CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioTerminal(owner, descriptor), Source(NULL) {
    TRACE_VERBOSE("output terminal %u type 0x%04x", (ULONG)GetId(), (ULONG)GetTerminalType());
}

NTSTATUS CUSBAudioOutputTerminal::Init() {
    // Both links are cleared first, so running Init again cannot leave a link from an earlier run
    // behind.
    Clock = NULL;
    Source = NULL;
    const UCHAR sourceId = View().Byte(OutputSourceOffset);
    CUSBAudioEntity* source = FindLinked(sourceId);
    // Audio comes from a terminal or a unit; a clock has no audio to give.
    if (source == NULL || source->IsClock()) {
        TRACE_ERROR("output terminal %u: source %u is missing or no audio entity", (ULONG)GetId(), (ULONG)sourceId);
        return STATUS_NOT_SUPPORTED;
    }
    // Set before the clock is resolved, so Source may be filled even though Init returns a failure
    // for the clock. The status tells whether the terminal is usable.
    Source = source;
    if (!IsUac2()) return STATUS_SUCCESS;
    return ResolveClock(View().Byte(OutputClockOffset));
}

VOID CUSBAudioOutputTerminal::GetName(PCHAR buffer, ULONG size) { FormatName(buffer, size, "OT"); }

// An output terminal has a single source pin, so index is ignored and every index gives the same
// ID.
LONG CUSBAudioOutputTerminal::GetSourceId(ULONG index) { return (LONG)View().Byte(OutputSourceOffset); }

LONG CUSBAudioOutputTerminal::GetClockSourceId() { return IsUac2() ? (LONG)View().Byte(OutputClockOffset) : -1; }

USHORT CUSBAudioOutputTerminal::GetControls() { return IsUac2() ? View().Word(OutputControlsOffset) : 0; }

BOOLEAN CUSBAudioOutputTerminal::HasControl(UCHAR control) { return ControlPresent(control, 5); }

LONG CUSBAudioOutputTerminal::GetConnectorState() { return ReadConnectorState(); }

// ---------------------------------------------------------------------------------------------
// CUSBAudioFeatureUnit

CUSBAudioFeatureUnit::CUSBAudioFeatureUnit(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioEntity(owner, descriptor), Source(NULL) {
    // GetChannelCount depends on the UAC version, so the base constructor must have stored the
    // owner as well as the descriptor by now.
    TRACE_VERBOSE("feature unit %u with %u channels", (ULONG)GetId(), GetChannelCount());
}

NTSTATUS CUSBAudioFeatureUnit::Init() {
    Source = NULL;
    const UCHAR sourceId = View().Byte(FeatureSourceOffset);
    CUSBAudioEntity* source = FindLinked(sourceId);
    // Clocks share the ID space with units and terminals, so an ID that resolves is not enough:
    // the entity must also be one that carries audio.
    if (source == NULL || source->IsClock()) {
        TRACE_ERROR("feature unit %u: source %u is missing or no audio entity", (ULONG)GetId(), (ULONG)sourceId);
        return STATUS_NOT_SUPPORTED;
    }
    Source = source;
    return STATUS_SUCCESS;
}

VOID CUSBAudioFeatureUnit::GetName(PCHAR buffer, ULONG size) { FormatName(buffer, size, "Feature"); }

LONG CUSBAudioFeatureUnit::GetSourceId(ULONG index) { return (LONG)View().Byte(FeatureSourceOffset); }

// UAC 2.0: bLength = 6 + 4 x (channels + 1); UAC 1.0: 7 + bControlSize x (channels + 1).
ULONG CUSBAudioFeatureUnit::GetChannelCount() {
    const DescriptorView d = View();
    // The result includes the master channel 0. A UAC 2.0 stereo unit with bLength 18 gives (18 -
    // 6) / 4 = 3: master and two channels. Valid channel numbers are therefore 0 to the result
    // minus 1.
    if (IsUac2()) return d.Size() >= 6 ? (d.Size() - 6) / 4 : 0;
    const ULONG controlSize = d.Byte(Uac1FeatureControlSizeOffset);
    // A control size of 0 would divide by zero below, and a length under 7 would wrap the
    // subtraction.
    if (controlSize == 0 || d.Size() < 7) return 0;
    return (d.Size() - 7) / controlSize;
}

// Returns the raw control bits, whose meaning depends on the version: two bits per control in UAC
// 2.0, one in UAC 1.0. A channel that does not exist gives 0, which reads as no controls.
ULONG CUSBAudioFeatureUnit::GetChannelControls(ULONG channel) {
    if (channel >= GetChannelCount()) return 0;
    const DescriptorView d = View();
    if (IsUac2()) return d.Dword(Uac2FeatureControlsOffset + 4 * channel);
    // The step from channel to channel is the full control size, even when fewer bytes are read.
    // With size 2, channel 2 starts at 6 + 2 x 2 = 10.
    const ULONG controlSize = d.Byte(Uac1FeatureControlSizeOffset);
    // Controls beyond the 32nd bit are never asked for; wider fields are read in part.
    return d.Value(Uac1FeatureControlsOffset + channel * controlSize, controlSize < 4 ? controlSize : 4);
}

BOOLEAN CUSBAudioFeatureUnit::IsControlPresent(UCHAR channel, UCHAR control, UCHAR access) {
    if (channel >= GetChannelCount()) return FALSE;
    const ULONG controls = GetChannelControls(channel);
    if (IsUac2()) {
        if (control >= 16) return FALSE;
        // All bits asked for must be set: access 3 on control 1 gives mask 0xC, so a control that
        // can only be read (0x4) fails. The limit of 16 above keeps the shift inside the 32-bit
        // field.
        const ULONG mask = (ULONG)(access & 0x3) << (2 * control);
        return (controls & mask) == mask;
    }
    // UAC 1.0 has one presence bit per control and does not tell reading from writing, so access
    // plays no part here. The bound is the number of bits GetChannelControls really read, which
    // also keeps the shift below 32.
    const ULONG controlSize = View().Byte(Uac1FeatureControlSizeOffset);
    const ULONG bits = 8 * (controlSize < 4 ? controlSize : 4);
    if (control >= bits) return FALSE;
    return (controls & (1u << control)) != 0;
}

// Lets through only mute and volume, each with the exact length its value has. Both control
// numbers count from 0, one below the selector constants.
BOOLEAN CUSBAudioFeatureUnit::IsRequestValid(UCHAR control, UCHAR request, USHORT length) {
    const UCHAR mute = UAC_FU_MUTE_CONTROL - 1;
    const UCHAR volume = UAC_FU_VOLUME_CONTROL - 1;
    if (control == mute) return request == UAC2_REQUEST_CUR && length == 1;
    if (control != volume) return FALSE;
    if (IsUac2()) {
        // The 8 bytes of a volume RANGE are a two-byte count and one subrange of three two-byte
        // values, so this path cannot fetch more than one subrange.
        return (request == UAC2_REQUEST_CUR && length == 2) || (request == UAC2_REQUEST_RANGE && length == 8);
    }
    // The UAC 1.0 codes CUR, MIN, MAX and RES without their direction bit; Request adds that bit.
    return request >= 1 && request <= 4 && length == 2;
}

NTSTATUS CUSBAudioFeatureUnit::Request(UCHAR channel, UCHAR control, UCHAR direction, UCHAR request, PVOID buffer,
                                       USHORT length) {
    if (direction != UAC_RT_DIRECTION_IN && direction != 0) return STATUS_INVALID_PARAMETER;
    const BOOLEAN get = direction == UAC_RT_DIRECTION_IN;
    // The descriptor is consulted before anything is sent, so a control that the unit does not
    // declare for this channel and direction never causes a transfer.
    if (!IsRequestValid(control, request, length) ||
        !IsControlPresent(channel, control, get ? UAC2_CONTROL_READABLE : UAC2_CONTROL_WRITABLE)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    const UCHAR requestType = get ? UAC_RT_CLASS_INTERFACE_IN : UAC_RT_CLASS_INTERFACE_OUT;
    // UAC 1.0 has separate codes for reading and writing: CUR is 0x01 to set and 0x81 to get. UAC
    // 2.0 uses one code for both and leaves the direction to the request type.
    const UCHAR code = IsUac2() ? request : (UCHAR)(request | direction);
    return Owner->EntityRequest(requestType, code, (UCHAR)(control + 1), channel, GetId(), length, buffer);
}

// TRUE when at least one channel, the master included, can read the control. It does not say which
// one, so a request still needs IsControlPresent for its own channel.
BOOLEAN CUSBAudioFeatureUnit::HasControl(UCHAR control) {
    ULONG channels = GetChannelCount();
    // Channel numbers are passed on as one byte; the limit keeps the cast in the loop from
    // wrapping to a channel already asked.
    if (channels > 255) channels = 255;
    for (ULONG channel = 0; channel < channels; ++channel) {
        if (IsControlPresent((UCHAR)channel, control, UAC2_CONTROL_READABLE)) return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// CUSBAudioProcessingUnit

CUSBAudioProcessingUnit::CUSBAudioProcessingUnit(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioEntity(owner, descriptor) {
    TRACE_VERBOSE("processing unit %u", (ULONG)GetId());
}

// No source is resolved for a processing unit. The status differs from the STATUS_NOT_SUPPORTED
// that a broken link gives, so a caller can tell the two apart.
NTSTATUS CUSBAudioProcessingUnit::Init() { return STATUS_NOT_IMPLEMENTED; }

VOID CUSBAudioProcessingUnit::GetName(PCHAR buffer, ULONG size) { FormatName(buffer, size, "Processing"); }

LONG CUSBAudioProcessingUnit::GetSourceId(ULONG index) { return NoSource(); }

// ---------------------------------------------------------------------------------------------
// Iterators

EntityIterator::EntityIterator(AcceptFilter accept, CUSBAudioCL* owner)
    : Accept(accept), Current(owner != NULL ? owner->Entities : NULL), IsUac2(owner != NULL && owner->IsUac2) {}

CUSBAudioEntity* EntityIterator::Next() {
    while (Current != NULL) {
        CUSBAudioEntity* entity = Current;
        // Current moves on before the entity is returned, so the caller may unlink or delete that
        // entity and go on iterating. The entity after it must stay in place.
        Current = Current->Next;
        if (Accept(entity, IsUac2)) return entity;
    }
    return NULL;
}

TerminalIterator::TerminalIterator(CUSBAudioCL* owner) : EntityIterator(Filter, owner) {}

BOOLEAN TerminalIterator::Filter(CUSBAudioEntity* entity, BOOLEAN uac2) { return entity->IsTerminal(); }

UnitIterator::UnitIterator(CUSBAudioCL* owner) : EntityIterator(Filter, owner) {}

BOOLEAN UnitIterator::Filter(CUSBAudioEntity* entity, BOOLEAN uac2) {
    const UCHAR subtype = entity->GetSubtype();
    if (subtype == UAC_AC_INPUT_TERMINAL || subtype == UAC_AC_OUTPUT_TERMINAL) return FALSE;
    // The clock subtypes are defined only by UAC 2.0, so for a UAC 1.0 device everything that is
    // not a terminal counts as a unit. The multiplier is named separately because IsClock does not
    // cover it.
    if (!uac2) return TRUE;
    return subtype != UAC2_AC_CLOCK_SOURCE && subtype != UAC2_AC_CLOCK_SELECTOR &&
           subtype != UAC2_AC_CLOCK_MULTIPLIER;
}
