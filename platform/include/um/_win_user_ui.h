// The visible half of the window manager (included by winuser.h): child windows and their
// geometry, text and state, dialogs built from templates held as data, the standard controls
// (static, button/group box, list box, combo box), painting, system colours and metrics, icons.
//
// There is no screen: every top-level window draws into a frame buffer of its own, which the
// scripted user of _tessivo_ui.h saves as a picture. Child windows draw into their top-level
// window's buffer, clipped to their rectangle. Coordinates are pixels at 96 dots per inch.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// For most messages the return value only says whether the message was handled; the message's own
// result goes into DWLP_MSGRESULT. WM_INITDIALOG and the WM_CTLCOLOR* messages are exceptions
// whose value is returned directly.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
// Returning FALSE stops the enumeration. The LPARAM is the caller's value passed through
// unchanged, usually a pointer to where results are collected.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
typedef struct HRSRC__* HRSRC;

// The step through DWORD stops sign extension when MAKELONG's signed result is widened to 64 bits:
// MAKEWPARAM(0, 0x8000) is 0x80000000 and not 0xFFFFFFFF80000000.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

// Resource types.
#define RT_ICON       MAKEINTRESOURCEW(3)
// These are small numbers cast to a text pointer. Check IS_INTRESOURCE before treating a type or
// name as text, since the value 5 is not an address that can be read.
#define RT_DIALOG     MAKEINTRESOURCEW(5)
#define RT_RCDATA     MAKEINTRESOURCEW(10)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)

// Dialog templates (DIALOG and DIALOGEX resources): 16-bit characters, as in the binary
// resource, whatever the width of WCHAR.
#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    // The number of item records that follow the header. A reader relies on it to know when to
    // stop, as the template holds no end marker.
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE, *LPDLGTEMPLATEW;
// May point at either template form. An extended one starts with the words 1 and 0xFFFF, which
// read through this structure as a style of 0xFFFF0001, so the signature has to be checked before
// any other field is used.
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;

typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE, *PDLGITEMTEMPLATEW;
#pragma pack(pop)
// The fields add up to 4 + 4 + 2 + 4 * 2 = 18 bytes. Without the 2-byte packing the DWORDs would
// round the size up to 20, and everything read after the header would be shifted by 2 bytes.
static_assert(sizeof(DLGTEMPLATE) == 18, "DLGTEMPLATE is 18 bytes");
static_assert(sizeof(DLGITEMTEMPLATE) == 18, "DLGITEMTEMPLATE is 18 bytes");

// BeginPaint fills it in and the matching EndPaint needs the same one back. rcPaint bounds the
// area to be redrawn, in client coordinates.
typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *PPAINTSTRUCT, *LPPAINTSTRUCT;

// Reaches the parent through WM_DRAWITEM's lParam. itemID is (UINT)-1 when an empty list box or
// combo box has only its focus to show, so check it before using it as an index.
typedef struct tagDRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
} DRAWITEMSTRUCT, *PDRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;

// The parent answers by writing itemHeight. A fixed-height owner-drawn control asks while it is
// being created, hence before the dialog's WM_INITDIALOG, so the handler cannot count on data set
// up there.
typedef struct tagMEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *PMEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;

typedef struct tagCOMBOBOXINFO {
    // Must hold sizeof(COMBOBOXINFO) before the call.
    DWORD cbSize;
    RECT rcItem;
    RECT rcButton;
    DWORD stateButton;
    HWND hwndCombo;
    HWND hwndItem;
    HWND hwndList;
} COMBOBOXINFO, *PCOMBOBOXINFO, *LPCOMBOBOXINFO;

// Stands first in larger, control-specific notification structures. A WM_NOTIFY handler reads the
// code through this header and only then casts lParam to the larger type.
typedef struct tagNMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

