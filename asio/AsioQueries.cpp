// The IASIO queries: channels, latencies, buffer sizes, rates, the clock source, the sample
// position and the channel information. They read the object's fields; none talks to the device.
// Those the settings-watch thread changes are read under the object lock; the sample position
// has its own sequence, for a host that asks from its buffer switch.
#include "AsioDriver.h"
#include "AsioLatency.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// In DSD mode the result counts units of 32 DSD samples, which getBufferSize multiplies out.
ULONG CQmtAsioDriver::GetBufferSizeFromIndex(ULONG index) const
{
    return BufferSizeFromIndex(index, currentRate, ioFormat.FormatType == kASIODSDFormat);
}

ASIOError CQmtAsioDriver::getChannels(LONG* numInputChannels, LONG* numOutputChannels)
{
    CObjectLockHold hold(objectLock);
    // The state is tested before the pointers, so a driver not yet initialized answers
    // ASE_NotPresent even for null arguments.
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (numInputChannels == NULL || numOutputChannels == NULL) {
        return ASE_InvalidParameter;
    }
    *numInputChannels = numInputs;
    *numOutputChannels = numOutputs;
    return ASE_OK;
}

ASIOError CQmtAsioDriver::getLatencies(LONG* inputLatency, LONG* outputLatency)
{
    CObjectLockHold hold(objectLock);
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (inputLatency == NULL || outputLatency == NULL) {
        return ASE_InvalidParameter;
    }
    // Uses hostBufferSize, which ChangeSettings derives from the half buffer in force, not the
    // size the panel's index now stands for. At 44100 Hz with 64 frames the input side is 44.1 +
    // 64 + 512, cut to 620.
    ComputeAsioLatencies(currentRate, hostBufferSize, ioFormat.FormatType == kASIODSDFormat, inputLatency,
                         outputLatency);
    return ASE_OK;
}

ASIOError CQmtAsioDriver::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity)
{
    CObjectLockHold hold(objectLock);
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (minSize == NULL || maxSize == NULL || preferredSize == NULL || granularity == NULL) {
        return ASE_InvalidParameter;
    }
    ULONG size = GetBufferSizeFromIndex(bufferSizeIndex);
    if (ioFormat.FormatType == kASIODSDFormat) {
        if (sampleType == ASIOSTDSDInt8NER8) {
            return ASE_NotPresent;
        }
        // From 32-sample units to the DSD samples a host counts: 64 becomes 2048.
        size *= 32;
    }
    // The host is offered exactly one size: the one chosen in the control panel.
    *minSize = *maxSize = *preferredSize = (LONG)size;
    *granularity = 0;
    return ASE_OK;
}

ASIOError CQmtAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    CObjectLockHold hold(objectLock);
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    // While the rate is locked, even a supported rate is refused unless it is the current one:
    // locked at 48000, a query for 44100 gives ASE_NoClock.
    if (rateLock != 0) {
        return sampleRate == (double)currentRate ? ASE_OK : ASE_NoClock;
    }
    return IsSampleRateSupported(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError CQmtAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    CObjectLockHold hold(objectLock);
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (sampleRate == NULL) {
        return ASE_InvalidParameter;
    }
    // SetSampleRateLocked sets pendingRate while it switches a running stream, so a host that asks
    // during the switch already hears the new rate. It is read once, so that the test and the
    // answer use the same value.
    double pending = pendingRate;
    *sampleRate = pending > 0.0 && pending != (double)currentRate ? pending : (double)currentRate;
    return ASE_OK;
}

