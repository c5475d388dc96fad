#include "KsAudFilter.h"

#include <new>
#include <string.h>

// ---- CKsAudFilter ------------------------------------------------------------------------

CKsAudFilter::CKsAudFilter(LPCWSTR devicePath, HRESULT* result) : CKsFilter(devicePath, result) {}

HRESULT CKsAudFilter::EnumeratePins()
{
    ULONG count = 0;
    ULONG returned = 0;
    if (SUCCEEDED(GetPinPropertySimple(0, KSPROPERTY_PIN_CTYPES, &count, sizeof(count), &returned)) &&
        returned == sizeof(count)) {
        for (ULONG id = 0; id < count; ++id) {
            ULONG communication = 0;
            returned = 0;
            if (FAILED(GetPinPropertySimple(id, KSPROPERTY_PIN_COMMUNICATION, &communication, sizeof(communication),
                                            &returned)) ||
                returned != sizeof(communication)) {
                continue;
            }
            if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_SOURCE &&
                communication != KSPIN_COMMUNICATION_BOTH) {
                continue;
            }
            ULONG dataFlow = 0;
            returned = 0;
            if (FAILED(GetPinPropertySimple(id, KSPROPERTY_PIN_DATAFLOW, &dataFlow, sizeof(dataFlow), &returned)) ||
                returned != sizeof(dataFlow)) {
                continue;
            }
            HRESULT hr = S_OK;
            CKsAudPin* pin = NULL;
            if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_IN) {
                pin = new (std::nothrow) CKsAudRenPin(this, id, &hr);
            } else if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_OUT) {
                pin = new (std::nothrow) CKsAudCapPin(this, id, &hr);
            } else {
                pin = new (std::nothrow) CKsAudPin(this, id, &hr);
            }
            if (pin != NULL && FAILED(hr)) {
                delete pin;
                continue;
            }
            if (pin == NULL || m_pins.AddTail(pin) == NULL) {
                delete pin;
                DestroyLists();
                return E_OUTOFMEMORY;
            }
        }
    }
    ClassifyPins();
    if (m_renderSink.IsEmpty() && m_captureSource.IsEmpty() && m_captureSink.IsEmpty() && m_renderSource.IsEmpty()) {
        return E_FAIL;
    }
    return S_OK;
}

// ---- CKsAudFilter2 -----------------------------------------------------------------------

CKsAudFilter2::CKsAudFilter2(LPCWSTR devicePath, HRESULT* result) : CKsAudFilter(devicePath, result)
{
    memset(m_friendlyName, 0, sizeof(m_friendlyName));
    memset(m_instanceId, 0, sizeof(m_instanceId));
    memset(m_devicePath, 0, sizeof(m_devicePath));
}

BOOL CKsAudFilter2::SetFriendlyName(LPCWSTR text)
{
    return CopyBounded(m_friendlyName, KS_FRIENDLY_NAME_CHARS, text);
}

BOOL CKsAudFilter2::SetDeviceInstanceId(LPCWSTR text)
{
    return CopyBounded(m_instanceId, KS_INSTANCE_ID_CHARS, text);
}

BOOL CKsAudFilter2::SetDevicePath(LPCWSTR text)
{
    return CopyBounded(m_devicePath, KS_DEVICE_PATH_CHARS, text);
}

CKsAudPin* CKsAudFilter2::FindViablePin(PtrList<CKsPin>& list, const WAVEFORMATEX* format)
{
    PtrListPosition position = list.GetHeadPosition();
    CKsPin* pin = NULL;
    while (list.GetNext(&position, &pin)) {
        CKsAudPin* audio = dynamic_cast<CKsAudPin*>(pin);
        if (audio != NULL && audio->IsFormatSupported(format)) {
            return audio;
        }
    }
    return NULL;
}

CKsAudPin* CKsAudFilter2::FindViableRenPin(const WAVEFORMATEX* format)
{
    return FindViablePin(m_renderSink, format);
}

CKsAudPin* CKsAudFilter2::FindViableCapPin(const WAVEFORMATEX* format)
{
    return FindViablePin(m_captureSink, format);
}

CKsAudPin* CKsAudFilter2::CreatePin(PtrList<CKsPin>& list, const WAVEFORMATEX* format)
{
    CKsAudPin* pin = FindViablePin(list, format);
    if (pin == NULL) {
        return NULL;
    }
    if (FAILED(pin->SetFormat(format))) {
        return NULL;
    }
    if (FAILED(pin->Instantiate(FALSE))) {
        return NULL;
    }
    return pin;
}

CKsAudPin* CKsAudFilter2::CreateRenderPin(const WAVEFORMATEX* format)
{
    return CreatePin(m_renderSink, format);
}

