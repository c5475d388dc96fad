/*
 * Plugs a simulated device in, reads what the system then shows of it, unplugs it and reports the
 * result together with whatever the driver left behind. RunMainJob loads the registry file if one
 * is named, creates the device model and has PlugReadUnplug fill a RunRecord, which FormatText or
 * FormatJson turns into output. The registry is loaded before the plugging and saved after it, so
 * the driver starts with the kept state and its changes last. The record outlives the PnP manager,
 * so everything read through the manager is copied into it while the manager exists.
 */
#include "Run.h"

#include <wdm.h>
#include <ksmedia.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "PlayDevice.h"
#include "client/FilterReport.h"
#include "client/KsNames.h"
#include "sim/audio/EndpointStore.h"
#include "sim/io/DeviceNodes.h"
#include "sim/pnp/PnpManager.h"
#include "sim/process/ProgramFiles.h"
#include "sim/registry/Registry.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/AudioDeviceModel.h"

namespace tessivo_sim {

namespace {

// Registration, plugging and the statistics query must all use this one name.
constexpr const wchar_t* kService = L"Aurvik_Tessivo";

// A registry file that does not exist yet is created at the end; one that exists must be a
// regular file (a directory or a device would fail late or never end to read).
bool LoadRegistry(const std::string& file, std::string* error) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    // Tested before ec, because a missing file may set ec as well, and a missing file is no error
    // here.
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (ec) {
        *error = "cannot open " + file + ": " + ec.message();
        return false;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        *error = file + " is not a regular file";
        return false;
    }
    // Fills the one registry instance that the whole simulated computer shares, so it has to
    // happen before a device is plugged in.
    return sim::Registry::Instance().Load(file, error);
}


// Three categories are named here; any other GUID gets the name FilterGuidName has for it.
std::string InterfaceCategory(const GUID& g) {
    if (IsEqualGUID(g, KSCATEGORY_RENDER)) return "KSCATEGORY_RENDER";
    if (IsEqualGUID(g, KSCATEGORY_CAPTURE)) return "KSCATEGORY_CAPTURE";
    if (IsEqualGUID(g, KSCATEGORY_TOPOLOGY)) return "KSCATEGORY_TOPOLOGY";
    return tessivo_client::FilterGuidName(g);
}

// Holds host strings already converted for output, so neither formatter needs the manager or a
// GUID.
struct InterfaceInfo {
    std::string Category;
    std::string ReferenceString;
    std::string SymbolicLink;
};

// Everything the run saw, for the two output forms.
struct RunRecord {
    std::string Device;          // the built-in device's name or the descriptor file
    std::string InstanceId;
    std::vector<InterfaceInfo> Interfaces;
    // While this is false, Filter was never read and holds its defaults; both formatters test it
    // first.
    bool HasWave = false;
    tessivo_client::FilterReport Filter;
    std::string RenderEndpoint, CaptureEndpoint;   // key names, empty for none
    // Stays false when the driver refused the device, since no removal is waited for then, and
    // when the wait ran out.
    bool Removed = false;
    sim::pnp::ServiceStats Stats;
    // Blocks above the count taken before the plugging, in the order of kDriverPoolTags.
    uint64_t Outstanding[kDriverPoolTagCount] = {};
    uint64_t TotalOutstanding = 0;
};

// The value counts only when the error is 0. A failure with code 1 gives "error 1", which cannot
// be mistaken for the value 1.
std::string AnswerText(const tessivo_client::Answer& a) {
    return a.Error == 0 ? std::to_string(a.Value) : "error " + std::to_string(a.Error);
}

std::string FormatText(const RunRecord& r) {
    std::string s;
    s += "Device " + r.Device + " plugged in as " + r.InstanceId + "\n";
    // Stated without a test, because RunMainJob formats a record only after PlugReadUnplug
    // returned kExitOk.
    s += "Driver Aurvik_Tessivo loaded and started the device\n";
    s += "Interfaces:\n";
    for (const InterfaceInfo& i : r.Interfaces) {
        s += "  " + i.Category + " \"" + i.ReferenceString + "\"  " + i.SymbolicLink + "\n";
    }
    const tessivo_client::FilterReport& f = r.Filter;
    // Three cases are kept apart: no filter registered, a filter that could not be opened, and one
    // that was read. Only the last has pins, nodes and rates to print.
    if (!r.HasWave) {
        s += "Filter \"Wave\": not registered\n";
    } else if (!f.Opened) {
        s += "Filter \"Wave\": CreateFileW failed with error " + std::to_string(f.OpenError) + "\n";
    } else {
        s += "Filter \"Wave\" read through its handle: " + std::to_string(f.Pins.size()) + " pins, " +
             std::to_string(f.Nodes.size()) + " nodes\n";
        for (const tessivo_client::PinReport& p : f.Pins) {
            s += "  pin " + std::to_string(p.Id) + ": " + p.View.DataFlow + ", " + p.View.Communication + ", " +
                 p.View.Category + "\n";
            for (const std::string& range : p.View.Ranges) s += "    range " + range + "\n";
            if (p.Jack) {
                // Large enough: with each number at its full 32-bit width and "disconnected" at
                // the end, the line takes 122 characters. The color is padded to six digits, so
                // 0xFF00 prints as 0x00FF00.
                char jack[160];
                std::snprintf(jack, sizeof(jack),
                              "    jack: channels 0x%X, color 0x%06X, connection type %u, location %u/%u, %s\n",
                              p.Jack->ChannelMapping, p.Jack->Color, p.Jack->ConnectionType, p.Jack->GeoLocation,
                              p.Jack->GenLocation, p.Jack->Connected ? "connected" : "disconnected");
                s += jack;
            } else {
                s += "    jack: none (error " + std::to_string(p.JackError) + ")\n";
            }
        }
        for (const tessivo_client::NodeReport& n : f.Nodes) {
            s += "  node " + std::to_string(n.Id) + ": " + n.Type;
            // An empty optional prints nothing, while a query that failed prints its error, so the
            // two stay distinguishable.
            if (n.Volume) s += ", volume level " + AnswerText(*n.Volume);
            if (n.Mute) s += ", mute " + AnswerText(*n.Mute);
            s += "\n";
        }
        if (f.Rates.Error == 0) {
            // 0: the device has no rate shared by its directions, so no default to keep.
            const std::string rate =
                f.Rates.DefaultRate == 0 ? std::string("none") : std::to_string(f.Rates.DefaultRate) + " Hz";
            s += "Rates: default " + rate + ", " +
                 std::to_string(f.Rates.MinimumRate) + ".." + std::to_string(f.Rates.MaximumRate) + " Hz, DSD " +
                 (f.Rates.DsdNative ? "supported" : "not supported") + "\n";
        } else {
            s += "Rates: error " + std::to_string(f.Rates.Error) + "\n";
        }
    }
    s += "Endpoints:\n";
    s += "  render  " + (r.RenderEndpoint.empty() ? std::string("none") : r.RenderEndpoint) + "\n";
    s += "  capture " + (r.CaptureEndpoint.empty() ? std::string("none") : r.CaptureEndpoint) + "\n";
    // A removal that did not finish and a driver still loaded are reported separately, as either
    // can be seen in the record without the other.
    s += std::string("Device unplugged") + (r.Removed ? "" : " (removal did not finish)") + "; driver " +
         (r.Stats.Loaded ? "still loaded" : "unloaded") + " (" + std::to_string(r.Stats.Loads) + " load, " +
         std::to_string(r.Stats.Unloads) + " unload)\n";
    s += "Pool blocks outstanding:";
    for (size_t i = 0; i < kDriverPoolTagCount; ++i) {
        s += std::string(i == 0 ? " " : ", ") + kDriverPoolTags[i] + " " + std::to_string(r.Outstanding[i]);
    }
    s += "\n";
    return s;
}

// A default-constructed json is null, so a script sees null rather than an empty string where
// there is nothing to name.
nlohmann::json Nullable(const std::string& s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); }

