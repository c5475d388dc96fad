// A kernel-streaming filter opened by its device interface path. It owns one pin object per pin
// type, sorted into lists by data flow and communication, and its topology nodes; pins read
// their descriptors through its pin-property requests.
#pragma once

#include <windows.h>
#include <ks.h>

#include "KsIrpTarget.h"
#include "KsNode.h"
#include "KsPin.h"
#include "PtrList.h"

// The device path buffer, in characters (a path of 260 characters and its terminator).
const ULONG KS_DEVICE_PATH_CHARS = 261;

class CKsFilter : public CKsIrpTarget {
public:
    CKsFilter(LPCWSTR devicePath, HRESULT* result);
    virtual ~CKsFilter();
    CKsFilter(const CKsFilter&) = delete;
    CKsFilter& operator=(const CKsFilter&) = delete;

    // Opens the device path (share mode 0, overlapped). Refused when the stored path is not the
    // whole path given (it did not fit) or the filter is open already.
    virtual HRESULT Instantiate();
    virtual HRESULT EnumerateNodes();
    virtual HRESULT EnumeratePins();
    virtual HRESULT DestroyLists();
    HRESULT ClassifyPins();

    // A KSPROPSETID_Pin GET for the pin into the caller's buffer; *returned (may be NULL) gets
    // the byte count the kernel reported.
    HRESULT GetPinPropertySimple(ULONG pinId, ULONG propertyId, PVOID buffer, ULONG size, PULONG returned = NULL);
    // Size query, then a GET into a new buffer the caller frees with KsHeapFree. The answer must
    // be a KSMULTIPLE_ITEM within the bytes returned whose Count items of itemSize bytes (0:
    // variable) fit its Size; otherwise E_FAIL and no buffer.
    HRESULT GetPinPropertyMulti(ULONG pinId, ULONG propertyId, PKSMULTIPLE_ITEM* items, ULONG itemSize = 0);

    ULONG GetFilterType() const { return m_filterType; }
    const WCHAR* GetPath() const { return m_path; }
    PtrList<CKsNode>& GetNodes() { return m_nodes; }
    PtrList<CKsPin>& GetPins() { return m_pins; }
    PtrList<CKsPin>& GetRenderSinkPins() { return m_renderSink; }
    PtrList<CKsPin>& GetCaptureSourcePins() { return m_captureSource; }
    PtrList<CKsPin>& GetCaptureSinkPins() { return m_captureSink; }
    PtrList<CKsPin>& GetRenderSourcePins() { return m_renderSource; }
    PtrList<CKsPin>& GetNoCommunicationPins() { return m_noCommunication; }

    // Takes the pin out of every list of the filter, the owning one included; the caller owns it.
    void DetachPin(CKsPin* pin);

protected:
    // Copies `text` into `buffer` of `capacity` characters with its terminator; FALSE (and the
    // text cut to capacity - 1 characters) when it did not fit.
    static BOOL CopyBounded(WCHAR* buffer, ULONG capacity, LPCWSTR text);
    void EmptyNodes();

    PtrList<CKsNode> m_nodes;
    PtrList<CKsPin> m_pins;
    PtrList<CKsPin> m_renderSink;
    PtrList<CKsPin> m_captureSource;
    PtrList<CKsPin> m_captureSink;
    PtrList<CKsPin> m_renderSource;
    PtrList<CKsPin> m_noCommunication;
    ULONG m_filterType;
    WCHAR m_path[KS_DEVICE_PATH_CHARS];
    BOOL m_pathTruncated;
};

// Stand-alone helpers of the library.
void DebugPrintW(ULONG level, LPCWSTR format, ...);
BOOL GenerateSineWave(PVOID buffer, ULONG bytes, ULONG channels, ULONG sampleRate, ULONG bitsPerSample,
                      double frequency, double amplitude);
// Widens a summary (held in a KSDATARANGE_AUDIO) by one range; TRUE when a value changed.
BOOL MergeDataRange(PKSDATARANGE_AUDIO summary, const KSDATARANGE_AUDIO* range);