// Messages.
#define WM_MOVE              0x0003
#define WM_SIZE              0x0005
#define WM_ACTIVATE          0x0006
#define WM_SETFOCUS          0x0007
#define WM_KILLFOCUS         0x0008
#define WM_ENABLE            0x000A
#define WM_SETREDRAW         0x000B
#define WM_SETTEXT           0x000C
#define WM_GETTEXT           0x000D
#define WM_GETTEXTLENGTH     0x000E
#define WM_PAINT             0x000F
// A non-zero result says that the background has been erased; with 0, BeginPaint reports fErase as
// TRUE and leaves the erasing to the painter.
#define WM_ERASEBKGND        0x0014
#define WM_SHOWWINDOW        0x0018
#define WM_ICONERASEBKGND    0x0027
#define WM_DRAWITEM          0x002B
#define WM_MEASUREITEM       0x002C
#define WM_SETFONT           0x0030
#define WM_GETFONT           0x0031
#define WM_QUERYDRAGICON     0x0037
#define WM_NOTIFY            0x004E
#define WM_GETICON           0x007F
#define WM_SETICON           0x0080
// Shares its value with WM_KEYDOWN because it marks the start of a filter range: WM_KEYFIRST to
// WM_KEYLAST selects keyboard messages in a PeekMessageW call. The mouse pair below works the same
// way.
#define WM_KEYFIRST          0x0100
#define WM_KEYDOWN           0x0100
#define WM_KEYUP             0x0101
#define WM_CHAR              0x0102
#define WM_KEYLAST           0x0109
#define WM_INITDIALOG        0x0110
// For a control, the low word of wParam is its id, the high word the notification code and lParam
// its window. Id 1001 (0x3E9) sending LBN_SELCHANGE gives 0x000103E9.
#define WM_COMMAND           0x0111
#define WM_SYSCOMMAND        0x0112
#define WM_HSCROLL           0x0114
#define WM_VSCROLL           0x0115
// The handler for the WM_CTLCOLOR* messages sets colours on the HDC in wParam and returns the
// background brush. The control does not take ownership of the brush, so it must outlive the
// painting.
#define WM_CTLCOLORLISTBOX   0x0134
#define WM_CTLCOLORBTN       0x0135
#define WM_CTLCOLORDLG       0x0136
#define WM_CTLCOLORSTATIC    0x0138
#define WM_MOUSEFIRST        0x0200
#define WM_MOUSEMOVE         0x0200
#define WM_LBUTTONDOWN       0x0201
#define WM_LBUTTONUP         0x0202
#define WM_MOUSELAST         0x020E
#define WM_PRINTCLIENT       0x0318

// Keys and mouse buttons.
#define VK_TAB    0x09
#define VK_RETURN 0x0D
#define VK_SHIFT  0x10
#define VK_ESCAPE 0x1B
#define VK_PRIOR  0x21
#define VK_NEXT   0x22
#define VK_END    0x23
#define VK_HOME   0x24
#define VK_LEFT   0x25
#define VK_UP     0x26
#define VK_RIGHT  0x27
#define VK_DOWN   0x28
#define MK_LBUTTON 0x0001

// WM_SYSCOMMAND ids.
#define SC_SIZE      0xF000
// The low four bits of these ids are zero because the system uses them itself in WM_SYSCOMMAND;
// compare (wParam & 0xFFF0) with the id.
#define SC_MOVE      0xF010
#define SC_MINIMIZE  0xF020
#define SC_MAXIMIZE  0xF030
#define SC_CLOSE     0xF060
#define SC_RESTORE   0xF120

