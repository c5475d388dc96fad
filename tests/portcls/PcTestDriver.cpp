// The test adapter driver and its WaveCyclic miniport, written as an adapter driver uses
// PortCls.
#include "PcTestDriver.h"

#include <ksmedia.h>
#include <string.h>

namespace pctest {

// Builds a PortCls adapter driver whose behaviour tests steer, and whose calls they read back,
// through one shared state object. Control starts in TestDriverEntry, which hands AddDevice to
// PortCls; AddDevice names StartDevice, and that registers the adapter object and installs a port
// with its miniport. The miniport then supplies the filter descriptor and creates streams, while
// property requests arrive at handlers through the automation tables. The state's mutex is not
// recursive, so code here drops it before calling Note, the port or a test callback.
void TestState::Reset()
{
    std::lock_guard<std::mutex> guard(lock);
    answerPinCount = false;
    ownCategories = false;
    pinCountPossible = 7;
    queryPowerAnswer = STATUS_SUCCESS;
    miniportInitStatus = STATUS_SUCCESS;
    duringEcho = nullptr;
    requests.clear();
    calls.clear();
    intersectionCalls = 0;
    startCalls = 0;
    unloadCalls = 0;
    startStatus = STATUS_SUCCESS;
    unregisterStatus = STATUS_PENDING;
    fdo = NULL;
    // The liveMiniports and liveAdapters counts are left alone: they follow real objects, and
    // zeroing them while one still exists would push the count below zero when it is destroyed.
    stream = StreamState();
}

void TestState::Note(const std::string& call)
{
    // Takes the lock itself, so a caller that already holds it would deadlock; the methods below
    // call Note first and lock afterwards.
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
}

std::vector<std::string> TestState::Calls()
{
    // Returns a copy made under the lock, so the caller can walk the list while other threads go
    // on noting calls.
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

TestState& State()
{
    // Created on first use and not deleted, so destructors that run late, even during process
    // exit, can still record into it.
    static TestState* state = new TestState;
    return *state;
}

namespace {

// The pool tag of the adapter object. The stream uses the same four characters, and the fixture
// expects no allocation under that tag after teardown.
constexpr ULONG kTag = TessivoPoolTag("PcCr");

// ---- the filter ---------------------------------------------------------------------------
const KSDATARANGE_AUDIO kRenderRanges[2] = {
    {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
     2, 16, 24, 44100, 96000},
    {{{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
       KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
     2, 32, 32, 44100, 192000},
};
const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
// KSATTRIBUTE_LIST wants an array of non-const pointers, hence the cast around a constant
// attribute.
PKSATTRIBUTE kAttributePointers[1] = {const_cast<PKSATTRIBUTE>(&kModeAttribute)};
const KSATTRIBUTE_LIST kAttributeList = {1, kAttributePointers};
// Three entries describe two ranges. The second range carries KSDATARANGE_ATTRIBUTES, which tells
// KS that the entry right after it is an attribute list and not a range, so the list must stay
// directly behind that range and the pin's count must stay 3.
const PKSDATARANGE kRenderRangePointers[3] = {
    (PKSDATARANGE)&kRenderRanges[0], (PKSDATARANGE)&kRenderRanges[1], (PKSDATARANGE)&kAttributeList};

const KSDATARANGE kBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                   KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kBridgeRangePointers[1] = {(PKSDATARANGE)&kBridgeRange};

const KSPIN_INTERFACE kStreaming[1] = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};

// Declared ahead because the property tables below need the handlers' addresses, while the
// handlers need the miniport class defined further down.
NTSTATUS EchoHandler(PPCPROPERTY_REQUEST request);
NTSTATUS PinEchoHandler(PPCPROPERTY_REQUEST request);
NTSTATUS UnregisterHandler(PPCPROPERTY_REQUEST request);
NTSTATUS ReinstallHandler(PPCPROPERTY_REQUEST request);

// The flags decide which verbs an item takes. kPropGetOnly shares EchoHandler with kPropEcho but
// has no SET flag, so the two differ only in what is let through to the handler.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_PcTest, kPropEcho,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, EchoHandler},
    {&KSPROPSETID_PcTest, kPropGetOnly, PCPROPERTY_ITEM_FLAG_GET, EchoHandler},
    {&KSPROPSETID_PcTest, kPropUnregister, PCPROPERTY_ITEM_FLAG_SET, UnregisterHandler},
    {&KSPROPSETID_PcTest, kPropReinstall, PCPROPERTY_ITEM_FLAG_SET, ReinstallHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_PcTest, kPropNodeLevel, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, EchoHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeAutomation, kVolumeProperties);

const PCPROPERTY_ITEM kRenderPinProperties[] = {
    {&KSPROPSETID_PcTest, kPropPinEcho, PCPROPERTY_ITEM_FLAG_GET, PinEchoHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kRenderPinAutomation, kRenderPinProperties);

// The array index is the pin id, so the order must match kRenderPin and kBridgePin. The render pin
// allows one instance at a time, both globally and per filter; the bridge pin allows none, as it
// stands for a physical connection and cannot be opened.
const PCPIN_DESCRIPTOR kPins[2] = {
    {1, 1, 0, &kRenderPinAutomation,
     {1, kStreaming, 0, NULL, 3, kRenderRangePointers, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, NULL, {0}}},
    {0, 0, 0, NULL,
     {1, kStreaming, 0, NULL, 1, kBridgeRangePointers, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE,
      &KSNODETYPE_SPEAKER, NULL, {0}}},
};
const PCNODE_DESCRIPTOR kNodes[2] = {
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, NULL},
    {0, NULL, &KSNODETYPE_DAC, NULL},
};
// Each entry reads from node, from pin, to node, to pin. On both nodes pin 1 is the input and pin
// 0 the output, so the path is render pin, volume, DAC, bridge pin. With PCFILTER_NODE the pin
// number is a pin of the filter itself.
const PCCONNECTION_DESCRIPTOR kConnections[3] = {
    {PCFILTER_NODE, kRenderPin, kVolumeNode, 1},
    {kVolumeNode, 0, kDacNode, 1},
    {kDacNode, 0, PCFILTER_NODE, kBridgePin},
};
// Counts are written by hand here and must follow the arrays: 2 pins, 2 nodes, 3 connections. With
// 0 categories the descriptor names none of its own.
const PCFILTER_DESCRIPTOR kFilter = {
    0, &kFilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR), 2, kNodes, 3,
    kConnections, 0, NULL};
const GUID kOwnCategories[1] = {KSCATEGORY_AUDIO};
// Same filter as kFilter apart from the last two fields, so a test that switches between them sees
// only the effect of the category list.
const PCFILTER_DESCRIPTOR kFilterWithCategories = {
    0, &kFilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR), 2, kNodes, 3,
    kConnections, 1, kOwnCategories};


// ---- the stream ---------------------------------------------------------------------------
class CTestStream;
// Holds no reference. The stream's destructor clears it, which keeps it from pointing at freed
// memory.
CTestStream* g_stream = NULL;   // the live stream, for StreamBuffer and NotifyStream

// A WaveCyclic stream over pool memory whose position the test sets.
class CTestStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestStream(PUNKNOWN outer) : CUnknown(outer) {}
    ~CTestStream() override
    {
        // Also runs after a failed Init, when the group or the buffer may not exist, so each is
        // released only if it was obtained.
        if (group_ != NULL) group_->Release();
        FreeBuffer();
        std::lock_guard<std::mutex> guard(State().lock);
        State().stream.live = false;
        // Records the process in which the last reference went away, so a test can compare it with
        // the process that closed the handle.
        State().stream.closeProcess = PsGetCurrentProcess();
        State().stream.buffer.clear();
        g_stream = NULL;
    }
    // Must be called without the state lock, because AllocateBuffer takes it. On failure nothing
    // is undone here: the caller drops its reference and the destructor frees whatever was
    // obtained.
    NTSTATUS Init(PSERVICEGROUP* group)
    {
        NTSTATUS status = PcNewServiceGroup(&group_, NULL);
        if (!NT_SUCCESS(status)) return status;
        status = AllocateBuffer(4096, NULL);
        if (!NT_SUCCESS(status)) return status;
        // PcNewServiceGroup's reference stays in group_ for the destructor; this second one
        // belongs to the caller, who releases it separately.
        group_->AddRef();
        *group = group_;
        return STATUS_SUCCESS;
    }
    PSERVICEGROUP Group() const { return group_; }

    // IMiniportWaveCyclicStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override
    {
        std::lock_guard<std::mutex> guard(State().lock);
        WAVEFORMATEX wave;
        // The wave format sits directly behind the KSDATAFORMAT header, so the caller must pass a
        // format at least as long as the two together. The rate is recorded even when
        // setFormatStatus then refuses the format.
        memcpy(&wave, reinterpret_cast<PUCHAR>(format) + sizeof(KSDATAFORMAT), sizeof(wave));
        State().stream.formatRates.push_back(wave.nSamplesPerSec);
        return State().stream.setFormatStatus;
    }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framing) override
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().stream.notificationInterval = interval;
        *framing = interval * 48 * 4;
        return interval;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().stream.states.push_back(state);
        // The state is already recorded at this point, so a refused transition shows up in the
        // list too. The default failState of ~0u matches no KSSTATE, so nothing fails until a test
        // picks a state.
        return (ULONG)state == State().stream.failState ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG position) override
    {
        std::lock_guard<std::mutex> guard(State().lock);
        *position = State().stream.position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) Silence(PVOID buffer, ULONG count) override
    {
        memset(buffer, 0, count);
        std::lock_guard<std::mutex> guard(State().lock);
        // Adds up over all calls since the last Reset, including those of earlier streams.
        State().stream.silenced += count;
    }

    // IDmaChannel
    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) override
    {
        buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kStreamTag));
        if (buffer_ == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        memset(buffer_, 0, size);
        // A new buffer starts out fully in use; SetBufferSize can narrow bytes_ later without
        // touching the allocation.
        allocated_ = bytes_ = size;
        std::lock_guard<std::mutex> guard(State().lock);
        State().stream.allocated = size;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override
    {
        if (buffer_ != NULL) ExFreePoolWithTag(buffer_, kStreamTag);
        buffer_ = NULL;
        // With both sizes at zero and the pointer cleared, a second call does nothing, so the
        // destructor can call this after an explicit FreeBuffer.
        allocated_ = bytes_ = 0;
    }
    STDMETHODIMP_(ULONG) TransferCount() override { return bytes_; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return allocated_; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return allocated_; }
    STDMETHODIMP_(ULONG) BufferSize() override { return bytes_; }
    STDMETHODIMP_(void) SetBufferSize(ULONG size) override
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Every requested size is recorded, but only one that fits is taken. With 4096 allocated,
        // a request for 3840 sets bytes_ to 3840, while one for 8192 leaves bytes_ as it was and
        // bufferSize reports that old value.
        State().stream.setBufferSizes.push_back(size);
        if (size <= allocated_) bytes_ = size;
        State().stream.bufferSize = bytes_;
    }
    STDMETHODIMP_(PVOID) SystemAddress() override { return buffer_; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS address) override
    {
        PHYSICAL_ADDRESS a;
        // The virtual address doubles as the physical one. It goes out both as the return value
        // and through the optional pointer.
        a.QuadPart = (LONGLONG)(ULONG_PTR)buffer_;
        if (address != NULL) *address = a;
        return a;
    }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return NULL; }
    STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG count) override
    {
        // The port never writes outside the part of the buffer in use.
        PUCHAR d = static_cast<PUCHAR>(destination);
        // The limit is bytes_, not allocated_. With 1920 bytes in use, a copy of 40 bytes to
        // offset 1900 would end at 1940, so it is noted and dropped although the memory exists.
        if (d < buffer_ || d + count > buffer_ + bytes_) {
            State().Note("CopyTo outside the buffer");
            return;
        }
        memcpy(destination, source, count);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG count) override
    {
        PUCHAR s = static_cast<PUCHAR>(source);
        // Here the source is the side that lies in the cyclic buffer, so it is the one checked,
        // against the same limit.
        if (s < buffer_ || s + count > buffer_ + bytes_) {
            State().Note("CopyFrom outside the buffer");
            return;
        }
        memcpy(destination, source, count);
    }

    // Copies the whole allocation, not just the part in use, so a test can also see bytes beyond
    // bytes_.
    std::vector<UCHAR> Bytes() const { return std::vector<UCHAR>(buffer_, buffer_ + allocated_); }

    static constexpr ULONG kStreamTag = TessivoPoolTag("PcCr");

