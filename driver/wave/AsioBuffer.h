// CAsioBuffer: one channel of a shared ASIO block. It owns the channel's two halves (in the
// client's ASIO sample type), knows where the channel sits in a device frame, and moves samples
// between a half and the stream's cyclic buffer through the converter table.
//
// The cyclic buffer holds little-endian integers in 1- to 4-byte containers, or DSD as 32-bit
// words. A converter is only ever looked up with a type below ASIO_SAMPLE_TYPE_COUNT and a
// container of 1..4 bytes; every other combination is refused before the table is touched.
//
// The converters run at dispatch level inside the stream service: no allocation, no branch per
// sample beyond the loop.
#pragma once

#include <wdm.h>

#include <UsbAudioPrivate.h>

class CAsioDeviceBuffer;

// ASIO sample types this driver names (published ASIO numbering).
#define ASIO_SAMPLE_INT16_MSB      0
#define ASIO_SAMPLE_INT16_LSB      16
#define ASIO_SAMPLE_INT24_LSB      17
#define ASIO_SAMPLE_INT32_LSB      18
#define ASIO_SAMPLE_FLOAT32_LSB    19
#define ASIO_SAMPLE_FLOAT64_LSB    20
#define ASIO_SAMPLE_DSD_INT8_LSB1  32
#define ASIO_SAMPLE_DSD_INT8_MSB1  33
// Columns of the converter table: types 0 .. ASIO_SAMPLE_TYPE_COUNT - 1.
#define ASIO_SAMPLE_TYPE_COUNT     42

// Device container sizes the table has rows for, and its rows (render 1..4, then capture 1..4).
#define ASIO_MAX_CONTAINER_BYTES   4
#define ASIO_CONVERTER_ROWS        (2 * ASIO_MAX_CONTAINER_BYTES)

// Silence of a DSD stream, per byte and per 32-bit device word.
#define ASIO_DSD_SILENCE_BYTE      0x96
#define ASIO_DSD_SILENCE_WORD      0x96969696u

// One converter. Render: source is the ASIO half (contiguous samples, set to silence as they are
// read), destination the first device sample (advancing by `stride` bytes per frame). Capture:
// source is the first device sample (advancing by `stride`), destination the ASIO half.
typedef VOID AsioConverter(PVOID source, PVOID destination, ULONG frames, ULONG stride);

// Rows 0..3: render into device containers of 1..4 bytes; rows 4..7: capture from them.
extern AsioConverter* const AsioConverterTable[ASIO_CONVERTER_ROWS][ASIO_SAMPLE_TYPE_COUNT];

// The whole-frame form of a converting cell: `channels` channels of one type whose ASIO samples
// lie `channelStep` bytes apart (channel c at asio + c * channelStep), into (render) or from
// (capture) `frames` dense device frames that hold exactly those channels in order (device
// channel c is channel c; stride channels * container). It moves the same bytes, and leaves the
// same silence behind, as one call of the cell's routine per channel; writing the frame whole
// lets the stores cover several channels at once.
typedef VOID AsioFrameConverter(PUCHAR asio, SIZE_T channelStep, ULONG channels, PUCHAR device, ULONG frames);

// The whole-frame form of a routine of the converter table for a frame of `channels` channels;
// NULL when the routine has none (every non-converting cell) or the channel count is not one the
// whole-frame forms handle (1, 2 and multiples of 4), and on processors without the 128-bit
// integer registers the forms are written for. A NULL answer means: one call per channel.
AsioFrameConverter* AsioFrameConverterFor(AsioConverter* routine, ULONG channels);

// One converting routine of the table and its whole-frame form (AsioConverterTable.cpp).
typedef struct {
    AsioConverter* Channel;
    AsioFrameConverter* Frame;
} ASIO_FRAME_CONVERTER_ENTRY;
#define ASIO_FRAME_CONVERTERS      20
extern const ASIO_FRAME_CONVERTER_ENTRY AsioFrameConverterTable[ASIO_FRAME_CONVERTERS];

