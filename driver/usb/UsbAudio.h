// CUSBAudioCL: the USB audio class layer on top of the bus layer. It knows the device's audio
// function after start: the entities of the AudioControl interface, one StreamInterfaceInfo per
// AudioStreaming interface with one AltSettingInfo per alternate, the render and capture
// interfaces, the device lists that apply, and the vendor mode of every streaming interface.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <usb.h>
#include <usbdlib.h>

#include "usb/DeviceLists.h"
#include "usb/Entities.h"
#include "usb/LatchedValue.h"
#include "usb/RenderPacketPlan.h"
#include "usb/UsbBus.h"

struct SampleRatePattern;        // a row of the render rate pattern table
struct FilterAutomationTables;   // the automation tables the filter's pins and nodes carry

// One alternate setting of a streaming interface. Every field points into the configuration
// descriptor the bus layer keeps; a field is NULL when the descriptor is absent or too short
// for the fields the driver reads from it. An alternate without endpoints has only Interface.
struct AltSettingInfo {
    PUSB_INTERFACE_DESCRIPTOR Interface;
    PUSB_ENDPOINT_DESCRIPTOR DataEndpoint;      // may be a 9-byte audio endpoint
    const UCHAR* General;                       // first AS_GENERAL of the alternate
    const UCHAR* FormatType;                    // first FORMAT_TYPE of the alternate
    const UCHAR* EndpointGeneral;               // first EP_GENERAL after the data endpoint
    PUSB_ENDPOINT_DESCRIPTOR FeedbackEndpoint;  // UAC 2.0 feedback, UAC 1.0 synch endpoint
};

// One AudioStreaming interface, in non-paged pool (tag "USBA", zero-filled).
struct StreamInterfaceInfo {
    StreamInterfaceInfo* Next;
    UCHAR InterfaceNumber;
    UCHAR IsIn;                        // 1 capture, 0 render (first endpoint of alternate 1)
    ULONG AltCount;
    ULONG CurrentAlt;
    AltSettingInfo* Alts;              // AltCount entries, index = bAlternateSetting
    CUSBAudioTerminal* Terminal;       // named by alternate 1's bTerminalLink
    PUSBD_PIPE_INFORMATION DataPipe;
    ULONG BytesPerFrame;
    ULONG NominalPacketBytes;
    BOOLEAN ExactNominal;
    PUSBD_PIPE_INFORMATION FeedbackPipe;
    LatchedValue Feedback;             // 16.16 samples per packet interval
    ULONG LastFeedback;
    ULONG FeedbackAccumulator;
    ULONG FeedbackPeriod;              // frames, 4..1024
    ULONG DataRangeCount;
    PKSDATARANGE* DataRanges;          // kernel-streaming data ranges of this interface
    ULONG SampleRate;
    USHORT VendorMode;                 // last vendor mode sent to this interface
};

// What a streaming alternate carries, read from its AS_GENERAL and FORMAT_TYPE descriptors.
struct AltFormat {
    UCHAR FormatType;       // bFormatType of FORMAT_TYPE
    UCHAR GeneralFormat;    // UAC 2.0 bFormatType of AS_GENERAL (0 on UAC 1.0)
    ULONG Formats;          // UAC 2.0 bmFormats
    USHORT FormatTag;       // UAC 1.0 wFormatTag
    ULONG Channels;
    ULONG SubslotBytes;     // bSubslotSize / bSubframeSize
    ULONG BitResolution;
    // UAC 1.0 rates: continuous [LowerRate, UpperRate], or RateCount discrete rates (clamped to
    // the ones the descriptor really holds), read with CUSBAudioCL::GetAltRate.
    BOOLEAN Continuous;
    ULONG RateCount;
    ULONG LowerRate;
    ULONG UpperRate;
};

class CUSBAudioCL : public CUSBCL {
public:
    CUSBAudioCL();
    ~CUSBAudioCL() override;