CKsAudPin* CKsAudFilter2::CreateCapturePin(const WAVEFORMATEX* format)
{
    return CreatePin(m_captureSink, format);
}

BOOL CKsAudFilter2::GetDataRangeSummary(ULONG direction, PKSDATARANGE_AUDIO summary)
{
    if (summary == NULL) {
        return FALSE;
    }
    memset(summary, 0, sizeof(*summary));
    KSDATARANGE_AUDIO working;
    memset(&working, 0, sizeof(working));
    working.MinimumBitsPerSample = 0xFFFFFFFF;
    working.MinimumSampleFrequency = 0xFFFFFFFF;
    BOOL changed = FALSE;
    PtrList<CKsPin>& list = direction == 0 ? m_renderSink : m_captureSink;
    PtrListPosition position = list.GetHeadPosition();
    CKsPin* pin = NULL;
    while (list.GetNext(&position, &pin)) {
        CKsAudPin* audio = dynamic_cast<CKsAudPin*>(pin);
        if (audio == NULL) continue;
        const PtrList<KSDATARANGE_AUDIO>& ranges = audio->GetDataRanges();
        PtrListPosition rangePosition = ranges.GetHeadPosition();
        KSDATARANGE_AUDIO* range = NULL;
        while (ranges.GetNext(&rangePosition, &range)) {
            if (range != NULL && MergeDataRange(&working, range)) {
                changed = TRUE;
            }
        }
    }
    if (!changed) {
        return FALSE;
    }
    *summary = working;
    return TRUE;
}

// ---- CKsAudRenFilter / CKsAudCapFilter ---------------------------------------------------

namespace {

CKsAudPin* FirstSupporting(PtrList<CKsPin>& list, const WAVEFORMATEX* format)
{
    PtrListPosition position = list.GetHeadPosition();
    CKsPin* pin = NULL;
    while (list.GetNext(&position, &pin)) {
        CKsAudPin* audio = dynamic_cast<CKsAudPin*>(pin);
        if (audio != NULL && audio->IsFormatSupported(format)) return audio;
    }
    return NULL;
}

bool OpenWith(CKsAudPin* pin, const WAVEFORMATEX* format, BOOL looped)
{
    return SUCCEEDED(pin->SetFormat(format)) && SUCCEEDED(pin->Instantiate(looped));
}

}  // namespace

CKsAudRenFilter::CKsAudRenFilter(LPCWSTR devicePath, HRESULT* result) : CKsAudFilter(devicePath, result)
{
    m_filterType = 1;
}

CKsAudPin* CKsAudRenFilter::FindViablePin(const WAVEFORMATEX* format)
{
    return FirstSupporting(m_renderSink, format);
}

BOOL CKsAudRenFilter::CanCreateRenderPin(const WAVEFORMATEX* format)
{
    return FindViablePin(format) != NULL;
}

CKsAudPin* CKsAudRenFilter::CreateRenderPin(const WAVEFORMATEX* format, BOOL looped)
{
    CKsAudPin* opened = FindViablePin(format);
    if (opened != NULL && !OpenWith(opened, format, looped)) {
        opened = NULL;
    }
    PtrListPosition position = m_renderSink.GetHeadPosition();
    CKsPin* pin = NULL;
    while (opened == NULL && m_renderSink.GetNext(&position, &pin)) {
        CKsAudPin* audio = dynamic_cast<CKsAudPin*>(pin);
        if (audio != NULL && OpenWith(audio, format, looped)) opened = audio;
    }
    if (opened != NULL) {
        // The caller owns it from now on: no list of the filter may still refer to it.
        DetachPin(opened);
    }
    return opened;
}

CKsAudCapFilter::CKsAudCapFilter(LPCWSTR devicePath, HRESULT* result) : CKsAudFilter(devicePath, result)
{
    m_filterType = 2;
}

CKsAudPin* CKsAudCapFilter::FindViablePin(const WAVEFORMATEX* format)
{
    return FirstSupporting(m_captureSink, format);
}

CKsAudPin* CKsAudCapFilter::CreateCapturePin(const WAVEFORMATEX* format, BOOL looped)
{
    CKsAudPin* pin = FindViablePin(format);
    if (pin == NULL || !OpenWith(pin, format, looped)) {
        return NULL;
    }
    return pin;
}

HRESULT CKsAudCapFilter::GetCapturePin(CKsPin** pin)
{
    if (pin == NULL) return E_POINTER;
    CKsPin* first = NULL;
    if (!m_pins.GetHead(&first)) return E_FAIL;
    *pin = first;
    return S_OK;
}