// Null when the optional is empty, otherwise an object whose value is null if the query failed.
// Returning plain json sorts the keys by name, which leaves "error" before "value" as written.
nlohmann::json AnswerJson(const std::optional<tessivo_client::Answer>& a) {
    if (!a) return nullptr;
    nlohmann::ordered_json j;
    j["error"] = a->Error;
    j["value"] = a->Error == 0 ? nlohmann::json(a->Value) : nlohmann::json();
    return j;
}

std::string FormatJson(const RunRecord& r) {
    // ordered_json keeps the keys in the order they are added, so moving a line below changes the
    // order in the output.
    nlohmann::ordered_json j;
    j["device"] = r.Device;
    j["instance_id"] = r.InstanceId;
    // Constant for the same reason as in the text form: after a refused start no JSON is written,
    // and the exit status and the error stream tell of it.
    j["started"] = true;
    nlohmann::ordered_json interfaces = nlohmann::ordered_json::array();
    for (const InterfaceInfo& i : r.Interfaces) {
        nlohmann::ordered_json e;
        e["category"] = i.Category;
        e["reference_string"] = i.ReferenceString;
        e["symbolic_link"] = i.SymbolicLink;
        interfaces.push_back(e);
    }
    j["interfaces"] = interfaces;
    const tessivo_client::FilterReport& f = r.Filter;
    // Without a "Wave" filter, "filter" is null and the "rates" key is absent altogether, so a
    // reader must not expect it.
    if (!r.HasWave) {
        j["filter"] = nullptr;
    } else {
        nlohmann::ordered_json filter;
        // Unlike the text form, a filter that failed to open still gets its object, with opened
        // false, the error code, and the pins and nodes as the report holds them.
        filter["opened"] = f.Opened;
        filter["open_error"] = f.OpenError;
        nlohmann::ordered_json pins = nlohmann::ordered_json::array();
        for (const tessivo_client::PinReport& p : f.Pins) {
            nlohmann::ordered_json pin;
            pin["id"] = p.Id;
            pin["data_flow"] = p.View.DataFlow;
            pin["communication"] = p.View.Communication;
            pin["category"] = Nullable(p.View.Category);
            pin["ranges"] = p.View.Ranges;
            pin["jack_error"] = p.JackError;
            if (p.Jack) {
                nlohmann::ordered_json jack;
                jack["channel_mapping"] = p.Jack->ChannelMapping;
                jack["color"] = p.Jack->Color;
                jack["connection_type"] = p.Jack->ConnectionType;
                jack["geo_location"] = p.Jack->GeoLocation;
                jack["gen_location"] = p.Jack->GenLocation;
                // Given in the JSON only; the text line leaves it out.
                jack["port_connection"] = p.Jack->PortConnection;
                jack["connected"] = p.Jack->Connected;
                pin["jack"] = jack;
            } else {
                pin["jack"] = nullptr;
            }
            pins.push_back(pin);
        }
        filter["pins"] = pins;
        nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
        for (const tessivo_client::NodeReport& n : f.Nodes) {
            nlohmann::ordered_json node;
            node["id"] = n.Id;
            node["type"] = n.Type;
            node["volume_level"] = AnswerJson(n.Volume);
            node["mute"] = AnswerJson(n.Mute);
            nodes.push_back(node);
        }
        filter["nodes"] = nodes;
        j["filter"] = filter;
        nlohmann::ordered_json rates;
        rates["error"] = f.Rates.Error;
        // Remains the number 0 when there is no default, where the text form says "none".
        rates["default_hz"] = f.Rates.DefaultRate;
        rates["min_hz"] = f.Rates.MinimumRate;
        rates["max_hz"] = f.Rates.MaximumRate;
        rates["dsd_native"] = f.Rates.DsdNative;
        // Placed beside "filter" at the top level, not inside it.
        j["rates"] = rates;
    }
    nlohmann::ordered_json endpoints;
    endpoints["render"] = Nullable(r.RenderEndpoint);
    endpoints["capture"] = Nullable(r.CaptureEndpoint);
    j["endpoints"] = endpoints;
    nlohmann::ordered_json removal;
    removal["removed"] = r.Removed;
    removal["driver_loaded"] = r.Stats.Loaded;
    removal["loads"] = r.Stats.Loads;
    removal["unloads"] = r.Stats.Unloads;
    j["removal"] = removal;
    nlohmann::ordered_json pool = nlohmann::ordered_json::array();
    for (size_t i = 0; i < kDriverPoolTagCount; ++i) {
        nlohmann::ordered_json e;
        e["tag"] = kDriverPoolTags[i];
        e["outstanding"] = r.Outstanding[i];
        pool.push_back(e);
    }
    j["pool"] = pool;
    // The sum of the "outstanding" numbers in the pool array above.
    j["outstanding"] = r.TotalOutstanding;
    return j.dump(2) + "\n";
}