private:
    PSERVICEGROUP group_ = NULL;
    PUCHAR buffer_ = NULL;
    ULONG allocated_ = 0;
    ULONG bytes_ = 0;
};

// The two interfaces are separate base subobjects with different addresses, so QICAST must name
// the one asked for. An unknown id sets the pointer to NULL and adds no reference.
NTSTATUS CTestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
        *object = QICAST(PMINIPORTWAVECYCLICSTREAM);
    } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
        *object = QICAST(PDMACHANNEL);
    } else {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}


// ---- the miniport -------------------------------------------------------------------------
class CTestMiniport : public IMiniportWaveCyclic, public IPowerNotify, public IPinCount, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestMiniport(PUNKNOWN outer) : CUnknown(outer) { ++State().liveMiniports; }
    ~CTestMiniport() override
    {
        if (port_ != NULL) port_->Release();
        --State().liveMiniports;
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        State().Note("GetDescription");
        std::lock_guard<std::mutex> guard(State().lock);
        *description = const_cast<PPCFILTER_DESCRIPTOR>(State().ownCategories ? &kFilterWithCategories : &kFilter);
        return STATUS_SUCCESS;
    }
    // Proposes the client's maximum rate within the pin's; the result is a bare KSDATAFORMAT
    // followed by a ULONG rate.
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ownRange,
                                                  ULONG outputLength, PVOID result, PULONG resultLength) override
    {
        {
            std::lock_guard<std::mutex> guard(State().lock);
            // Counts every call, including size queries and refusals.
            ++State().intersectionCalls;
        }
        const ULONG size = sizeof(KSDATAFORMAT) + sizeof(ULONG);
        auto* client = reinterpret_cast<PKSDATARANGE_AUDIO>(clientRange);
        auto* own = reinterpret_cast<PKSDATARANGE_AUDIO>(ownRange);
        // For the first render range, 44100 to 96000, a client maximum of 22050 ends here with no
        // match.
        if (client->MaximumSampleFrequency < own->MinimumSampleFrequency) {
            return STATUS_NO_MATCH;
        }
        // A size query: the caller learns the needed length, 64 + 4 = 68 bytes, and calls again
        // with a buffer.
        if (outputLength == 0 || result == NULL) {
            *resultLength = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (outputLength < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The smaller of the two maximums. Against 96000, a client maximum of 192000 gives 96000
        // and one of 48000 gives 48000.
        ULONG rate = client->MaximumSampleFrequency < own->MaximumSampleFrequency ? client->MaximumSampleFrequency
                                                                                  : own->MaximumSampleFrequency;
        // Copies the range's leading part, which has the layout of a KSDATAFORMAT, for its type
        // GUIDs. FormatSize then still holds the size of the audio range, so the next line must
        // replace it.
        memcpy(result, ownRange, sizeof(KSDATAFORMAT));
        static_cast<PKSDATAFORMAT>(result)->FormatSize = size;
        memcpy(static_cast<PUCHAR>(result) + sizeof(KSDATAFORMAT), &rate, sizeof(rate));
        *resultLength = size;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVECYCLIC port) override
    {
        State().Note("Init");
        NTSTATUS status;
        {
            std::lock_guard<std::mutex> guard(State().lock);
            status = State().miniportInitStatus;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Reached only on success, so a refused Init leaves port_ NULL and the destructor has
        // nothing to release.
        port_ = port;
        port_->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE, ULONG,
                                      BOOLEAN capture, PKSDATAFORMAT, PDMACHANNEL* dma,
                                      PSERVICEGROUP* group) override
    {
        {
            std::lock_guard<std::mutex> guard(State().lock);
            // Counted before the status check, so attempts that newStreamStatus refuses are
            // included.
            ++State().stream.newStreams;
            State().stream.capture = capture != FALSE;
            State().stream.outerGiven = outer != NULL;
            if (!NT_SUCCESS(State().stream.newStreamStatus)) return State().stream.newStreamStatus;
        }
        // Built without an outer unknown even if one was offered; outerGiven only records that it
        // was. The object starts with a reference count of zero.
        CTestStream* object = new (NonPagedPool, CTestStream::kStreamTag) CTestStream(NULL);
        if (object == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        // Keeps the object alive through Init. On failure the matching release brings the count
        // back to zero and the destructor cleans up.
        object->NonDelegatingAddRef();
        NTSTATUS status = object->Init(group);
        if (!NT_SUCCESS(status)) {
            object->NonDelegatingRelease();
            return status;
        }
        *stream = object;
        object->NonDelegatingAddRef();
        *dma = object;
        object->NonDelegatingAddRef();
        // Drops the creation reference. The count went 1, 2 for the stream pointer, 3 for the DMA
        // channel pointer, and now ends at 2, one for each pointer handed out.
        object->NonDelegatingRelease();
        g_stream = object;
        std::lock_guard<std::mutex> guard(State().lock);
        State().stream.live = true;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override
    {
        // The device state is logged as its enum number: D0 is 1 and D3 is 4, so going to D3 reads
        // "PowerChangeNotify 4".
        State().Note("PowerChangeNotify " + std::to_string((int)state.DeviceState));
    }
    STDMETHODIMP_(void) PinCount(ULONG pinId, PULONG, PULONG, PULONG filterPossible, PULONG, PULONG) override
    {
        State().Note("PinCount " + std::to_string(pinId));
        std::lock_guard<std::mutex> guard(State().lock);
        *filterPossible = State().pinCountPossible;
    }

    // Withdraws this miniport's subdevice, as a miniport does before it re-registers.
    NTSTATUS UnregisterOwnSubdevice(PDEVICE_OBJECT device)
    {
        PUNREGISTERSUBDEVICE unregister = NULL;
        // Needs port_, so it may run only after a successful Init and not again once it has
        // succeeded.
        NTSTATUS status = port_->QueryInterface(IID_IUnregisterSubdevice, (PVOID*)&unregister);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = unregister->UnregisterSubdevice(device, port_);
        unregister->Release();
        // Clearing port_ stops the destructor from releasing it a second time. If withdrawal
        // fails, the reference is kept and the miniport stays usable.
        if (NT_SUCCESS(status)) {
            port_->Release();
            port_ = NULL;
        }
        return status;
    }

private:
    PPORTWAVECYCLIC port_ = NULL;
};

NTSTATUS CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic)) {
        *object = QICAST(PMINIPORTWAVECYCLIC);
    } else if (IsEqualGUIDAligned(iid, IID_IPowerNotify)) {
        *object = QICAST(PPOWERNOTIFY);
    } else if (IsEqualGUIDAligned(iid, IID_IPinCount) && State().answerPinCount) {
        *object = QICAST(PPINCOUNT);
    } else {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Casts in two steps, since MajorTarget is an IUnknown pointer and the class has several such
// bases. It is valid only when MajorTarget is the miniport's IMiniportWaveCyclic pointer.
CTestMiniport* MiniportOf(PPCPROPERTY_REQUEST request)
{
    return static_cast<CTestMiniport*>(PMINIPORTWAVECYCLIC(request->MajorTarget));
}

NTSTATUS PinEchoHandler(PPCPROPERTY_REQUEST request)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // The cast picks one IUnknown base out of two; without it the comparison would be
        // ambiguous. The NULL checks keep two missing pointers from counting as a match.
        State().stream.minorWasStream = g_stream != NULL && request->MinorTarget != NULL &&
                                        request->MinorTarget == static_cast<PMINIPORTWAVECYCLICSTREAM>(g_stream);
    }
    // The lock's scope has ended by now, which matters because EchoHandler takes the same lock.
    return EchoHandler(request);
}

NTSTATUS EchoHandler(PPCPROPERTY_REQUEST request)
{
    SeenRequest seen;
    seen.id = request->PropertyItem->Id;
    seen.node = request->Node;
    seen.verb = request->Verb;
    seen.instanceSize = request->InstanceSize;
    if (request->Instance != NULL) {
        const UCHAR* bytes = static_cast<const UCHAR*>(request->Instance);
        seen.instance.assign(bytes, bytes + request->InstanceSize);
    }
    seen.valueSize = request->ValueSize;
    // The value is kept only for SET, where it is input. For other verbs it is the reply buffer
    // and holds nothing from the caller worth recording.
    if (request->Value != NULL && (request->Verb & KSPROPERTY_TYPE_SET)) {
        const UCHAR* bytes = static_cast<const UCHAR*>(request->Value);
        seen.value.assign(bytes, bytes + request->ValueSize);
    }
    PVOID miniportUnknown = NULL;
    // Asks the object for the interface and compares addresses, which shows whether MajorTarget is
    // exactly that interface pointer. The reference gained is returned at once.
    MiniportOf(request)->QueryInterface(IID_IMiniportWaveCyclic, &miniportUnknown);
    seen.majorIsMiniport = miniportUnknown == request->MajorTarget;
    if (miniportUnknown != NULL) PUNKNOWN(miniportUnknown)->Release();
    seen.process = PsGetCurrentProcess();
    seen.irpGiven = request->Irp != NULL;
    std::function<void()> during;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        State().requests.push_back(seen);
        during = State().duringEcho;
    }
    // Runs a copy with the lock released, so the callback may use Note, Calls or even Reset, which
    // clears the original. The request is already in the list by then.
    if (during) during();

    if (request->Verb & KSPROPERTY_TYPE_SET) {
        return STATUS_SUCCESS;
    }
    // Any verb without the SET bit is answered here. An empty buffer gets the size 8 with
    // STATUS_BUFFER_OVERFLOW, 1 to 7 bytes are too small, and 16 bytes are accepted with ValueSize
    // cut to 8.
    if (request->ValueSize == 0) {
        request->ValueSize = 8;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < 8) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A fixed pattern followed by the instance size, so the reply also tells the caller how many
    // instance bytes reached the handler.
    ULONG reply[2] = {0xA5A5A5A5u, request->InstanceSize};
    memcpy(request->Value, reply, sizeof(reply));
    request->ValueSize = 8;
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterHandler(PPCPROPERTY_REQUEST request)
{
    PDEVICE_OBJECT fdo;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        fdo = State().fdo;
    }
    // Called without the lock, since withdrawing goes through the port, which can come back into
    // code here that locks.
    NTSTATUS status = MiniportOf(request)->UnregisterOwnSubdevice(fdo);
    std::lock_guard<std::mutex> guard(State().lock);
    State().unregisterStatus = status;
    return status;
}

