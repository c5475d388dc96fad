// The stream's position clock: linear interpolation of the engine's byte reports over the
// performance counter.
#include "wave/SamplePositionClock.h"

#include "adapter/AdapterInterfaces.h"
#include "common/Trace.h"

namespace {

constexpr ULONGLONG MaxULongLong = ~0ULL;

// a x b / c for c > 0, without overflow in the intermediate product. The quotient and the
// remainder of a / c are scaled separately; when even the remainder's product cannot be formed
// the remainder loses low bits (a rounding far below one byte of position). A result beyond
// 64 bits saturates.
ULONGLONG MulDiv64(ULONGLONG a, ULONGLONG b, ULONGLONG c) {
    ULONGLONG quotient = a / c;
    ULONGLONG remainder = a % c;
    if (b != 0 && quotient > MaxULongLong / b) return MaxULongLong;
    ULONGLONG whole = quotient * b;
    while (b != 0 && remainder > MaxULongLong / b) {
        remainder >>= 1;
        c >>= 1;
    }
    ULONGLONG part = c != 0 ? remainder * b / c : 0;
    return whole > MaxULongLong - part ? MaxULongLong : whole + part;
}

LONGLONG QueryCounter(PLONGLONG frequency) {
    LARGE_INTEGER f;
    LARGE_INTEGER now = KeQueryPerformanceCounter(&f);
    if (frequency != NULL) *frequency = f.QuadPart;
    return now.QuadPart;
}

}  // namespace

CSamplePositionClock::CSamplePositionClock()
    : Period(0), Frequency(0), Position(0), Target(0), LastTime(0), NextTime(0), StartTime(0), FirstDeadline(0),
      Running(FALSE), Restart(FALSE), Lock(0), TimeSink(NULL) {
    KeInitializeSpinLock(&Lock);
}

CSamplePositionClock::~CSamplePositionClock() { SetTimeSink(NULL); }

NTSTATUS CSamplePositionClock::Start(ULONG period) {
    // Every position is reduced modulo the period; a clock without one has no positions.
    if (period == 0) {
        TRACE_ERROR("CSamplePositionClock::Start: period 0 refused");
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG frequency;
    QueryCounter(&frequency);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    NextTime = LastTime = 0;
    Position = Target = 0;
    Period = period;
    Frequency = frequency;
    Restart = TRUE;
    KeReleaseInStackQueuedSpinLock(&handle);
    return STATUS_SUCCESS;
}

NTSTATUS CSamplePositionClock::Reset(BOOLEAN capture, ULONG period, ULONG blockAlign) {
    UNREFERENCED_PARAMETER(capture);
    UNREFERENCED_PARAMETER(blockAlign);
    return Start(period);
}

VOID CSamplePositionClock::MarkRestart() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    Restart = TRUE;
    KeReleaseInStackQueuedSpinLock(&handle);
}

LONGLONG CSamplePositionClock::TicksFromMilliseconds(ULONG milliseconds) {
    return (LONGLONG)(milliseconds / 1000) * Frequency + (LONGLONG)(milliseconds % 1000) * Frequency / 1000;
}

LONGLONG CSamplePositionClock::ToMilliseconds(LONGLONG ticks) {
    if (Frequency <= 0) return 0;
    return ticks / Frequency * 1000 + ticks % Frequency * 1000 / Frequency;
}

ULONGLONG CSamplePositionClock::InterpolateLocked(LONGLONG now) {
    if (NextTime == LastTime) return Target > Position ? Target : Position;
    // The line through (LastTime, Position) and (NextTime, Target), continued past NextTime at
    // the same rate; written as an offset from Position so that the products stay small.
    LONGLONG elapsed = now - LastTime;
    LONGLONG span = NextTime - LastTime;
    BOOLEAN rising = Target >= Position;
    ULONGLONG distance = rising ? Target - Position : Position - Target;
    BOOLEAN forward = (elapsed >= 0) == (span > 0);
    if (elapsed == 0 || distance == 0 || rising != forward) {
        // Not moving, or the line runs below Position here: a position once answered is kept.
        return Position;
    }
    ULONGLONG step = MulDiv64((ULONGLONG)(elapsed < 0 ? -elapsed : elapsed), distance,
                              (ULONGLONG)(span < 0 ? -span : span));
    return step > MaxULongLong - Position ? MaxULongLong : Position + step;
}

