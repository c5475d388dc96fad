// CAsioDeviceBuffer: the shared ASIO block of one streaming pin. One allocation of non-paged memory
// holds the AsioStatusBlock and, per requested channel, two halves of samples in the client's
// ASIO type; it is mapped into the client's process so that the host reads and writes the
// halves in place.
//
// Block layout (offsets identical in kernel and client addresses): the 16-byte status block,
// then channel 0 half 0, channel 0 half 1, channel 1 half 0, ... in request order, each half
// AsioSampleSize(type) * BufferSamples / 2 bytes; the size is rounded up to whole pages and
// every byte that holds no half is 0.
//
// Every field of the request comes from an arbitrary user process: ValidateRequest checks them
// all against the stream before anything is allocated, and the block never trusts what the
// client writes into the status block (the kernel keeps its own current half).
//
// Creation and Free run at passive level. The copies and the half changes run inside the
// stream's guarded service pass (or under the adapter's engine lock), never concurrently with
// creation or Free.
#pragma once

#include <wdm.h>

#include <UsbAudioPrivate.h>
#include "wave/AsioBuffer.h"

// What a request is checked against: the stream's format and cyclic buffer.
typedef struct {
    ULONG Channels;            // channels of a device frame
    ULONG BlockAlign;          // bytes of a device frame
    ULONG CyclicBufferBytes;   // the stream's cyclic buffer
} ASIO_STREAM_LIMITS;

class CAsioDeviceBuffer {
public:
    CAsioDeviceBuffer();
    ~CAsioDeviceBuffer();   // frees everything

    // Checks a request of `requestBytes` bytes (kernel memory holding the caller's instance
    // data) against the stream: at least one channel and no more than the stream has; the
    // header and all entries inside requestBytes (computed in 64 bits); BufferSamples > 0 and
    // even, a multiple of 8 when a channel is DSD type 33; every type below the table's columns,
    // all PCM or all DSD (a DSD request of one type); every device channel index below the
    // stream's channels with its container inside the block align; the block size within 32
    // bits; three halves within the cyclic buffer. STATUS_SUCCESS or STATUS_INVALID_PARAMETER.
    static NTSTATUS ValidateRequest(const AsioBufferRequest* request, ULONG requestBytes,
                                    const ASIO_STREAM_LIMITS* limits);

    // Validates (as above), then creates the block in the calling process: pool "USBA", MDL,
    // user mapping (refused above 4 GB: the map entries carry 32-bit addresses), channels.
    // STATUS_SUCCESS; STATUS_INVALID_PARAMETER for a refused request or when a block exists
    // already; STATUS_INSUFFICIENT_RESOURCES when pool, MDL or mapping fail or the view lies
    // above 4 GB. A failure leaves nothing allocated and nothing mapped. On success the current
    // half is 0 and the status block all zero; the caller then sets half 1.
    NTSTATUS AllocateAndMapForUserSpace(const AsioBufferRequest* request, ULONG requestBytes,
                                        const ASIO_STREAM_LIMITS* limits);

    // Makes `half` (0 or 1) current. The same half changes nothing; a change resets the position
    // in the half and, with a block, publishes CurrentHalf and adds 1 to SwitchCount. Any other
    // value is refused with an error trace.
    VOID SetBufferIndex(ULONG half);
    // Flips the current half (publishing as above) and returns the new one.
    ULONG ToggleBufferIndex();
    // Back to where a new block starts: nothing moved in the half, half 1 current (the kernel
    // works on half 0 first) and published once. Without a block nothing changes.
    VOID ResetHalves();

    // Device frames per half: HalfSamples, or HalfSamples / 4 when the first channel is DSD type
    // 33 (one device word carries 4 bytes of each DSD channel). 0 without a block.
    ULONG GetHalfSize() const;
    // TRUE when the first channel is of DSD type 32 or 33.
    BOOLEAN IsDsd() const;

