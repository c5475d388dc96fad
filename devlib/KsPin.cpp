/*
 * Reads a pin's descriptor through its filter, creates the kernel pin from a stored connect
 * request and streams on it; audio pins also match wave formats against their data ranges. The
 * constructors read and check the descriptor, so the filter has to be open by then, and it must
 * outlive the pin, which keeps a plain pointer to it. For an audio pin, SetFormat writes the
 * format into the connect request and Instantiate sends that request. State changes, reads and
 * writes then use the pin's own handle until ClosePin.
 */
#include "KsPin.h"

#include <string.h>

#include "KsDataRanges.h"
#include "KsFilter.h"
#include "KsUserLibrary.h"

namespace {

// The WAVEFORMATEX part every audio format has.
const ULONG kWaveFormatBytes = 18;
// A WAVEFORMATEXTENSIBLE's extension: Samples, dwChannelMask, SubFormat.
const ULONG kExtensibleExtraBytes = 22;

// A fixed-size item of the descriptor: the read counts only when the kernel answered all of it.
HRESULT ReadFixed(CKsFilter* filter, ULONG pinId, ULONG propertyId, PVOID value, ULONG size)
{
    // The local buffer holds 16 bytes, so size must not exceed sizeof(GUID). The caller's value is
    // written only after a complete answer and otherwise keeps what it had.
    UCHAR answer[sizeof(GUID)] = {};
    ULONG returned = 0;
    HRESULT hr = filter->GetPinPropertySimple(pinId, propertyId, answer, size, &returned);
    if (SUCCEEDED(hr) && returned != size) {
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        memcpy(value, answer, size);
    }
    return hr;
}

HRESULT ErrorToHresult(DWORD error)
{
    // Codes with the top bit set are HRESULTs already and pass through, while a plain Win32 code
    // is wrapped: 5 becomes 0x80070005.
    if ((LONG)error <= 0) {
        return (HRESULT)error;
    }
    return HRESULT_FROM_WIN32(error);
}

}  // namespace

// ---- CKsPin ------------------------------------------------------------------------------

CKsPin::CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* result)
    : m_connect(NULL), m_connectSize(0), m_pinId(pinId), m_filter(filter), m_category(GUID_NULL),
      m_pinType(KS_PIN_TYPE_PLAIN)
{
    memset(&m_descriptor, 0, sizeof(m_descriptor));
    memset(m_name, 0, sizeof(m_name));
    // During this constructor the object is still a plain CKsPin, so CKsPin::Init runs here even
    // for audio pins; CKsAudPin calls its own Init from its own constructor.
    HRESULT hr = Init();
    if (result != NULL) *result = hr;
}

CKsPin::~CKsPin()
{
    ClosePin();
    KsHeapFree(m_connect);
    // The interfaces, mediums and dataRanges pointers lead into these answers, so freeing the
    // answers covers them.
    KsHeapFree(m_descriptor.interfacesAnswer);
    KsHeapFree(m_descriptor.mediumsAnswer);
    KsHeapFree(m_descriptor.dataRangesAnswer);
}

void CKsPin::ReadName(BOOL* failed)
{
    // A whole number of characters, one fewer than the buffer holds; the answer is outside
    // input, so whatever it wrote is cut at its last whole character and terminated here.
    const ULONG asked = (KS_PIN_NAME_CHARS - 1) * (ULONG)sizeof(WCHAR);
    ULONG returned = 0;
    HRESULT hr = m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_NAME, m_name, asked, &returned);
    // If 7 bytes come back, 3 whole characters count and the rest is cleared. A reported size
    // above the request is capped, so the memset cannot start beyond the buffer, and a failure
    // clears the whole name.
    ULONG whole = SUCCEEDED(hr) ? (returned < asked ? returned : asked) / (ULONG)sizeof(WCHAR) : 0;
    memset(m_name + whole, 0, (KS_PIN_NAME_CHARS - whole) * sizeof(WCHAR));
    if (FAILED(hr)) {
        *failed = TRUE;
    }
}

