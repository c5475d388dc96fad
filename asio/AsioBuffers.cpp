// createBuffers and disposeBuffers: the host's channel list becomes open pins whose shared ASIO
// blocks are mapped into the host process, one switch event, and the render pin's start lead.
#include "AsioDriver.h"

#include <string.h>

#include <new>

#include "AsioTrace.h"

namespace {

// The pins carry 32-bit user addresses of the halves (the blocks are mapped below 4 GB).
void* UserAddress(ULONG address) { return reinterpret_cast<void*>(static_cast<ULONG_PTR>(address)); }

}  // namespace

// Maps the I/O format and the container width to an ASIO type code. A result of -1 means no match,
// and init gives up on a negative value. DSD has a type with 32-bit words only, so DSD at 24 bits
// yields -1.
LONG CQmtAsioDriver::GetAsioSampleType() const
{
    if (ioFormat.FormatType == kASIOPCMFormat) {
        switch (bitsPerSample) {
        case 16:
            return ASIOSTInt16LSB;
        case 24:
            return ASIOSTInt24LSB;
        case 32:
            return ASIOSTInt32LSB;
        default:
            return -1;
        }
    }
    if (ioFormat.FormatType == kASIODSDFormat && bitsPerSample == 32) {
        return ASIOSTDSDInt8MSB1;
    }
    return -1;
}

void CQmtAsioDriver::BuildWaveFormat(WAVEFORMATEXTENSIBLE* format, ULONG channels, ULONG rate, ULONG bits,
                                     ULONG validBits) const
{
    // The caller passes the DSD bit rate itself. 2822400 Hz becomes 88200 Hz with 32-bit words,
    // which carries the same 2822400 bits per second per channel.
    if (ioFormat.FormatType == kASIODSDFormat && sampleType != ASIOSTDSDInt8NER8) {
        // DSD travels as 32-bit words at a 32nd of the DSD rate.
        rate /= 32;
        bits = 32;
    }
    memset(format, 0, sizeof(*format));
    format->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format->Format.nChannels = (WORD)channels;
    format->Format.nSamplesPerSec = rate;
    // Uses the width after the DSD override above, so this must stay below it. Two channels of 24
    // bits give 6 bytes a frame, and at 48000 Hz 288000 bytes per second.
    format->Format.nBlockAlign = (WORD)(channels * (bits / 8));
    format->Format.nAvgBytesPerSec = rate * format->Format.nBlockAlign;
    format->Format.wBitsPerSample = (WORD)bits;
    // The bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX: 2 for the samples union, 4 for the
    // channel mask and 16 for the subformat GUID.
    format->Format.cbSize = 22;
    format->Samples.wValidBitsPerSample = (WORD)(validBits != 0 ? validBits : bits);
    // Mono is front centre and stereo is front left plus front right; with more channels the mask
    // is 0, which assigns no speaker positions.
    format->dwChannelMask = channels == 1 ? 4 : channels == 2 ? 3 : 0;
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// Accepts NULL, so cleanup can pass pins that were never opened. The pointer comes by value: each
// caller must clear its own member afterwards, or a later ReleaseBuffers would close the same pin
// again.
void CQmtAsioDriver::ClosePin(CKsAudPin* pin)
{
    if (pin != NULL) {
        pin->ClosePin();
    }
}

CKsAudPin* CQmtAsioDriver::CreatePin(BOOL capture, ULONG channels, ULONG rate, ULONG bits)
{
    CKsAudFilter2* filter = devInfo->getCurrentSelected();
    if (filter == NULL) {
        return NULL;
    }
    WAVEFORMATEXTENSIBLE format;
    BuildWaveFormat(&format, channels, rate, bits, bits);
    CKsAudPin* pin = capture ? filter->CreateCapturePin(&format.Format) : filter->CreateRenderPin(&format.Format);
    // A refused packed 24-bit format is tried again as 24 valid bits in 32, and a refused 32-bit
    // one as packed 24. A 16-bit format gets no second try, and NULL goes back to the caller.
    if (pin == NULL && (bits == 24 || bits == 32)) {
        BuildWaveFormat(&format, channels, rate, bits == 24 ? 32 : 24, 24);
        pin = capture ? filter->CreateCapturePin(&format.Format) : filter->CreateRenderPin(&format.Format);
    }
    return pin;
}

// On TRUE the caller owns the array and frees it with delete[]; on FALSE the output pointer is
// left untouched. The count must be the number of channels the pin was just asked for.
BOOL CQmtAsioDriver::GetBufferMap(CKsAudPin* pin, ULONG count, AsioBufferMapEntry** map)
{
    if (pin == NULL || count == 0 || map == NULL) {
        return FALSE;
    }
    AsioBufferMapEntry* entries = new (std::nothrow) AsioBufferMapEntry[count];
    if (entries == NULL) {
        return FALSE;
    }
    if (FAILED(pin->GetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, entries,
                                      (ULONG)(count * sizeof(AsioBufferMapEntry))))) {
        delete[] entries;
        return FALSE;
    }
    *map = entries;
    return TRUE;
}