    // Capture: `frames` device frames (`stride` bytes apart, `bitsPerSample` per sample) into the
    // current half of every channel at the position in the half; render: the non-current half of
    // every channel into the device frames. The position advances and wraps to 0 at the end of
    // the half. Frames beyond the end of the half, or a device frame too small for a channel's
    // container, are not moved.
    VOID CopyToAsio(PUCHAR deviceFrames, ULONG frames, ULONG stride, ULONG bitsPerSample) {
        CopyChannels(TRUE, deviceFrames, frames, stride, bitsPerSample);
    }
    VOID CopyFromAsio(PUCHAR deviceFrames, ULONG frames, ULONG stride, ULONG bitsPerSample) {
        CopyChannels(FALSE, deviceFrames, frames, stride, bitsPerSample);
    }

    // Records a device-gone status (STATUS_NO_SUCH_DEVICE, STATUS_DELETE_PENDING,
    // STATUS_DEVICE_NOT_CONNECTED) in the status block; any other status, or no block, is only
    // traced. Returns TRUE when the status was written.
    BOOLEAN SetDeviceStatus(NTSTATUS status);
    // A device-gone status was recorded: no more halves will play.
    BOOLEAN IsDeviceGone() const;

    // Unmaps the client view (in the owner process's context when called from another process),
    // frees the MDL, the channels and the block; the object is empty afterwards.
    VOID Free();

    // ---- what the stream reads ------------------------------------------------------------
    BOOLEAN HasBlock() const { return ChannelCount != 0; }
    ULONG GetChannelCount() const { return ChannelCount; }
    // Channel `index` in request order, NULL when out of range.
    CAsioBuffer* GetChannel(ULONG index) const { return index < ChannelCount ? &ChannelArray[index] : NULL; }
    // The status block in kernel space; NULL without a block.
    AsioStatusBlock* GetStatusBlock() const { return (AsioStatusBlock*)KernelBlock; }
    // The block's address in the client process; NULL without a block.
    PVOID GetUserBlock() const { return UserBlock; }
    // Bytes of the block (whole pages); 0 without a block.
    ULONG GetBlockBytes() const { return BlockBytes; }
    // The render side of a duplex client follows the capture block's half and position from its
    // own thread: both are written single-copy atomic.
    ULONG GetCurrentHalf() const { return ReadULongAcquire(&CurrentHalf); }
    ULONG GetPositionInHalf() const { return ReadULongAcquire(&PositionInHalf); }
    ULONG GetHalfSamples() const { return HalfSamples; }

private:
    // The block copy of either direction: every channel at its place in the device frame.
    VOID CopyChannels(BOOLEAN capture, PUCHAR deviceFrames, ULONG frames, ULONG stride, ULONG bitsPerSample);
    // The whole-frame form of the copy, when the device frame is exactly the request's channels
    // in order and of one converting type; NULL means one converter call per channel.
    AsioFrameConverter* WholeFrameConverter(BOOLEAN capture, ULONG container, ULONG stride) const;
    // Unmaps the client view in the owner's context and drops the owner reference.
    VOID UnmapUserView();
    VOID Publish();
    // Frames of the half that a copy of `frames` may still move.
    ULONG FramesLeftInHalf(ULONG frames) const;
    VOID AdvancePosition(ULONG frames);
    // Container bytes of a copy, 0 when the device frame cannot hold every channel's sample.
    ULONG CheckedContainer(ULONG stride, ULONG bitsPerSample) const;

    ULONG ChannelCount;
    CAsioBuffer* ChannelArray;
    ULONG PositionInHalf;
    ULONG HalfSamples;
    PUCHAR KernelBlock;
    PVOID UserBlock;
    PMDL Mdl;
    ULONG CurrentHalf;
    // Beyond the fields above: the block's size, the highest device channel index of the
    // request (for the per-copy container check), the channel step, and the process the view
    // lives in (referenced while mapped) so that it is unmapped there.
    ULONG BlockBytes;
    ULONG HighestDeviceChannel;
    // Bytes from one channel's halves to the next one's when all channels are of the first
    // channel's type (the whole-frame copies rely on it).
    SIZE_T ChannelStep;
    PEPROCESS OwnerProcess;

    CAsioDeviceBuffer(const CAsioDeviceBuffer&) = delete;
    CAsioDeviceBuffer& operator=(const CAsioDeviceBuffer&) = delete;
};
