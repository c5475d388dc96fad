// Helpers for the user-interface tests: a dialog running on its own thread of a simulated
// process, with what its dialog procedure saw recorded for the test.
#pragma once

#include <_tessivo_resources.h>
#include <_tessivo_ui.h>
#include <commctrl.h>
#include <windows.h>

#include <functional>
#include <mutex>
#include <vector>

#include "UmTestSupport.h"

namespace uitest {

struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;   // WM_DRAWITEM: the row; WM_HSCROLL: TBM_GETPOS at that moment
    UINT state = 0;  // WM_DRAWITEM: itemState
};

// The dialog's thread and what its procedure saw. Every callback runs on the dialog's thread.
class DialogThread {
public:
    // `init` runs inside WM_INITDIALOG; `paint`, if set, inside WM_PAINT with the BeginPaint DC.
    std::function<void(HWND)> init;
    std::function<void(HWND, HDC)> paint;
    bool modal = true;

    ~DialogThread()
    {
        // The handles belong to the process that started the thread; elsewhere (that process
        // has ended, or the test left it) they are not ours to close.
        if (GetCurrentProcessId() != process_) return;
        if (thread_ != NULL) {
            WaitForSingleObject(thread_, 5000);
            CloseHandle(thread_);
        }
        if (ready_ != NULL) CloseHandle(ready_);
    }

    // Starts the thread and returns the dialog once WM_INITDIALOG has run (NULL on failure).
    HWND Start(const tessivo::DialogTemplateBuilder& t)
    {
        template_ = &t;
        process_ = GetCurrentProcessId();
        ready_ = CreateEventW(NULL, TRUE, FALSE, NULL);
        thread_ = CreateThread(NULL, 0, Main, this, 0, NULL);
        WaitForSingleObject(ready_, 5000);
        return dialog_;
    }
    // Closes the dialog from outside (as its own Cancel would) and waits for the thread.
    INT_PTR Close()
    {
        PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
        WaitForSingleObject(thread_, 5000);
        return result_;
    }
    std::vector<Seen> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(seen_, {});
    }
    HWND dialog() const { return dialog_; }

private:
    static DWORD WINAPI Main(LPVOID p)
    {
        auto* self = static_cast<DialogThread*>(p);
        if (self->modal) {
            self->result_ = DialogBoxIndirectParamW(NULL, self->template_->Template(), NULL, Proc,
                                                    reinterpret_cast<LPARAM>(self));
        } else {
            HWND d = CreateDialogIndirectParamW(NULL, self->template_->Template(), NULL, Proc,
                                                reinterpret_cast<LPARAM>(self));
            MSG msg;
            while (IsWindow(d) && GetMessageW(&msg, NULL, 0, 0) > 0) {
                if (!IsDialogMessageW(d, &msg)) DispatchMessageW(&msg);
            }
        }
        if (self->dialog_ == NULL) SetEvent(self->ready_);
        return 0;
    }

    static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<DialogThread*>(GetWindowLongPtrW(hwnd, DWLP_USER));
        if (msg == WM_INITDIALOG) {
            self = reinterpret_cast<DialogThread*>(lParam);
            SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
            self->dialog_ = hwnd;
            if (self->init) self->init(hwnd);
            self->Record({msg, wParam, 0});
            SetEvent(self->ready_);
            return TRUE;
        }
        if (self == nullptr) {
            // Messages before WM_INITDIALOG (WM_MEASUREITEM, WM_SETFONT) are kept for the test.
            if (msg == WM_MEASUREITEM) {
                auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
                mi->itemHeight = 16;
                Early().push_back(msg);
                return TRUE;
            }
            return FALSE;
        }
        switch (msg) {
        case WM_COMMAND:
            self->Record({msg, wParam, lParam});
            if (LOWORD(wParam) == IDCANCEL) EndDialog(hwnd, 7);
            if (!self->modal && LOWORD(wParam) == IDCANCEL) DestroyWindow(hwnd);
            return TRUE;
        case WM_HSCROLL:
            self->Record({msg, wParam, SendMessageW(reinterpret_cast<HWND>(lParam), TBM_GETPOS, 0, 0)});
            return TRUE;
        case WM_DRAWITEM: {
            auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            wchar_t text[64] = {};
            SendMessageW(di->hwndItem, LB_GETTEXT, di->itemID, reinterpret_cast<LPARAM>(text));
            const bool selected = (di->itemState & ODS_SELECTED) != 0;
            FillRect(di->hDC, &di->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
            SetBkMode(di->hDC, TRANSPARENT);
            SetTextColor(di->hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
            DrawTextW(di->hDC, text, -1, &di->rcItem, DT_SINGLELINE | DT_VCENTER);
            self->Record({msg, wParam, static_cast<LPARAM>(di->itemID), di->itemState});
            return TRUE;
        }
        case WM_PAINT:
            if (self->paint) {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(hwnd, &ps);
                self->paint(hwnd, dc);
                EndPaint(hwnd, &ps);
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
        }
    }

public:
    static std::vector<UINT>& Early()
    {
        static std::vector<UINT> early;
        return early;
    }

private:
    void Record(Seen s)
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(s);
    }

    const tessivo::DialogTemplateBuilder* template_ = nullptr;
    DWORD process_ = 0;
    HANDLE ready_ = NULL;
    HANDLE thread_ = NULL;
    HWND dialog_ = NULL;
    INT_PTR result_ = -2;
    std::mutex lock_;
    std::vector<Seen> seen_;
};

