// Runs tessivo-sim in the test process through tessivo_sim::Main, the entry main() calls, with
// its standard output and standard error captured.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Main.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace tooltest {

struct ToolResult {
    int Status = -1;
    std::string Out;
    std::string Err;
};

inline std::string ReadAll(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// `args` are the words after the program name, as a shell would pass them.
inline ToolResult RunTool(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"tessivo-sim"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ToolResult r;
    if (out == nullptr || err == nullptr) return r;
    r.Status = tessivo_sim::Main(static_cast<int>(argv.size() - 1), argv.data(), out, err);
    r.Out = ReadAll(out);
    r.Err = ReadAll(err);
    return r;
}

inline std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Exactly one line, ended by a newline.
inline bool OneLine(const std::string& s) { return s.size() > 1 && s.find('\n') == s.size() - 1; }

// Files in the temporary folder, removed with the object.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles() {
        for (const std::string& path : files_) std::filesystem::remove(path);
    }
    // A new file holding `bytes`.
    std::string File(const std::vector<uint8_t>& bytes) {
        static int counter = 0;
        const std::string path =
            (std::filesystem::temp_directory_path() /
             ("tessivo-tool-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".bin"))
                .string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        files_.push_back(path);
        return path;
    }

private:
    std::vector<std::string> files_;
};

// A built-in device's descriptors as a descriptor file holds them.
inline std::vector<uint8_t> RawBytes(const std::string& name) {
    auto d = sim::usb::audio::FindAudioDeviceDefinition(name);
    if (!d) return {};
    std::vector<uint8_t> bytes = d->Descriptors.Device;
    bytes.insert(bytes.end(), d->Descriptors.Configuration.begin(), d->Descriptors.Configuration.end());
    return bytes;
}

// A built-in device whose AudioControl interface is gone (its subclass becomes 3): well framed,
// but the driver refuses it with STATUS_NOT_SUPPORTED.
inline std::vector<uint8_t> RefusedBytes() {
    std::vector<uint8_t> bytes = RawBytes("uac2-dac-render");
    for (size_t at = 18 + 9; at + 9 <= bytes.size(); at += bytes[at]) {
        if (bytes[at + 1] == 4 && bytes[at + 6] == 1) bytes[at + 6] = 3;
        if (bytes[at] == 0) break;
    }
    return bytes;
}

}  // namespace tooltest