VOID CSamplePositionClock::Update(ULONG bytes, ULONG milliseconds) {
    LONGLONG now = QueryCounter(NULL);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    if (Restart) {
        // A new interpolation starts from the target, or from the last answer when that ran
        // ahead of it, so that the position does not step back.
        Restart = FALSE;
        if (Position > Target) Target = Position;
        Position = Target;
        LastTime = now;
        NextTime = now + TicksFromMilliseconds(milliseconds);
        Target += bytes;
        FirstDeadline = NextTime;
        StartTime = now;
        Running = FALSE;
    } else if (now < FirstDeadline) {
        // Reports of the first interval after a restart (the transfers primed at a start) are
        // already covered by the first one.
    } else {
        if (!Running) {
            Running = TRUE;
            Target = InterpolateLocked(now) + bytes;
        } else {
            Target += bytes;
        }
        NextTime = now + TicksFromMilliseconds(milliseconds);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
}

ULONG CSamplePositionClock::GetPosition() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    if (Period == 0) {
        KeReleaseInStackQueuedSpinLock(&handle);
        return 0;
    }
    LONGLONG now = QueryCounter(NULL);
    // Drop the whole periods both positions have passed; their distance stays the same.
    ULONGLONG lower = Position < Target ? Position : Target;
    ULONGLONG wraps = lower / Period;
    Position -= wraps * Period;
    Target -= wraps * Period;

    ULONGLONG result;
    if (now > LastTime) {
        result = InterpolateLocked(now);
        // The anchor moves only with the answer: while the line would run below the last
        // answer (reports fell behind an extrapolation), the answer holds and the anchor stays
        // where the line was last followed. Without an interval to interpolate over the answer
        // is the target, and LastTime keeps marking that until the next update.
        if (result > Position) {
            Position = result;
            if (NextTime != LastTime) LastTime = now;
        }
    } else {
        result = Position;
    }
    ULONG position = (ULONG)(result % Period);
    LONGLONG elapsed = now - StartTime;
    KeReleaseInStackQueuedSpinLock(&handle);
    OnPosition(elapsed, position);
    return position;
}

ULONG CSamplePositionClock::GetBufferOffset() {
    GetPosition();
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    ULONG offset = Period != 0 ? (ULONG)(Target % Period) : 0;
    KeReleaseInStackQueuedSpinLock(&handle);
    return offset;
}

VOID CSamplePositionClock::SetPosition(ULONG position) {
    LONGLONG frequency;
    LONGLONG now = QueryCounter(&frequency);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    Frequency = frequency;
    NextTime = LastTime = now;
    Position = Target = position;
    Restart = TRUE;
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CSamplePositionClock::SetTimeSink(IStreamTimeSink* sink) {
    // Swapped under Lock so that a position report running on another processor either sees
    // the old sink with a reference of its own or the new one, never a released one.
    if (sink != NULL) sink->AddRef();
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    IStreamTimeSink* old = TimeSink;
    TimeSink = sink;
    KeReleaseInStackQueuedSpinLock(&handle);
    if (old != NULL) old->Release();
}

VOID CSamplePositionClock::OnPosition(LONGLONG elapsedTicks, ULONG position) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&Lock, &handle);
    IStreamTimeSink* sink = TimeSink;
    if (sink != NULL) sink->AddRef();
    KeReleaseInStackQueuedSpinLock(&handle);
    if (sink == NULL) return;

    // The sink takes 32-bit milliseconds, sign-extended.
    LONGLONG milliseconds = (LONGLONG)(LONG)(ULONG)ToMilliseconds(elapsedTicks);
    if (!sink->OnStreamTime(milliseconds, position)) {
        // Only the sink that declined is dropped; one attached meanwhile stays.
        IStreamTimeSink* dropped = NULL;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        if (TimeSink == sink) {
            dropped = TimeSink;
            TimeSink = NULL;
        }
        KeReleaseInStackQueuedSpinLock(&handle);
        if (dropped != NULL) dropped->Release();
    }
    sink->Release();
}