NTSTATUS ReinstallHandler(PPCPROPERTY_REQUEST request)
{
    PDEVICE_OBJECT fdo;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        fdo = State().fdo;
    }
    NTSTATUS status = MiniportOf(request)->UnregisterOwnSubdevice(fdo);
    if (NT_SUCCESS(status)) {
        // Installs a second miniport and port while this request is still running in the old
        // miniport. The lock must be free, as the new miniport's Init takes it. If this step
        // fails, the old subdevice is already gone and the status says so.
        status = InstallSubdevice(fdo, L"Wave");
    }
    std::lock_guard<std::mutex> guard(State().lock);
    State().unregisterStatus = status;
    return status;
}

// ---- the adapter --------------------------------------------------------------------------
class CTestAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestAdapter(PUNKNOWN outer) : CUnknown(outer) { ++State().liveAdapters; }
    ~CTestAdapter() override { --State().liveAdapters; }

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override
    {
        // Logged with the same numbering as the miniport's PowerChangeNotify, so the position of
        // the two in the call list shows which was told first.
        State().Note("PowerChangeState " + std::to_string((int)state.DeviceState));
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE state) override
    {
        State().Note("QueryPowerChangeState " + std::to_string((int)state.DeviceState));
        std::lock_guard<std::mutex> guard(State().lock);
        return State().queryPowerAnswer;
    }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES* caps) override
    {
        State().Note("QueryDeviceCapabilities");
        caps->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
};

