// The shared ASIO block of one streaming pin: request checks, creation and user mapping, half
// switching, the block copies and Free.
#include "wave/AsioDeviceBuffer.h"

#include "common/KernelHelpers.h"
#include "common/PoolTag.h"
#include "common/Trace.h"

namespace {

constexpr ULONG AsioBlockPoolTag = POOL_TAG("USBA");
constexpr ULONG StatusBlockBytes = sizeof(AsioStatusBlock);
// The map entries carry 32-bit client addresses: the whole view must lie below 4 GB.
constexpr ULONGLONG UserViewLimit = 0x100000000ull;

BOOLEAN IsDeviceGoneStatus(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING || status == STATUS_DEVICE_NOT_CONNECTED;
}

// Bytes of the block a request needs: the status block and every channel's two halves, rounded
// up to whole pages; computed in 64 bits so that no request can wrap it.
ULONGLONG RequestBlockBytes(const AsioBufferRequest* request) {
    ULONGLONG bytes = StatusBlockBytes;
    for (ULONG i = 0; i < request->ChannelCount; ++i) {
        bytes += (ULONGLONG)AsioSampleSize(request->Channels[i].AsioSampleType) * request->BufferSamples;
    }
    return (bytes + PAGE_SIZE - 1) & ~(ULONGLONG)(PAGE_SIZE - 1);
}

}  // namespace

CAsioDeviceBuffer::CAsioDeviceBuffer()
    : ChannelCount(0),
      ChannelArray(NULL),
      PositionInHalf(0),
      HalfSamples(0),
      KernelBlock(NULL),
      UserBlock(NULL),
      Mdl(NULL),
      CurrentHalf(0),
      BlockBytes(0),
      HighestDeviceChannel(0),
      ChannelStep(0),
      OwnerProcess(NULL) {}

CAsioDeviceBuffer::~CAsioDeviceBuffer() {
    Free();
}

