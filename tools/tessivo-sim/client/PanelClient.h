// The control panel driven by the scripted user: the panel program started in a user process of
// the simulated computer, the actions a person would take, what its dialog then shows, and its
// picture. Standard types only, for the kernel-side tool code that prints it.
#pragma once

#include <cstdint>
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

// Runs the panel program `windowsPath` (mapped to its module file) in a new user process,
// performs the actions in this order (row, slider, rate), waits for the dialog to settle after
// each, reads the state, writes the picture and closes the panel. False with a one-line reason.
bool RunPanel(const std::wstring& windowsPath, const PanelActions& actions, PanelState* state, std::string* error);

}  // namespace tessivo_client
