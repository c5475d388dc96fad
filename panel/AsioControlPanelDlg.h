// The control panel's main dialog: the list of this package's devices with the active one drawn
// heavy, the ASIO buffer size slider, the sample rate list, the fixed texts, the program icon and
// the logo; the registry watcher and the recovery thread run beside it.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>
#include <atlimage.h>

#include <vector>

#include "DevInfo.h"
#include "RegistryNotify.h"
#include "UsbAudioPrivate.h"
#include "resource.h"

class CAsioListBox : public CListBox {
public:
    const int* m_pActiveIndex = nullptr;   // the row drawn heavy
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
};

class CAsioControlPanelDlg : public CDialog {
public:
    explicit CAsioControlPanelDlg(CWnd* pParent = nullptr);
    ~CAsioControlPanelDlg() override;

    // Repairs the settings after an ASIO host died holding the driver (runs on its own thread).
    void DriverRecoveryThread();

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar);
    void OnSelchangeDeviceList();
    void OnSelchangeSampleRate();
    LRESULT OnAppNotify(WPARAM wParam, LPARAM lParam);
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);
    LRESULT OnDestroyMessage(WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()

private:
    void LoadLogo();
    void RecoverDriver();
    BOOL CreateNamedObjects();
    void CloseNamedObjects();
    void RefreshDeviceList();
    void SelectDevice(int index);
    void SyncActiveDevice();
    void ReadSelected(WCHAR* buffer);
    void StoreSelected();
    BOOL IsActiveSelection() const { return m_selIndex != -1 && m_selIndex == m_activeIndex; }
    void RefreshSampleRate();
    void FillSampleRateList(const DeviceRateInfo& info, BOOL editable);
    void SelectSampleRateItem(ULONG rate);
    void SetSampleRate(ULONG rate, BOOL noFallback);
    BOOL GetDeviceRateInfo(DeviceRateInfo* info);
    void RefreshBufferSize();
    void SetBufferSizeIndex(ULONG index);
    ULONG GetBufferSizeSamples(ULONG index) const;
    void UpdateBufferSizeDisplay(BOOL enabled, ULONG index);

    HICON m_hIcon = NULL;
    CImage m_logo;   // premultiplied for AlphaBlend; empty when the resource is missing
    CSliderCtrl m_slider;
    CComboBox m_sampleRates;
    CComboBox m_bitDepths;
    CAsioListBox m_deviceList;
    HANDLE m_hDriverBusyEvent = NULL;
    HANDLE m_hDeviceAccessMutex = NULL;
    HANDLE m_hDriverRunMutex = NULL;
    HANDLE m_hPanelQuitEvent = NULL;
    HANDLE m_hPanelWorkEvent = NULL;
    HDEVNOTIFY m_hDeviceNotify = NULL;
    HANDLE m_hRecoveryThread = NULL;
    HANDLE m_hListLock = NULL;   // the device list while it is rebuilt or read by the recovery thread
    CRegistryNotify m_watcher;
    CDevInfo* m_pDevices = nullptr;
    int m_selIndex = -1;
    int m_activeIndex = -1;
    ULONG m_currentRate = 0;
    int m_ratePosition = -1;
    BOOL m_inRateFallback = FALSE;
    ULONG m_offeredRateCount = 0;
    ULONG m_offeredRates[15] = {};   // 11 PCM and 4 DSD rates at most, in row order
    ULONG m_lastBufferIndex = 0;
};
