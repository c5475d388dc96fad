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

// The private copies of one host process live in one directory, removed when the host exits.
class CopyDirectory {
public:
    CopyDirectory() {
        const char* tmp = std::getenv("TMPDIR");
        fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::temp_directory_path();
        path_ = base / ("tessivo-modules-" + std::to_string(getpid()));
    }
    ~CopyDirectory() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path NextCopy(const fs::path& original) {
        std::error_code ec;
        fs::create_directories(path_, ec);
        return path_ / (std::to_string(counter_.fetch_add(1)) + "-" + original.filename().string());
    }

private:
    fs::path path_;
    std::atomic<uint64_t> counter_{0};
};

CopyDirectory& Copies() {
    static CopyDirectory dir;
    return dir;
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
    // however many copies of the same module are loaded at once.
    fs::path copy = Copies().NextCopy(hostPath);
    fs::copy_file(hostPath, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + hostPath + ": " + ec.message();
        return nullptr;
    }
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = std::string("cannot load ") + hostPath + ": " + (why != nullptr ? why : "?");
        fs::remove(copy, ec);
        return nullptr;
    }
    std::unique_ptr<ModuleImage> image(new ModuleImage);
    image->hostPath_ = hostPath;
    image->copyPath_ = copy.string();
    image->handle_ = handle;
    return image;
}

ModuleImage::~ModuleImage() {
    if (handle_ != nullptr) dlclose(handle_);
    std::error_code ec;
    if (!copyPath_.empty()) fs::remove(copyPath_, ec);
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
