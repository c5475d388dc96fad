// The control panel driven by the scripted user (see PanelClient.h).
#include "PanelClient.h"

#include <_tessivo_ui.h>
#include <windows.h>

#include "StdReg.h"
#include "sim/kernel/Process.h"
#include "sim/process/ProgramFiles.h"
#include "sim/process/UserProcessState.h"

namespace tessivo_client {

namespace {

const wchar_t kPanelTitle[] = L"Aurvik Tessivo Driver";

std::string Narrow(const std::wstring& text)
{
    return sim::ToHostString(text);
}

// "&&" as the list and the group box show it: one ampersand.
std::string Shown(const std::wstring& text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size() && text[i + 1] == L'&') ++i;
        out.push_back(text[i]);
    }
    return Narrow(out);
}

std::wstring RateName(uint32_t rate)
{
    switch (rate) {
    case 2822400: return L"2.8224MHz";
    case 5644800: return L"5.6448MHz";
    case 11289600: return L"11.2896MHz";
    case 22579200: return L"22.5792MHz";
    default: return std::to_wstring(rate) + L" Hz";
    }
}

bool Act(HWND panel, bool done, const char* what, std::string* error)
{
    if (!done) {
        *error = std::string("the panel did not take the ") + what;
        return false;
    }
    if (!tessivo::ui::WaitForIdle(panel, 30000)) {
        *error = std::string("the panel did not settle after the ") + what;
        return false;
    }
    return true;
}

bool Drive(HWND panel, const PanelActions& actions, std::string* error)
{
    if (actions.ClickRow >= 0 &&
        !Act(panel, tessivo::ui::ClickListRow(GetDlgItem(panel, 1000), actions.ClickRow), "click on the row", error))
        return false;
    if (actions.Slider >= 0 &&
        !Act(panel, tessivo::ui::DragTrackbar(GetDlgItem(panel, 1001), actions.Slider), "slider move", error))
        return false;
    if (actions.Rate != 0) {
        HWND rates = GetDlgItem(panel, 1006);
        const auto list = tessivo::ui::ReadControl(rates);
        int row = -1;
        for (size_t i = 0; i < list.items.size(); ++i)
            if (list.items[i] == RateName(actions.Rate)) row = static_cast<int>(i);
        if (row < 0) {
            *error = "the rate list does not offer " + std::to_string(actions.Rate) + " Hz";
            return false;
        }
        if (!Act(panel, tessivo::ui::PickComboItem(rates, row), "rate", error)) return false;
    }
    return true;
}

void Read(HWND panel, PanelState* state)
{
    const auto list = tessivo::ui::ReadControl(GetDlgItem(panel, 1000));
    for (const auto& row : list.items) state->Rows.push_back(Shown(row));
    state->SelectedRow = list.selection;
    state->Group = Shown(tessivo::ui::ReadControl(GetDlgItem(panel, 1002)).text);
    state->BufferText = Narrow(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text);
    const auto slider = tessivo::ui::ReadControl(GetDlgItem(panel, 1001));
    state->SliderEnabled = slider.enabled;
    state->SliderPosition = slider.position;
    const auto rates = tessivo::ui::ReadControl(GetDlgItem(panel, 1006));
    for (const auto& r : rates.items) state->Rates.push_back(Narrow(r));
    state->Rate = Narrow(rates.text);
    state->RateEnabled = rates.enabled;
    state->Version = Narrow(tessivo::ui::ReadControl(GetDlgItem(panel, 1009)).text);
}

}  // namespace

bool RunPanel(const std::wstring& windowsPath, const PanelActions& actions, PanelState* state, std::string* error)
{
    // The user's shell: the process the panel is started from and the settings are read in.
    auto* shell = new sim::Process(L"explorer.exe");
    sim::UserStateOf(*shell).SetSessionId(1);
    bool ok = false;
    sim::RunInProcess(*shell, [&] {
        std::wstring line = L"\"" + windowsPath + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(windowsPath.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            *error = "the panel program did not start";
            return;
        }
        HWND panel = tessivo::ui::FindTopLevelWindow(pi.dwProcessId, kPanelTitle, 30000);
        if (panel == NULL || !tessivo::ui::WaitForIdle(panel, 30000)) {
            *error = "the panel's dialog did not open";
        } else if (Drive(panel, actions, error)) {
            Read(panel, state);
            WCHAR selected[201] = {};
            ReadStdRegValue(StdRegIdSelected, selected, 200 * sizeof(WCHAR));
            state->SelectedDevice = Narrow(selected);
            ok = actions.PngFile.empty() || tessivo::ui::SaveWindowPng(panel, actions.PngFile);
            if (!ok) *error = "the picture could not be written to " + actions.PngFile;
        }
        if (panel != NULL) tessivo::ui::SysCommand(panel, SC_CLOSE);
        if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    });
    shell->Terminate(0);
    shell->Release();
    return ok;
}

}  // namespace tessivo_client
