// Until streaming runs, the main job is the driver's start on the default device.
#include "Run.h"

#include <filesystem>
#include <system_error>

#include "Describe.h"
#include "sim/kernel/Trace.h"
#include "sim/registry/Registry.h"

namespace tessivo_sim {

namespace {

// A registry file that does not exist yet is created at the end; one that exists must be a
// regular file (a directory or a device would fail late or never end to read).
bool LoadRegistry(const std::string& file, std::string* error) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (ec) {
        *error = "cannot open " + file + ": " + ec.message();
        return false;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        *error = file + " is not a regular file";
        return false;
    }
    return sim::Registry::Instance().Load(file, error);
}

}  // namespace

int RunMainJob(const std::string& registryFile, std::FILE* out, std::FILE* err) {
    std::fprintf(out, "Tessivo simulated computer %s\n", TESSIVO_VERSION);
    std::string registryError;
    if (!registryFile.empty() && !LoadRegistry(registryFile, &registryError)) {
        std::fprintf(err, "tessivo-sim: registry %s: %s\n", registryFile.c_str(), registryError.c_str());
        return kExitBadInput;
    }
    sim::TraceSink::Instance().Write("tessivo-sim", "simulated computer started");
    std::string description, error;
    const int code = RunDescribe(DescribeOptions(), &description, &error);
    if (code == kExitOk) {
        std::fwrite(description.data(), 1, description.size(), out);
    } else {
        std::fprintf(err, "tessivo-sim: %s\n", error.c_str());
    }
    for (const auto& line : sim::TraceSink::Instance().Lines()) std::fprintf(out, "%s\n", line.c_str());
    if (!registryFile.empty() && !sim::Registry::Instance().Save(registryFile, &registryError)) {
        std::fprintf(err, "tessivo-sim: registry %s: %s\n", registryFile.c_str(), registryError.c_str());
        return kExitBadInput;
    }
    return code;
}

}  // namespace tessivo_sim
