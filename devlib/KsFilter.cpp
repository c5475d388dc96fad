/*
 * Opens a device path, reads the pin and node descriptions behind it, and sorts the pins by
 * direction and communication. Instantiate has to succeed before the enumerations, because their
 * requests go out on the filter's handle. EnumeratePins builds the pin objects, whose constructors
 * call back into the pin-property requests here, and ClassifyPins then spreads them over the
 * lists. m_pins owns the pins, while the other pin lists only point to them. The stand-alone
 * helpers at the end use no filter state.
 */
#include "KsFilter.h"

#include <math.h>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

CKsFilter::CKsFilter(LPCWSTR devicePath, HRESULT* result) : m_filterType(0), m_pathTruncated(FALSE)
{
    memset(m_path, 0, sizeof(m_path));
    HRESULT hr = S_OK;
    if (devicePath == NULL) {
        hr = E_INVALIDARG;
    } else {
        // A path that is too long does not fail the constructor; the flag makes Instantiate refuse
        // it later.
        m_pathTruncated = !CopyBounded(m_path, KS_DEVICE_PATH_CHARS, devicePath);
    }
    if (result != NULL) *result = hr;
}

CKsFilter::~CKsFilter()
{
    // Pins go first: their destructors stop and close their own handles while the filter's handle
    // is still open.
    DestroyLists();
    Close();
}

BOOL CKsFilter::CopyBounded(WCHAR* buffer, ULONG capacity, LPCWSTR text)
{
    if (buffer == NULL || capacity == 0) {
        return FALSE;
    }
    ULONG i = 0;
    // The test on i + 1 keeps one place for the terminator: with a capacity of 4, "abc" fits,
    // while "abcd" is stored as "abc" and gives FALSE. A NULL text gives an empty string and TRUE.
    for (; text != NULL && text[i] != 0 && i + 1 < capacity; ++i) {
        buffer[i] = text[i];
    }
    BOOL whole = text == NULL || text[i] == 0;
    for (ULONG j = i; j < capacity; ++j) {
        buffer[j] = 0;
    }
    return whole;
}

HRESULT CKsFilter::Instantiate()
{
    // A cut path would open some other device, or none.
    if (m_pathTruncated || m_path[0] == 0 || IsValidHandle(m_handle)) {
        return E_FAIL;
    }
    HANDLE handle = CreateFileW(m_path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    if (!IsValidHandle(handle)) {
        m_handle = INVALID_HANDLE_VALUE;
        return E_FAIL;
    }
    m_handle = handle;
    return S_OK;
}

HRESULT CKsFilter::GetPinPropertySimple(ULONG pinId, ULONG propertyId, PVOID buffer, ULONG size, PULONG returned)
{
    KSP_PIN request;
    memset(&request, 0, sizeof(request));
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = propertyId;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    return SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &request, sizeof(request), buffer, size, returned);
}

HRESULT CKsFilter::GetPinPropertyMulti(ULONG pinId, ULONG propertyId, PKSMULTIPLE_ITEM* items, ULONG itemSize)
{
    if (items == NULL) {
        return E_INVALIDARG;
    }
    *items = NULL;
    ULONG size = 0;
    HRESULT hr = GetPinPropertySimple(pinId, propertyId, NULL, 0, &size);
    if (FAILED(hr)) {
        return hr;
    }
    // The caller reads the answer as a KSMULTIPLE_ITEM: a size below its header is no answer.
    if (size < sizeof(KSMULTIPLE_ITEM)) {
        return E_FAIL;
    }
    PKSMULTIPLE_ITEM answer = (PKSMULTIPLE_ITEM)KsHeapAlloc(size);
    if (answer == NULL) {
        return E_OUTOFMEMORY;
    }
    ULONG bytes = 0;
    hr = GetPinPropertySimple(pinId, propertyId, answer, size, &bytes);
    // The second answer is judged by its own byte count, because it need not match what the size
    // query announced.
    if (SUCCEEDED(hr) && (bytes > size || !IsValidMultipleItem(answer, bytes, itemSize))) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        KsHeapFree(answer);
        return hr;
    }
    *items = answer;
    return S_OK;
}