// Window styles (beside the top-level ones above).
#define WS_MINIMIZE      0x20000000L
#define WS_DISABLED      0x08000000L
#define WS_CLIPSIBLINGS  0x04000000L
#define WS_CLIPCHILDREN  0x02000000L
#define WS_MAXIMIZE      0x01000000L
#define WS_BORDER        0x00800000L
// WS_CAPTION is this bit together with WS_BORDER (0x00C00000), so a test for a caption has to
// compare both bits; a plain non-zero test also matches a window that merely has a border.
#define WS_DLGFRAME      0x00400000L
#define WS_VSCROLL       0x00200000L
#define WS_HSCROLL       0x00100000L
// This bit and WS_TABSTOP share their values with WS_MINIMIZEBOX and WS_MAXIMIZEBOX. They mean
// group and tab stop on a control, and the caption boxes on a top-level window.
#define WS_GROUP         0x00020000L
#define WS_TABSTOP       0x00010000L
#define WS_EX_DLGMODALFRAME  0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST        0x00000008L
#define WS_EX_STATICEDGE     0x00020000L
#define WS_EX_CLIENTEDGE     0x00000200L
#define WS_EX_APPWINDOW      0x00040000L

// Dialog styles.
#define DS_ABSALIGN      0x0001L
#define DS_SYSMODAL      0x0002L
#define DS_3DLOOK        0x0004L
#define DS_FIXEDSYS      0x0008L
#define DS_NOFAILCREATE  0x0010L
#define DS_LOCALEDIT     0x0020L
// Changes the template's layout as well as its look: only when it is set do the font fields follow
// the title, so a reader that ignores it looks for the first control in the wrong place.
#define DS_SETFONT       0x0040L
#define DS_MODALFRAME    0x0080L
#define DS_NOIDLEMSG     0x0100L
#define DS_SETFOREGROUND 0x0200L
#define DS_CONTROL       0x0400L
#define DS_CENTER        0x0800L
#define DS_CENTERMOUSE   0x1000L
#define DS_CONTEXTHELP   0x2000L
// Two bits, 0x48, of which DS_SETFONT alone is one. Compare the masked value with the whole
// constant to recognise it.
#define DS_SHELLFONT     (DS_SETFONT | DS_FIXEDSYS)

// Static control styles.
#define SS_LEFT           0x00000000L
#define SS_CENTER         0x00000001L
#define SS_RIGHT          0x00000002L
#define SS_ICON           0x00000003L
#define SS_BLACKRECT      0x00000004L
#define SS_GRAYRECT       0x00000005L
#define SS_WHITERECT      0x00000006L
#define SS_BLACKFRAME     0x00000007L
#define SS_GRAYFRAME      0x00000008L
#define SS_WHITEFRAME     0x00000009L
#define SS_SIMPLE         0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_OWNERDRAW      0x0000000DL
#define SS_BITMAP         0x0000000EL
#define SS_ETCHEDHORZ     0x00000010L
#define SS_ETCHEDVERT     0x00000011L
#define SS_ETCHEDFRAME    0x00000012L
// The types below this mask are numbers, not flags: SS_ICON (3) has the bits of both SS_CENTER and
// SS_RIGHT. Mask the style and compare for equality.
#define SS_TYPEMASK       0x0000001FL
#define SS_NOPREFIX       0x00000080L
#define SS_NOTIFY         0x00000100L
#define SS_CENTERIMAGE    0x00000200L
#define SS_RIGHTJUST      0x00000400L
#define SS_SUNKEN         0x00001000L

// Button styles.
#define BS_PUSHBUTTON     0x00000000L
#define BS_DEFPUSHBUTTON  0x00000001L
#define BS_GROUPBOX       0x00000007L
// As with static controls, mask first: BS_GROUPBOX (7) also contains the BS_DEFPUSHBUTTON bit.
#define BS_TYPEMASK       0x0000000FL

// List box styles, messages and notifications.
#define LBS_NOTIFY            0x0001L
// A sorted list places an added text itself, so use the index that LB_ADDSTRING returns, for
// example for LB_SETITEMDATA, rather than assuming the last row. LB_INSERTSTRING does not sort.
#define LBS_SORT              0x0002L
#define LBS_NOREDRAW          0x0004L
#define LBS_MULTIPLESEL       0x0008L
#define LBS_OWNERDRAWFIXED    0x0010L
#define LBS_OWNERDRAWVARIABLE 0x0020L
// Makes an owner-drawn list keep copies of its texts. Without it such a list stores just the value
// passed as the item's data.
#define LBS_HASSTRINGS        0x0040L
#define LBS_USETABSTOPS       0x0080L
#define LBS_NOINTEGRALHEIGHT  0x0100L
#define LBS_WANTKEYBOARDINPUT 0x0400L
#define LBS_DISABLENOSCROLL   0x1000L
#define LBS_NOSEL             0x4000L