// The table's routines.
AsioConverter copy_ignore;
AsioConverter copy_from_unsupported;
AsioConverter copy_to_unsupported;
AsioConverter copy_from_ASIOSTInt16LSB_to_16LE;
AsioConverter copy_from_ASIOSTInt24LSB_to_16LE;
AsioConverter copy_from_ASIOSTInt32LSB_to_16LE;
AsioConverter copy_from_ASIOSTInt16LSB_to_24LE;
AsioConverter copy_from_ASIOSTInt24LSB_to_24LE;
AsioConverter copy_from_ASIOSTInt32LSB_to_24LE;
AsioConverter copy_from_ASIOSTInt16LSB_to_32LE;
AsioConverter copy_from_ASIOSTInt24LSB_to_32LE;
AsioConverter copy_from_ASIOSTInt32LSB_to_32LE;
AsioConverter copy_from_ASIOSTDSDInt8MSB1_to_32LE;
AsioConverter copy_to_ASIOSTInt16LSB_from_16LE;
AsioConverter copy_to_ASIOSTInt24LSB_from_16LE;
AsioConverter copy_to_ASIOSTInt32LSB_from_16LE;
AsioConverter copy_to_ASIOSTInt16LSB_from_24LE;
AsioConverter copy_to_ASIOSTInt24LSB_from_24LE;
AsioConverter copy_to_ASIOSTInt32LSB_from_24LE;
AsioConverter copy_to_ASIOSTInt16LSB_from_32LE;
AsioConverter copy_to_ASIOSTInt24LSB_from_32LE;
AsioConverter copy_to_ASIOSTInt32LSB_from_32LE;
AsioConverter copy_to_ASIOSTDSDInt8MSB1_from_32LE;

// Their whole-frame forms.
AsioFrameConverter frame_from_ASIOSTInt16LSB_to_16LE;
AsioFrameConverter frame_from_ASIOSTInt24LSB_to_16LE;
AsioFrameConverter frame_from_ASIOSTInt32LSB_to_16LE;
AsioFrameConverter frame_from_ASIOSTInt16LSB_to_24LE;
AsioFrameConverter frame_from_ASIOSTInt24LSB_to_24LE;
AsioFrameConverter frame_from_ASIOSTInt32LSB_to_24LE;
AsioFrameConverter frame_from_ASIOSTInt16LSB_to_32LE;
AsioFrameConverter frame_from_ASIOSTInt24LSB_to_32LE;
AsioFrameConverter frame_from_ASIOSTInt32LSB_to_32LE;
AsioFrameConverter frame_from_ASIOSTDSDInt8MSB1_to_32LE;
AsioFrameConverter frame_to_ASIOSTInt16LSB_from_16LE;
AsioFrameConverter frame_to_ASIOSTInt24LSB_from_16LE;
AsioFrameConverter frame_to_ASIOSTInt32LSB_from_16LE;
AsioFrameConverter frame_to_ASIOSTInt16LSB_from_24LE;
AsioFrameConverter frame_to_ASIOSTInt24LSB_from_24LE;
AsioFrameConverter frame_to_ASIOSTInt32LSB_from_24LE;
AsioFrameConverter frame_to_ASIOSTInt16LSB_from_32LE;
AsioFrameConverter frame_to_ASIOSTInt24LSB_from_32LE;
AsioFrameConverter frame_to_ASIOSTInt32LSB_from_32LE;
AsioFrameConverter frame_to_ASIOSTDSDInt8MSB1_from_32LE;

// Bytes per sample of an ASIO type: 2, 3, 4 or 8 for the PCM types, 1 for the DSD types 32 and
// 33, 0 for every type without a size (including every type at or above the table's columns).
ULONG AsioSampleSize(ULONG asioType);
// TRUE for the DSD types 32 and 33.
BOOLEAN IsAsioDsdType(ULONG asioType);
// The converter of a direction, device container (bytes) and ASIO type. A container outside
// 1..4 or a type at or above ASIO_SAMPLE_TYPE_COUNT answers NULL: the table is never indexed
// with an unchecked value.
AsioConverter* AsioConverterFor(BOOLEAN capture, ULONG containerBytes, ULONG asioType);

class CAsioBuffer {
public:
    CAsioBuffer();
    ~CAsioBuffer();

