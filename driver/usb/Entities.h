// The audio-control entities of a device: one object per clock source, clock selector,
// terminal, feature unit and processing unit that the AudioControl interface describes. Each
// object points into the configuration descriptor that the bus layer keeps (it never copies its
// descriptor), resolves its links to neighbours once the whole list exists, and sends its class
// requests through its owner.
#pragma once

#include <wdm.h>

#include "usb/DescriptorCursor.h"

class CUSBAudioCL;
class CUSBAudioClock;

class CUSBAudioEntity {
public:
    // Entities live in non-paged pool, zero-filled. The allocation may fail: callers check.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept;

    CUSBAudioEntity(CUSBAudioCL* owner, const UCHAR* descriptor);
    virtual ~CUSBAudioEntity();

    // Resolves the links once every entity of the owner exists.
    virtual NTSTATUS Init() = 0;
    virtual VOID DumpDescriptor();
    virtual UCHAR GetId();
    // Bounded: at most size bytes, always terminated when size is not 0.
    virtual VOID GetName(PCHAR buffer, ULONG size) = 0;
    // The entity upstream of this one, or -1.
    virtual LONG GetSourceId(ULONG index) = 0;

    UCHAR GetSubtype() const;
    // The kinds, told by the descriptor subtype (the owner only creates these classes for them).
    BOOLEAN IsClock() const;
    BOOLEAN IsTerminal() const;
    BOOLEAN IsFeatureUnit() const;

    // Whether `descriptor` is long enough for every fixed field the class of its subtype reads.
    static BOOLEAN CoversFixedFields(const UCHAR* descriptor, BOOLEAN uac2);

    CUSBAudioEntity* Next;
    const UCHAR* Descriptor;
    CUSBAudioCL* Owner;

protected:
    DescriptorView View() const { return DescriptorView(Descriptor); }
    BOOLEAN IsUac2() const;
    LONG NoSource() const { return -1; }
    // "<prefix>(<id>)" within size bytes.
    VOID FormatName(PCHAR buffer, ULONG size, PCSTR prefix);
    // A link that must name an entity other than this one; NULL when none does.
    CUSBAudioEntity* FindLinked(UCHAR id);

private:
    CUSBAudioEntity(const CUSBAudioEntity&) = delete;
    CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;
};

// Selector walks through nested selectors are bounded in depth and in the inputs visited, so a
// descriptor set whose selectors name each other cannot recurse without end or fan out forever.
struct ClockWalk {
    ULONG Depth;
    ULONG Visits;
};

// One {MIN, MAX, RES} subrange of a clock's sampling-frequency RANGE answer.
struct ClockSubrange {
    ULONG Minimum;
    ULONG Maximum;
    ULONG Resolution;
};

// A clock's RANGE answer in a pool block: Count is the subranges the device both claimed and
// really sent, so Get never reads past what arrived.
struct ClockRanges {
    PUCHAR Block;
    ULONG Count;

    // Subrange `index`; FALSE (and nothing written) from Count on.
    BOOLEAN Get(ULONG index, ClockSubrange* subrange) const;
};

class CUSBAudioClock : public CUSBAudioEntity {
public:
    CUSBAudioClock(CUSBAudioCL* owner, const UCHAR* descriptor) : CUSBAudioEntity(owner, descriptor) {}

    // The sampling-frequency RANGE request to this clock's ID. On success the caller owns
    // ranges->Block and gives it back with FreeRanges; on failure nothing is held.
    NTSTATUS ReadRanges(ClockRanges* ranges);
    static VOID FreeRanges(ClockRanges* ranges);

    virtual NTSTATUS GetFrequency(PULONG hz) = 0;
    virtual NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high) = 0;
    virtual NTSTATUS IsFrequencySupported(ULONG hz) = 0;
    virtual NTSTATUS SetFrequency(ULONG hz) = 0;
    virtual BOOLEAN IsValid() = 0;

    // The entity as a clock, or NULL when it is of another kind.
    static CUSBAudioClock* FromEntity(CUSBAudioEntity* entity);
};

class CUSBAudioClockSource : public CUSBAudioClock {
public:
    CUSBAudioClockSource(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    VOID GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG index) override;
    NTSTATUS GetFrequency(PULONG hz) override;
    NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high) override;
    NTSTATUS IsFrequencySupported(ULONG hz) override;
    NTSTATUS SetFrequency(ULONG hz) override;
    BOOLEAN IsValid() override;

    UCHAR GetAttributes();   // bmAttributes (clock type in bits 1..0)
    UCHAR GetControls();     // bmControls
};

class CUSBAudioClockSelector : public CUSBAudioClock {
public:
    CUSBAudioClockSelector(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    VOID GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG index) override;
    NTSTATUS GetFrequency(PULONG hz) override;
    NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high) override;
    NTSTATUS IsFrequencySupported(ULONG hz) override;
    NTSTATUS SetFrequency(ULONG hz) override;
    BOOLEAN IsValid() override;

    NTSTATUS GetSelector(PUCHAR position);   // 0-based
    NTSTATUS SetSelector(UCHAR input);       // 1-based, as the device numbers its inputs
    // bNrInPins, clamped to the IDs the descriptor really holds.
    ULONG GetInputCount();

    static const ULONG MaxDepth = 8;     // nested selectors
    static const ULONG MaxVisits = 256;  // inputs visited by one operation