// Must run while the device is plugged in and started, as the filter is opened through its live
// interface.
void ReadWhatWindowsHas(sim::pnp::PnpManager& manager, const sim::pnp::NodePtr& node, RunRecord* r) {
    std::wstring waveLink;
    for (const sim::io::DeviceInterface& i : manager.Interfaces()) {
        if (i.InstanceId != node->InstanceId()) continue;
        r->Interfaces.push_back({InterfaceCategory(i.ClassGuid), sim::ToHostString(i.ReferenceString),
                                 sim::ToHostString(i.SymbolicLink)});
        // Every interface of the device is listed, but the link is taken only from the "Wave" one
        // under KSCATEGORY_AUDIO, so the same filter registered under another category is not
        // picked. If several match, the last one wins.
        if (IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.ReferenceString == L"Wave") waveLink = i.SymbolicLink;
    }
    r->HasWave = !waveLink.empty();
    if (r->HasWave) r->Filter = tessivo_client::ReadFilter(waveLink);
    // The last argument selects the direction: false finds the render endpoint, true the capture
    // one. An empty name means there is none.
    r->RenderEndpoint = sim::ToHostString(sim::audio::EndpointStore::FindEndpoint(node->InstanceId(), false));
    r->CaptureEndpoint = sim::ToHostString(sim::audio::EndpointStore::FindEndpoint(node->InstanceId(), true));
}