NTSTATUS CTestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement)) {
        *object = QICAST(PADAPTERPOWERMANAGEMENT);
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

PDRIVER_UNLOAD g_portClsUnload = NULL;

// Port and miniport are created with one local reference each, and both are dropped on every path.
// After success the registration keeps them alive; after a failure these releases are what frees
// them. Init must come before PcRegisterSubdevice, which exposes the port to clients.
NTSTATUS InstallPort(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, const wchar_t* name)
{
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN miniport = NULL;
    status = CreateTestMiniport(&miniport, CLSID_PortWaveCyclic, NULL, NonPagedPoolNx);
    if (NT_SUCCESS(status)) {
        status = port->Init(device, irp, miniport, adapter, NULL);
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), port);
        }
        miniport->Release();
    }
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        ++State().startCalls;
        // Stored before the port is installed, because the unregister and reinstall handlers take
        // their device from here.
        State().fdo = device;
    }
    PUNKNOWN adapter = NULL;
    CTestAdapter* object = new (NonPagedPoolNx, kTag) CTestAdapter(NULL);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter = PUNKNOWN(PADAPTERPOWERMANAGEMENT(object));
    // The object starts at a count of zero, so this makes the local reference that the Release
    // below gives back. From then on only references taken during registration keep the adapter
    // alive.
    adapter->AddRef();
    NTSTATUS status = PcRegisterAdapterPowerManagement(adapter, device);
    if (NT_SUCCESS(status)) {
        status = InstallPort(device, irp, adapter, L"Wave");
    }
    adapter->Release();
    std::lock_guard<std::mutex> guard(State().lock);
    State().startStatus = status;
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // Allows one subdevice on the device; 0 requests PortCls's default extension size.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 1, 0);
}

