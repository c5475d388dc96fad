// Stand-ins for the two peers of the WaveCyclic miniport: an adapter that answers
// IAdapterUsbAudio (narrowing intersections with the real USB audio class layer when it has
// one, recording the calls the miniport makes) and a WaveCyclic port that answers
// IUnregisterSubdevice. Both count their references so that a test can prove the miniport
// takes and drops exactly what it should.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>

#include <map>
#include <string>
#include <vector>

#include "adapter/AdapterInterfaces.h"
#include "usb/FilterDescriptor.h"
#include "usb/UsbAudio.h"
#include "wave/IMiniportUsbAudio.h"

namespace wavetest {

// One object stands behind three interfaces, with a single reference count shared by all of them.
// The configuration fields are read at the moment of each call, so a test can change an answer
// between two calls. Lists and counters are plain members without a lock, so calls have to come
// from one thread at a time.
class FakeAdapter : public IAdapterUsbAudio, public IAdapterDsdMode, public IStreamTimeSink {
public:
    // IUnknown, for all three faces.
    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override {
        // Counted before the decision, so refused queries are included.
        ++Queries;
        // This has to come before the next test, which would accept the same id. With
        // AnswerAdapter FALSE the object still answers IID_IUnknown, so only the step from
        // IUnknown to the adapter interface fails.
        if (!AnswerAdapter && IsEqualGUID(iid, IID_IAdapterUsbAudio)) return Refuse(out);
        // Each base has its own vtable pointer, so the cast to the requested interface matters: a
        // void pointer to the whole object would address only the first base. IUnknown is given
        // the same face every time, which keeps identity comparisons valid.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterUsbAudio)) {
            *out = static_cast<IAdapterUsbAudio*>(this);
        } else if (IsEqualGUID(iid, IID_IAdapterDsdMode) && DsdSupported) {
            *out = static_cast<IAdapterDsdMode*>(this);
        } else if (IsEqualGUID(iid, IID_IStreamTimeSink)) {
            *out = static_cast<IStreamTimeSink*>(this);
        } else {
            // Leaves before AddRef, so a failed query does not change the count.
            return Refuse(out);
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++References; }
    // Reaching zero deletes nothing. The test owns the object, can keep it on the stack and can
    // still read References after the last release.
    ULONG Release() override { return --References; }