// Plugs the device in and reads what Windows has; then unplugs it and lets the manager unload
// the driver. kExitOk, or kExitDriverRefused with the reason in *error.
int PlugReadUnplug(const std::shared_ptr<sim::usb::DeviceModel>& model, RunRecord* r, std::string* error) {
    uint64_t baseline[kDriverPoolTagCount];
    // Blocks already outstanding are noted first, so that they are not charged to this run.
    for (size_t i = 0; i < kDriverPoolTagCount; ++i) baseline[i] = OutstandingPoolBlocks(kDriverPoolTags[i]);
    int code = kExitOk;
    {
        // The manager lives only in this block: it is destroyed before the pool is counted again,
        // so blocks freed along with it do not count as left behind.
        sim::pnp::PnpManager manager;
        sim::pnp::ServiceImage image;
        image.ModulePath = TESSIVO_DRIVER_MODULE;
        manager.RegisterService(kService, image);
        sim::pnp::PlugOptions plug;
        plug.Service = kService;
        sim::pnp::NodePtr node = manager.Plug(model, plug);
        // Taken before the state is looked at, so the record names the device even when the start
        // was refused.
        r->InstanceId = sim::ToHostString(node->InstanceId());
        if (node->State() != sim::pnp::NodeState::Started) {
            *error = std::string(node->State() == sim::pnp::NodeState::NoDriver ? "the driver did not load"
                                                                                 : "the driver did not start the device") +
                     ": " + StatusText(node->StartStatus());
            code = kExitDriverRefused;
        } else {
            ReadWhatWindowsHas(manager, node, r);
            manager.Unplug(node);
            r->Removed = manager.WaitForRemoval(node);
        }
        // Read after the removal, so that Loaded tells whether the driver went away with its
        // device, and before the manager that keeps the numbers is destroyed.
        r->Stats = manager.Stats(kService);
    }
    for (size_t i = 0; i < kDriverPoolTagCount; ++i) {
        const uint64_t now = OutstandingPoolBlocks(kDriverPoolTags[i]);
        // With 2 blocks before and 5 now, 3 are outstanding. With 2 before and 1 now the result is
        // 0; the plain unsigned difference would wrap to a huge number. A drop in one tag
        // therefore never hides a rise in another.
        r->Outstanding[i] = now > baseline[i] ? now - baseline[i] : 0;
        r->TotalOutstanding += r->Outstanding[i];
    }
    // The pool was counted on a refused start too, so the caller can report a refusal and leftover
    // blocks together.
    return code;
}

}  // namespace