    // The block constructs its channels in one pool allocation.
    static void* operator new(size_t size, void* where) noexcept {
        UNREFERENCED_PARAMETER(size);
        return where;
    }
    static void operator delete(void* block, void* where) noexcept {
        UNREFERENCED_PARAMETER(block);
        UNREFERENCED_PARAMETER(where);
    }

    // Binds the channel to its block: half 0 at kernelBase / userBase, half 1 right after it,
    // each AsioSampleSize(type) * totalSamples / 2 bytes, both made silent. An odd total, a
    // type at or above ASIO_SAMPLE_TYPE_COUNT, or no owner or kernel base is refused
    // (STATUS_INVALID_PARAMETER) and the channel stays empty: type 0, no addresses, and its
    // copies move nothing.
    NTSTATUS Init(CAsioDeviceBuffer* owner, ULONG deviceChannelIndex, ULONG asioType, ULONG totalSamples,
                  PUCHAR kernelBase, PUCHAR userBase);

    // Render: the owner's non-current half, from its position in the half, into `frames` device
    // samples starting at `device`, `stride` bytes apart, with the converter for a device
    // container of `containerBytes` (1..4; anything else moves nothing). The caller bounds
    // `frames` by what is left of the half.
    VOID CopyFromAsioByContainer(ULONG containerBytes, PUCHAR device, ULONG frames, ULONG stride);
    // Capture: `frames` device samples into the owner's current half at its position in the
    // half, chosen by container the same way.
    VOID CopyToAsioByContainer(ULONG containerBytes, PUCHAR device, ULONG frames, ULONG stride);

    // What the next copy in a direction uses for a device container of `containerBytes`: the
    // table's routine (NULL outside 1..4) and the ASIO address it starts at (NULL for a channel
    // whose Init refused). The block reads them to choose a whole-frame pass.
    AsioConverter* GetConverter(BOOLEAN capture, ULONG containerBytes) const;
    PUCHAR GetNextAsioAddress(BOOLEAN capture, ULONG containerBytes) const;

    // Silence (0x96 for DSD, else 0): `count` samples at the start of the current half (at most
    // the half), or both halves whole when count is 0 or the type has no size.
    VOID ClearBuffer(ULONG count);

    // The channel's entry of the GET map; an empty channel gives an all-zero entry. The client
    // addresses fit 32 bits because the block refuses a view above 4 GB.
    VOID FillMapEntry(AsioBufferMapEntry* entry) const;

    ULONG GetDeviceChannelIndex() const { return DeviceChannelIndex; }
    ULONG GetAsioSampleType() const { return AsioSampleType; }
    ULONG GetTotalSamples() const { return TotalSamples; }
    PUCHAR GetKernelHalf(ULONG half) const { return KernelHalf[half & 1]; }
    PUCHAR GetUserHalf(ULONG half) const { return UserHalf[half & 1]; }
    // Bytes of one half.
    ULONG GetHalfBytes() const { return AsioSampleSize(AsioSampleType) * (TotalSamples / 2); }

private:
    // The dispatchers chosen by container: the ASIO address of the owner's half and position,
    // then the converter.
    VOID CopyFromAsio(AsioConverter* routine, ULONG containerBytes, PUCHAR device, ULONG frames, ULONG stride);
    VOID CopyToAsio(AsioConverter* routine, ULONG containerBytes, PUCHAR device, ULONG frames, ULONG stride);
    // The ASIO address for the owner's half `half` at its position in the half.
    PUCHAR AsioAddress(ULONG half, ULONG containerBytes) const;
    VOID Reset();

    // Converters indexed by device container bytes 1..4 (entry 0 stays empty): the unsupported
    // routines until Init puts in the table's routines for the channel's checked type.
    AsioConverter* RenderDispatch[ASIO_MAX_CONTAINER_BYTES + 1];
    AsioConverter* CaptureDispatch[ASIO_MAX_CONTAINER_BYTES + 1];
    ULONG DeviceChannelIndex;
    ULONG AsioSampleType;
    ULONG TotalSamples;
    PUCHAR KernelHalf[2];
    PUCHAR UserHalf[2];
    CAsioDeviceBuffer* Owner;

    CAsioBuffer(const CAsioBuffer&) = delete;
    CAsioBuffer& operator=(const CAsioBuffer&) = delete;
};