NTSTATUS CAsioDeviceBuffer::ValidateRequest(const AsioBufferRequest* request, ULONG requestBytes,
                                            const ASIO_STREAM_LIMITS* limits) {
    if (request == NULL || limits == NULL || requestBytes < ASIO_BUFFER_REQUEST_HEADER_BYTES) {
        TRACE_ERROR("ASIO buffers: request of %u bytes too short", requestBytes);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channels = request->ChannelCount;
    if (channels == 0 || channels > limits->Channels) {
        TRACE_ERROR("ASIO buffers: %u channels for a stream of %u", channels, limits->Channels);
        return STATUS_INVALID_PARAMETER;
    }
    if ((ULONGLONG)channels * sizeof(AsioBufferChannel) + ASIO_BUFFER_REQUEST_HEADER_BYTES > requestBytes) {
        TRACE_ERROR("ASIO buffers: %u channels do not fit a request of %u bytes", channels, requestBytes);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG samples = request->BufferSamples;
    if (samples == 0 || samples % 2 != 0) {
        TRACE_ERROR("ASIO buffers: sample count %u is not a positive even number", samples);
        return STATUS_INVALID_PARAMETER;
    }
    // Each channel's container must lie inside the device frame; the stream's containers are
    // equal, BlockAlign / Channels bytes each.
    const ULONG container = limits->BlockAlign / limits->Channels;
    if (container == 0) {
        TRACE_ERROR("ASIO buffers: block align %u for %u channels", limits->BlockAlign, limits->Channels);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG firstType = request->Channels[0].AsioSampleType;
    const BOOLEAN dsd = IsAsioDsdType(firstType);
    for (ULONG i = 0; i < channels; ++i) {
        const AsioBufferChannel& channel = request->Channels[i];
        if (channel.AsioSampleType >= ASIO_SAMPLE_TYPE_COUNT) {
            TRACE_ERROR("ASIO buffers: channel %u has sample type %u", i, channel.AsioSampleType);
            return STATUS_INVALID_PARAMETER;
        }
        // The frames per half follow the first channel's type; a DSD channel of another type
        // would be addressed past its half.
        if (dsd ? channel.AsioSampleType != firstType : IsAsioDsdType(channel.AsioSampleType)) {
            TRACE_ERROR("ASIO buffers: channel %u mixes sample types %u and %u", i, firstType, channel.AsioSampleType);
            return STATUS_INVALID_PARAMETER;
        }
        if (channel.DeviceChannelIndex >= limits->Channels ||
            ((ULONGLONG)channel.DeviceChannelIndex + 1) * container > limits->BlockAlign) {
            TRACE_ERROR("ASIO buffers: channel %u at device channel %u of %u", i, channel.DeviceChannelIndex,
                        limits->Channels);
            return STATUS_INVALID_PARAMETER;
        }
    }
    // DSD type 33 moves 4 bytes of a channel per device frame: a half must be whole frames.
    if (firstType == ASIO_SAMPLE_DSD_INT8_MSB1 && samples % 8 != 0) {
        TRACE_ERROR("ASIO buffers: DSD sample count %u is not a multiple of 8", samples);
        return STATUS_INVALID_PARAMETER;
    }
    if (RequestBlockBytes(request) > 0xFFFFFFFFull) {
        TRACE_ERROR("ASIO buffers: block for %u channels of %u samples exceeds 32 bits", channels, samples);
        return STATUS_INVALID_PARAMETER;
    }
    // The stream keeps up to three halves in its cyclic buffer at once.
    const ULONG halfFrames = firstType == ASIO_SAMPLE_DSD_INT8_MSB1 ? samples / 2 / 4 : samples / 2;
    if (3ull * halfFrames * limits->BlockAlign > limits->CyclicBufferBytes) {
        TRACE_ERROR("ASIO buffers: three halves of %u frames exceed the cyclic buffer of %u bytes", halfFrames,
                    limits->CyclicBufferBytes);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAsioDeviceBuffer::AllocateAndMapForUserSpace(const AsioBufferRequest* request, ULONG requestBytes,
                                                       const ASIO_STREAM_LIMITS* limits) {
    if (HasBlock() || KernelBlock != NULL) {
        TRACE_ERROR("ASIO buffers: the stream holds a block already");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ValidateRequest(request, requestBytes, limits);
    if (!NT_SUCCESS(status)) return status;

    // 1. The size of the block.
    const ULONG size = (ULONG)RequestBlockBytes(request);
    const ULONG channels = request->ChannelCount;

    // 2. The block itself, zeroed: every byte that holds no half stays 0.
    PUCHAR block = (PUCHAR)ExAllocatePoolWithTag(DriverPoolType, size, AsioBlockPoolTag);
    if (block == NULL) {
        TRACE_ERROR("ASIO buffers: no pool for a block of %u bytes", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, size);

    // 3. The MDL that describes it.
    PMDL mdl = IoAllocateMdl(block, size, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        TRACE_ERROR("ASIO buffers: no MDL for the block");
        ExFreePoolWithTag(block, AsioBlockPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);

    // 4. The view in the calling process. A failed mapping answers NULL (no bug check).
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, MdlMappingPriority);
    if (user == NULL) {
        TRACE_ERROR("ASIO buffers: mapping the block into the client failed");
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, AsioBlockPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if ((ULONGLONG)(ULONG_PTR)user + size > UserViewLimit) {
        TRACE_ERROR("ASIO buffers: client view at %p lies above 4 GB", user);
        MmUnmapLockedPages(user, mdl);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, AsioBlockPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // 5. The channels, in one allocation.
    CAsioBuffer* array = (CAsioBuffer*)ExAllocatePoolWithTag(DriverPoolType, (SIZE_T)channels * sizeof(CAsioBuffer),
                                                             AsioBlockPoolTag);
    if (array == NULL) {
        TRACE_ERROR("ASIO buffers: no pool for %u channels", channels);
        MmUnmapLockedPages(user, mdl);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, AsioBlockPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < channels; ++i) new (&array[i]) CAsioBuffer();

    // 6. Each channel's halves, in request order. The request was validated, so Init accepts
    // every entry.
    PUCHAR kernel = block + StatusBlockBytes;
    PUCHAR client = (PUCHAR)user + StatusBlockBytes;
    ULONG highest = 0;
    for (ULONG i = 0; i < channels; ++i) {
        const AsioBufferChannel& entry = request->Channels[i];
        array[i].Init(this, entry.DeviceChannelIndex, entry.AsioSampleType, request->BufferSamples, kernel, client);
        const ULONG step = AsioSampleSize(entry.AsioSampleType) * request->BufferSamples;
        kernel += step;
        client += step;
        if (entry.DeviceChannelIndex > highest) highest = entry.DeviceChannelIndex;
    }

    // 7. Commit. The owner is kept referenced so that Free can unmap in its context.
    PEPROCESS owner = PsGetCurrentProcess();
    ObReferenceObject(owner);
    KernelBlock = block;
    UserBlock = user;
    Mdl = mdl;
    BlockBytes = size;
    OwnerProcess = owner;
    ChannelArray = array;
    HighestDeviceChannel = highest;
    ChannelStep = (SIZE_T)AsioSampleSize(request->Channels[0].AsioSampleType) * request->BufferSamples;
    WriteULongRelease(&PositionInHalf, 0);
    WriteULongRelease(&CurrentHalf, 0);
    HalfSamples = request->BufferSamples / 2;
    ChannelCount = channels;
    AsioStatusBlock* status_block = GetStatusBlock();
    status_block->CurrentHalf = 0;
    status_block->SwitchCount = 0;
    status_block->DeviceStatus = 0;
    return STATUS_SUCCESS;
}

VOID CAsioDeviceBuffer::Publish() {
    AsioStatusBlock* statusBlock = GetStatusBlock();
    if (statusBlock == NULL) return;
    // The client clears the count as it takes a switch; the half is written first, so a client
    // that sees the count sees this half or a later one.
    WriteULongRelease(&statusBlock->CurrentHalf, CurrentHalf);
    InterlockedIncrement(reinterpret_cast<LONG volatile*>(&statusBlock->SwitchCount));
}

VOID CAsioDeviceBuffer::SetBufferIndex(ULONG half) {
    if (half > 1) {
        TRACE_ERROR("ASIO buffers: half %u refused", half);
        return;
    }
    if (half == CurrentHalf) return;
    WriteULongRelease(&PositionInHalf, 0);
    WriteULongRelease(&CurrentHalf, half);
    Publish();
}

ULONG CAsioDeviceBuffer::ToggleBufferIndex() {
    WriteULongRelease(&PositionInHalf, 0);
    WriteULongRelease(&CurrentHalf, 1 - CurrentHalf);
    Publish();
    return CurrentHalf;
}

VOID CAsioDeviceBuffer::ResetHalves() {
    AsioStatusBlock* statusBlock = GetStatusBlock();
    if (statusBlock == NULL) return;
    WriteULongRelease(&PositionInHalf, 0);
    WriteULongRelease(&CurrentHalf, 0);
    statusBlock->CurrentHalf = 0;
    statusBlock->SwitchCount = 0;
    SetBufferIndex(1);
}

ULONG CAsioDeviceBuffer::GetHalfSize() const {
    if (!HasBlock()) return 0;
    return ChannelArray[0].GetAsioSampleType() == ASIO_SAMPLE_DSD_INT8_MSB1 ? HalfSamples / 4 : HalfSamples;
}

BOOLEAN CAsioDeviceBuffer::IsDsd() const {
    return HasBlock() && IsAsioDsdType(ChannelArray[0].GetAsioSampleType());
}

ULONG CAsioDeviceBuffer::FramesLeftInHalf(ULONG frames) const {
    const ULONG halfFrames = GetHalfSize();
    const ULONG left = halfFrames > PositionInHalf ? halfFrames - PositionInHalf : 0;
    if (frames > left) {
        TRACE_ERROR("ASIO buffers: copy of %u frames with %u left in the half", frames, left);
        return left;
    }
    return frames;
}

ULONG CAsioDeviceBuffer::CheckedContainer(ULONG stride, ULONG bitsPerSample) const {
    const ULONG container = bitsPerSample / 8;
    if (((ULONGLONG)HighestDeviceChannel + 1) * container > stride) {
        TRACE_ERROR("ASIO buffers: device frame of %u bytes cannot hold channel %u of %u bytes", stride,
                    HighestDeviceChannel, container);
        return 0;
    }
    return container;
}

VOID CAsioDeviceBuffer::AdvancePosition(ULONG frames) {
    const ULONG position = PositionInHalf + frames;
    WriteULongRelease(&PositionInHalf, position >= GetHalfSize() ? 0 : position);
}

AsioFrameConverter* CAsioDeviceBuffer::WholeFrameConverter(BOOLEAN capture, ULONG container, ULONG stride) const {
    // Only a frame made of exactly the request's channels, device channel i being channel i, all
    // of one type: then every byte of the frames belongs to a channel of the request, and the
    // channels' halves lie ChannelStep apart in the block.
    if ((ULONGLONG)ChannelCount * container != stride) return NULL;
    AsioConverter* routine = ChannelArray[0].GetConverter(capture, container);
    for (ULONG i = 0; i < ChannelCount; ++i) {
        const CAsioBuffer& channel = ChannelArray[i];
        if (channel.GetDeviceChannelIndex() != i || channel.GetConverter(capture, container) != routine) return NULL;
    }
    return AsioFrameConverterFor(routine, ChannelCount);
}

VOID CAsioDeviceBuffer::CopyChannels(BOOLEAN capture, PUCHAR deviceFrames, ULONG frames, ULONG stride,
                                     ULONG bitsPerSample) {
    if (!HasBlock() || deviceFrames == NULL) return;
    const ULONG container = CheckedContainer(stride, bitsPerSample);
    if (container == 0) return;
    frames = FramesLeftInHalf(frames);
    AsioFrameConverter* whole = WholeFrameConverter(capture, container, stride);
    if (whole != NULL) {
        whole(ChannelArray[0].GetNextAsioAddress(capture, container), ChannelStep, ChannelCount, deviceFrames, frames);
        AdvancePosition(frames);
        return;
    }
    for (ULONG i = 0; i < ChannelCount; ++i) {
        CAsioBuffer& channel = ChannelArray[i];
        PUCHAR device = deviceFrames + container * channel.GetDeviceChannelIndex();
        if (capture) {
            channel.CopyToAsioByContainer(container, device, frames, stride);
        } else {
            channel.CopyFromAsioByContainer(container, device, frames, stride);
        }
    }
    AdvancePosition(frames);
}

BOOLEAN CAsioDeviceBuffer::SetDeviceStatus(NTSTATUS status) {
    if (!IsDeviceGoneStatus(status)) {
        TRACE_ERROR("ASIO buffers: stream error 0x%08x is not reported to the client", (ULONG)status);
        return FALSE;
    }
    AsioStatusBlock* statusBlock = GetStatusBlock();
    if (statusBlock == NULL) {
        TRACE_ERROR("ASIO buffers: device status 0x%08x without a block", (ULONG)status);
        return FALSE;
    }
    // Every failing completion reports, each on its own thread; the client reads it after the
    // event this report signals.
    WriteULongRelease(&statusBlock->DeviceStatus, (ULONG)status);
    return TRUE;
}

BOOLEAN CAsioDeviceBuffer::IsDeviceGone() const {
    const AsioStatusBlock* statusBlock = GetStatusBlock();
    // Written by a failing completion on its own thread (SetDeviceStatus).
    return statusBlock != NULL && ReadULongAcquire(&statusBlock->DeviceStatus) != 0;
}

VOID CAsioDeviceBuffer::UnmapUserView() {
    if (UserBlock != NULL && Mdl != NULL) {
        // A view exists only in its own process: a pin closed from elsewhere (a duplicated
        // handle, the process's handle table at exit) unmaps it there.
        if (OwnerProcess != NULL && OwnerProcess != PsGetCurrentProcess()) {
            KAPC_STATE apcState;
            KeStackAttachProcess((PRKPROCESS)OwnerProcess, &apcState);
            MmUnmapLockedPages(UserBlock, Mdl);
            KeUnstackDetachProcess(&apcState);
        } else {
            MmUnmapLockedPages(UserBlock, Mdl);
        }
    }
    UserBlock = NULL;
    if (OwnerProcess != NULL) {
        ObDereferenceObject(OwnerProcess);
        OwnerProcess = NULL;
    }
}

VOID CAsioDeviceBuffer::Free() {
    if (ChannelArray != NULL) {
        for (ULONG i = 0; i < ChannelCount; ++i) ChannelArray[i].~CAsioBuffer();
        ExFreePoolWithTag(ChannelArray, AsioBlockPoolTag);
        ChannelArray = NULL;
    }
    ChannelCount = 0;
    UnmapUserView();
    if (Mdl != NULL) {
        IoFreeMdl(Mdl);
        Mdl = NULL;
    }
    if (KernelBlock != NULL) {
        ExFreePoolWithTag(KernelBlock, AsioBlockPoolTag);
        KernelBlock = NULL;
    }
    HalfSamples = 0;
    WriteULongRelease(&PositionInHalf, 0);
    WriteULongRelease(&CurrentHalf, 0);
    BlockBytes = 0;
    HighestDeviceChannel = 0;
    ChannelStep = 0;
}
