// One program module file loaded for one process. Program modules (the control panel, the ASIO
// driver, test programs) are shared libraries; every load maps a private copy of the file, so
// each process gets its own copy of the module's globals. The copy's file is removed as soon as
// it is mapped (TESSIVO_KEEP_MODULE_COPIES=1 keeps it until the unload, for a debugger or a
// symbolizer), so a host process that dies leaves no copy behind. Undefined symbols of the
// module bind to the platform already loaded in the host (see tessivo_program_module in CMake).
#pragma once

#include <memory>
#include <string>

namespace sim {

class ModuleImage {
public:
    // Loads a private copy of `hostPath`. On failure returns nullptr and sets *error to a
    // reason for traces; *notFound tells a missing file from one that is not a loadable module.
    static std::unique_ptr<ModuleImage> Load(const std::string& hostPath, std::string* error,
                                             bool* notFound);
    ~ModuleImage();
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;

    // An exported symbol defined by this module itself (not by a library it depends on).
    void* Symbol(const char* name) const;
    const std::string& HostPath() const { return hostPath_; }
    // The name the dynamic loader knows the copy by (its file is gone unless it was kept).
    const std::string& CopyPath() const { return copyPath_; }

private:
    ModuleImage() = default;
    std::string hostPath_;
    std::string copyPath_;
    bool keptCopy_ = false;
    void* handle_ = nullptr;
};

}  // namespace sim