HRESULT CKsFilter::EnumeratePins()
{
    ULONG count = 0;
    ULONG returned = 0;
    // A failed or partial count creates no pins; with the lists still empty, the check at the end
    // then gives E_FAIL.
    if (SUCCEEDED(GetPinPropertySimple(0, KSPROPERTY_PIN_CTYPES, &count, sizeof(count), &returned)) &&
        returned == sizeof(count)) {
        for (ULONG id = 0; id < count; ++id) {
            HRESULT hr = S_OK;
            CKsPin* pin = new (std::nothrow) CKsPin(this, id, &hr);
            if (pin == NULL) {
                continue;
            }
            // A pin that could read only part of its descriptor reports S_FALSE, which FAILED does
            // not catch, so it is kept.
            if (FAILED(hr) || m_pins.AddTail(pin) == NULL) {
                delete pin;
            }
        }
    }
    HRESULT hr = ClassifyPins();
    // Pins alone are not enough: a filter whose pins are all bridge pins leaves these five lists
    // empty and fails.
    if (m_renderSink.IsEmpty() && m_captureSource.IsEmpty() && m_captureSink.IsEmpty() && m_renderSource.IsEmpty() &&
        m_noCommunication.IsEmpty()) {
        return E_FAIL;
    }
    return hr;
}

HRESULT CKsFilter::ClassifyPins()
{
    // Pins are appended without clearing the lists first, so these must be empty on entry or a pin
    // would appear twice.
    PtrListPosition position = m_pins.GetHeadPosition();
    CKsPin* pin = NULL;
    while (m_pins.GetNext(&position, &pin)) {
        ULONG dataFlow = 0;
        ULONG communication = 0;
        pin->GetDataFlow(&dataFlow);
        pin->GetCommunication(&communication);
        // Any data flow other than KSPIN_DATAFLOW_IN counts as capture. A communication value that
        // could not be read is still zero, which is KSPIN_COMMUNICATION_NONE, so such a pin goes
        // to m_noCommunication.
        const bool in = dataFlow == KSPIN_DATAFLOW_IN;
        PtrList<CKsPin>* sink = in ? &m_renderSink : &m_captureSink;
        PtrList<CKsPin>* source = in ? &m_renderSource : &m_captureSource;
        bool added = true;
        switch (communication) {
        case KSPIN_COMMUNICATION_NONE:
            added = m_noCommunication.AddTail(pin) != NULL;
            break;
        case KSPIN_COMMUNICATION_SINK:
            added = sink->AddTail(pin) != NULL;
            break;
        case KSPIN_COMMUNICATION_SOURCE:
            added = source->AddTail(pin) != NULL;
            break;
        case KSPIN_COMMUNICATION_BOTH:
            added = sink->AddTail(pin) != NULL;
            // AddTail stands left of the && so that the source list is tried even when the sink
            // list refused the pin.
            added = (source->AddTail(pin) != NULL) && added;
            break;
        default:
            break;  // bridge pins stream nothing
        }
        if (!added) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

void CKsFilter::EmptyNodes()
{
    CKsNode* node = NULL;
    while (m_nodes.RemoveHead(&node)) {
        delete node;
    }
}

HRESULT CKsFilter::EnumerateNodes()
{
    // Old nodes go before the request, so a failed call leaves an empty list and not a stale one.
    EmptyNodes();
    PKSMULTIPLE_ITEM answer = NULL;
    HRESULT hr = GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &answer, sizeof(GUID));
    if (FAILED(hr) || answer == NULL) {
        // A size query that reports 0 bytes ends here too, with S_OK and no nodes.
        return hr;
    }
    const ULONG count = answer->Count;
    const UCHAR* types = (const UCHAR*)(answer + 1);
    for (ULONG i = 0; i < count; ++i) {
        GUID type;
        memcpy(&type, types + (SIZE_T)i * sizeof(GUID), sizeof(type));
        HRESULT nodeResult = S_OK;
        // A node's id is its index in the answer, so the order of the GUIDs matters.
        CKsNode* node = new (std::nothrow) CKsNode(i, type, &nodeResult);
        if (node == NULL) {
            continue;
        }
        if (m_nodes.AddTail(node) == NULL) {
            delete node;
        }
    }
    hr = S_OK;
    // The node list is all or nothing: one failed allocation above makes the counts differ, and
    // the partial list is dropped.
    if (m_nodes.GetCount() != count) {
        EmptyNodes();
        hr = E_FAIL;
    }
    KsHeapFree(answer);
    return hr;
}

HRESULT CKsFilter::DestroyLists()
{
    EmptyNodes();
    // The sorting lists are emptied before the pins are deleted, so that none of them holds a
    // pointer to a deleted pin.
    m_renderSink.RemoveAll();
    m_captureSource.RemoveAll();
    m_captureSink.RemoveAll();
    m_renderSource.RemoveAll();
    m_noCommunication.RemoveAll();
    CKsPin* pin = NULL;
    while (m_pins.RemoveHead(&pin)) {
        delete pin;
    }
    return S_OK;
}

void CKsFilter::DetachPin(CKsPin* pin)
{
    // A pin with communication both sits in a sink and a source list besides m_pins; an entry left
    // behind would dangle once the new owner deletes the pin.
    m_pins.RemoveItem(pin);
    m_renderSink.RemoveItem(pin);
    m_captureSource.RemoveItem(pin);
    m_captureSink.RemoveItem(pin);
    m_renderSource.RemoveItem(pin);
    m_noCommunication.RemoveItem(pin);
}

// ---- stand-alone helpers -------------------------------------------------------------------

void DebugPrintW(ULONG level, LPCWSTR format, ...)
{
    if (level > 1 || format == NULL) {
        return;
    }
    WCHAR text[260];
    va_list arguments;
    va_start(arguments, format);
    int written = vswprintf(text, sizeof(text) / sizeof(text[0]), format, arguments);
    va_end(arguments);
    if (written < 0) {
        text[sizeof(text) / sizeof(text[0]) - 1] = 0;  // cut off, as the buffer allows
    }
    OutputDebugStringW(text);
}

BOOL GenerateSineWave(PVOID buffer, ULONG bytes, ULONG channels, ULONG sampleRate, ULONG bitsPerSample,
                      double frequency, double amplitude)
{
    if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 20 && bitsPerSample != 24 &&
        bitsPerSample != 32) {
        return FALSE;
    }
    if (buffer == NULL || channels == 0 || sampleRate == 0) {
        return FALSE;
    }
    // The phase advance per frame, in radians.
    const double step = 2.0 * 3.14159265358979323846 * frequency / sampleRate;
    UCHAR* out = (UCHAR*)buffer;
    if (bitsPerSample == 8) {
        memset(out, 0x80, bytes);
        for (ULONG i = 0; i < bytes; ++i) {
            // i counts samples across the channels, and the integer division turns it into a frame
            // number: with 2 channels, samples 6 and 7 both belong to frame 3 and get the same
            // value.
            double s = sin((double)(i / channels) * step);
            out[i] = (UCHAR)(LONG)((s * 127 + 128) * amplitude);
        }
        return TRUE;
    }
    memset(out, 0, bytes);
    if (bitsPerSample == 16) {
        // An odd last byte is not written and keeps the zero from the memset.
        for (ULONG i = 0; i < bytes / 2; ++i) {
            SHORT v = (SHORT)(sin((double)(i / channels) * step) * 32767 * amplitude);
            memcpy(out + i * 2, &v, 2);
        }
        return TRUE;
    }
    for (ULONG i = 0; i < bytes / 4; ++i) {
        double s = sin((double)(i / channels) * step);
        if (bitsPerSample == 32) {
            // 32-bit samples are written as floats at half scale, so an amplitude of 1 peaks at
            // 0.5.
            float v = (float)(s * 0.5 * amplitude);
            memcpy(out + i * 4, &v, 4);
        } else {
            LONG scaled = bitsPerSample == 20 ? (LONG)(s * 524287 * amplitude) : (LONG)(s * 8388607 * amplitude);
            // 20- and 24-bit samples sit in the upper bits of a 32-bit container: the peak 524287
            // shifted by 12 is 0x7FFFF000. Shifting as ULONG avoids a left shift of a negative
            // number.
            LONG v = (LONG)((ULONG)scaled << (bitsPerSample == 20 ? 12 : 8));
            memcpy(out + i * 4, &v, 4);
        }
    }
    return TRUE;
}