#define LB_ADDSTRING       0x0180
#define LB_INSERTSTRING    0x0181
#define LB_DELETESTRING    0x0182
#define LB_RESETCONTENT    0x0184
#define LB_SETCURSEL       0x0186
#define LB_GETSEL          0x0187
#define LB_GETCURSEL       0x0188
#define LB_GETTEXT         0x0189
// The length leaves out the terminator, so the buffer for LB_GETTEXT needs one character more;
// that message takes no buffer size.
#define LB_GETTEXTLEN      0x018A
#define LB_GETCOUNT        0x018B
#define LB_GETTOPINDEX     0x018E
#define LB_FINDSTRING      0x018F
#define LB_SETTOPINDEX     0x0197
#define LB_GETITEMRECT     0x0198
#define LB_GETITEMDATA     0x0199
#define LB_SETITEMDATA     0x019A
#define LB_SETITEMHEIGHT   0x01A0
#define LB_GETITEMHEIGHT   0x01A1
#define LB_FINDSTRINGEXACT 0x01A2
#define LB_ITEMFROMPOINT   0x01A9
#define LB_OKAY     0
// Not always an error: LB_GETCURSEL returns it when nothing is selected, and LB_SETCURSEL with -1
// clears the selection and returns it too. Compare in a signed type.
#define LB_ERR      (-1)
#define LB_ERRSPACE (-2)

// Arrives in the high word of WM_COMMAND's wParam, where -2 reads as 0xFFFE; cast HIWORD to short
// before comparing.
#define LBN_ERRSPACE  (-2)
// Follows a choice by the user and needs LBS_NOTIFY. LB_SETCURSEL does not cause it, so code that
// changes the row itself must also run whatever depends on the selection.
#define LBN_SELCHANGE 1
#define LBN_DBLCLK    2
#define LBN_SELCANCEL 3
#define LBN_SETFOCUS  4
#define LBN_KILLFOCUS 5

// Combo box styles, messages and notifications.
#define CBS_SIMPLE            0x0001L
#define CBS_DROPDOWN          0x0002L
// The three kinds are the values 1 to 3 of the low two bits. This one equals CBS_SIMPLE |
// CBS_DROPDOWN, so a test of a single bit confuses them.
#define CBS_DROPDOWNLIST      0x0003L
#define CBS_OWNERDRAWFIXED    0x0010L
#define CBS_OWNERDRAWVARIABLE 0x0020L
#define CBS_AUTOHSCROLL       0x0040L
#define CBS_SORT              0x0100L
#define CBS_HASSTRINGS        0x0200L
#define CBS_NOINTEGRALHEIGHT  0x0400L

// The CB_ numbers are unrelated to their LB_ counterparts, and so is their order; a list box
// message sent to a combo box is not translated.
#define CB_ADDSTRING       0x0143
#define CB_DELETESTRING    0x0144
#define CB_GETCOUNT        0x0146
#define CB_GETCURSEL       0x0147
#define CB_GETLBTEXT       0x0148
#define CB_GETLBTEXTLEN    0x0149
#define CB_INSERTSTRING    0x014A
#define CB_RESETCONTENT    0x014B
#define CB_FINDSTRING      0x014C
#define CB_SELECTSTRING    0x014D
#define CB_SETCURSEL       0x014E
#define CB_SHOWDROPDOWN    0x014F
#define CB_GETITEMDATA     0x0150
#define CB_SETITEMDATA     0x0151
#define CB_SETITEMHEIGHT   0x0153
#define CB_GETITEMHEIGHT   0x0154
#define CB_GETDROPPEDSTATE 0x0157
#define CB_FINDSTRINGEXACT 0x0158
#define CB_GETCOMBOBOXINFO 0x0164
#define CB_OKAY     0
#define CB_ERR      (-1)
#define CB_ERRSPACE (-2)