// Works on half-built buffers: each member here is either NULL or owned, and is cleared once
// released, so a second call does nothing. The active counts, status pointers and state are left
// to the caller.
void CQmtAsioDriver::ReleaseBuffers()
{
    delete[] outputActive;
    outputActive = NULL;
    delete[] inputActive;
    inputActive = NULL;
    ClosePin(capturePin);
    capturePin = NULL;
    ClosePin(renderPin);
    renderPin = NULL;
    // Comes after both pins are closed, because one of them was given this handle.
    if (bufferSwitchEvent != NULL) {
        CloseHandle(bufferSwitchEvent);
        bufferSwitchEvent = NULL;
    }
}

// The lead starts at 1 and grows by one with each doubling of the half from 256 base-rate samples
// up. With a multiplier of 1 and halves of 512, q is 512 and r is 8; the loop halves r to 4 and
// then 2, so the lead is 3.
ULONG CQmtAsioDriver::StartLead() const
{
    const BOOL dsd = ioFormat.FormatType == kASIODSDFormat;
    ULONG m = RateMultiplier(currentRate, dsd);
    if (dsd) {
        m *= 4;  // halfSize counts bytes in DSD
    }
    // A multiplier of 0 would divide by zero below, so it falls back to the smallest lead.
    if (m == 0) {
        return 1;
    }
    ULONG q = halfSize / m;
    if (q < 128) {
        return 1;
    }
    ULONG r = q / 64;
    ULONG lead = 1;
    while (r > 3) {
        r /= 2;
        ++lead;
    }
    return lead;
}

// Sends one pin its channels, reads the map back and hands each host entry of the direction
// its two halves. The switch event is not part of this.
BOOL CQmtAsioDriver::OpenPinBuffers(CKsAudPin* pin, BOOL input, ASIOBufferInfo* infos, LONG count, ULONG channels,
                                    AsioStatusBlock** status)
{
    // 16 bytes per channel: the record needs 8 + 8 x n, the rest stays zero.
    const ULONG requestBytes = 16 * channels;
    BYTE* raw = new (std::nothrow) BYTE[requestBytes];
    if (raw == NULL) {
        return FALSE;
    }
    memset(raw, 0, requestBytes);
    AsioBufferRequest* request = reinterpret_cast<AsioBufferRequest*>(raw);
    request->ChannelCount = channels;
    // The device is asked for both halves at once: halves of 512 make a request of 1024.
    request->BufferSamples = 2 * halfSize;
    // Counts only entries of this pin's direction. For a host list of in, out, in, the input pass
    // fills records 0 and 1 from entries 0 and 2. The channels argument must equal the number of
    // such entries, because it sizes the array written here.
    ULONG next = 0;
    for (LONG i = 0; i < count; ++i) {
        // Both sides are reduced to true or false first, so an isInput value other than 1 still
        // counts as an input.
        if ((infos[i].isInput != ASIOFalse) != (input != FALSE)) {
            continue;
        }
        request->Channels[next].AsioSampleType = (ULONG)sampleType;
        request->Channels[next].DeviceChannelIndex = (ULONG)infos[i].channelNum;
        ++next;
    }
    HRESULT hr = pin->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, NULL, 0, raw,
                                        requestBytes);
    delete[] raw;
    if (FAILED(hr)) {
        AsioTrace("%s buffers refused\n", input ? "[CAP]" : "[REN]");
        return FALSE;
    }
    // The map exists only after the request above was accepted, so the order of set and get
    // matters. On failure the pin stays open, and CreateBuffersLocked closes it through
    // ReleaseBuffers.
    AsioBufferMapEntry* map = NULL;
    if (!GetBufferMap(pin, channels, &map)) {
        return FALSE;
    }
    // The second pass must skip entries exactly as the first did, since map entries are matched to
    // host entries by position alone.
    next = 0;
    for (LONG i = 0; i < count; ++i) {
        if ((infos[i].isInput != ASIOFalse) != (input != FALSE)) {
            continue;
        }
        infos[i].buffers[0] = UserAddress(map[next].UserHalf0);
        infos[i].buffers[1] = UserAddress(map[next].UserHalf1);
        ++next;
    }
    *status = reinterpret_cast<AsioStatusBlock*>(static_cast<BYTE*>(UserAddress(map[0].UserHalf0)) -
                                                  sizeof(AsioStatusBlock));
    // Freed only after the status address was taken from entry 0: the status block lies directly
    // in front of that channel's first half.
    delete[] map;
    return TRUE;
}