private:
    CUSBAudioClock* GetInput(ULONG index);
    BOOLEAN EnterWalk(ClockWalk* walk);
    NTSTATUS WalkGetFrequency(PULONG hz, ClockWalk* walk);
    NTSTATUS WalkGetFrequencyRange(PULONG minimum, PULONG maximum, ULONG low, ULONG high, ClockWalk* walk);
    NTSTATUS WalkIsFrequencySupported(ULONG hz, ClockWalk* walk);
    NTSTATUS WalkSetFrequency(ULONG hz, ClockWalk* walk);
    BOOLEAN WalkIsValid(ClockWalk* walk);
    // The input's operation; for a nested selector its walk one level deeper.
    static NTSTATUS InputGetFrequency(CUSBAudioClock* input, PULONG hz, ClockWalk* walk);
    static NTSTATUS InputGetFrequencyRange(CUSBAudioClock* input, PULONG minimum, PULONG maximum, ULONG low,
                                           ULONG high, ClockWalk* walk);
    static NTSTATUS InputIsFrequencySupported(CUSBAudioClock* input, ULONG hz, ClockWalk* walk);
    static NTSTATUS InputSetFrequency(CUSBAudioClock* input, ULONG hz, ClockWalk* walk);
    static BOOLEAN InputIsValid(CUSBAudioClock* input, ClockWalk* walk);
};

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    CUSBAudioTerminal(CUSBAudioCL* owner, const UCHAR* descriptor)
        : CUSBAudioEntity(owner, descriptor), Clock(NULL) {}

    virtual LONG GetClockSourceId() = 0;
    virtual USHORT GetControls() = 0;
    virtual BOOLEAN HasControl(UCHAR control) = 0;
    virtual LONG GetConnectorState() = 0;

    USHORT GetTerminalType();
    BOOLEAN IsInput();

    CUSBAudioClock* Clock;   // UAC 2.0 bCSourceID; NULL on UAC 1.0 or while unresolved

protected:
    // Controls at or above `limit` do not exist for the terminal's kind.
    BOOLEAN ControlPresent(UCHAR control, UCHAR limit);
    LONG ReadConnectorState();
    // Clock = the clock entity named by bCSourceID (UAC 2.0).
    NTSTATUS ResolveClock(UCHAR id);
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioInputTerminal(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    VOID GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG index) override;
    LONG GetClockSourceId() override;
    USHORT GetControls() override;
    BOOLEAN HasControl(UCHAR control) override;
    LONG GetConnectorState() override;
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioOutputTerminal(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    VOID GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG index) override;
    LONG GetClockSourceId() override;
    USHORT GetControls() override;
    BOOLEAN HasControl(UCHAR control) override;
    LONG GetConnectorState() override;

    CUSBAudioEntity* Source;   // bSourceID
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    CUSBAudioFeatureUnit(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    VOID GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG index) override;

    // Logical channels plus the master channel 0.
    ULONG GetChannelCount();
    // access: 1 readable, 2 writable (UAC 2.0; UAC 1.0 controls have no access bits).
    BOOLEAN IsControlPresent(UCHAR channel, UCHAR control, UCHAR access);
    BOOLEAN IsRequestValid(UCHAR control, UCHAR request, USHORT length);
    // control 0 mute, 1 volume; direction 0x80 get, 0 set.
    NTSTATUS Request(UCHAR channel, UCHAR control, UCHAR direction, UCHAR request, PVOID buffer, USHORT length);
    // Readable on at least one channel.
    BOOLEAN HasControl(UCHAR control);
    // bmaControls of the channel as the descriptor holds it (0 beyond the cluster).
    ULONG GetChannelControls(ULONG channel);

    CUSBAudioEntity* Source;   // bSourceID
};

class CUSBAudioProcessingUnit : public CUSBAudioEntity {
public:
    CUSBAudioProcessingUnit(CUSBAudioCL* owner, const UCHAR* descriptor);

    NTSTATUS Init() override;
    VOID GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG index) override;
};

// A filtered walk over the owner's entity list, in descriptor order.
class EntityIterator {
public:
    typedef BOOLEAN (*AcceptFilter)(CUSBAudioEntity* entity, BOOLEAN uac2);

    EntityIterator(AcceptFilter accept, CUSBAudioCL* owner);
    // The next entity the filter takes, or NULL at the end of the list.
    CUSBAudioEntity* Next();

protected:
    AcceptFilter Accept;
    CUSBAudioEntity* Current;
    BOOLEAN IsUac2;
};

// Input and output terminals.
class TerminalIterator : public EntityIterator {
public:
    explicit TerminalIterator(CUSBAudioCL* owner);
    static BOOLEAN Filter(CUSBAudioEntity* entity, BOOLEAN uac2);
};

// Every entity but terminals and (UAC 2.0) clock entities: the feature and processing units.
class UnitIterator : public EntityIterator {
public:
    explicit UnitIterator(CUSBAudioCL* owner);
    static BOOLEAN Filter(CUSBAudioEntity* entity, BOOLEAN uac2);
};