// Minimums only go down and maximums only go up, so a fresh summary needs high minimums and zero
// maximums; a minimum that starts at 0 stays 0. The result is an outer hull: 16 to 16 bits merged
// with 24 to 32 gives 16 to 32, although neither range takes 20.
BOOL MergeDataRange(PKSDATARANGE_AUDIO summary, const KSDATARANGE_AUDIO* range)
{
    if (summary == NULL || range == NULL) {
        return FALSE;
    }
    BOOL changed = FALSE;
    if (range->MaximumChannels > summary->MaximumChannels) {
        summary->MaximumChannels = range->MaximumChannels;
        changed = TRUE;
    }
    if (range->MinimumBitsPerSample < summary->MinimumBitsPerSample) {
        summary->MinimumBitsPerSample = range->MinimumBitsPerSample;
        changed = TRUE;
    }
    if (range->MaximumBitsPerSample > summary->MaximumBitsPerSample) {
        summary->MaximumBitsPerSample = range->MaximumBitsPerSample;
        changed = TRUE;
    }
    if (range->MinimumSampleFrequency < summary->MinimumSampleFrequency) {
        summary->MinimumSampleFrequency = range->MinimumSampleFrequency;
        changed = TRUE;
    }
    if (range->MaximumSampleFrequency > summary->MaximumSampleFrequency) {
        summary->MaximumSampleFrequency = range->MaximumSampleFrequency;
        changed = TRUE;
    }
    return changed;
}