#define CBN_ERRSPACE     (-1)
#define CBN_SELCHANGE    1
#define CBN_DBLCLK       2
#define CBN_SETFOCUS     3
// Combo box and list box codes overlap with different meanings: 4 is loss of focus here but
// LBN_SETFOCUS for a list box. Look at the control's id before the code.
#define CBN_KILLFOCUS    4
#define CBN_DROPDOWN     7
#define CBN_CLOSEUP      8
#define CBN_SELENDOK     9
#define CBN_SELENDCANCEL 10

// Owner-drawn items.
#define ODT_MENU     1
#define ODT_LISTBOX  2
#define ODT_COMBOBOX 3
#define ODT_BUTTON   4
#define ODT_STATIC   5
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT     0x0002
#define ODA_FOCUS      0x0004
#define ODS_SELECTED    0x0001
#define ODS_GRAYED      0x0002
#define ODS_DISABLED    0x0004
#define ODS_CHECKED     0x0008
#define ODS_FOCUS       0x0010
#define ODS_DEFAULT     0x0020
#define ODS_NOACCEL     0x0100
#define ODS_NOFOCUSRECT 0x0200
// Set when the item is drawn in the combo box's selection field instead of in its drop-down list,
// which lets one handler use different margins for the two.
#define ODS_COMBOBOXEDIT 0x1000

// ShowWindow commands.
#define SW_HIDE            0
#define SW_SHOWNORMAL      1
#define SW_NORMAL          1
#define SW_SHOWMINIMIZED   2
#define SW_SHOWMAXIMIZED   3
#define SW_MAXIMIZE        3
#define SW_SHOWNOACTIVATE  4
#define SW_SHOW            5
#define SW_MINIMIZE        6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA          8
#define SW_RESTORE         9
// Takes the show command from the STARTUPINFOW that the process was started with.
#define SW_SHOWDEFAULT     10

// Window and dialog longs.
#define GWLP_WNDPROC    (-4)
// Negative indices name fields that the window manager keeps for every window; indices from 0 up
// are byte offsets into the window's own extra bytes, which is where the DWLP_ values lie.
#define GWLP_HINSTANCE  (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID         (-12)
#define GWL_STYLE       (-16)
#define GWL_EXSTYLE     (-20)
#define GWLP_USERDATA   (-21)
#define DWLP_MSGRESULT  0
// Computed from the sizes so that the slots do not overlap: with 8-byte results and pointers the
// offsets are 0, 8 and 16. A literal 4 or 8 from 32-bit code would hit the wrong slot.
#define DWLP_DLGPROC    (DWLP_MSGRESULT + sizeof(LRESULT))
#define DWLP_USER       (DWLP_DLGPROC + sizeof(DLGPROC))

// GetWindow relations.
#define GW_HWNDFIRST 0
#define GW_HWNDLAST  1
#define GW_HWNDNEXT  2
#define GW_HWNDPREV  3
// Ownership differs from parenthood: an owned window is still top-level and is not clipped to its
// owner.
#define GW_OWNER     4
#define GW_CHILD     5

// Dialog box command ids.
#define IDOK     1
#define IDCANCEL 2
#define IDABORT  3
#define IDRETRY  4
#define IDIGNORE 5
#define IDYES    6
#define IDNO     7
#define IDCLOSE  8

#define ICON_SMALL 0
#define ICON_BIG   1

// System metrics.
#define SM_CXSCREEN      0
#define SM_CYSCREEN      1
#define SM_CXVSCROLL     2
#define SM_CYHSCROLL     3
#define SM_CYCAPTION     4
#define SM_CXBORDER      5
#define SM_CYBORDER      6
#define SM_CXDLGFRAME    7
#define SM_CYDLGFRAME    8
#define SM_CXFIXEDFRAME  SM_CXDLGFRAME
#define SM_CYFIXEDFRAME  SM_CYDLGFRAME
#define SM_CXICON        11
#define SM_CYICON        12
#define SM_CXEDGE        45
#define SM_CYEDGE        46
#define SM_CXSMICON      49
#define SM_CYSMICON      50

