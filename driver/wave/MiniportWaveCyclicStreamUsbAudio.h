// CMiniportWaveCyclicStreamUsbAudio: the WaveCyclic stream of one pin. It owns the pin's cyclic
// buffer, which it presents to the WaveCyclic port as its own IDmaChannel over pool memory
// (there is no DMA hardware), keeps the read and write positions in it, maps the pin's states
// and formats onto the adapter's stream operations and reports the position through its
// sample position clock. The render stream hands filled regions to the adapter's render
// engine; the capture stream hands free regions to its capture engine.
//
// A PortCls-style aggregatable object: IMiniportWaveCyclicStream is the primary face (also for
// IUnknown), IDmaChannel and IDrmAudioStream the others. The miniport creates it in NewStream
// and is the only path from the adapter into it.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include "adapter/AdapterInterfaces.h"
#include "wave/AsioDeviceBuffer.h"
#include "wave/SamplePositionClock.h"

class CMiniportWaveCyclicUsbAudio;

// The rate family's factor (1 below 44100 Hz and for 44.1/48 kHz, 2 for 88.2/96 kHz..., 0 for a
// rate of neither family) and the ASIO buffer frames of a buffer-size index.
ULONG GetRateFamilyMultiplier(ULONG rate, BOOLEAN dsd);
ULONG AsioBufferFramesFromIndex(ULONG index, ULONG rate, BOOLEAN dsd);
// The cyclic buffer a format gets: 100 ms of audio or three of the largest ASIO buffers,
// whichever is larger, in whole frames. 0 when that does not fit in 32 bits or blockAlign is 0.
ULONG GetMaximumDmaBufferSize(ULONG blockAlign, ULONG rate);