HRESULT CKsPin::Init()
{
    if (m_filter == NULL) {
        return S_FALSE;
    }
    // Each property is read independently: a failure leaves its field at zero, reading goes on,
    // and the result becomes S_FALSE. That is still a success code, so callers that test with
    // FAILED keep the pin.
    BOOL failed = FALSE;
    ULONG communication = 0;
    if (SUCCEEDED(ReadFixed(m_filter, m_pinId, KSPROPERTY_PIN_COMMUNICATION, &communication, sizeof(ULONG)))) {
        m_descriptor.communication = (KSPIN_COMMUNICATION)communication;
    } else {
        failed = TRUE;
    }
    PKSMULTIPLE_ITEM items = NULL;
    if (SUCCEEDED(m_filter->GetPinPropertyMulti(m_pinId, KSPROPERTY_PIN_INTERFACES, &items, sizeof(KSPIN_INTERFACE))) &&
        items != NULL) {
        // The pin takes over the answer, and the array pointer leads to just behind its header, so
        // both stay valid until the destructor.
        m_descriptor.interfacesAnswer = items;
        m_descriptor.interfaceCount = items->Count;
        m_descriptor.interfaces = (PKSPIN_INTERFACE)(items + 1);
    } else {
        failed = TRUE;
    }
    items = NULL;
    if (SUCCEEDED(m_filter->GetPinPropertyMulti(m_pinId, KSPROPERTY_PIN_MEDIUMS, &items, sizeof(KSPIN_MEDIUM))) &&
        items != NULL) {
        m_descriptor.mediumsAnswer = items;
        m_descriptor.mediumCount = items->Count;
        m_descriptor.mediums = (PKSPIN_MEDIUM)(items + 1);
    } else {
        failed = TRUE;
    }
    items = NULL;
    // Ranges differ in length, hence the item size 0. They can't be indexed as an array;
    // CKsDataRangeWalk has to step through them, and dataRangeCount includes attribute lists as
    // well.
    if (SUCCEEDED(m_filter->GetPinPropertyMulti(m_pinId, KSPROPERTY_PIN_DATARANGES, &items, 0)) && items != NULL) {
        m_descriptor.dataRangesAnswer = items;
        m_descriptor.dataRangeCount = items->Count;
        m_descriptor.dataRanges = (PKSDATARANGE)(items + 1);
    } else {
        failed = TRUE;
    }
    ULONG dataFlow = 0;
    if (SUCCEEDED(ReadFixed(m_filter, m_pinId, KSPROPERTY_PIN_DATAFLOW, &dataFlow, sizeof(ULONG)))) {
        m_descriptor.dataFlow = (KSPIN_DATAFLOW)dataFlow;
    } else {
        failed = TRUE;
    }
    if (FAILED(ReadFixed(m_filter, m_pinId, KSPROPERTY_PIN_CINSTANCES, &m_descriptor.instances,
                         sizeof(KSPIN_CINSTANCES)))) {
        failed = TRUE;
    }
    if (FAILED(ReadFixed(m_filter, m_pinId, KSPROPERTY_PIN_GLOBALCINSTANCES, &m_descriptor.globalInstances,
                         sizeof(KSPIN_CINSTANCES)))) {
        failed = TRUE;
    }
    if (FAILED(ReadFixed(m_filter, m_pinId, KSPROPERTY_PIN_CATEGORY, &m_category, sizeof(GUID)))) {
        failed = TRUE;
    }
    ReadName(&failed);
    return failed ? S_FALSE : S_OK;
}

HRESULT CKsPin::Instantiate(BOOL looped)
{
    // Without a connect request nothing is created and the result is still S_OK, so S_OK alone
    // does not prove that the pin has a handle.
    if (m_connect == NULL) {
        return S_OK;
    }
    if (IsValidHandle(m_handle)) {
        return E_FAIL;
    }
    // Written on each call, so the interface id of a stored request is overridden by the looped
    // argument.
    m_connect->Interface.Id = looped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;
    HANDLE pin = INVALID_HANDLE_VALUE;
    // The new handle arrives in a local variable, so a failed creation leaves m_handle as it was.
    DWORD error = DynKsCreatePin(m_filter != NULL ? m_filter->GetHandle() : INVALID_HANDLE_VALUE, m_connect, &pin);
    if (error != 0) {
        return ErrorToHresult(error);
    }
    m_handle = pin;
    return S_OK;
}

