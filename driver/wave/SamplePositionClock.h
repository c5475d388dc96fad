// CSamplePositionClock: a stream's smooth byte position in its cyclic buffer between the coarse
// reports of the USB engine. The engine reports per transfer how many bytes moved over how many
// milliseconds; the clock interpolates linearly with the performance counter between reports,
// keeps extrapolating at the last rate past the due time, and answers positions modulo the
// buffer size. It never answers a position below the last one it answered (until a restart or
// an explicit SetPosition), so a reader of the play position never sees it run backwards.
//
// Update, GetPosition and SetPosition may run concurrently at up to DISPATCH_LEVEL; one queued
// spin lock guards the interpolation state. The time sink is called outside that lock.
#pragma once

#include <wdm.h>

struct IStreamTimeSink;

class CSamplePositionClockBase {
public:
    virtual ~CSamplePositionClockBase() {}
    // Called after every GetPosition with the counter ticks since the first update after the
    // last restart and the position answered. The base does nothing.
    virtual VOID OnPosition(LONGLONG elapsedTicks, ULONG position) {
        UNREFERENCED_PARAMETER(elapsedTicks);
        UNREFERENCED_PARAMETER(position);
    }
};

class CSamplePositionClock : public CSamplePositionClockBase {
public:
    CSamplePositionClock();
    ~CSamplePositionClock() override;

    // Starts over at position 0 with a buffer of `period` bytes; the next update begins a new
    // interpolation. A period of 0 is refused (STATUS_INVALID_PARAMETER) and changes nothing.
    NTSTATUS Start(ULONG period);
    // The stream's reset: Start with the buffer size. Direction and block align do not change
    // how the clock runs.
    NTSTATUS Reset(BOOLEAN capture, ULONG period, ULONG blockAlign);
    // The next update starts a new interpolation from the current target.
    VOID MarkRestart();
    // `bytes` moved over `milliseconds`, reported now.
    VOID Update(ULONG bytes, ULONG milliseconds);
    // The position now, 0 .. period - 1 (0 before the clock was started).
    ULONG GetPosition();
    // GetPosition, then the bytes reported so far in buffer terms (target modulo period): the
    // capture write position of an ASIO stream.
    ULONG GetBufferOffset();
    // Jumps to `position`; the next update starts a new interpolation from there.
    VOID SetPosition(ULONG position);
    // Replaces the sink; the new one gets a reference, the old one is released. NULL drops it.
    VOID SetTimeSink(IStreamTimeSink* sink);
    LONGLONG ToMilliseconds(LONGLONG ticks);

    // Reports the position to the time sink; a sink that answers FALSE is dropped.
    VOID OnPosition(LONGLONG elapsedTicks, ULONG position) override;

private:
    // The interpolated position at `now` on the line from (LastTime, Position) to
    // (NextTime, Target), never below Position. Called under Lock.
    ULONGLONG InterpolateLocked(LONGLONG now);
    LONGLONG TicksFromMilliseconds(ULONG milliseconds);

    // Positions are kept in 64 bits so that no sum of reported byte counts can wrap; they are
    // reduced by whole periods as the clock runs and answered modulo Period.
    ULONG Period;
    LONGLONG Frequency;
    ULONGLONG Position;     // answered (or anchored) at LastTime
    ULONGLONG Target;       // due at NextTime
    LONGLONG LastTime;
    LONGLONG NextTime;
    LONGLONG StartTime;
    LONGLONG FirstDeadline;
    BOOLEAN Running;
    BOOLEAN Restart;
    KSPIN_LOCK Lock;
    IStreamTimeSink* TimeSink;

    CSamplePositionClock(const CSamplePositionClock&) = delete;
    CSamplePositionClock& operator=(const CSamplePositionClock&) = delete;
};
