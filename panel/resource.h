// Resource and control ids of the control panel.
#pragma once

#define IDR_MAINFRAME                 128
#define IDB_LOGO                      133
#define IDD_ASIOCONTROLPANEL_DIALOG   102

#define IDC_DEVICE_LIST      1000
#define IDC_BUFFER_SLIDER    1001
#define IDC_SETTING_GROUP    1002
#define IDC_BUFFER_LABEL     1004
#define IDC_BUFFER_TEXT      1005
#define IDC_SAMPLE_RATE      1006
#define IDC_LOGO_FRAME       1008
#define IDC_VERSION_TEXT     1009
#define IDC_SAMPLE_RATE_LABEL 1010
#define IDC_BIT_DEPTH        1014
#define IDC_BIT_DEPTH_LABEL  1015