// System colours.
#define COLOR_SCROLLBAR           0
// A window class takes a system colour as its brush in the form (HBRUSH)(COLOR_x + 1). The added 1
// keeps COLOR_SCROLLBAR, which is 0, apart from a NULL brush.
#define COLOR_BACKGROUND          1
#define COLOR_ACTIVECAPTION       2
#define COLOR_INACTIVECAPTION     3
#define COLOR_MENU                4
// COLOR_WINDOW (5) is defined above.
#define COLOR_WINDOWFRAME         6
#define COLOR_MENUTEXT            7
#define COLOR_WINDOWTEXT          8
#define COLOR_CAPTIONTEXT         9
#define COLOR_ACTIVEBORDER        10
#define COLOR_INACTIVEBORDER      11
#define COLOR_APPWORKSPACE        12
#define COLOR_HIGHLIGHT           13
#define COLOR_HIGHLIGHTTEXT       14
#define COLOR_BTNFACE             15
#define COLOR_BTNSHADOW           16
#define COLOR_GRAYTEXT            17
#define COLOR_BTNTEXT             18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT        20
#define COLOR_3DDKSHADOW          21
#define COLOR_3DLIGHT             22
#define COLOR_INFOTEXT            23
#define COLOR_INFOBK              24
#define COLOR_HOTLIGHT            26
#define COLOR_GRADIENTACTIVECAPTION   27
#define COLOR_GRADIENTINACTIVECAPTION 28
#define COLOR_MENUHILIGHT         29
#define COLOR_MENUBAR             30
#define COLOR_DESKTOP     COLOR_BACKGROUND
#define COLOR_3DFACE      COLOR_BTNFACE
#define COLOR_3DSHADOW    COLOR_BTNSHADOW
#define COLOR_3DHIGHLIGHT COLOR_BTNHIGHLIGHT
#define COLOR_3DHILIGHT   COLOR_BTNHIGHLIGHT
#define COLOR_BTNHILIGHT  COLOR_BTNHIGHLIGHT

// DrawTextW formats.
#define DT_TOP             0x00000000
#define DT_LEFT            0x00000000
#define DT_CENTER          0x00000001
#define DT_RIGHT           0x00000002
// This and DT_BOTTOM take effect only together with DT_SINGLELINE. DT_TOP and DT_LEFT are 0, the
// defaults, and cannot be tested with a bit mask.
#define DT_VCENTER         0x00000004
#define DT_BOTTOM          0x00000008
#define DT_WORDBREAK       0x00000010
#define DT_SINGLELINE      0x00000020
#define DT_EXPANDTABS      0x00000040
#define DT_TABSTOP         0x00000080
#define DT_NOCLIP          0x00000100
#define DT_EXTERNALLEADING 0x00000200
// Measures without drawing and writes the size into the rectangle, so pass a copy if the original
// is still needed for placing the text.
#define DT_CALCRECT        0x00000400
// Without it an ampersand is taken as a mnemonic mark: "A&B" shows as AB with the B underlined.
// Use it for text that comes from data.
#define DT_NOPREFIX        0x00000800
#define DT_INTERNAL        0x00001000
#define DT_END_ELLIPSIS    0x00008000
#define DT_HIDEPREFIX      0x00100000

