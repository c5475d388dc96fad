// The sample rate, the DSD mode and the future() selectors. A rate change is written to the
// shared settings (the control panel follows), sent to the kernel driver as its default rate,
// and while streaming carried out by stopping, re-formatting the open pins and starting again.
#include "AsioDriver.h"

#include <string.h>

#include "AsioTrace.h"
#include "StdReg.h"

void CQmtAsioDriver::ChangeSettings()
{
    if (sampleType == ASIOSTDSDInt8LSB1 || sampleType == ASIOSTDSDInt8MSB1) {
        hostBufferSize = halfSize * 8;  // bytes to DSD samples
    } else if (sampleType == ASIOSTDSDInt8NER8) {
        AsioTrace("one DSD sample per byte is not offered\n");
    } else {
        hostBufferSize = halfSize;
    }
}

BOOL CQmtAsioDriver::IsSampleRateSupported(double rate) const
{
    if (ioFormat.FormatType == kASIODSDFormat) {
        if (sampleType == ASIOSTDSDInt8NER8) {
            return FALSE;
        }
        for (const RateItem& item : DsdRateTable) {
            if ((double)item.rate == rate) {
                return TRUE;
            }
        }
        return FALSE;
    }
    if (rate < (double)minRate || rate > (double)maxRate) {
        return FALSE;
    }
    for (const RateItem& item : PcmRateTable) {
        if ((double)item.rate == rate) {
            return TRUE;
        }
    }
    return FALSE;
}

HRESULT CQmtAsioDriver::SetDeviceSampleRate(ULONG rate)
{
    CKsAudFilter2* filter = devInfo->getCurrentSelected();
    if (filter == NULL) {
        return E_FAIL;
    }
    if (ioFormat.FormatType == kASIODSDFormat) {
        if (sampleType != ASIOSTDSDInt8LSB1 && sampleType != ASIOSTDSDInt8MSB1) {
            return E_NOTIMPL;
        }
        rate /= 32;
    }
    return filter->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, NULL, 0, &rate,
                                     sizeof(rate));
}

BOOL CQmtAsioDriver::SetDsdMode()
{
    CKsAudFilter2* filter = devInfo->getCurrentSelected();
    if (filter == NULL || !dsdCapable) {
        return FALSE;
    }
    USHORT mode = ioFormat.FormatType == kASIODSDFormat ? 1 : 0;
    return SUCCEEDED(filter->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE, &mode,
                                               sizeof(mode)))
               ? TRUE
               : FALSE;
}

BOOL CQmtAsioDriver::changeSamplingRate(double rate)
{
    if (state == AsioStateRunning) {
        return FALSE;
    }
    // A pin that keeps its old format would stream at the old rate: a failure of either step
    // fails the change.
    if (capturePin != NULL) {
        WAVEFORMATEXTENSIBLE format;
        BuildWaveFormat(&format, numInputs, (ULONG)rate, bitsPerSample, bitsPerSample);
        if (FAILED(capturePin->SetFormat(&format.Format)) || FAILED(capturePin->SetFormatDynamic(&format.Format))) {
            return FALSE;
        }
    }
    if (renderPin != NULL) {
        WAVEFORMATEXTENSIBLE format;
        BuildWaveFormat(&format, numOutputs, (ULONG)rate, bitsPerSample, bitsPerSample);
        if (FAILED(renderPin->SetFormat(&format.Format)) || FAILED(renderPin->SetFormatDynamic(&format.Format))) {
            return FALSE;
        }
    }
    return TRUE;
}

ASIOError CQmtAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    CObjectLockHold hold(objectLock);
    return SetSampleRateLocked(sampleRate);
}

ASIOError CQmtAsioDriver::SetSampleRateLocked(double rate)
{
    if (state == AsioStateLoaded) {
        return ASE_NotPresent;
    }
    if (rate == 0.0) {
        return ASE_InvalidMode;
    }
    if (rateLock != 0) {
        return rate == (double)currentRate ? ASE_OK : ASE_NoClock;
    }
    if (!IsSampleRateSupported(rate)) {
        return ASE_NoClock;
    }
    if (!WaitDeviceAccess()) {
        return ASE_HWMalfunction;
    }
    ULONG next = (ULONG)rate;
    ASIOError result = ASE_OK;
    if (rate == (double)currentRate && currentRate == committedRate) {
        ReleaseMutex(deviceAccessMutex);
        return ASE_OK;
    }
    if (state != AsioStateRunning) {
        if (state == AsioStatePrepared) {
            buffersStale = TRUE;  // the host must create its buffers again
        }
        WriteStdRegValue(StdRegIdSamplingRate, &next, sizeof(next));
        committedRate = next;
        SetDeviceSampleRate(next);
        currentRate = next;
        ChangeSettings();
    } else {
        WriteStdRegValue(StdRegIdSamplingRate, &next, sizeof(next));
        committedRate = next;
        pendingRate = (double)next;
        StopInternal(TRUE);
        if (!changeSamplingRate((double)next)) {
            ULONG old = currentRate;
            WriteStdRegValue(StdRegIdSamplingRate, &old, sizeof(old));
            pendingRate = 0.0;
            committedRate = old;
            // The pins may hold the new format in part: put them back as they were.
            changeSamplingRate((double)old);
            RequestReset();
            result = ASE_NotPresent;
        } else {
            currentRate = next;
            SetDeviceSampleRate(next);
            if (PinsGone()) {
                // The kernel withdrew the filter the pins belong to and registered it anew for
                // the new rate: they can only close. The host creates its buffers again, on
                // the new filter.
                buffersStale = TRUE;
                RequestReset();
            } else if (StartInternal(TRUE) != ASE_OK) {
                // The stream stays stopped: the host must rebuild it.
                RequestReset();
                result = ASE_HWMalfunction;
            }
        }
    }
    ReleaseMutex(deviceAccessMutex);
    return result;
}

ASIOError CQmtAsioDriver::SetIoFormat(const ASIOIoFormat* format)
{
    if (format == NULL || (format->FormatType != kASIOPCMFormat && format->FormatType != kASIODSDFormat) ||
        (format->FormatType == kASIODSDFormat && !dsdCapable)) {
        return ASE_InvalidParameter;
    }
    const ASIOIoFormat previous = ioFormat;
    const LONG previousType = sampleType;
    ioFormat = *format;
    sampleType = GetAsioSampleType();
    if (sampleType < 0) {
        // A refused format leaves the one in force.
        ioFormat = previous;
        sampleType = previousType;
        return ASE_InvalidParameter;
    }
    ChangeSettings();
    if (state == AsioStatePrepared && previous.FormatType != ioFormat.FormatType) {
        buffersStale = TRUE;
    }
    return ASE_SUCCESS;
}

ASIOError CQmtAsioDriver::future(LONG selector, void* opt)
{
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead = TRUE;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead = FALSE;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioSetIoFormat: {
        CObjectLockHold hold(objectLock);
        return SetIoFormat(static_cast<const ASIOIoFormat*>(opt));
    }
    case kAsioGetIoFormat:
        if (opt == NULL) {
            return ASE_InvalidParameter;
        }
        memcpy(opt, &ioFormat, sizeof(ioFormat));
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat: {
        const ASIOIoFormat* format = static_cast<const ASIOIoFormat*>(opt);
        if (format == NULL) {
            return ASE_InvalidParameter;
        }
        if (format->FormatType == kASIOPCMFormat || (format->FormatType == kASIODSDFormat && dsdCapable)) {
            return ASE_SUCCESS;
        }
        return ASE_InvalidParameter;
    }
    default:
        return ASE_InvalidParameter;
    }
}
