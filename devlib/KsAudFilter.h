// Audio filters: a filter whose pins are audio pins, and the device's "Wave" filter as the
// device list and the ASIO driver use it (names, instance id, path, pin search and creation,
// format summaries).
#pragma once

#include "KsFilter.h"
#include "KsPin.h"

// Buffer sizes in characters, the terminator included.
const ULONG KS_FRIENDLY_NAME_CHARS = 260;
const ULONG KS_INSTANCE_ID_CHARS = 201;

class CKsAudFilter : public CKsFilter {
public:
    CKsAudFilter(LPCWSTR devicePath, HRESULT* result);
    // One audio pin object per streaming pin id (bridge pins and pins without communication get
    // none), sorted into the lists.
    HRESULT EnumeratePins() override;
};

class CKsAudFilter2 : public CKsAudFilter {
public:
    CKsAudFilter2(LPCWSTR devicePath, HRESULT* result);

    const WCHAR* GetFriendlyName() const { return m_friendlyName; }
    const WCHAR* GetDeviceInstanceId() const { return m_instanceId; }
    const WCHAR* GetDevicePath() const { return m_devicePath; }
    // Copies bounded by the buffer, always terminated; FALSE when the text had to be cut (a cut
    // instance id or path names another device: the device list drops such a filter).
    BOOL SetFriendlyName(LPCWSTR text);
    BOOL SetDeviceInstanceId(LPCWSTR text);
    BOOL SetDevicePath(LPCWSTR text);

    PtrList<CKsPin>& GetRenderSinkPins() { return m_renderSink; }
    PtrList<CKsPin>& GetCaptureSinkPins() { return m_captureSink; }

    // The first sink pin of the direction that accepts the format. The sink lists also hold
    // plain audio pins (communication both), so the result is the audio pin base type.
    CKsAudPin* FindViableRenPin(const WAVEFORMATEX* format);
    CKsAudPin* FindViableCapPin(const WAVEFORMATEX* format);
    // That pin with the format, opened (stop state); it stays the filter's. NULL on failure.
    CKsAudPin* CreateRenderPin(const WAVEFORMATEX* format);
    CKsAudPin* CreateCapturePin(const WAVEFORMATEX* format);

    // direction 0: render-sink pins, 1: capture-sink pins. The five limits in a whole
    // KSDATARANGE_AUDIO with a zero header; FALSE and zeros when no range was seen.
    BOOL GetDataRangeSummary(ULONG direction, PKSDATARANGE_AUDIO summary);

private:
    CKsAudPin* FindViablePin(PtrList<CKsPin>& list, const WAVEFORMATEX* format);
    CKsAudPin* CreatePin(PtrList<CKsPin>& list, const WAVEFORMATEX* format);

    WCHAR m_friendlyName[KS_FRIENDLY_NAME_CHARS];
    WCHAR m_instanceId[KS_INSTANCE_ID_CHARS];
    WCHAR m_devicePath[KS_DEVICE_PATH_CHARS];
};

class CKsAudRenFilter : public CKsAudFilter {
public:
    CKsAudRenFilter(LPCWSTR devicePath, HRESULT* result);
    CKsAudPin* FindViablePin(const WAVEFORMATEX* format);
    BOOL CanCreateRenderPin(const WAVEFORMATEX* format);
    // The opened pin leaves every list of the filter: the caller owns and deletes it.
    CKsAudPin* CreateRenderPin(const WAVEFORMATEX* format, BOOL looped);
};

class CKsAudCapFilter : public CKsAudFilter {
public:
    CKsAudCapFilter(LPCWSTR devicePath, HRESULT* result);
    CKsAudPin* FindViablePin(const WAVEFORMATEX* format);
    // The opened pin stays the filter's.
    CKsAudPin* CreateCapturePin(const WAVEFORMATEX* format, BOOL looped);
    HRESULT GetCapturePin(CKsPin** pin);
};