std::string RunUsage() {
    // The default device is inserted from the catalog's constant, so the help text follows a
    // change there.
    return "usage: tessivo-sim run [DEVICE | --descriptors FILE [--rates LIST]] [--registry FILE] [--json]\n"
           "  plugs the device in (default " +
           std::string(sim::usb::audio::kDefaultAudioDevice) +
           "), lets the PnP manager load and start the driver, prints\n"
           "  what Windows has, then unplugs the device and checks that the driver left nothing behind\n"
           "  DEVICE, --descriptors, --rates, --json  as for describe (describe --help)\n"
           "  --registry FILE     keep the machine's registry in FILE between runs\n";
}

// Takes out --registry in both its spellings and hands the remaining arguments, in their order, to
// ParseDescribeArguments, which judges everything else, unknown options included.
bool ParseRunArguments(const std::vector<std::string>& args, RunOptions* options, std::string* error) {
    *options = RunOptions();
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--registry" || args[i].rfind("--registry=", 0) == 0) {
            std::string value;
            if (args[i] == "--registry") {
                if (i + 1 < args.size()) value = args[++i];
            } else {
                // sizeof counts the terminating zero, hence the minus 1: the prefix is 11
                // characters long, and "--registry=a.txt" yields "a.txt".
                value = args[i].substr(sizeof("--registry=") - 1);
            }
            // One check covers both spellings: "--registry" as the last argument and "--registry="
            // with nothing after it each leave the value empty.
            if (value.empty()) {
                *error = "--registry needs a file name";
                return false;
            }
            // When the option is repeated, the last file is the one used.
            options->RegistryFile = value;
        } else {
            rest.push_back(args[i]);
        }
    }
    return ParseDescribeArguments(rest, &options->Device, error);
}

int RunMainJob(const RunOptions& options, std::FILE* out, std::FILE* err) {
    // JSON is the whole standard output, for scripts; the banner is for a person.
    if (!options.Device.Json) std::fprintf(out, "Tessivo simulated computer %s\n", TESSIVO_VERSION);
    std::string error;
    // A failed load returns before the save at the end, so a file that could not be read is not
    // overwritten.
    if (!options.RegistryFile.empty() && !LoadRegistry(options.RegistryFile, &error)) {
        std::fprintf(err, "tessivo-sim: registry %s: %s\n", options.RegistryFile.c_str(), error.c_str());
        return kExitBadInput;
    }
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model;
    int code = CreateDeviceModel(options.Device, &model, &error);
    // Returns without saving too: no device was plugged in, so the run has changed nothing in the
    // registry.
    if (code != kExitOk) {
        std::fprintf(err, "tessivo-sim run: %s\n", error.c_str());
        return code;
    }
    RunRecord record;
    record.Device = DeviceLabel(options.Device);
    code = PlugReadUnplug(model, &record, &error);
    model.reset();
    // After a refusal only the reason is printed, but the checks for leftovers and the saving
    // below still take place.
    if (code != kExitOk) {
        std::fprintf(err, "tessivo-sim run: %s\n", error.c_str());
    } else {
        const std::string text = options.Device.Json ? FormatJson(record) : FormatText(record);
        std::fwrite(text.data(), 1, text.size(), out);
    }
    // Either condition is enough: a driver that stayed loaded is reported even with 0 blocks
    // outstanding.
    if (record.TotalOutstanding != 0 || record.Stats.Loaded) {
        std::fprintf(err, "tessivo-sim run: the driver left %llu pool blocks of its tags outstanding%s\n",
                     static_cast<unsigned long long>(record.TotalOutstanding),
                     record.Stats.Loaded ? " and stayed loaded" : "");
        // A refusal keeps its own status, since it is the earlier and more telling failure.
        if (code == kExitOk) code = kExitLeftBehind;
    } else if (code == kExitOk && !options.Device.Json) {
        std::fprintf(out, "Nothing outstanding: the driver is unloaded and no pool block of its tags is left\n");
    }
    // The registry is saved after a refused start or a leak as well. If the saving fails, its
    // status replaces whichever the run had.
    if (!options.RegistryFile.empty() && !sim::Registry::Instance().Save(options.RegistryFile, &error)) {
        std::fprintf(err, "tessivo-sim: registry %s: %s\n", options.RegistryFile.c_str(), error.c_str());
        return kExitBadInput;
    }
    return code;
}

}  // namespace tessivo_sim