    VOID TransferCompleted(NTSTATUS status, PURB urb, UsbRequestContext* context) override;
    // Device start: descriptors, device lists, entities, streaming interfaces, terminal links,
    // render and capture choice, data ranges. Does not configure the device.
    virtual NTSTATUS Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount);
    // Configures the device and puts every streaming interface on alternate 0.
    virtual NTSTATUS SelectConfiguration();
    virtual NTSTATUS EnumerateStreamingInterfaces();
    virtual NTSTATUS ParseStreamingInterface(StreamInterfaceInfo* record);

    // Entities and streaming interfaces.
    NTSTATUS ParseEntities(const UCHAR* header);
    PUSBD_INTERFACE_LIST_ENTRY CreateAudioInterfaceList(PULONG count);
    BOOLEAN IsUAC20() { return IsUac2; }
    CUSBAudioEntity* FindEntity(ULONG id);
    NTSTATUS LookupPipes();
    NTSTATUS GetFormatCaps(StreamInterfaceInfo* record, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                           PULONG minRate, PULONG maxRate);
    NTSTATUS GetFormatCapsForDirection(BOOLEAN capture, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                       PULONG minRate, PULONG maxRate);
    NTSTATUS SelectStreamAlternate(StreamInterfaceInfo* record, UCHAR alternate);

    // Reading the streaming descriptors (bounded; the pointers of AltSettingInfo are known to
    // cover the fixed fields read here).
    BOOLEAN GetAltFormat(const AltSettingInfo* alt, AltFormat* format);
    // UAC 1.0 discrete rate `index` of the alternate's FORMAT_TYPE (0 past the last one).
    ULONG GetAltRate(const AltSettingInfo* alt, ULONG index);
    // An alternate that can carry audio: a data endpoint with a usable interval, AS_GENERAL and
    // a type I FORMAT_TYPE, at least one channel and a subslot of 1 to 4 bytes.
    BOOLEAN IsCandidateAlternate(const StreamInterfaceInfo* record, ULONG alternate);
    BOOLEAN IsUsableInterval(const USB_ENDPOINT_DESCRIPTOR* endpoint);

    // The one primitive of every entity request: wValue = controlSelector x 256 + channel,
    // wIndex = entityId x 256 + the AudioControl interface number. bytesReturned (optional)
    // receives what the device actually answered.
    NTSTATUS EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                           UCHAR entityId, USHORT length, PVOID buffer, PULONG bytesReturned = NULL);

    // Device lists.
    BOOLEAN IsDeviceInList(const DeviceList& list);

    // Vendor mode (0 PCM, 1 DSD native mode) on every streaming interface.
    NTSTATUS SetVendorMode(USHORT mode);
    NTSTATUS RestoreVendorMode();
    USHORT GetVendorMode();

    // Pipe operations of the render and capture threads.
    NTSTATUS RenderPipeAbort();
    NTSTATUS ResetRenderPipe();
    NTSTATUS AbortCapturePipe();
    NTSTATUS ResetCapturePipe();

    // p[0] + p[1] x 256 + p[2] x 65536; the caller guarantees three bytes.
    static ULONG ReadSampleFrequency(const UCHAR* p);

    // Format choice and streaming format selection (UsbAudioFormat.cpp).
    NTSTATUS ChooseAlternate(StreamInterfaceInfo* record, USHORT tag, ULONG channels, ULONG bits, ULONG rate,
                             PULONG channelsOut, PULONG bitsOut, PULONG altOut);
    NTSTATUS ChooseAlternateForDirection(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate,
                                         PULONG channelsOut, PULONG bitsOut);
    NTSTATUS SetStreamFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate);
    // Explicit feedback and fixed patterns.
    NTSTATUS SelectStreamingFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate, ULONG ms,
                                   PULONG channelsOut, PULONG bitsOut, PULONG maxBytesOut);
    // Implicit feedback.
    NTSTATUS SelectStreamingFormat(BOOLEAN capture, USHORT tag, ULONG channels, ULONG bits, ULONG rate, ULONG ms,
                                   PULONG channelsOut, PULONG bitsOut, PULONG nominalBytesOut, PLONG minFramesOut,
                                   PULONG maxFramesOut, PULONG maxBytesOut);
    NTSTATUS CheckFormatInRanges(BOOLEAN capture, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                                 PULONG maxRate);
    NTSTATUS NarrowRateRange(StreamInterfaceInfo* record, ULONG channels, ULONG minBits, ULONG maxBits,
                             PULONG minRate, PULONG maxRate);
    NTSTATUS NarrowRateRangeUAC1(StreamInterfaceInfo* record, ULONG channels, ULONG minBits, ULONG maxBits,
                                 PULONG minRate, PULONG maxRate);
    NTSTATUS IsSampleRateSupported(ULONG rate);

    // Feature-unit volume and mute (UsbAudioVolume.cpp).
    NTSTATUS SetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT value);
    NTSTATUS GetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, PSHORT value);
    NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit* unit, UCHAR channel, PSHORT minimum, PSHORT maximum,
                            PUSHORT resolution);
    NTSTATUS SetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR value);
    NTSTATUS GetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, PUCHAR value);

    // Data ranges (built per streaming interface at start) and the kernel-streaming filter.
    NTSTATUS BuildDataRanges(StreamInterfaceInfo* record);
    VOID FreeDataRanges(StreamInterfaceInfo* record);
    NTSTATUS BuildFilter(PPCFILTER_DESCRIPTOR descriptor, const FilterAutomationTables* tables);
    VOID FreeFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor);
    ULONG GetPinCount();
    // The node type of a USB terminal type, or NULL; the names of the trace dumps.
    static const GUID* TerminalTypeToNodeType(ULONG terminalType);
    static PCSTR GuidName(const GUID* guid);
    VOID DumpFilter(PLIST_ENTRY chain, ULONG maxSteps);
    VOID DumpFilter(const PCFILTER_DESCRIPTOR* descriptor);

    // Isochronous data transfers.
    NTSTATUS SubmitRender(PVOID buffer, PMDL mdl, ULONG length, ULONG ms, TransferCallback callback, PVOID context);
    NTSTATUS SubmitRender(PVOID buffer, PMDL mdl, ULONG length, ULONG ms, TransferCallback callback, PVOID context,
                          ULONG startFrame);
    NTSTATUS SubmitCapture(PVOID buffer, ULONG length, ULONG ms, TransferCallback callback, PVOID context,
                           ULONG startFrame);
    ULONG BytesForFrames(ULONG ms, ULONG feedback);
    ULONG ScaleByInterval(BOOLEAN capture, ULONG n);
    NTSTATUS NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe);
    ULONG GetCurrentAlternate(BOOLEAN capture);
    ULONG GetFramesPerPacket(BOOLEAN capture);
    // Which mode sizes the next render transfer: implicit feedback when the capture stream paces
    // the device, explicit feedback when the render stream has a feedback pipe, else the rate's
    // sample pattern.
    RenderMode GetRenderMode();
    // Every OUT packet of the device starts with its 4-byte little-endian payload length.
    BOOLEAN IsLengthPrefixDevice();

    // The feedback endpoint and the direction queries of stream control.
    ULONG GetFeedbackTransferSize();
    NTSTATUS RecvFeedback(PVOID buffer, ULONG length, TransferCallback callback, PVOID context);
    static IO_COMPLETION_ROUTINE FeedbackTransferComplete;
    NTSTATUS RecvFeedbackCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    ULONG GetSamplesPerFrameFixed(BOOLEAN capture);
    VOID SetFeedbackValue(ULONG value);
    ULONG LatchFeedbackValue();
    ULONG GetFeedbackValue();
    BOOLEAN HasFeedbackPipe(BOOLEAN capture);
    BOOLEAN IsImplicitFeedback();
    BOOLEAN IsClockStable(BOOLEAN capture);
    BOOLEAN IsSharedClock();
    NTSTATUS GetSampleRateRange(PULONG minRate, PULONG maxRate);
    NTSTATUS AbortRenderFeedbackPipe();
    VOID SetFeedbackPeriod(StreamInterfaceInfo* record);

    // Fields added to the bus layer's.
    const SampleRatePattern* PatternRow;
    ULONG PatternPosition;
    ULONG RenderInterval;
    BOOLEAN IsUac2;
    PUSB_INTERFACE_DESCRIPTOR AudioControlInterface;
    const UCHAR* AudioControlHeader;
    CUSBAudioEntity* Entities;
    ULONG StreamCount;
    StreamInterfaceInfo* Streams;
    StreamInterfaceInfo* RenderStream;
    StreamInterfaceInfo* CaptureStream;
    BOOLEAN ImplicitFeedbackQuirk;

private:
    // Interface class of the AudioControl and AudioStreaming interfaces (1, or 0xFF for the
    // vendor-class devices).
    UCHAR AudioInterfaceClass();
    NTSTATUS CheckAudioControlHeader();
    VOID ParseEndpoints(const UCHAR* interfaceDescriptor, const UCHAR* bound, AltSettingInfo* alt);
    VOID ParseClassDescriptors(const UCHAR* interfaceDescriptor, const UCHAR* bound, AltSettingInfo* alt);
    NTSTATUS SendVendorMode(StreamInterfaceInfo* record, USHORT mode);
    VOID FreeStream(StreamInterfaceInfo* record);
    // Every record, and the direction pointers into them.
    VOID FreeStreams();

    CUSBAudioCL(const CUSBAudioCL&) = delete;
    CUSBAudioCL& operator=(const CUSBAudioCL&) = delete;
};
