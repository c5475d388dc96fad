// tessivo-sim describe: arguments, plugging the device in, the driver's start, the output.
#include "Describe.h"

#include "CommandLine.h"

#include <wdm.h>

#include <cstdio>
#include <memory>

#include "DescriptionOutput.h"
#include "DeviceDescription.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "usb/UsbAudio.h"

namespace tessivo_sim {

namespace {

// The IRPs the adapter asks the bus layer to keep at start.
constexpr ULONG kStartIrpCount = 13;

struct StatusName {
    NTSTATUS Status;
    const char* Name;
};

// StatusText searches this table; a status without a row is still reported, as its number alone.
const StatusName kStatusNames[] = {
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
    {STATUS_DEVICE_PROTOCOL_ERROR, "STATUS_DEVICE_PROTOCOL_ERROR"},
};

// Joins the catalog's names with ", " for the usage and the unknown-device message, so both follow
// the catalog without a list kept here.
std::string BuiltInNames() {
    std::string names;
    for (const auto& entry : sim::usb::audio::AudioDeviceCatalog()) {
        if (!names.empty()) names += ", ";
        names += std::string(entry.Name);
    }
    return names;
}

// Splits the text at commas and accepts each item only as plain digits, so signs, spaces and
// fractions are refused. *rates is cleared first and may hold the items before a bad one on
// failure; the caller passes a local list for that reason.
bool ParseRates(const std::string& text, std::vector<uint32_t>* rates, std::string* error) {
    rates->clear();
    size_t start = 0;
    // The <= lets an empty last item be seen: for "44100," start equals the size after the comma,
    // the item is empty and the list is refused. An empty text fails the same way on its first
    // pass.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t value = 0;
        // Ten digits are enough for 4294967295, the largest uint32_t, and even 9999999999 fits in
        // the 64-bit value, so the range test below sees the true number and not a wrapped one.
        bool ok = !item.empty() && item.size() <= 10;
        for (char c : item) {
            if (c < '0' || c > '9') ok = false;
            if (ok) value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok || value == 0 || value > 0xFFFFFFFFull) {
            *error = "--rates: '" + item + "' is not a rate in Hz (expected a list such as 44100,48000,96000)";
            return false;
        }
        rates->push_back(static_cast<uint32_t>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

}  // namespace

std::string DescribeUsage() {
    return "usage: tessivo-sim describe [DEVICE | --descriptors FILE [--rates LIST]] [--json]\n"
           "  DEVICE              a built-in device (default " +
           std::string(sim::usb::audio::kDefaultAudioDevice) + "): " + BuiltInNames() +
           "\n"
           "  --descriptors FILE  raw descriptor bytes: the 18-byte device descriptor, then the whole\n"
           "                      configuration descriptor\n"
           "  --rates LIST        rates in Hz that the file's UAC 2.0 clocks report, e.g. 44100,48000\n"
           "                      (default 44100 to 768000 in both rate families)\n"
           "  --json              print JSON instead of text\n";
}

// Starts from default options, so nothing set earlier in *options survives. The loop fills them
// argument by argument, and the rules about combinations wait until the end, so the order of the
// arguments does not matter. A repeated --descriptors or --rates replaces the earlier one, while a
// second device name is refused.
bool ParseDescribeArguments(const std::vector<std::string>& args, DescribeOptions* options, std::string* error) {
    *options = DescribeOptions();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        OptionArgument option = SplitOption(arg);
        arg = option.Name;
        // A reference, so the value that takeValue stores in option is seen here too, whether it
        // came inline or from the next argument.
        std::string& value = option.Value;
        const bool inlineValue = option.InlineValue;
        auto takeValue = [&](const char*) { return TakeOptionValue(args, &i, &option, error); };
        // A flag takes no value: "--json=1" fails this test and falls through to the unknown
        // option error.
        if (arg == "--json" && !inlineValue) {
            options->Json = true;
        } else if ((arg == "-h" || arg == "--help") && !inlineValue) {
            options->Help = true;
        } else if (arg == "--descriptors") {
            if (!takeValue("--descriptors")) return false;
            // "--descriptors=" counts as having a value, an empty one, so it has to be caught
            // here; an empty DescriptorFile means that no file was named.
            if (value.empty()) {
                *error = "--descriptors needs a file name";
                return false;
            }
            options->DescriptorFile = value;
        } else if (arg == "--rates") {
            if (!takeValue("--rates")) return false;
            std::vector<uint32_t> rates;
            if (!ParseRates(value, &rates, error)) return false;
            options->Rates = rates;
        } else if (!arg.empty() && arg[0] == '-') {
            *error = "unknown option '" + args[i] + "'";
            return false;
        } else if (!options->Device.empty()) {
            *error = "more than one device named ('" + options->Device + "' and '" + arg + "')";
            return false;
        } else {
            options->Device = arg;
        }
    }
    if (!options->DescriptorFile.empty() && !options->Device.empty()) {
        *error = "name a built-in device or --descriptors, not both";
        return false;
    }
    // Rates is optional, so this tells a --rates that was given from one left out.
    if (options->Rates && options->DescriptorFile.empty()) {
        *error = "--rates applies to --descriptors only (built-in devices have their own rates)";
        return false;
    }
    return true;
}

// Gives the status as eight hex digits with its name when the table has one, such as "0xC0000001
// (STATUS_UNSUCCESSFUL)". The longest name in the table needs 43 bytes with its terminator, within
// the 64 of the buffer.
std::string StatusText(int32_t status) {
    char buffer[64];
    const char* name = nullptr;
    for (const StatusName& s : kStatusNames) {
        if (s.Status == status) name = s.Name;
    }
    if (name != nullptr) {
        std::snprintf(buffer, sizeof(buffer), "0x%08X (%s)", (unsigned)status, name);
    } else {
        std::snprintf(buffer, sizeof(buffer), "0x%08X", (unsigned)status);
    }
    return buffer;
}

// A file wins over a device name, and with neither the default device is named. CreateDeviceModel
// also looks the built-in device up by this text, so it must stay a valid catalog name in that
// case.
std::string DeviceLabel(const DescribeOptions& options) {
    if (!options.DescriptorFile.empty()) return options.DescriptorFile;
    return options.Device.empty() ? std::string(sim::usb::audio::kDefaultAudioDevice) : options.Device;
}

int CreateDeviceModel(const DescribeOptions& options, std::shared_ptr<sim::usb::audio::AudioDeviceModel>* model,
                      std::string* error) {
    if (!options.DescriptorFile.empty()) {
        sim::usb::audio::RawDeviceOptions raw;
        // Without --rates the defaults of RawDeviceOptions stay in force.
        if (options.Rates) raw.Rates = *options.Rates;
        sim::usb::audio::RawDeviceResult r = sim::usb::audio::CreateAudioDeviceFromFile(options.DescriptorFile, raw);
        if (!r.Model) {
            *error = r.Error;
            return kExitBadInput;
        }
        *model = r.Model;
        return kExitOk;
    }
    const std::string name = DeviceLabel(options);
    *model = sim::usb::audio::CreateAudioDevice(name);
    if (!*model) {
        *error = "unknown device '" + name + "' (built-in devices: " + BuiltInNames() + ")";
        return kExitBadInput;
    }
    return kExitOk;
}

// Builds the model, puts it on a simulated bus, starts the driver on that bus and formats what the
// driver then holds. *out is written only on success; each failure leaves a reason in *error and
// returns its exit code.
int RunDescribe(const DescribeOptions& options, std::string* out, std::string* error) {
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model;
    const int created = CreateDeviceModel(options, &model, error);
    if (created != kExitOk) return created;

    auto bus = std::make_unique<sim::usb::UsbHostController>(model);
    // Declared after the bus, so an early return also destroys the driver object first.
    auto audio = std::make_unique<CUSBAudioCL>();
    NTSTATUS status = audio->Init(bus->Pdo(), kStartIrpCount);
    if (!NT_SUCCESS(status)) {
        *error = "the driver refused the device: Init returned " + StatusText(status);
        return kExitDriverRefused;
    }
    // Runs only once Init has succeeded, and the description is taken only after both steps.
    status = audio->SelectConfiguration();
    if (!NT_SUCCESS(status)) {
        *error = "the driver could not configure the device: SelectConfiguration returned " + StatusText(status);
        return kExitDriverRefused;
    }
    // Taken and formatted while the driver object and its bus still exist.
    const DeviceDescription description = DescribeDevice(*audio);
    *out = options.Json ? FormatDescriptionJson(description) : FormatDescriptionText(description);
    // The driver object goes before the bus it was started on.
    audio.reset();
    bus.reset();
    return kExitOk;
}

// StartCommand deals with bad arguments and --help before a device is created. The description is
// held in a string until RunDescribe succeeds, so a failed run writes to err and leaves out
// untouched.
int DescribeCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    DescribeOptions options;
    int exitCode = kExitOk;
    if (!StartCommand("describe", args, &options, ParseDescribeArguments, DescribeUsage(),
                      [](const DescribeOptions& o) { return o.Help; }, out, err, &exitCode))
        return exitCode;
    std::string error;
    std::string description;
    const int code = RunDescribe(options, &description, &error);
    if (code != kExitOk) {
        std::fprintf(err, "tessivo-sim describe: %s\n", error.c_str());
        return code;
    }
    // Written by size and not as a format string, so a '%' in the description comes out as it is.
    std::fwrite(description.data(), 1, description.size(), out);
    return kExitOk;
}

}  // namespace tessivo_sim