VOID DriverUnload(PDRIVER_OBJECT driver)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        ++State().unloadCalls;
    }
    // PortCls's own unload must still run, since replacing the driver's pointer took it out of the
    // path.
    if (g_portClsUnload != NULL) {
        g_portClsUnload(driver);
    }
}

}  // namespace

NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, const wchar_t* name)
{
    // Passes neither an IRP nor an adapter, so it also works outside the start routine; the
    // miniport's Init ignores the adapter.
    return InstallPort(device, NULL, NULL, name);
}

NTSTATUS CreateTestMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE poolType)
{
    // The macro is the entire body: it creates the object, adds the first reference and returns
    // the status. The base named last settles which IUnknown is handed out.
    STD_CREATE_BODY_(CTestMiniport, unknown, outer, poolType, PMINIPORTWAVECYCLIC);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    // Must sit between the initialization, which sets DriverUnload, and the assignment below.
    // Saved later, it would hold this driver's own routine, which would then call itself without
    // end.
    g_portClsUnload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    return status;
}

std::vector<UCHAR> TestState::StreamBuffer()
{
    // Gives a snapshot, so later writes to the cyclic buffer do not show up in it. Without a live
    // stream the result is empty.
    return g_stream != NULL && State().stream.live ? g_stream->Bytes() : std::vector<UCHAR>();
}

void NotifyStream()
{
    // Does nothing when no stream is open, so a test may call it after closing the pin.
    if (g_stream != NULL && State().stream.live) {
        g_stream->Group()->RequestService();
    }
}

}  // namespace pctest
