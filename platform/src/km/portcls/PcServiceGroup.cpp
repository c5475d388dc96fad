// Service groups: a sink that passes each service request on to its members, optionally from
// a timer (delayed service). Members are referenced while they belong to the group. Service
// requests may come at DISPATCH_LEVEL; the members run under the group's spin lock, so a
// member must not change the group's membership from its own RequestService.
#include "PcInternal.h"

namespace portcls {

namespace {

// Keeps a growable array of sinks and calls RequestService on each while holding one spin lock. A
// request reaches that loop straight from a caller, or through RequestDelayedService, whose timer
// queues a DPC that ends in the same method. Delayed requests do nothing until
// SupportDelayedService has been called. The array is edited and swapped under the same lock,
// while allocation and freeing happen outside it.
class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown)
    {
        KeInitializeSpinLock(&lock_);
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&dpc_, TimerRoutine, this);
    }
    ~CServiceGroup() override
    {
        // The flush waits for a DPC already queued, which still holds this pointer. It needs
        // PASSIVE_LEVEL, so with delayed service on, the last reference must be dropped there.
        if (delayedService_) {
            KeCancelTimer(&timer_);
            KeFlushQueuedDpcs();
        }
        for (ULONG i = 0; i < count_; ++i) {
            members_[i]->Release();
        }
        if (members_ != NULL) {
            ExFreePoolWithTag(members_, kPoolTag);
        }
    }

    STDMETHODIMP_(void) RequestService() override
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (ULONG i = 0; i < count_; ++i) {
            members_[i]->RequestService();
        }
        KeReleaseSpinLock(&lock_, irql);
    }

    // Duplicates are not detected: a sink added twice takes two slots, is called twice per request
    // and needs two RemoveMember calls.
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK ServiceSink) override
    {
        if (ServiceSink == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        // The array may grow: allocate before taking the lock, swap under it.
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            ULONG capacity = capacity_;
            if (count_ < capacity) {
                ServiceSink->AddRef();
                members_[count_++] = ServiceSink;
                KeReleaseSpinLock(&lock_, irql);
                return STATUS_SUCCESS;
            }
            KeReleaseSpinLock(&lock_, irql);

            ULONG bigger = capacity == 0 ? 4 : capacity * 2;
            PSERVICESINK* grown =
                static_cast<PSERVICESINK*>(ExAllocatePoolWithTag(NonPagedPool, bigger * sizeof(PSERVICESINK), kPoolTag));
            if (grown == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            PSERVICESINK* old = NULL;
            KeAcquireSpinLock(&lock_, &irql);
            // The lock was free during the allocation, so another caller may have grown the array
            // meanwhile. The new block is then discarded; either way the loop tries the insert
            // again.
            if (capacity_ == capacity) {
                for (ULONG i = 0; i < count_; ++i) grown[i] = members_[i];
                old = members_;
                members_ = grown;
                capacity_ = bigger;
                grown = NULL;
            }
            KeReleaseSpinLock(&lock_, irql);
            if (old != NULL) ExFreePoolWithTag(old, kPoolTag);
            if (grown != NULL) ExFreePoolWithTag(grown, kPoolTag);
        }
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK ServiceSink) override
    {
        PSERVICESINK removed = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (ULONG i = 0; i < count_; ++i) {
            if (members_[i] == ServiceSink) {
                removed = members_[i];
                // The last entry fills the gap, so order is not kept: removing B from A, B, C, D
                // leaves A, D, C.
                members_[i] = members_[--count_];
                break;
            }
        }
        KeReleaseSpinLock(&lock_, irql);
        // Released outside the lock, since this may be the last reference and run the sink's
        // destructor.
        if (removed != NULL) {
            removed->Release();
        }
    }

    STDMETHODIMP_(void) SupportDelayedService() override { delayedService_ = true; }

    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override
    {
        if (!delayedService_) {
            return;
        }
        LARGE_INTEGER due;
        due.QuadPart = (LONGLONG)ullDelay;   // as KeSetTimer takes it: negative is relative
        // Setting a timer that is still pending replaces its due time, so several requests can end
        // in one service call.
        KeSetTimer(&timer_, due, &dpc_);
    }

    STDMETHODIMP_(void) CancelDelayedService() override
    {
        if (delayedService_) {
            // A DPC already queued is not recalled, so one service call may still follow.
            KeCancelTimer(&timer_);
        }
    }

private:
    static VOID TimerRoutine(PKDPC, PVOID context, PVOID, PVOID)
    {
        static_cast<CServiceGroup*>(context)->RequestService();
    }

    KSPIN_LOCK lock_;
    KTIMER timer_;
    KDPC dpc_;
    bool delayedService_ = false;
    PSERVICESINK* members_ = NULL;
    ULONG count_ = 0;
    ULONG capacity_ = 0;
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IServiceSink) ||
        IsEqualGUIDAligned(InterfaceId, IID_IServiceGroup)) {
        *Object = QICAST(PSERVICEGROUP);
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

}  // namespace portcls

using namespace portcls;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    if (OutServiceGroup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The new object's count is zero, so the AddRef below creates the reference the caller owns.
    CServiceGroup* group = new (NonPagedPool, kPoolTag) CServiceGroup(OuterUnknown);
    if (group == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutServiceGroup = PSERVICEGROUP(group);
    (*OutServiceGroup)->AddRef();
    return STATUS_SUCCESS;
}

// Counts in 100-nanosecond units: with Since at 1,000,000 and the clock at 1,250,000 the result is
// 250,000, or 25 ms.
ULONGLONG PcGetTimeInterval(ULONGLONG Since)
{
    return KeQueryInterruptTime() - Since;
}
