#include "ModuleImage.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace sim {

namespace {

namespace fs = std::filesystem;

fs::path TempDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ec;
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::temp_directory_path(ec);
}

// A name no other copy of this host process has had: the dynamic loader takes a name it has
// loaded before for that module again (a module it cannot unload keeps its name), so a name
// must never come back while the process lives.
fs::path NextCopyPath(const fs::path& original) {
    static std::atomic<uint64_t> counter{0};
    return TempDirectory() / ("tessivo-module-" + std::to_string(getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)) + "-" + original.filename().string());
}

// Set to keep every copy on disk while it is loaded (a debugger or a sanitizer's symbolizer
// reads the module from its file); a host process that dies then leaves its copies behind.
bool KeepCopies() {
    const char* keep = std::getenv("TESSIVO_KEEP_MODULE_COPIES");
    return keep != nullptr && *keep != '\0' && *keep != '0';
}

}  // namespace

std::unique_ptr<ModuleImage> ModuleImage::Load(const std::string& hostPath, std::string* error,
                                               bool* notFound) {
    *notFound = false;
    std::error_code ec;
    if (!fs::is_regular_file(hostPath, ec)) {
        *notFound = true;
        *error = "no such file: " + hostPath;
        return nullptr;
    }
    // A distinct file for every load: the dynamic loader maps it afresh, with its own globals,
    // however many copies of the same module are loaded at once. Once mapped the file is not
    // needed any more: it goes at once, so that a host process that dies leaves nothing behind.
    const fs::path copy = NextCopyPath(hostPath);
    fs::copy_file(hostPath, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + hostPath + ": " + ec.message();
        fs::remove(copy, ec);
        return nullptr;
    }
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    const bool keep = handle != nullptr && KeepCopies();
    if (!keep) fs::remove(copy, ec);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = std::string("cannot load ") + hostPath + ": " + (why != nullptr ? why : "?");
        return nullptr;
    }
    std::unique_ptr<ModuleImage> image(new ModuleImage);
    image->hostPath_ = hostPath;
    image->copyPath_ = copy.string();
    image->keptCopy_ = keep;
    image->handle_ = handle;
    return image;
}

ModuleImage::~ModuleImage() {
    if (handle_ != nullptr) dlclose(handle_);
    std::error_code ec;
    if (keptCopy_) fs::remove(copyPath_, ec);
}

void* ModuleImage::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    void* address = dlsym(handle_, name);
    if (address == nullptr) return nullptr;
    // dlsym also searches the libraries the module depends on (the C library...).
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || copyPath_ != info.dli_fname)
        return nullptr;
    return address;
}

}  // namespace sim
