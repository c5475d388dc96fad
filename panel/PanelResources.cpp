// The control panel's resources: the main dialog's template, the program icon and the logo.
#include <_tessivo_resources.h>
#include <commctrl.h>

#include "resource.h"

extern const unsigned char PanelLogoPng[];
extern const unsigned long PanelLogoPngSize;
extern const unsigned char PanelIconPng[];
extern const unsigned long PanelIconPngSize;

namespace {

using Builder = tessivo::DialogTemplateBuilder;

Builder MainDialog()
{
    Builder t(DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0,
              334, 143, L"QMT-ASIO Control Panel", 8, L"MS Shell Dlg");
    t.Control(IDC_DEVICE_LIST, Builder::kListBox, L"",
              LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER |
                  WS_TABSTOP | WS_VISIBLE,
              6, 6, 114, 84);
    t.Control(IDC_SETTING_GROUP, Builder::kButton, L"Setting", BS_GROUPBOX | WS_VISIBLE, 132, 6, 192, 84);
    t.Control(IDC_BUFFER_LABEL, Builder::kStatic, L"Buffer Size:", SS_LEFT | WS_VISIBLE, 162, 18, 38, 8);
    t.Control(IDC_BUFFER_TEXT, Builder::kStatic, L"---- Samples", SS_LEFT | WS_VISIBLE, 207, 18, 71, 8);
    t.Control(IDC_BUFFER_SLIDER, TRACKBAR_CLASSW, L"", TBS_BOTH | TBS_NOTICKS | WS_TABSTOP | WS_VISIBLE, 138, 30, 180,
              15);
    t.Control(IDC_SAMPLE_RATE_LABEL, Builder::kStatic, L"Sampling Rate", SS_LEFT | WS_DISABLED | WS_VISIBLE, 150, 54,
              46, 8);
    t.Control(IDC_SAMPLE_RATE, Builder::kComboBox, L"",
              CBS_DROPDOWNLIST | WS_DISABLED | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 207, 52, 66, 66);
    t.Control(IDC_BIT_DEPTH_LABEL, Builder::kStatic, L"Bit Depth", SS_LEFT | WS_DISABLED, 150, 73, 30, 8);
    t.Control(IDC_BIT_DEPTH, Builder::kComboBox, L"", CBS_DROPDOWNLIST | WS_DISABLED | WS_VSCROLL | WS_TABSTOP, 207,
              71, 42, 66);
    t.Control(IDC_VERSION_TEXT, Builder::kStatic, L"", SS_LEFT | SS_SUNKEN | WS_VISIBLE, 132, 96, 192, 42);
    t.Control(IDC_LOGO_FRAME, Builder::kStatic, L"#129", SS_BITMAP, 36, 96, 52, 41);
    return t;
}

const Builder& MainDialogTemplate()
{
    static const Builder t = MainDialog();
    return t;
}

}  // namespace

extern "C" const TESSIVO_RESOURCE_TABLE* WINAPI TessivoGetResources(void)
{
    static const TESSIVO_RESOURCE entries[] = {
        {RT_DIALOG, MAKEINTRESOURCEW(IDD_ASIOCONTROLPANEL_DIALOG), MainDialogTemplate().Template(),
         MainDialogTemplate().Bytes()},
        {RT_GROUP_ICON, MAKEINTRESOURCEW(IDR_MAINFRAME), PanelIconPng, static_cast<DWORD>(PanelIconPngSize)},
        {L"PNG", MAKEINTRESOURCEW(IDB_LOGO), PanelLogoPng, static_cast<DWORD>(PanelLogoPngSize)},
    };
    static const TESSIVO_RESOURCE_TABLE table{sizeof(entries) / sizeof(entries[0]), entries};
    return &table;
}