// DrawEdge edges and sides.
#define BDR_RAISEDOUTER 0x0001
#define BDR_SUNKENOUTER 0x0002
#define BDR_RAISEDINNER 0x0004
#define BDR_SUNKENINNER 0x0008
#define BDR_OUTER       (BDR_RAISEDOUTER | BDR_SUNKENOUTER)
#define BDR_INNER       (BDR_RAISEDINNER | BDR_SUNKENINNER)
// An edge is an outer line plus an inner one: raised is 0x5, sunken 0xA, etched 0x6 and bump 0x9.
// The mixed pairs give a groove or a ridge.
#define EDGE_RAISED     (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN     (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define EDGE_ETCHED     (BDR_SUNKENOUTER | BDR_RAISEDINNER)
#define EDGE_BUMP       (BDR_RAISEDOUTER | BDR_SUNKENINNER)
#define BF_LEFT   0x0001
#define BF_TOP    0x0002
#define BF_RIGHT  0x0004
#define BF_BOTTOM 0x0008
#define BF_RECT   (BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM)
#define BF_MIDDLE 0x0800
#define BF_SOFT   0x1000
// Makes DrawEdge shrink the caller's rectangle to the area inside the edge, ready for drawing the
// contents.
#define BF_ADJUST 0x2000
#define BF_FLAT   0x4000
#define BF_MONO   0x8000

// RedrawWindow flags.
#define RDW_INVALIDATE      0x0001
#define RDW_INTERNALPAINT   0x0002
#define RDW_ERASE           0x0004
#define RDW_VALIDATE        0x0008
#define RDW_NOERASE         0x0020
#define RDW_NOCHILDREN      0x0040
#define RDW_ALLCHILDREN     0x0080
// Paints before RedrawWindow returns instead of waiting for the message loop, so the window
// procedure is entered from within the call.
#define RDW_UPDATENOW       0x0100
#define RDW_ERASENOW        0x0200
#define RDW_FRAME           0x0400

// Standard icons.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)

// Windows, their relations, text and state.
HWND WINAPI GetParent(HWND hWnd);
HWND WINAPI GetWindow(HWND hWnd, UINT uCmd);
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
int WINAPI GetDlgCtrlID(HWND hWnd);
BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd);
int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString);
// nMaxCount includes the terminator, while the result and GetWindowTextLengthW leave it out:
// allocate the length plus 1. A longer text is cut off.
int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int WINAPI GetWindowTextLengthW(HWND hWnd);
BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax);
LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
// Used to pass messages on to the procedure that SetWindowLongPtrW replaced. Call through this
// function, not the stored pointer directly, since that value need not be a plain function
// address.
LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
// Returns the previous value, and 0 can be a genuine one; clear the last error beforehand to tell
// that from a failure. Pointers must go through the Ptr versions, because LONG would cut off their
// upper half.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex);
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
BOOL WINAPI IsWindowEnabled(HWND hWnd);
// The result tells whether the window was visible before, not whether the call succeeded.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI IsWindowVisible(HWND hWnd);
BOOL WINAPI IsIconic(HWND hWnd);
BOOL WINAPI IsZoomed(HWND hWnd);
HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
BOOL WINAPI SetForegroundWindow(HWND hWnd);
HWND WINAPI GetForegroundWindow(void);
HWND WINAPI SetFocus(HWND hWnd);
HWND WINAPI GetFocus(void);
HWND WINAPI GetActiveWindow(void);
// The key's state as of the key messages the calling thread has taken from its queue: the high
// bit (a negative value) while it is down.
SHORT WINAPI GetKeyState(int nVirtKey);

// The combo box's parts; hwndList is its drop-down list while it is open, else NULL.
BOOL WINAPI GetComboBoxInfo(HWND hwndCombo, PCOMBOBOXINFO pcbi);

// Geometry.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint);
// Converts the points in place, and NULL stands for the screen. A RECT can be passed as two points
// with cPoints set to 2.
int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);
// Takes a width and height, and for a child a position in the parent's client area. A rectangle
// from GetWindowRect is in screen coordinates and has to be converted first.
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
int WINAPI GetSystemMetrics(int nIndex);
BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);
BOOL WINAPI SetRectEmpty(LPRECT lprc);
BOOL WINAPI CopyRect(LPRECT lprcDst, const RECT* lprcSrc);
BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy);
BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy);
BOOL WINAPI IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2);
BOOL WINAPI UnionRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2);
BOOL WINAPI IsRectEmpty(const RECT* lprc);
// The left and top edges count as inside, the right and bottom ones do not: the rectangle
// 0,0,10,10 contains (9,9) but not (10,10). Widths are therefore simply right minus left.
BOOL WINAPI PtInRect(const RECT* lprc, POINT pt);
BOOL WINAPI EqualRect(const RECT* lprc1, const RECT* lprc2);

