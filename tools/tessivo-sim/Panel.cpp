#include "Panel.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "CommandLine.h"
#include "Describe.h"
#include "client/PanelClient.h"
#include "sim/pnp/PnpManager.h"
#include "sim/process/ProgramFiles.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/AudioDeviceModel.h"

namespace tessivo_sim {

namespace {

constexpr const wchar_t* kService = L"Aurvik_Tessivo";
constexpr const wchar_t* kPanelPath = L"C:\\Program Files\\Aurvik\\TessivoPanel.exe";

struct PanelOptions {
    std::vector<std::string> Devices;
    tessivo_client::PanelActions Actions;
    bool Json = false;
    bool Help = false;
};

bool ParseNumber(const std::string& text, long long low, long long high, long long* value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    *value = std::stoll(text);
    return *value >= low && *value <= high;
}

bool ParsePanelArguments(const std::vector<std::string>& args, PanelOptions* o, std::string* error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *v = args[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--help" || a == "-h") {
            o->Help = true;
        } else if (a == "--json") {
            o->Json = true;
        } else if (a == "--click") {
            if (!value(&v) || !ParseNumber(v, 0, 1000, &n)) return *error = "--click needs a row number", false;
            o->Actions.ClickRow = static_cast<int>(n);
        } else if (a == "--slider") {
            if (!value(&v) || !ParseNumber(v, 0, 62, &n)) return *error = "--slider needs an index 0..62", false;
            o->Actions.Slider = static_cast<int>(n);
        } else if (a == "--rate") {
            if (!value(&v) || !ParseNumber(v, 1, 100000000, &n)) return *error = "--rate needs a rate in Hz", false;
            o->Actions.Rate = static_cast<uint32_t>(n);
        } else if (a == "--png") {
            if (!value(&v) || v.empty()) return *error = "--png needs a file name", false;
            o->Actions.PngFile = v;
        } else if (a.rfind("--", 0) == 0) {
            *error = "unknown option " + a;
            return false;
        } else {
            o->Devices.push_back(a);
        }
    }
    return true;
}

std::string FormatText(const tessivo_client::PanelState& s)
{
    std::string t = "Devices:\n";
    if (s.Rows.empty()) t += "  (none)\n";
    for (size_t i = 0; i < s.Rows.size(); ++i)
        t += std::string("  ") + (static_cast<int>(i) == s.SelectedRow ? "> " : "  ") + s.Rows[i] + "\n";
    t += "Active device: " + (s.SelectedDevice.empty() ? std::string("(none)") : s.SelectedDevice) + "\n";
    t += "Setting: " + s.Group + "\n";
    t += "Buffer size: " + s.BufferText + " (slider " + std::to_string(s.SliderPosition) +
         (s.SliderEnabled ? ", enabled" : ", disabled") + ")\n";
    t += "Sampling rate: " + (s.Rate.empty() ? std::string("(none)") : s.Rate) +
         (s.RateEnabled ? " (enabled)" : " (disabled)") + "\n";
    t += "Offered rates:";
    for (const auto& r : s.Rates) t += " " + r + ";";
    t += "\n";
    return t;
}

std::string FormatJson(const tessivo_client::PanelState& s)
{
    nlohmann::json j;
    j["rows"] = s.Rows;
    j["selectedRow"] = s.SelectedRow;
    j["activeDevice"] = s.SelectedDevice;
    j["setting"] = s.Group;
    j["buffer"] = {{"text", s.BufferText}, {"slider", s.SliderPosition}, {"enabled", s.SliderEnabled}};
    j["rate"] = {{"shown", s.Rate}, {"offered", s.Rates}, {"enabled", s.RateEnabled}};
    j["version"] = s.Version;
    return j.dump(2) + "\n";
}

}  // namespace

std::string PanelUsage()
{
    return "usage: tessivo-sim panel [DEVICE...] [--click ROW] [--slider N] [--rate HZ] [--png FILE] [--json]\n"
           "  plugs the devices in (default " +
           std::string(sim::usb::audio::kDefaultAudioDevice) +
           "), opens the control panel, clicks the device list's row,\n"
           "  drags the buffer-size slider to index N, picks the rate HZ, prints what the dialog shows\n"
           "  --png FILE  saves the dialog's picture\n";
}

int PanelCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    PanelOptions options;
    int exitCode = kExitOk;
    if (!StartCommand("panel", args, &options, ParsePanelArguments, PanelUsage(),
                      [](const PanelOptions& o) { return o.Help; }, out, err, &exitCode))
        return exitCode;
    std::string error;
    if (options.Devices.empty()) options.Devices.emplace_back(sim::usb::audio::kDefaultAudioDevice);
    std::vector<std::shared_ptr<sim::usb::audio::AudioDeviceModel>> models;
    for (const std::string& name : options.Devices) {
        auto model = sim::usb::audio::CreateAudioDevice(name);
        if (!model) {
            std::fprintf(err, "tessivo-sim panel: unknown device '%s'\n", name.c_str());
            return kExitBadInput;
        }
        models.push_back(model);
    }
    int code = kExitOk;
    tessivo_client::PanelState state;
    {
        sim::pnp::PnpManager manager;
        sim::pnp::ServiceImage image;
        image.ModulePath = TESSIVO_DRIVER_MODULE;
        manager.RegisterService(kService, image);
        std::vector<sim::pnp::NodePtr> nodes;
        for (const auto& model : models) {
            sim::pnp::PlugOptions plug;
            plug.Service = kService;
            nodes.push_back(manager.Plug(model, plug));
        }
        sim::MapProgramFile(kPanelPath, TESSIVO_PANEL_MODULE);
        if (!tessivo_client::RunPanel(kPanelPath, options.Actions, &state, &error)) {
            std::fprintf(err, "tessivo-sim panel: %s\n", error.c_str());
            code = kExitBadInput;
        }
        sim::UnmapProgramFile(kPanelPath);
        for (const auto& node : nodes) manager.Unplug(node);
        for (const auto& node : nodes) manager.WaitForRemoval(node);
    }
    if (code == kExitOk) {
        const std::string text = options.Json ? FormatJson(state) : FormatText(state);
        std::fwrite(text.data(), 1, text.size(), out);
    }
    return code;
}

}  // namespace tessivo_sim