HRESULT CKsPin::SetState(KSSTATE state)
{
    return SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &state, sizeof(state));
}

HRESULT CKsPin::GetState(PKSSTATE state)
{
    if (state == NULL) {
        return E_INVALIDARG;
    }
    if (!IsValidHandle(m_handle)) {
        return E_FAIL;
    }
    return GetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, state, sizeof(KSSTATE));
}

void CKsPin::ClosePin()
{
    if (!IsValidHandle(m_handle)) {
        return;
    }
    // The result is ignored on purpose of closing: the handle goes away even if the pin refuses to
    // stop.
    SetState(KSSTATE_STOP);
    SafeCloseHandle(m_handle);
}

HRESULT CKsPin::Reset()
{
    ULONG reset = KSRESET_BEGIN;
    // KSRESET_END is sent even if KSRESET_BEGIN failed, so that a reset which did begin is also
    // ended. Only the second result reaches the caller.
    SyncIoctl(m_handle, IOCTL_KS_RESET_STATE, &reset, sizeof(reset), NULL, 0, NULL);
    reset = KSRESET_END;
    return SyncIoctl(m_handle, IOCTL_KS_RESET_STATE, &reset, sizeof(reset), NULL, 0, NULL);
}

namespace {

HRESULT StreamRequest(HANDLE pin, ULONG code, PKSSTREAM_HEADER header, LPOVERLAPPED overlapped)
{
    if (header == NULL || overlapped == NULL) {
        return E_INVALIDARG;
    }
    if (!CKsIrpTarget::IsValidHandle(pin)) {
        return E_FAIL;
    }
    // Unlike the property requests, this one does not wait. The header, the data it points to and
    // the OVERLAPPED must stay valid until the request completes. header->Size is passed as the
    // buffer length, so it must be filled in before the call.
    if (DeviceIoControl(pin, code, NULL, 0, header, header->Size, NULL, overlapped)) {
        return S_OK;
    }
    // A pending request counts as success: S_OK means accepted, not finished, and the final result
    // comes through the OVERLAPPED.
    return GetLastError() == ERROR_IO_PENDING ? S_OK : E_FAIL;
}

}  // namespace

HRESULT CKsPin::WriteData(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped)
{
    return StreamRequest(m_handle, IOCTL_KS_WRITE_STREAM, header, overlapped);
}

HRESULT CKsPin::ReadData(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped)
{
    return StreamRequest(m_handle, IOCTL_KS_READ_STREAM, header, overlapped);
}

HRESULT CKsPin::SetFormat(PKSDATAFORMAT format)
{
    if (format == NULL) {
        return E_INVALIDARG;
    }
    // FormatSize decides how many bytes are sent, so it must cover the KSDATAFORMAT and the format
    // data behind it.
    return SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, format, format->FormatSize);
}

HRESULT CKsPin::SetPinConnect(PKSPIN_CONNECT connect, ULONG size)
{
    if (connect == NULL || size < sizeof(KSPIN_CONNECT)) {
        return E_INVALIDARG;
    }
    // The old request is freed before the copy is made, so connect must not point into it. When
    // memory runs out the pin is left with no request at all, and Instantiate then creates
    // nothing.
    KsHeapFree(m_connect);
    m_connect = (PKSPIN_CONNECT)KsHeapAlloc(size);
    if (m_connect == NULL) {
        m_connectSize = 0;
        return E_OUTOFMEMORY;
    }
    memcpy(m_connect, connect, size);
    m_connectSize = size;
    return S_OK;
}

HRESULT CKsPin::GetDataFlow(PULONG dataFlow) const
{
    if (dataFlow == NULL) return E_INVALIDARG;
    *dataFlow = m_descriptor.dataFlow;
    return S_OK;
}

