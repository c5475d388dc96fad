// The private kernel-streaming property set through which the ASIO driver and the control panel
// command the kernel driver beyond standard kernel streaming, and the fixed-width records it
// carries. The records are wire formats between a kernel driver and user-mode code of either
// pointer width: they hold no pointer and no WCHAR, and the asserts pin every offset.
//
// Every SET except the DSD mode carries its data as instance data behind the KSPROPERTY header;
// GET data and the DSD mode value travel in the value (output) buffer.
//
// Kernel-style code: include after <wdm.h> or <windows.h>; no standard library.
#pragma once

// {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}
DEFINE_GUID(KSPROPSETID_UsbAudioPrivate, 0xDF63878CL, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0,
            0xF7);

// Property ids of the set.
#define KSPROPERTY_USBAUDIO_ASIO_BUFFERS        0x000   // render and capture pin: GET, SET
#define KSPROPERTY_USBAUDIO_ASIO_EVENT          0x001   // render and capture pin: SET
#define KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE  0x002   // render and capture pin: SET
#define KSPROPERTY_USBAUDIO_ASIO_START          0x003   // render pin: SET without data
#define KSPROPERTY_USBAUDIO_OUTPUT_DELAY        0x004   // render pin: SET, ULONG milliseconds
#define KSPROPERTY_USBAUDIO_SAMPLERATE          0x005   // filter: GET DeviceRateInfo, SET ULONG rate
#define KSPROPERTY_USBAUDIO_DSD_MODE            0x100   // filter: SET, USHORT 1 DSD native, 0 PCM

// SET of KSPROPERTY_USBAUDIO_ASIO_BUFFERS: the header, then ChannelCount channel entries.
typedef struct {
    ULONG AsioSampleType;       // published ASIO numbering
    ULONG DeviceChannelIndex;   // position inside the pin's device frame, 0-based
} AsioBufferChannel;

typedef struct {
    ULONG ChannelCount;         // at least 1
    ULONG BufferSamples;        // samples per channel for both halves together
    AsioBufferChannel Channels[1];
} AsioBufferRequest;

#define ASIO_BUFFER_REQUEST_HEADER_BYTES 8u

static_assert(sizeof(AsioBufferChannel) == 8, "AsioBufferChannel is 8 bytes");
static_assert(offsetof(AsioBufferRequest, BufferSamples) == 4 &&
              offsetof(AsioBufferRequest, Channels) == ASIO_BUFFER_REQUEST_HEADER_BYTES &&
              sizeof(AsioBufferRequest) == 16,
              "AsioBufferRequest layout");

// GET of KSPROPERTY_USBAUDIO_ASIO_BUFFERS: one entry per channel, in request order.
typedef struct {
    ULONG DeviceChannelIndex;
    ULONG AsioSampleType;
    ULONG HalfSamples;          // BufferSamples / 2
    ULONG Reserved1;
    ULONG Reserved2;
    ULONG UserHalf0;            // address of half 0 in the caller's process
    ULONG UserHalf1;            // address of half 1 in the caller's process
} AsioBufferMapEntry;

static_assert(sizeof(AsioBufferMapEntry) == 28, "AsioBufferMapEntry is 28 bytes");
static_assert(offsetof(AsioBufferMapEntry, HalfSamples) == 8 && offsetof(AsioBufferMapEntry, UserHalf0) == 20 &&
              offsetof(AsioBufferMapEntry, UserHalf1) == 24,
              "AsioBufferMapEntry layout");

// The first 16 bytes of every shared ASIO block.
typedef struct {
    ULONG CurrentHalf;          // the half the kernel works on (0 or 1); the host has the other
    ULONG SwitchCount;          // +1 at every published switch; the ASIO driver clears it
    ULONG DeviceStatus;         // 0 while the device is present, else the device-gone status
    ULONG Reserved;
} AsioStatusBlock;

static_assert(sizeof(AsioStatusBlock) == 16 && offsetof(AsioStatusBlock, SwitchCount) == 4 &&
              offsetof(AsioStatusBlock, DeviceStatus) == 8,
              "AsioStatusBlock layout");

// GET of KSPROPERTY_USBAUDIO_SAMPLERATE.
typedef struct {
    ULONG DefaultRate;          // Hz, 0 when none
    ULONG MinimumRate;          // of the output streaming interface, else of the input one
    ULONG MaximumRate;
    ULONG DsdNativeSupported;   // 1 when the device supports DSD native mode
} DeviceRateInfo;

static_assert(sizeof(DeviceRateInfo) == 16 && offsetof(DeviceRateInfo, MinimumRate) == 4 &&
              offsetof(DeviceRateInfo, MaximumRate) == 8 && offsetof(DeviceRateInfo, DsdNativeSupported) == 12,
              "DeviceRateInfo layout");
