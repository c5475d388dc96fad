// Kernel-streaming pins. A pin object stands for one pin type of a filter: it reads the pin's
// descriptor when constructed, keeps a connect buffer from which it opens a pin instance, drives
// the instance's state and format, and closes it. Pins belong to their filter (KsFilter.h):
// callers open, drive and close them but never delete them.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include "KsIrpTarget.h"
#include "KsNode.h"
#include "PtrList.h"

class CKsFilter;

// The pin name buffer, in characters.
const ULONG KS_PIN_NAME_CHARS = 260;

struct KsPinDescriptor {
    ULONG interfaceCount;
    PKSPIN_INTERFACE interfaces;
    ULONG mediumCount;
    PKSPIN_MEDIUM mediums;
    ULONG dataRangeCount;
    PKSDATARANGE dataRanges;
    KSPIN_DATAFLOW dataFlow;
    KSPIN_COMMUNICATION communication;
    KSPIN_CINSTANCES instances;
    KSPIN_CINSTANCES globalInstances;
    // The answers the pointers above point into (KSMULTIPLE_ITEM each); owned by the pin.
    PKSMULTIPLE_ITEM interfacesAnswer;
    PKSMULTIPLE_ITEM mediumsAnswer;
    PKSMULTIPLE_ITEM dataRangesAnswer;
};

enum KsPinType {
    KS_PIN_TYPE_PLAIN = 0,
    KS_PIN_TYPE_RENDER = 1,
    KS_PIN_TYPE_CAPTURE = 2,
};

class CKsPin : public CKsIrpTarget {
public:
    CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* result);
    virtual ~CKsPin();
    CKsPin(const CKsPin&) = delete;
    CKsPin& operator=(const CKsPin&) = delete;

    // Reads the descriptor; S_OK when every read succeeded, S_FALSE when any failed.
    HRESULT Init();

    // Opens the pin instance from the connect buffer (S_OK and nothing opened without one).
    // A pin that is open already is refused: its handle would be lost.
    virtual HRESULT Instantiate(BOOL looped);
    virtual HRESULT SetState(KSSTATE state);
    HRESULT GetState(PKSSTATE state);
    // Stops (result ignored) and closes the instance; nothing without one.
    void ClosePin();
    HRESULT Reset();
    // One stream request with the caller's header and OVERLAPPED; S_OK when sent or pending.
    HRESULT WriteData(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped);
    HRESULT ReadData(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped);
    // The open instance's data format (KSPROPERTY_CONNECTION_DATAFORMAT).
    HRESULT SetFormat(PKSDATAFORMAT format);
    // Replaces the connect buffer with a copy of the given one.
    HRESULT SetPinConnect(PKSPIN_CONNECT connect, ULONG size);

    ULONG GetId() const { return m_pinId; }
    ULONG GetType() const { return m_pinType; }
    HRESULT GetDataFlow(PULONG dataFlow) const;
    HRESULT GetCommunication(PULONG communication) const;
    const KsPinDescriptor* GetPinDescriptor() const { return &m_descriptor; }
    const GUID& GetCategory() const { return m_category; }
    const WCHAR* GetName() const { return m_name; }
    CKsFilter* GetFilter() const { return m_filter; }
    BOOL HasDataRangeWithSpecifier(REFGUID specifier) const;

    PKSPIN_CONNECT GetConnect() const { return m_connect; }
    ULONG GetConnectSize() const { return m_connectSize; }

protected:
    void ReadName(BOOL* failed);

    PKSPIN_CONNECT m_connect;
    ULONG m_connectSize;
    ULONG m_pinId;
    CKsFilter* m_filter;
    GUID m_category;
    KsPinDescriptor m_descriptor;
    ULONG m_pinType;
    WCHAR m_name[KS_PIN_NAME_CHARS];
};

// An audio pin: its connect buffer always describes a WAVEFORMATEX format, and it keeps copies
// of its audio data ranges to test formats against.
class CKsAudPin : public CKsPin {
public:
    CKsAudPin(CKsFilter* filter, ULONG pinId, HRESULT* result);
    ~CKsAudPin() override;

    HRESULT Init();
    // Writes the format into the connect buffer (the open instance is not touched).
    HRESULT SetFormat(const WAVEFORMATEX* format);
    // SetFormat, then the new data format on the open instance.
    HRESULT SetFormatDynamic(const WAVEFORMATEX* format);
    BOOL IsFormatSupported(const WAVEFORMATEX* format) const;
    HRESULT GetPosition(PKSAUDIO_POSITION position);
    HRESULT SetPosition(PKSAUDIO_POSITION position);
    CKsNode* GetNode(ULONG nodeId) const;

    PtrList<KSDATARANGE_AUDIO>& GetDataRanges() { return m_dataRanges; }
    const PtrList<KSDATARANGE_AUDIO>& GetDataRanges() const { return m_dataRanges; }
    PKSDATAFORMAT GetDataFormat() const { return m_dataFormat; }

    // The bytes of a wave format that travel with it: 18, or 18 + cbSize when it is not PCM.
    static ULONG WaveFormatBytes(const WAVEFORMATEX* format);

private:
    HRESULT InitConnect();
    void FreeDataRanges();

    PtrList<KSDATARANGE_AUDIO> m_dataRanges;
    PtrList<CKsNode> m_nodes;
    PKSDATAFORMAT m_dataFormat;
};

class CKsAudRenPin : public CKsAudPin {
public:
    CKsAudRenPin(CKsFilter* filter, ULONG pinId, HRESULT* result);
};

class CKsAudCapPin : public CKsAudPin {
public:
    CKsAudCapPin(CKsFilter* filter, ULONG pinId, HRESULT* result);
};