HRESULT CKsPin::GetCommunication(PULONG communication) const
{
    if (communication == NULL) return E_INVALIDARG;
    *communication = m_descriptor.communication;
    return S_OK;
}

BOOL CKsPin::HasDataRangeWithSpecifier(REFGUID specifier) const
{
    CKsDataRangeWalk walk(m_descriptor.dataRangesAnswer);
    const KSDATARANGE* range = NULL;
    while (walk.Next(&range, NULL)) {
        // Only an exact match counts; a range with a GUID_NULL specifier is not taken as a
        // wildcard here, as it is in IsFormatSupported.
        if (IsEqualGUID(range->Specifier, specifier)) {
            return TRUE;
        }
    }
    return FALSE;
}

// ---- CKsAudPin ---------------------------------------------------------------------------

CKsAudPin::CKsAudPin(CKsFilter* filter, ULONG pinId, HRESULT* result)
    : CKsPin(filter, pinId, NULL), m_dataFormat(NULL)
{
    // The base constructor's result is not asked for. Interfaces or mediums that could not be read
    // show up as a count of zero, and Init turns the pin down for that.
    HRESULT hr = InitConnect();
    if (SUCCEEDED(hr)) {
        hr = Init();
    }
    if (result != NULL) *result = hr;
}

CKsAudPin::~CKsAudPin()
{
    // These are the pin's own copies. m_dataFormat is not freed here because it points into
    // m_connect, which the base destructor frees.
    FreeDataRanges();
    CKsNode* node = NULL;
    while (m_nodes.RemoveHead(&node)) {
        delete node;
    }
}

void CKsAudPin::FreeDataRanges()
{
    KSDATARANGE_AUDIO* range = NULL;
    while (m_dataRanges.RemoveHead(&range)) {
        KsHeapFree(range);
    }
}

HRESULT CKsAudPin::InitConnect()
{
    // One block holds three parts back to back: KSPIN_CONNECT, KSDATAFORMAT and the wave format.
    // Creating a pin needs them contiguous. FormatSize counts only the last two, 64 + 18 = 82
    // bytes, and the wave format stays zero until SetFormat fills it.
    const ULONG size = (ULONG)sizeof(KSPIN_CONNECT) + (ULONG)sizeof(KSDATAFORMAT) + kWaveFormatBytes;
    PKSPIN_CONNECT connect = (PKSPIN_CONNECT)KsHeapAlloc(size);
    if (connect == NULL) {
        return E_OUTOFMEMORY;
    }
    memset(connect, 0, size);
    connect->Interface.Set = KSINTERFACESETID_Standard;
    connect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect->Medium.Set = KSMEDIUMSETID_Standard;
    connect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect->PinId = m_pinId;
    connect->PinToHandle = NULL;
    connect->Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect->Priority.PrioritySubClass = 1;
    PKSDATAFORMAT format = (PKSDATAFORMAT)(connect + 1);
    format->FormatSize = (ULONG)sizeof(KSDATAFORMAT) + kWaveFormatBytes;
    format->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    KsHeapFree(m_connect);
    m_connect = connect;
    m_connectSize = size;
    m_dataFormat = format;
    return S_OK;
}

namespace {

bool IsStandardIdentifier(const KSIDENTIFIER* items, ULONG count, REFGUID set)
{
    for (ULONG i = 0; i < count; ++i) {
        // Id 0 is the standard streaming interface in one set and the any-instance medium in the
        // other, the pair that InitConnect asks for. An empty list gives false.
        if (IsEqualGUID(items[i].Set, set) && items[i].Id == 0) {
            return true;
        }
    }
    return false;
}

bool IsAcceptedSubFormat(REFGUID subFormat)
{
    // GUID_NULL is accepted because a range uses it to say that any subformat will do.
    return IS_VALID_WAVEFORMATEX_GUID(&subFormat) || IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
           IsEqualGUID(subFormat, GUID_NULL);
}

}  // namespace