class CMiniportWaveCyclicStreamUsbAudio : public IMiniportWaveCyclicStream,
                                          public IDmaChannel,
                                          public IDrmAudioStream,
                                          public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWaveCyclicStreamUsbAudio(PUNKNOWN outerUnknown);
    ~CMiniportWaveCyclicStreamUsbAudio() override;

    // Called by the miniport's NewStream. On failure the stream holds nothing (no buffer, no
    // service group, no adapter format) and *serviceGroup is NULL.
    NTSTATUS Init(CMiniportWaveCyclicUsbAudio* miniport, ULONG pinId, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                  PSERVICEGROUP* serviceGroup);

    // The wave format inside a data format, or NULL (not audio, unknown specifier, or a
    // FormatSize that does not hold the wave format and the extra bytes it claims).
    static const WAVEFORMATEX* GetWaveFormatEx(const KSDATAFORMAT* dataFormat);
    // Whether the wave format's tag (or an extensible format's subtype) is one the stream
    // streams; *tag receives 1, 3, 6 or 7, or 0 when refused.
    static BOOLEAN IsFormatSupported(const WAVEFORMATEX* format, PUSHORT tag);
    // Everything a format must satisfy before the stream divides by any of its fields: a
    // supported tag, at least one channel, whole-byte container bits, a rate, and a block
    // alignment that is channels x bytes per sample. STATUS_INVALID_DEVICE_REQUEST otherwise.
    static NTSTATUS ValidateFormat(const KSDATAFORMAT* dataFormat, const WAVEFORMATEX** format, PUSHORT tag);

    // IMiniportWaveCyclicStream.
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG position) override;
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
    STDMETHODIMP_(void) Silence(PVOID buffer, ULONG byteCount) override;
    // The clock's position, rounded up to a whole frame and wrapped, becomes the read position
    // and the clock's position. Called on entering RUN and when the adapter attaches its sink.
    VOID SetStartOffset();

    // IDmaChannel over pool memory.
    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
    STDMETHODIMP_(void) FreeBuffer() override;
    STDMETHODIMP_(ULONG) TransferCount() override;
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;
    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(void) SetBufferSize(ULONG bufferSize) override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS physicalAddress) override;
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;
    STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

    // IDrmAudioStream: accepted, no rights are enforced.
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) override;

    // What the miniport's IMiniportUsbAudio does with the stream.
    // The guarded service pass: at most one runs at a time. A call that finds one running
    // returns at once; on an ASIO stream the running one runs its pass again after its own.
    // `follow`: the capture stream whose halves the render block follows (held by the caller
    // for the call), or NULL.
    VOID ServiceOnce(BOOLEAN toggle, CMiniportWaveCyclicStreamUsbAudio* follow = NULL);
    // Render: hands `count` bytes from the read position to the adapter's render queue (two
    // regions at the wrap) and advances the read position. The render engine calls it from its
    // pump, under its engine lock.
    VOID ConsumeRenderBytes(ULONG count);
    // The stream drops what its cyclic buffer holds.
    VOID ClearBuffer();
    // Fills a region of the cyclic buffer with this format's silence (0x80 for 8 bits, 0x96 for
    // a DSD block, else 0). The engines' way to silence what they took; the port's Silence
    // comes here too, except on an ASIO render stream.
    VOID FillSilence(PVOID buffer, ULONG byteCount);
    // Render: re-positions the read pointer at the play position (bit 0 of flags: that many
    // transfers earlier). The caller holds the render engine lock, which also serialises the
    // pump's ConsumeRenderBytes.
    VOID RenderPositionHint(ULONG frames, ULONG lag, ULONG flags);
    // The engine reports a transfer error; only an ASIO client is told of a lost device.
    VOID SetDeviceError(NTSTATUS status);
    // The stream's subdevice was withdrawn: the adapter is given back what the stream holds
    // there (its engine and its format, as at the stream's close), since it serves the
    // subdevice registered next; no later call of the stream's reaches it. Passive level.
    VOID ReleaseAdapter();
    // Feeds the position clock (the miniport decides when); capture: `bytes` were delivered,
    // and the write position follows them in whole frames.
    VOID UpdatePosition(ULONG bytes, ULONG milliseconds);
    // Whether the stream holds a shared ASIO block.
    BOOLEAN IsAsioMode() const { return AsioBuffer.HasBlock(); }
    // Render, ASIO mode: primes the cyclic buffer with the half the client does not work on.
    VOID FirstTimingNotification();
    // Sets the client's event (when one is held) and counts the signal in the miniport. The
    // event's release takes the same lock, so it is never set after it was given back.
    VOID SignalClientEvent();
    // A hint read without the lock (the engine's threads): the event is written under the lock
    // and published with release order.
    BOOLEAN HasClientEvent() const { return ReadPointerAcquire((PVOID const volatile*)&ClientEvent) != NULL; }
    // Frames of the current ASIO half already moved.
    ULONG GetAsioPosition() const { return AsioBuffer.GetPositionInHalf(); }
    // The adapter's time sink for the render clock (NULL drops it).
    VOID SetTimeSink(IStreamTimeSink* sink) { Clock.SetTimeSink(sink); }
    // Device power changes are only traced.
    VOID PowerChangeNotify(ULONG deviceState);

    // The render lead the client asked for: the adapter's output delay, and the in-flight
    // bytes (the lower bound of SetBufferSize) less half of that lead.
    NTSTATUS SetOutputDelay(ULONG milliseconds);

    // The private pin items (StreamPrivateProperties.cpp); every field of the request is the
    // caller's and is checked before it is used.
    NTSTATUS PropertyAsioBuffers(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyAsioEvent(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyAsioEventRelease(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyAsioStart(PPCPROPERTY_REQUEST request);
    NTSTATUS PropertyOutputDelay(PPCPROPERTY_REQUEST request);

    BOOLEAN IsCapture() const { return Capture; }
    // Bytes the adapter keeps in flight for this direction's format.
    ULONG GetBytesInFlight(BOOLEAN capture) const;

private:
    friend class CMiniportWaveCyclicUsbAudio;

    // The adapter operations behind the state steps.
    NTSTATUS StartStream();
    NTSTATUS RunStream();
    NTSTATUS HaltStream();
    NTSTATUS PauseStream();
    // Takes the validated format into the stream's fields and resets the clock over the buffer.
    NTSTATUS ApplyFormat(USHORT channels, USHORT bits, ULONG rate);
    // The clock's position rounded up to a whole frame, wrapped.
    ULONG FrameAlignedPosition();
    // The service pass behind ServiceOnce, and its two ASIO halves.
    VOID Service(BOOLEAN toggle, CMiniportWaveCyclicStreamUsbAudio* follow);
    VOID ServiceCapture();
    VOID ServiceRender(BOOLEAN toggle, CMiniportWaveCyclicStreamUsbAudio* follow);
    // Capture: device frames of the cyclic buffer into the current half (the region handed
    // back to the capture engine); render: the non-current half into the cyclic buffer. Both
    // wrap at the buffer's end.
    VOID CopyToAsioBuffer(PUCHAR region, ULONG length);
    VOID CopyFromAsioBuffer(PUCHAR region, ULONG length);
    // Bytes between the read and the write position.
    ULONG QueuedBytes() const;
    // Bytes of one ASIO half in device frames (0 without a block).
    ULONG AsioHalfBytes() const;
    // The bytes the render client's halves may fill: ClientFillBytes, never more than the buffer.
    ULONG ClientFill() const {
        const ULONG fill = ReadULongAcquire(&ClientFillBytes);
        return fill != 0 && fill < BufferBytes ? fill : BufferBytes;
    }
    // Both positions and the delivered capture count back to the start of the buffer.
    VOID ResetPositions();
    // Drops the client's event (under the signalling lock) and its reference.
    VOID ReleaseClientEvent();
    // Switch pacing for small ASIO halves. The engines move audio a USB transfer at a time;
    // a half of a few transfers or less, switched when whole transfers have filled (capture)
    // or emptied (render) it, would switch on the transfers' pace instead of its own period.
    // The stream that holds the client's event counts the engine's bytes at the stream's own
    // rate instead, and switches when that count reaches the half; a timer runs the service at
    // the moments between two transfers. The count never runs ahead of what the engine really
    // moved, so no half is switched before its bytes are there (capture) or their room is free
    // (render), and never falls more than three transfers behind it, so it follows the
    // device's clock, not the nominal rate.
    BOOLEAN PacesSwitches() const;
    // The engine moved `bytes` (render: took them for a transfer; capture: delivered them).
    VOID NoteEngineStep(ULONG bytes);
    // Whole-frame bytes the engine moved that the count has not reached yet; *countResumes
    // (optional) gets when the count moves again (now, or the start of a count not begun).
    ULONG PaceLagBytes(PULONGLONG countResumes = NULL);
    // Has the service run again when the lag has fallen to `lag` bytes.
    VOID SchedulePacedService(ULONG lag);
    // Render: the queued bytes as the pacing sees them (the real ones plus the lag); without
    // pacing just the real ones.
    ULONG PacedQueuedBytes();
    // After the stream is detached: no pacing timer is set and none runs.
    VOID StopSwitchPace();
    static KDEFERRED_ROUTINE PaceTimerDpc;
    // Offset of [address, address + 1) inside the buffer in use, or ~0 when it lies outside.
    ULONG OffsetInBuffer(PVOID address) const;
    PADAPTERUSBAUDIO AdapterOf() const;
    // What a step down reports without an adapter: done, once the adapter was given back.
    NTSTATUS ReleasedStatus() const {
        return InterlockedCompareExchange((LONG volatile*)&AdapterReleased, 0, 0) != 0 ? STATUS_SUCCESS
                                                                                       : STATUS_INVALID_DEVICE_REQUEST;
    }

    KSSTATE State;
    CMiniportWaveCyclicUsbAudio* Miniport;   // the owner, not referenced
    BOOLEAN Capture;
    PUCHAR Buffer;
    ULONG AllocatedBytes;
    ULONG BufferBytes;                       // in use; at most AllocatedBytes
    USHORT Channels;
    USHORT BitsPerSample;                    // container bits
    ULONG SampleRate;
    ULONG BlockAlign;
    ULONG WritePosition;  // read and written single-copy atomic: the port, the engine and a stop meet on it
    ULONG ReadPosition;   // as the write position
    ULONG BytesInFlight;
    // ASIO render: the bytes of the cyclic buffer the client's halves may fill (set at the
    // start, read by the service passes; the buffer may be larger, to take the engine's
    // largest transfer).
    ULONG ClientFillBytes;
    CAsioDeviceBuffer AsioBuffer;            // empty until the client's buffers SET
    HANDLE ClientEventHandle;                // the value the client sent, in its process
    PKEVENT ClientEvent;                     // referenced; NULL when none
    // Guards ClientEventHandle and ClientEvent between the release request and the service's
    // KeSetEvent, which may run on another processor at DISPATCH_LEVEL.
    KSPIN_LOCK ClientEventLock;
    PSERVICEGROUP ServiceGroup;
    LONG ClientReady;
    CSamplePositionClock Clock;
    LONG ServiceGuard;
    LONG ServiceAgain;   // an ASIO stream's pass asked for while one ran
    // Capture: bytes the engine reported delivered since the positions were last reset; the
    // write position is its last whole frame, wrapped.
    ULONGLONG CaptureDelivered;
    // The adapter holds a client format for this direction (SetStreamFormat succeeded), so
    // the stream's end must close it there.
    BOOLEAN FormatSet;
    // Set once by ReleaseAdapter: AdapterOf answers NULL from then on.
    LONG AdapterReleased;
    // Render, from RUN -> PAUSE until the stream runs again: the read position stays where
    // the engine stopped reading. The engine's position hint reads it on its own thread.
    ULONG Halted;
    // The switch pacing's timer and count (guarded by PaceLock: the engines step it from
    // their completions, the service and the timer read it).
    KTIMER PaceTimer;
    KDPC PaceDpc;
    KSPIN_LOCK PaceLock;
    ULONGLONG PaceMoved;         // bytes the engine moved since the positions were reset
    ULONGLONG PaceCounted;       // the count at PaceCountedTime
    ULONGLONG PaceCountedTime;   // interrupt time
    ULONG PaceStepBytes;         // the engine's last step
    LONG PaceStopped;
};