    // IAdapterUsbAudio.
    NTSTATUS Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    // The pointer is kept without a reference, and NULL is recorded like any other value. Entries
    // are good for comparing, not for calling through later.
    VOID SetMiniport(IMiniportUsbAudio* miniport) override { MiniportCalls.push_back(miniport); }
    NTSTATUS GetFormatLimitsForPin(ULONG, PULONG, PULONG, PULONG, PULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetFormatLimits(BOOLEAN, PULONG, PULONG, PULONG, PULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The stream operations are logged as one line each ("StartStream render") and answer the
    // status configured for their name (success when none is).
    NTSTATUS SetStreamFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate) override {
        // Recorded before the status is looked up, so an attempt that is configured to fail also
        // leaves its format. Only the set and change operations add here, in step with their lines
        // in StreamCalls.
        Formats.push_back({capture, tag, channels, bits, rate});
        return Log("SetStreamFormat", capture);
    }
    NTSTATUS ChangeStreamFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate) override {
        Formats.push_back({capture, tag, channels, bits, rate});
        return Log("ChangeStreamFormat", capture);
    }
    NTSTATUS CloseStream(BOOLEAN capture) override { return Log("CloseStream", capture); }
    NTSTATUS StartStream(BOOLEAN capture) override { return Log("StartStream", capture); }
    NTSTATUS PauseStream(BOOLEAN capture) override { return Log("PauseStream", capture); }
    NTSTATUS StopStream(BOOLEAN capture) override { return Log("StopStream", capture); }
    NTSTATUS RunStream(BOOLEAN capture) override { return Log("RunStream", capture); }
    NTSTATUS HaltStream(BOOLEAN capture) override { return Log("HaltStream", capture); }
    // Keeps address and length only; the audio memory is neither read nor copied.
    VOID QueueRenderBuffer(PVOID region, ULONG length) override { RenderRegions.push_back({(PUCHAR)region, length}); }
    VOID QueueCaptureBuffer(PVOID region, ULONG length) override {
        CaptureRegions.push_back({(PUCHAR)region, length});
    }
    NTSTATUS OnClientSignaled() override {
        ++ClientSignals;
        return STATUS_SUCCESS;
    }
    VOID ClientStarted() override { ++ClientStarts; }
    NTSTATUS RenderNotify() override { return STATUS_SUCCESS; }
    VOID RenderNotifyLocked() override {}
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override { return Filter; }
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request) override { return Record(NodeRequests, request); }
    NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST request) override {
        return Record(JackRequests, request);
    }
    NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST request) override {
        return Record(Jack2Requests, request);
    }
    VOID OutputDelay(ULONG milliseconds) override { OutputDelays.push_back(milliseconds); }
    // With a class layer: its narrowing for the pin's direction (a sink pin that takes data in
    // renders). Without one: the limits stay, or NarrowTo replaces them.
    NTSTATUS SelectFormatRange(ULONG pinId, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                               PULONG maxRate) override {
        // Counts failed selections too. The order below decides precedence: a failing SelectStatus
        // wins over NarrowTo, and NarrowTo wins over the class layer.
        ++SelectCalls;
        if (!NT_SUCCESS(SelectStatus)) return SelectStatus;
        // All five limits or none: a list of any other size is ignored and the call goes on to the
        // class layer.
        if (NarrowTo.size() == 5) {
            *channels = NarrowTo[0];
            *minBits = NarrowTo[1];
            *maxBits = NarrowTo[2];
            *minRate = NarrowTo[3];
            *maxRate = NarrowTo[4];
            return STATUS_SUCCESS;
        }
        if (Audio == NULL) return STATUS_SUCCESS;
        const FilterPinEntry* entry = GetFilterPinEntry(Filter, pinId);
        if (entry == NULL) return STATUS_INVALID_PARAMETER;
        // Data flow is seen from the filter, so a pin with data going out is the capture side and
        // passes TRUE.
        return Audio->CheckFormatInRanges(entry->Descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT, channels,
                                          minBits, maxBits, minRate, maxRate);
    }
    NTSTATUS SetDsdNativeMode(USHORT mode) override {
        // Recorded whether or not DsdSupported is set; that flag only governs the query for the
        // DSD interface and the support answer.
        DsdModes.push_back(mode);
        return DsdStatus;
    }
    // Writes neither the modes nor the count. It keeps the caller's pointers so that a test can
    // check they were handed through unchanged.
    NTSTATUS GetSignalProcessingModes(ULONG pinId, GUID* modes, PULONG count) override {
        ModesPin = pinId;
        ModesBuffer = modes;
        ModesCount = count;
        return ModesStatus;
    }
    ULONG GetPacketBytes(BOOLEAN) override { return PacketBytes; }
    // The rate is written even when DefaultRateStatus is a failure, so a caller that ignores the
    // status picks up a plausible value.
    NTSTATUS GetDefaultSampleRate(PULONG rate) override {
        *rate = DefaultRate;
        return DefaultRateStatus;
    }
    // Does not feed back into DefaultRate: after setting 96000, GetDefaultSampleRate still answers
    // 48000 unless the test changes it.
    NTSTATUS SetDefaultSampleRate(ULONG rate) override {
        SetRates.push_back(rate);
        return SetRateStatus;
    }
    NTSTATUS GetSampleRateRange(PULONG minRate, PULONG maxRate) override {
        *minRate = MinRate;
        *maxRate = MaxRate;
        return RangeStatus;
    }
    VOID RequestResync(BOOLEAN capture) override { Resyncs.push_back(capture); }

    // IAdapterDsdMode (SetDsdNativeMode above serves both faces).
    ULONG IsDsdNativeModeSupported() override { return DsdSupported ? 1 : 0; }

    // IStreamTimeSink.
    BOOLEAN OnStreamTime(LONGLONG, ULONG) override { return FALSE; }

    // Configuration.
    BOOLEAN AnswerAdapter = TRUE;
    BOOLEAN DsdSupported = FALSE;
    PPCFILTER_DESCRIPTOR Filter = NULL;
    CUSBAudioCL* Audio = NULL;
    NTSTATUS SelectStatus = STATUS_SUCCESS;
    std::vector<ULONG> NarrowTo;   // channels, min bits, max bits, min rate, max rate
    // Shared by the node and both jack handlers.
    NTSTATUS HandlerStatus = STATUS_SUCCESS;
    NTSTATUS ModesStatus = STATUS_SUCCESS;
    NTSTATUS DsdStatus = STATUS_SUCCESS;
    ULONG DefaultRate = 48000;
    NTSTATUS DefaultRateStatus = STATUS_SUCCESS;
    ULONG MinRate = 44100;
    ULONG MaxRate = 768000;
    NTSTATUS RangeStatus = STATUS_SUCCESS;
    NTSTATUS SetRateStatus = STATUS_SUCCESS;
    // The key carries no direction: an entry for "StartStream" applies to render and capture
    // alike.
    std::map<std::string, NTSTATUS> StreamStatus;   // by operation name
    ULONG PacketBytes = 0;

    // What the miniport did.
    ULONG References = 1;   // the test's own
    ULONG Queries = 0;
    std::vector<IMiniportUsbAudio*> MiniportCalls;
    ULONG SelectCalls = 0;
    ULONG ClientSignals = 0;
    ULONG ClientStarts = 0;
    std::vector<BOOLEAN> Resyncs;
    std::vector<ULONG> OutputDelays;
    std::vector<PPCPROPERTY_REQUEST> NodeRequests, JackRequests, Jack2Requests;
    std::vector<USHORT> DsdModes;
    std::vector<ULONG> SetRates;
    struct Format {
        BOOLEAN Capture;
        USHORT Tag;
        ULONG Channels, Bits, Rate;
    };
    std::vector<Format> Formats;
    // One list for both directions, so the order of operations across the two streams can be
    // checked.
    std::vector<std::string> StreamCalls;
    struct Region {
        PUCHAR Start;
        ULONG Length;
    };
    std::vector<Region> RenderRegions, CaptureRegions;
    // No pin asked about yet; 0 would look like a real pin id.
    ULONG ModesPin = ~0u;
    GUID* ModesBuffer = NULL;
    PULONG ModesCount = NULL;

