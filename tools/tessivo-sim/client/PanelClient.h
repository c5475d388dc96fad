// The control panel driven by the scripted user: the panel program started in a user process of
// the simulated computer, the actions a person would take, what its dialog then shows, and its
// picture. Standard types only, for the kernel-side tool code that prints it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessivo_client {

struct PanelActions {
    int ClickRow = -1;       // a row of the device list, -1: none
    int Slider = -1;         // a buffer-size index to drag the slider to, -1: none
    uint32_t Rate = 0;       // a rate to pick from the rate list (Hz), 0: none
    std::string PngFile;     // where to save the dialog's picture, empty: nowhere
};

struct PanelState {
    std::vector<std::string> Rows;       // the device list as the user reads it
    int SelectedRow = -1;
    std::string Group;                   // the group box's title
    std::string BufferText;
    bool SliderEnabled = false;
    int SliderPosition = 0;
    std::vector<std::string> Rates;      // the rate list's rows
    std::string Rate;                    // the chosen row
    bool RateEnabled = false;
    std::string SelectedDevice;          // the stored "selected" instance id
    std::string Version;                 // the version box's text
};

// An open panel: the program started from the user's shell (a user process of its own), its
// dialog acted on as a person would while other programs run, until Close. Each action waits
// for the dialog to settle; each call returns false with a one-line reason.
class PanelSession {
public:
    PanelSession();
    ~PanelSession();   // Close()
    PanelSession(const PanelSession&) = delete;
    PanelSession& operator=(const PanelSession&) = delete;

    // Starts the panel program `windowsPath` (mapped to its module file) and waits for its dialog.
    bool Start(const std::wstring& windowsPath, std::string* error);
    bool ClickRow(int row, std::string* error);
    bool DragSlider(int index, std::string* error);
    // Picks the rate list's row for `rate` (Hz, DSD rates by their carrier names).
    bool PickRate(uint32_t rate, std::string* error);
    // The actions in the order RunPanel takes them.
    bool Act(const PanelActions& actions, std::string* error);
    // Waits until the dialog has nothing left to do (after a change made by another program).
    bool Settle();
    PanelState Read();
    bool SavePng(const std::string& path);
    // Closes the dialog as the user does and waits for the program to end (ended by force when it
    // does not); whether it ended by itself.
    bool Close();
    bool IsOpen() const;
    uint32_t ProcessId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs the panel program `windowsPath` (mapped to its module file) in a new user process,
// performs the actions in this order (row, slider, rate), waits for the dialog to settle after
// each, reads the state, writes the picture and closes the panel. False with a one-line reason.
bool RunPanel(const std::wstring& windowsPath, const PanelActions& actions, PanelState* state, std::string* error);

}  // namespace tessivo_client