// Painting. A window becomes invalid when shown, resized or invalidated; GetMessageW and
// PeekMessageW hand out WM_PAINT for it once no other message is queued, parents before
// their children.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
BOOL WINAPI ValidateRect(HWND hWnd, const RECT* lpRect);
BOOL WINAPI UpdateWindow(HWND hWnd);
BOOL WINAPI RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags);
BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase);
// Also marks the update area as valid. A WM_PAINT handler that neither calls this nor validates
// the window is handed the same message again and again.
HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
HDC WINAPI GetDC(HWND hWnd);
HDC WINAPI GetWindowDC(HWND hWnd);
// Pairs with GetDC and GetWindowDC, on the same window. A context from BeginPaint is given back by
// EndPaint instead.
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
HWND WINAPI WindowFromDC(HDC hDC);
int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
int WINAPI FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
BOOL WINAPI DrawFocusRect(HDC hDC, const RECT* lprc);
BOOL WINAPI DrawEdge(HDC hdc, LPRECT qrc, UINT edge, UINT grfFlags);
int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format);
BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon);
// The value is a COLORREF, 0x00BBGGRR, so red is the lowest byte; the pixels of
// tessivo::ui::Picture have red and blue the other way round.
DWORD WINAPI GetSysColor(int nIndex);
// The brush belongs to the system and must not be deleted by the caller.
HBRUSH WINAPI GetSysColorBrush(int nIndex);

// Icons: a program's icon resources (RT_GROUP_ICON), and the stock application icon.
HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
BOOL WINAPI DestroyIcon(HICON hIcon);

// Dialogs. A template is a DLGTEMPLATE or a DLGTEMPLATEEX (signature 0xFFFF) in dialog units;
// its font (DS_SETFONT; "MS Shell Dlg" and every other face is drawn with the stand-in's sans
// face) gives the base units that turn dialog units into pixels: horizontally the font's
// average character width / 4, vertically its height / 8.
INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam);
// Runs its own message loop and returns only after the dialog has ended, with the value given to
// EndDialog; -1 reports that the dialog could not be created.
INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Returns at once with a modeless dialog. The caller's loop must pass messages through
// IsDialogMessageW for the keyboard to work, and such a dialog is closed with DestroyWindow, not
// EndDialog.
HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam);
HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Only marks the dialog as finished; it goes away after the dialog procedure has returned, so the
// code after this call still runs with a valid window.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam);
// Tab and Shift+Tab move the focus through the visible, enabled WS_TABSTOP controls in their
// order, wrapping; Esc and Enter send IDCANCEL and IDOK.
BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg);
HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious);
// Converts dialog units to pixels in place. With base units of 6 by 13, a width of 50 becomes 50 *
// 6 / 4 = 75 and a height of 16 becomes 16 * 13 / 8 = 26.
BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);
LONG WINAPI GetDialogBaseUnits(void);

// Resources of a module (see _tessivo_resources.h for how a program module carries them).
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// The middle step of the chain FindResourceW, LoadResource, LockResource. The HRSRC only
// identifies the entry; the bytes come from LockResource, and their length from SizeofResource
// with the same HRSRC.
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
BOOL WINAPI FreeResource(HGLOBAL hResData);

// Multiplies in 64 bits before dividing, so the product cannot overflow, and rounds to the nearest
// integer: MulDiv(8, 96, 72) is 11, from 10.67. A zero denominator gives -1.
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator);

#ifdef __cplusplus
}
#endif