ASIOError CQmtAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                        ASIOCallbacks* host)
{
    CObjectLockHold hold(objectLock);
    return CreateBuffersLocked(bufferInfos, numChannels, bufferSize, host);
}

// Needs the object lock held. State moves to prepared only at the very end, and a failure after
// the flag arrays are allocated goes through ReleaseBuffers, so no half-made set of buffers
// remains.
ASIOError CQmtAsioDriver::CreateBuffersLocked(ASIOBufferInfo* infos, LONG count, LONG bufferSize,
                                              ASIOCallbacks* host)
{
    LONG minSize = (LONG)GetMinBufferSize();
    LONG maxSize = (LONG)GetMaxBufferSize();
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (infos == NULL || host == NULL || count <= 0 || count > (LONG)numInputs + (LONG)numOutputs) {
        return ASE_InvalidParameter;
    }
    if (buffersStale) {
        return ASE_InvalidParameter;
    }
    // Pins opened over open pins would leak them and their shared blocks: a running stream
    // must be stopped first, and buffers that exist are released before new ones are made.
    if (state == AsioStateRunning) {
        return ASE_InvalidMode;
    }
    if (state == AsioStatePrepared) {
        DisposeBuffersLocked();
    }
    // A rate that was chosen but not yet committed is applied before any pin is opened at
    // currentRate.
    if (currentRate != committedRate) {
        ASIOError result = SetSampleRateLocked((double)currentRate);
        if (result != ASE_OK) {
            return result;
        }
    }
    LoadDeviceSettings();
    // Checked a second time because LoadDeviceSettings may have just changed the channel counts.
    if (count > (LONG)numInputs + (LONG)numOutputs) {
        return ASE_InvalidParameter;
    }
    // The host counts DSD in one-bit samples, while the limits count 32-bit words; both are turned
    // into bytes. A request for 4096 samples becomes 512 bytes, and a limit of 128 words also
    // becomes 512. The multiple of 32 keeps whole words.
    if (sampleType == ASIOSTDSDInt8LSB1 || sampleType == ASIOSTDSDInt8MSB1) {
        if (bufferSize % 32 != 0) {
            return ASE_InvalidParameter;
        }
        minSize *= 4;
        maxSize *= 4;
        bufferSize /= 8;
    }
    pendingRate = 0.0;
    if (bufferSize < minSize || bufferSize > maxSize) {
        // The host asking for a size it was not offered is told to start over, through the
        // callbacks it just passed (none are kept yet).
        callbacks = host;
        RequestReset();
        callbacks = NULL;
        return ASE_InvalidMode;
    }
    halfSize = (ULONG)bufferSize;
    ChangeSettings();

    // The flags are indexed by device channel, not by position in the host's list, and the
    // trailing parentheses zero them, which the duplicate check below relies on.
    if (numInputs > 0) {
        inputActive = new (std::nothrow) LONG[numInputs]();
    }
    if (numOutputs > 0) {
        outputActive = new (std::nothrow) LONG[numOutputs]();
    }
    if ((numInputs > 0 && inputActive == NULL) || (numOutputs > 0 && outputActive == NULL)) {
        ReleaseBuffers();
        return ASE_NoMemory;
    }
    activeInputs = activeOutputs = 0;
    for (LONG i = 0; i < count; ++i) {
        const BOOL input = infos[i].isInput != ASIOFalse;
        const LONG channel = infos[i].channelNum;
        const LONG limit = input ? numInputs : numOutputs;
        LONG* flags = input ? inputActive : outputActive;
        // The range is tested before the flag is read. With two inputs, channel 2 is out of range,
        // and a second entry for channel 0 finds its flag already set; both end the call.
        if (channel < 0 || channel >= limit || flags[channel] != 0) {
            ReleaseBuffers();
            activeInputs = activeOutputs = 0;
            return ASE_InvalidMode;
        }
        flags[channel] = 1;
        if (input) {
            ++activeInputs;
        } else {
            ++activeOutputs;
        }
    }

    BOOL ok = TRUE;
    AsioStatusBlock* status = NULL;
    if (activeInputs > 0) {
        // The pin is opened with all the device's channels, even when the host asked for a few;
        // only the buffer request is limited to the active ones.
        capturePin = CreatePin(TRUE, numInputs, currentRate, bitsPerSample);
        ok = capturePin != NULL && OpenPinBuffers(capturePin, TRUE, infos, count, activeInputs, &status);
        captureStatus = ok ? status : NULL;
        if (ok) {
            // An auto-reset event that starts unsignalled, so one signal releases one wait.
            // Windows handles have 32 significant bits, so narrowing the value to a ULONG loses
            // nothing.
            bufferSwitchEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
            ULONG handle = (ULONG)(ULONG_PTR)bufferSwitchEvent;
            ok = bufferSwitchEvent != NULL &&
                 SUCCEEDED(capturePin->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT,
                                                         NULL, 0, &handle, sizeof(handle)));
        }
    }
    if (ok && activeOutputs > 0) {
        renderPin = CreatePin(FALSE, numOutputs, currentRate, bitsPerSample);
        ok = renderPin != NULL && OpenPinBuffers(renderPin, FALSE, infos, count, activeOutputs, &status);
        renderStatus = ok ? status : NULL;
        // One event serves the whole stream: the render pin receives it only if there is no
        // capture pin to carry it.
        if (ok && activeInputs == 0) {
            bufferSwitchEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
            ULONG handle = (ULONG)(ULONG_PTR)bufferSwitchEvent;
            ok = bufferSwitchEvent != NULL &&
                 SUCCEEDED(renderPin->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT,
                                                        NULL, 0, &handle, sizeof(handle)));
        }
        if (ok) {
            ULONG lead = StartLead();
            ok = SUCCEEDED(renderPin->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_DELAY,
                                                        NULL, 0, &lead, sizeof(lead)));
        }
    }
    if (!ok) {
        ReleaseBuffers();
        activeInputs = activeOutputs = 0;
        // These point into blocks mapped through the pins that were just closed, so they must not
        // outlive them.
        captureStatus = renderStatus = NULL;
        return ASE_NoMemory;
    }

    // Only the pointer is kept, so the host's callback structure must stay valid until the buffers
    // are disposed of.
    callbacks = host;
    InterlockedExchange(&hostReportsOutput, 0);
    LONG timeInfo = host->asioMessage != NULL ? host->asioMessage(kAsioSupportsTimeInfo, 0, NULL, NULL) : 0;
    memset(&asioTime, 0, sizeof(asioTime));
    useTimeInfo = timeInfo != 0 ? TRUE : FALSE;
    if (useTimeInfo) {
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.sampleRate = (double)currentRate;
        asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        asioTime.timeCode.speed = 1.0;
        asioTime.timeCode.flags = kTcValid | kTcRunning;
    }
    // When several handles are signalled, a Windows wait for any of them reports the lowest index,
    // so in slot 0 the stop event wins over a buffer switch.
    switchHandles[0] = g_StreamStopEvent;
    switchHandles[1] = bufferSwitchEvent;
    state = AsioStatePrepared;
    AsioTrace("createBuffers: %lu inputs, %lu outputs, %lu per half\n", (unsigned long)activeInputs,
              (unsigned long)activeOutputs, (unsigned long)halfSize);
    return ASE_OK;
}