HRESULT CKsAudPin::Init()
{
    if (!IsStandardIdentifier(m_descriptor.interfaces, m_descriptor.interfaceCount, KSINTERFACESETID_Standard)) {
        return E_FAIL;
    }
    if (!IsStandardIdentifier(m_descriptor.mediums, m_descriptor.mediumCount, KSMEDIUMSETID_Standard)) {
        return E_FAIL;
    }
    // Clears earlier copies, so that running Init again does not double the ranges.
    FreeDataRanges();
    HRESULT hr = S_OK;
    BOOL viable = FALSE;
    CKsDataRangeWalk walk(m_descriptor.dataRangesAnswer);
    const KSDATARANGE* range = NULL;
    ULONG formatSize = 0;
    while (walk.Next(&range, &formatSize)) {
        // The subformat is tested only until one range passes. With the subformats unknown, PCM,
        // unknown, the first range is skipped, the second makes the pin viable, and the third is
        // kept as well if its major format is audio.
        if (!viable) {
            if (!IsAcceptedSubFormat(range->SubFormat)) {
                continue;
            }
            viable = TRUE;
        }
        if (!IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
            continue;
        }
        // A range shorter than the audio fields keeps zeros where it has none.
        KSDATARANGE_AUDIO* copy = (KSDATARANGE_AUDIO*)KsHeapAlloc(sizeof(KSDATARANGE_AUDIO));
        if (copy == NULL) {
            // Running out of memory loses this range but not the walk; the later ranges are still
            // copied and the error is reported at the end.
            hr = E_OUTOFMEMORY;
            continue;
        }
        memset(copy, 0, sizeof(*copy));
        // The copy is limited on both sides: a short range does not read beyond its own bytes, and
        // a longer one is cut to the audio fields.
        memcpy(copy, range, formatSize < sizeof(*copy) ? formatSize : sizeof(*copy));
        if (m_dataRanges.AddTail(copy) == NULL) {
            KsHeapFree(copy);
            hr = E_OUTOFMEMORY;
        }
    }
    // Without an accepted subformat the result is E_FAIL, even if memory ran out as well.
    return viable ? hr : E_FAIL;
}

ULONG CKsAudPin::WaveFormatBytes(const WAVEFORMATEX* format)
{
    // cbSize is ignored for PCM, where it need not be set. Other formats add it: an extensible
    // format with 22 extra bytes takes 18 + 22 = 40.
    return format->wFormatTag == WAVE_FORMAT_PCM ? kWaveFormatBytes : kWaveFormatBytes + format->cbSize;
}

HRESULT CKsAudPin::SetFormat(const WAVEFORMATEX* format)
{
    if (format == NULL || m_connect == NULL) {
        return E_FAIL;
    }
    const ULONG n = WaveFormatBytes(format);
    const ULONG size = (ULONG)sizeof(KSPIN_CONNECT) + (ULONG)sizeof(KSDATAFORMAT) + n;
    // A block of the right size is reused. Going from PCM to an extensible format raises
    // FormatSize from 82 to 64 + 40 = 104 and needs a new block.
    if (size != m_connectSize) {
        PKSPIN_CONNECT grown = (PKSPIN_CONNECT)KsHeapAlloc(size);
        if (grown == NULL) {
            return E_OUTOFMEMORY;
        }
        memset(grown, 0, size);
        // Carries over the connect fields and the data format header; the wave format bytes copied
        // along are overwritten below.
        memcpy(grown, m_connect, size < m_connectSize ? size : m_connectSize);
        KsHeapFree(m_connect);
        m_connect = grown;
        m_connectSize = size;
        // The old pointer led into the freed block, so it has to move together with m_connect.
        m_dataFormat = (PKSDATAFORMAT)(grown + 1);
        m_dataFormat->FormatSize = (ULONG)sizeof(KSDATAFORMAT) + n;
    }
    memcpy(m_dataFormat + 1, format, n);
    // Bytes per frame: 2 channels of 16 bits give 4.
    m_dataFormat->SampleSize = (USHORT)(format->nChannels * format->wBitsPerSample / 8);
    return S_OK;
}

