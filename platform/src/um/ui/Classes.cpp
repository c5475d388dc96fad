// The standard window classes every process has (registered in a process when it first makes
// a window of one) and the common controls' initialisation.
#include <commctrl.h>

#include "../UmWindows.h"
#include "UiWindows.h"

namespace {

struct SystemClass {
    const wchar_t* name;
    WNDPROC proc;
    int background;   // COLOR_x + 1, 0 for none
};

const SystemClass kClasses[] = {
    {L"Static", um::ui::StaticProc, 0},
    {L"Button", um::ui::ButtonProc, 0},
    {L"ListBox", um::ui::ListBoxProc, 0},
    {L"ComboBox", um::ui::ComboBoxProc, 0},
    {um::ui::kComboListClass, um::ui::ComboListProc, 0},
    {TRACKBAR_CLASSW, um::ui::TrackbarProc, 0},
    {um::ui::kDialogClass, um::ui::DialogClassProc, COLOR_3DFACE + 1},
};

}  // namespace

namespace um {

void EnsureSystemClass(LPCWSTR className)
{
    if (className == nullptr || IS_INTRESOURCE(className)) return;
    for (const SystemClass& c : kClasses) {
        if (lstrcmpiW(c.name, className) != 0) continue;
        const DWORD error = GetLastError();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = c.proc;
        wc.lpszClassName = c.name;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(c.background));
        RegisterClassExW(&wc);   // fails harmlessly when the process has it already
        SetLastError(error);
        return;
    }
}

}  // namespace um

extern "C" {

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce)
{
    if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    return TRUE;   // the classes are registered on first use
}

void WINAPI InitCommonControls(void) {}

}  // extern "C"