ASIOError CQmtAsioDriver::disposeBuffers()
{
    CObjectLockHold hold(objectLock);
    return DisposeBuffersLocked();
}

// Needs the object lock held and works from the prepared state only, so a running stream has to be
// stopped first.
ASIOError CQmtAsioDriver::DisposeBuffersLocked()
{
    if (state != AsioStatePrepared) {
        return ASE_NotPresent;
    }
    // A stream thread that outlived its stop must be gone before its halves are unmapped.
    JoinRetiredThreads(INFINITE);
    // The lock was let go while waiting: another of the host's threads may have started the
    // stream (or disposed of the buffers) meanwhile.
    if (state != AsioStatePrepared) {
        return ASE_NotPresent;
    }
    if (capturePin != NULL) {
        ClosePin(capturePin);
        capturePin = NULL;
    }
    activeInputs = 0;
    captureStatus = NULL;
    if (renderPin != NULL) {
        ClosePin(renderPin);
        renderPin = NULL;
    }
    activeOutputs = 0;
    renderStatus = NULL;
    callbacks = NULL;
    // Drops the copies of the handles before ReleaseBuffers closes the switch event. The stop
    // event is shared by the process and stays open.
    switchHandles[0] = switchHandles[1] = NULL;
    useTimeInfo = FALSE;
    memset(&asioTime, 0, sizeof(asioTime));
    // Both pins are already closed and cleared here, so this frees just the flag arrays and the
    // event.
    ReleaseBuffers();
    buffersStale = FALSE;
    state = AsioStateInitialized;
    return ASE_OK;
}
