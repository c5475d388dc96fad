// The dispatcher header that every waitable object of the simulated computer starts with:
// kernel events, semaphores, mutexes, timers and threads, and the objects behind user-mode
// event, mutex, thread and process handles. The simulated kernel (sim/kernel/Dispatcher.h)
// is the only code that reads or writes these fields; to everybody else they are opaque.
#pragma once

#include "_tessivo_base.h"

typedef enum _TESSIVO_OBJECT_TYPE {
    TessivoNotificationEvent = 0,
    TessivoSynchronizationEvent = 1,
    TessivoSemaphore = 2,
    TessivoMutant = 3,
    TessivoNotificationTimer = 4,
    TessivoSynchronizationTimer = 5,
    TessivoThread = 6,
    TessivoProcess = 7,
} TESSIVO_OBJECT_TYPE;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;           // TESSIVO_OBJECT_TYPE
    UCHAR Abandoned;      // mutant: its owner ended without releasing it
    UCHAR Inserted;       // timer: queued on the clock
    UCHAR Reserved;
    LONG SignalState;     // events/timers: 0 or 1; semaphore: count; mutant: 1 free, <= 0 owned
    LONG Limit;           // semaphore maximum
    LONG Reserved2;
    void* Owner;          // mutant: owning sim::Thread
    LIST_ENTRY WaitListHead;   // wait blocks of the threads waiting on this object
    LIST_ENTRY OwnerLink;      // mutant: link in the owner's list of owned mutants
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;
