// The control panel's main dialog. This first step shows the dialog with its fixed texts, the
// slider's range, the program icon and the logo; the device list, the buffer size and the
// sample rate are still to come.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>
#include <atlimage.h>

#include <vector>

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

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    DECLARE_MESSAGE_MAP()

private:
    void LoadLogo();

    HICON m_hIcon = NULL;
    CImage m_logo;   // premultiplied for AlphaBlend; empty when the resource is missing
    CSliderCtrl m_slider;
    CComboBox m_sampleRates;
    CComboBox m_bitDepths;
    CAsioListBox m_deviceList;
    int m_activeIndex = -1;
};