ASIOError CQmtAsioDriver::getClockSources(ASIOClockSource* clocks, LONG* numSources)
{
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    // numSources is only written, never read as a capacity: the caller's array needs room for one
    // entry.
    if (clocks == NULL || numSources == NULL) {
        return ASE_InvalidParameter;
    }
    memset(&clocks[0], 0, sizeof(clocks[0]));
    clocks[0].index = 0;
    // -1 ties the clock to no channel and no group.
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    snprintf(clocks[0].name, sizeof(clocks[0].name), "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError CQmtAsioDriver::setClockSource(LONG reference)
{
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    // Only index 0, the one source getClockSources lists, can be chosen.
    if (reference != 0) {
        return ASE_NotPresent;
    }
    // Reported once with the next bufferSwitchTimeInfo.
    InterlockedOr((LONG volatile*)&asioTime.timeInfo.flags, kClockSourceChanged);
    return ASE_OK;
}

ASIOError CQmtAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (sPos == NULL || tStamp == NULL) {
        return ASE_InvalidParameter;
    }
    double position = 0.0;
    ULONGLONG stamp = 0;
    // Position and time stamp are fetched by one call, so that they belong together. This runs
    // without the object lock, and a host may call it from its buffer switch.
    ReadPosition(&position, &stamp);
    SplitAsioTime(stamp, &tStamp->hi, &tStamp->lo);
    // The cast drops any fraction of a sample; the count is then split into two halves like the
    // time stamp.
    SplitAsioTime((ULONGLONG)position, &sPos->hi, &sPos->lo);
    return ASE_OK;
}

// The caller fills in channel and isInput; the other fields are written here. Up to the name it
// works without the object lock.
ASIOError CQmtAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (info == NULL || info->channel < 0) {
        return ASE_InvalidParameter;
    }
    const BOOL input = info->isInput != ASIOFalse;
    const LONG count = input ? numInputs : numOutputs;
    if (info->channel >= count) {
        return ASE_InvalidParameter;
    }
    info->type = sampleType;
    info->channelGroup = 0;
    info->isActive = ASIOFalse;
    // Before buffers exist no channel can be active. Afterwards the flag array of the channel's
    // direction, indexed by channel number, decides.
    if (state != AsioStateInitialized) {
        const LONG* flags = input ? inputActive : outputActive;
        const ULONG active = input ? activeInputs : activeOutputs;
        if (flags != NULL && active > 0 && flags[info->channel] != 0) {
            info->isActive = ASIOTrue;
        }
    }

    char base[32] = {};
    // The watch thread may select another device meanwhile.
    CObjectLockHold hold(objectLock);
    CKsAudFilter2* filter = devInfo->getCurrentSelected();
    if (filter != NULL) {
        // At most 31 bytes of the friendly name; a character that does not convert ends it.
        const WCHAR* name = filter->GetFriendlyName();
        size_t used = 0;
        for (size_t i = 0; name[i] != L'\0'; ++i) {
            char bytes[16];
            int n = wctomb(bytes, name[i]);
            // The last byte of base stays free for the terminator. A multibyte character that
            // would not fit whole is left out rather than split.
            if (n <= 0 || used + (size_t)n > sizeof(base) - 1) {
                break;
            }
            memcpy(base + used, bytes, (size_t)n);
            used += (size_t)n;
        }
        base[used] = '\0';
    }
    const char* start = base;
    // Skips leading digits, dashes and spaces, such as the number Windows puts before the name of
    // a second like device: "2- Speakers" becomes "Speakers". A name made only of these leaves an
    // empty text.
    while (*start == '-' || *start == ' ' || (*start >= '0' && *start <= '9')) {
        ++start;
    }
    const char* direction = input ? "In" : "Out";
    // Channels count from 0 in ASIO but from 01 in the displayed name.
    const int number = info->channel + 1;
    // Formatted with room to spare, then cut to the record's 31 characters and terminator.
    char name[64];
    // The 7 is the length of " Out 01". A name of 24 characters gives 31 and just fits the 32-byte
    // field with its terminator. A longer one keeps 21 characters plus three dots, again 24, so
    // the direction and a two-digit number survive.
    if (strlen(start) + 7 < sizeof(info->name)) {
        snprintf(name, sizeof(name), "%s %s %02d", start, direction, number);
    } else {
        snprintf(name, sizeof(name), "%.21s... %s %02d", start, direction, number);
    }
    size_t n = strnlen(name, sizeof(info->name) - 1);
    memcpy(info->name, name, n);
    info->name[n] = '\0';
    return ASE_OK;
}