private:
    // Logs first, then looks up the bare name, so failing calls appear as well. Using find instead
    // of the index operator keeps the lookup from adding entries to the map.
    NTSTATUS Log(const char* name, BOOLEAN capture) {
        StreamCalls.push_back(std::string(name) + (capture ? " capture" : " render"));
        auto found = StreamStatus.find(name);
        return found == StreamStatus.end() ? STATUS_SUCCESS : found->second;
    }
    static NTSTATUS Refuse(PVOID* out) {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // Stores the request pointer without touching the request, so it is only valid to dereference
    // while the caller's request lives.
    NTSTATUS Record(std::vector<PPCPROPERTY_REQUEST>& list, PPCPROPERTY_REQUEST request) {
        list.push_back(request);
        return HandlerStatus;
    }
};

// Follows the same scheme as the adapter: two interfaces, one count, and a lifetime owned by the
// test.
class FakePort : public IPortWaveCyclic, public IUnregisterSubdevice {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override {
        // With AnswerUnregister FALSE this id matches no later branch and ends in the refusal,
        // which lets a test present a port that cannot unregister subdevices.
        if (IsEqualGUID(iid, IID_IUnregisterSubdevice) && AnswerUnregister) {
            *out = static_cast<IUnregisterSubdevice*>(this);
        } else if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) ||
                   IsEqualGUID(iid, IID_IPortWaveCyclic)) {
            *out = static_cast<IPortWaveCyclic*>(this);
        } else {
            *out = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++References; }
    ULONG Release() override { return --References; }

    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_SUCCESS; }
    // Only records the group; nothing is called back into the miniport from here.
    void Notify(PSERVICEGROUP group) override { Notified.push_back(group); }
    // The channel pointer is left unwritten, so a caller may look at it only after checking the
    // status.
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH,
                                 DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    // The call is recorded before the configured status is returned, and no reference is taken on
    // either argument.
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override {
        Unregistered.push_back({deviceObject, unknown});
        return UnregisterStatus;
    }

    BOOLEAN AnswerUnregister = TRUE;
    NTSTATUS UnregisterStatus = STATUS_SUCCESS;
    ULONG References = 1;   // the test's own
    struct Call {
        PDEVICE_OBJECT Device;
        PUNKNOWN Unknown;
    };
    std::vector<Call> Unregistered;
    std::vector<PSERVICEGROUP> Notified;
};

}  // namespace wavetest