// A dialog with one control of each kind the control panel uses, in the panel's layout.
inline tessivo::DialogTemplateBuilder TestTemplate(const wchar_t* caption = L"Test dialog")
{
    using B = tessivo::DialogTemplateBuilder;
    B t(DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0, 334, 143, caption);
    t.Control(1000, B::kListBox, L"",
              LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER |
                  WS_TABSTOP | WS_VISIBLE,
              6, 6, 114, 84);
    t.Control(1002, B::kButton, L"Setting", BS_GROUPBOX | WS_VISIBLE, 132, 6, 192, 84);
    t.Control(1004, B::kStatic, L"Buffer Size:", SS_LEFT | WS_VISIBLE, 162, 18, 38, 8);
    t.Control(1005, B::kStatic, L"---- Samples", SS_LEFT | WS_VISIBLE, 207, 18, 71, 8);
    t.Control(1001, TRACKBAR_CLASSW, L"", TBS_BOTH | TBS_NOTICKS | WS_TABSTOP | WS_VISIBLE, 138, 30, 180, 15);
    t.Control(1010, B::kStatic, L"Sampling Rate", SS_LEFT | WS_DISABLED | WS_VISIBLE, 150, 54, 46, 8);
    t.Control(1006, B::kComboBox, L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 207, 52, 66, 66);
    t.Control(1009, B::kStatic, L"", SS_LEFT | SS_SUNKEN | WS_VISIBLE, 132, 96, 192, 42);
    t.Control(1008, B::kStatic, L"#129", SS_BITMAP, 36, 96, 52, 41);
    return t;
}

// Fills the test dialog's controls as the control panel would.
inline void FillTestDialog(HWND dialog)
{
    for (const wchar_t* row : {L"Alpha", L"B&&eta", L"Gamma"})
        SendDlgItemMessageW(dialog, 1000, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
    for (const wchar_t* rate : {L"44.1kHz", L"48kHz", L"96kHz"})
        SendDlgItemMessageW(dialog, 1006, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(rate));
    SendDlgItemMessageW(dialog, 1006, CB_SETCURSEL, 0, 0);
    SendDlgItemMessageW(dialog, 1001, TBM_SETRANGE, TRUE, MAKELPARAM(0, 62));
    SendDlgItemMessageW(dialog, 1001, TBM_SETPOS, TRUE, 14);
    SetDlgItemTextW(dialog, 1009, L"Line one\r\nLine two\r\nLine three\r\n");
}

inline int Luminance(uint32_t argb)
{
    return static_cast<int>(((argb >> 16) & 0xFF) * 3 + ((argb >> 8) & 0xFF) * 6 + (argb & 0xFF)) / 10;
}

}  // namespace uitest
