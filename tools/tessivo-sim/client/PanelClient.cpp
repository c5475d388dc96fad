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

// Start finds the dialog by this title, so it has to match the panel's own caption.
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
        // Skips the first ampersand of a pair and lets the second be copied: "A&&B" becomes "A&B",
        // "A&&&B" becomes "A&&B", and a single one stays.
        if (text[i] == L'&' && i + 1 < text.size() && text[i + 1] == L'&') ++i;
        out.push_back(text[i]);
    }
    return Narrow(out);
}

// PickRate compares these names with the rows of the rate list, so they must match to the
// character: 2822400 is "2.8224MHz" without a space, 48000 is "48000 Hz" with one.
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

// The action has already run when this is entered, since its result arrives as the argument done;
// what is left is to wait for the dialog and word the error.
bool Acted(HWND panel, bool done, const char* what, std::string* error)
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

// The numbers are the control ids of the panel's dialog and must stay in step with it. Rows and
// Rates are appended to, so state has to come in fresh.
void ReadDialog(HWND panel, PanelState* state)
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

// Program.hProcess tells whether a program was started and Panel whether its dialog was found;
// after a failed Start the first can be set while the second is NULL.
struct PanelSession::Impl {
    // The user's shell: the process the panel is started from and the settings are read in.
    sim::Process* Shell = nullptr;
    HWND Panel = NULL;
    PROCESS_INFORMATION Program{};

    template <typename Fn>
    void InShell(Fn&& fn)
    {
        // Callers capture their locals by reference and read them right after, so fn must have
        // finished when this returns.
        sim::RunInProcess(*Shell, [&] { fn(); });
    }
};

PanelSession::PanelSession() : impl_(std::make_unique<Impl>())
{
    impl_->Shell = new sim::Process(L"explorer.exe");
    sim::UserStateOf(*impl_->Shell).SetSessionId(1);
}

// Close has to come first because it runs inside the shell process, which is ended and released
// only afterwards.
PanelSession::~PanelSession()
{
    Close();
    impl_->Shell->Terminate(0);
    impl_->Shell->Release();
}

bool PanelSession::Start(const std::wstring& windowsPath, std::string* error)
{
    // A Start that launched the program but did not get its dialog leaves hProcess set, so Close
    // must be called before another try.
    if (impl_->Program.hProcess != NULL) {
        *error = "the panel runs already";
        return false;
    }
    bool ok = false;
    impl_->InShell([&] {
        // The quotes keep a path with spaces as one argument. CreateProcessW may write to its
        // command line, so it gets a modifiable string.
        std::wstring line = L"\"" + windowsPath + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        if (!CreateProcessW(windowsPath.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &impl_->Program)) {
            impl_->Program = PROCESS_INFORMATION{};
            *error = "the panel program did not start";
            return;
        }
        impl_->Panel = tessivo::ui::FindTopLevelWindow(impl_->Program.dwProcessId, kPanelTitle, 30000);
        // Panel can be set although ok is false, when the window was found but did not become idle
        // in time.
        ok = impl_->Panel != NULL && tessivo::ui::WaitForIdle(impl_->Panel, 30000);
        if (!ok) *error = "the panel's dialog did not open";
    });
    return ok;
}

bool PanelSession::ClickRow(int row, std::string* error)
{
    return Acted(impl_->Panel, tessivo::ui::ClickListRow(GetDlgItem(impl_->Panel, 1000), row), "click on the row", error);
}

bool PanelSession::DragSlider(int index, std::string* error)
{
    return Acted(impl_->Panel, tessivo::ui::DragTrackbar(GetDlgItem(impl_->Panel, 1001), index), "slider move", error);
}

bool PanelSession::PickRate(uint32_t rate, std::string* error)
{
    HWND rates = GetDlgItem(impl_->Panel, 1006);
    const auto list = tessivo::ui::ReadControl(rates);
    int row = -1;
    for (size_t i = 0; i < list.items.size(); ++i)
        if (list.items[i] == RateName(rate)) row = static_cast<int>(i);
    if (row < 0) {
        *error = "the rate list does not offer " + std::to_string(rate) + " Hz";
        return false;
    }
    return Acted(impl_->Panel, tessivo::ui::PickComboItem(rates, row), "rate", error);
}

// Stops at the first action that fails, leaving the later ones undone. Row 0 and slider index 0
// are real choices, hence -1 for none, while a rate of 0 means no pick.
bool PanelSession::Act(const PanelActions& actions, std::string* error)
{
    if (actions.ClickRow >= 0 && !ClickRow(actions.ClickRow, error)) return false;
    if (actions.Slider >= 0 && !DragSlider(actions.Slider, error)) return false;
    return actions.Rate == 0 || PickRate(actions.Rate, error);
}

bool PanelSession::Settle() { return impl_->Panel != NULL && tessivo::ui::WaitForIdle(impl_->Panel, 30000); }

PanelState PanelSession::Read()
{
    PanelState state;
    if (impl_->Panel == NULL) return state;
    // The result is not checked: a dialog that is still busy is read as it stands.
    tessivo::ui::WaitForIdle(impl_->Panel, 30000);
    ReadDialog(impl_->Panel, &state);
    impl_->InShell([&] {
        // One element more than the 200 offered to the read, so the zero at the end stays and the
        // text is terminated.
        WCHAR selected[201] = {};
        ReadStdRegValue(StdRegIdSelected, selected, 200 * sizeof(WCHAR));
        state.SelectedDevice = Narrow(selected);
    });
    return state;
}

bool PanelSession::SavePng(const std::string& path)
{
    return impl_->Panel != NULL && tessivo::ui::SaveWindowPng(impl_->Panel, path);
}

// Also returns false when no program was started. Without a dialog no close command is sent, so
// the program gets the full wait to end by itself before it is terminated.
bool PanelSession::Close()
{
    if (impl_->Program.hProcess == NULL) return false;
    bool ended = false;
    impl_->InShell([&] {
        if (impl_->Panel != NULL) tessivo::ui::SysCommand(impl_->Panel, SC_CLOSE);
        ended = WaitForSingleObject(impl_->Program.hProcess, 30000) == WAIT_OBJECT_0;
        if (!ended) TerminateProcess(impl_->Program.hProcess, 1);
        // The handles were obtained in the shell process, so they are closed there, and only after
        // the wait and the forced end that need them.
        CloseHandle(impl_->Program.hThread);
        CloseHandle(impl_->Program.hProcess);
    });
    // Clearing both lets Start be used again and makes a second Close, such as the destructor's,
    // do nothing.
    impl_->Program = PROCESS_INFORMATION{};
    impl_->Panel = NULL;
    return ended;
}

// Reports what the session recorded, so it stays true until Close even if the program has ended by
// itself.
bool PanelSession::IsOpen() const { return impl_->Panel != NULL; }

uint32_t PanelSession::ProcessId() const { return impl_->Program.dwProcessId; }

// The session's destructor closes the panel on each return path. The state is stored before the
// picture is saved, so a failed save returns false with state already filled.
bool RunPanel(const std::wstring& windowsPath, const PanelActions& actions, PanelState* state, std::string* error)
{
    PanelSession panel;
    if (!panel.Start(windowsPath, error) || !panel.Act(actions, error)) return false;
    *state = panel.Read();
    if (!actions.PngFile.empty() && !panel.SavePng(actions.PngFile)) {
        *error = "the picture could not be written to " + actions.PngFile;
        return false;
    }
    return true;
}

}  // namespace tessivo_client