HRESULT CKsAudPin::SetFormatDynamic(const WAVEFORMATEX* format)
{
    // The stored request changes before the kernel is asked, so it keeps the new format even if
    // the pin then refuses it.
    HRESULT hr = SetFormat(format);
    if (FAILED(hr)) {
        return hr;
    }
    return CKsPin::SetFormat(m_dataFormat);
}

BOOL CKsAudPin::IsFormatSupported(const WAVEFORMATEX* format) const
{
    if (format == NULL) {
        return FALSE;
    }
    GUID subFormat;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extension is there only when the format says so.
        if (format->cbSize < kExtensibleExtraBytes) {
            return FALSE;
        }
        subFormat = ((const WAVEFORMATEXTENSIBLE*)format)->SubFormat;
    } else {
        // Turns a plain tag into the matching subformat GUID, so that both kinds of format are
        // compared in the same way below; the PCM tag gives KSDATAFORMAT_SUBTYPE_PCM.
        INIT_WAVEFORMATEX_GUID(&subFormat, format->wFormatTag);
    }
    PtrListPosition position = m_dataRanges.GetHeadPosition();
    KSDATARANGE_AUDIO* range = NULL;
    // A single range has to meet every condition; limits are not combined. With one range for
    // 48000 Hz at 16 bits and another for 96000 Hz at 24 bits, 96000 Hz at 16 bits is refused.
    while (m_dataRanges.GetNext(&position, &range)) {
        const KSDATARANGE& header = range->DataRange;
        if (!IsEqualGUID(header.MajorFormat, GUID_NULL) && !IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
            continue;
        }
        if (!IsEqualGUID(header.SubFormat, GUID_NULL) && !IsEqualGUID(header.SubFormat, subFormat)) {
            continue;
        }
        if (!IsEqualGUID(header.Specifier, GUID_NULL) &&
            !IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
            continue;
        }
        // A range too short to carry the audio fields has a maximum of 0 channels here, so it
        // matches no format that has channels.
        if (range->MaximumChannels < format->nChannels) continue;
        // The container size is compared, not the valid bits: an extensible format with 24 valid
        // bits in 32 is tested as 32.
        if (range->MinimumBitsPerSample > format->wBitsPerSample || format->wBitsPerSample > range->MaximumBitsPerSample)
            continue;
        if (range->MinimumSampleFrequency > format->nSamplesPerSec ||
            format->nSamplesPerSec > range->MaximumSampleFrequency)
            continue;
        return TRUE;
    }
    return FALSE;
}

HRESULT CKsAudPin::GetPosition(PKSAUDIO_POSITION position)
{
    if (position == NULL) return E_INVALIDARG;
    return GetPropertySimple(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, position, sizeof(KSAUDIO_POSITION));
}

HRESULT CKsAudPin::SetPosition(PKSAUDIO_POSITION position)
{
    if (position == NULL) return E_INVALIDARG;
    return SetPropertySimple(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, position, sizeof(KSAUDIO_POSITION));
}

CKsNode* CKsAudPin::GetNode(ULONG nodeId) const
{
    PtrListPosition position = m_nodes.GetHeadPosition();
    CKsNode* node = NULL;
    while (m_nodes.GetNext(&position, &node)) {
        // The node stays the property of the pin, whose destructor deletes it, so the caller must
        // not.
        if (node->GetId() == nodeId) return node;
    }
    return NULL;
}

CKsAudRenPin::CKsAudRenPin(CKsFilter* filter, ULONG pinId, HRESULT* result) : CKsAudPin(filter, pinId, result)
{
    // The base constructors leave KS_PIN_TYPE_PLAIN, so the type is set after them. This happens
    // even when *result holds a failure, so the type does not show that the pin is usable.
    m_pinType = KS_PIN_TYPE_RENDER;
}

CKsAudCapPin::CKsAudCapPin(CKsFilter* filter, ULONG pinId, HRESULT* result) : CKsAudPin(filter, pinId, result)
{
    m_pinType = KS_PIN_TYPE_CAPTURE;
}
