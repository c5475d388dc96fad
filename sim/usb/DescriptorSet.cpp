/*
 * Encodes string descriptors and turns a raw descriptor file into a DescriptorSet.
 * LoadDescriptorFile reads a bounded number of bytes and passes them to ParseRawDescriptors, which
 * checks the framing from front to back and fills the set only when every check has passed.
 * Failures at either stage travel back as a result whose Ok stays false and whose Error holds the
 * reason.
 */
#include "DescriptorSet.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace sim::usb {

namespace {

constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kConfigurationHeaderBytes = 9;
constexpr uint16_t kUsEnglish = 0x0409;

DescriptorLoadResult Fail(std::string text) {
    DescriptorLoadResult r;
    r.Error = std::move(text);
    return r;
}

}  // namespace

// Replaces whatever index 0 held. The single id 0x0409 becomes the bytes 04 03 09 04: length, type
// 3, then the id with its low byte first.
void DescriptorSet::SetLanguageIds(const std::vector<uint16_t>& languages) {
    std::vector<uint8_t> d;
    d.push_back(static_cast<uint8_t>(2 + 2 * languages.size()));
    d.push_back(3);
    for (uint16_t id : languages) {
        d.push_back(static_cast<uint8_t>(id & 0xFF));
        d.push_back(static_cast<uint8_t>(id >> 8));
    }
    Strings[0] = std::move(d);
}

// Shares the map with the language ids, so index 0 would replace that list.
void DescriptorSet::SetString(uint8_t index, const std::u16string& text) {
    // bLength is one byte: a longer text is cut so the descriptor stays well formed.
    size_t units = text.size() > 126 ? 126 : text.size();
    std::vector<uint8_t> d;
    // At the cap of 126 units this is 254; 127 units would need 256, which wraps to 0 in a byte.
    d.push_back(static_cast<uint8_t>(2 + 2 * units));
    d.push_back(3);
    for (size_t i = 0; i < units; ++i) {
        d.push_back(static_cast<uint8_t>(text[i] & 0xFF));
        d.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    Strings[index] = std::move(d);
}

DescriptorLoadResult ParseRawDescriptors(const std::vector<uint8_t>& bytes) {
    // Must come first: the header reads and the subtraction for the remaining size below rely on
    // at least 18 bytes.
    if (bytes.size() < kDeviceDescriptorBytes)
        return Fail("descriptor file holds " + std::to_string(bytes.size()) +
                    " bytes, fewer than the 18-byte device descriptor");
    if (bytes[0] != kDeviceDescriptorBytes || bytes[1] != 1)
        return Fail("the first descriptor is not an 18-byte device descriptor (bLength " +
                    std::to_string(bytes[0]) + ", bDescriptorType " + std::to_string(bytes[1]) + ")");
    size_t rest = bytes.size() - kDeviceDescriptorBytes;
    if (rest < kConfigurationHeaderBytes)
        return Fail("no configuration descriptor after the device descriptor (" + std::to_string(rest) +
                    " bytes left, 9 needed)");
    const uint8_t* config = bytes.data() + kDeviceDescriptorBytes;
    // A bLength above 9 is accepted here; only a shorter header is refused. The size check before
    // it keeps config[0] to config[3] inside the buffer.
    if (config[0] < kConfigurationHeaderBytes || config[1] != 2)
        return Fail("the descriptor after the device descriptor is not a configuration descriptor (bLength " +
                    std::to_string(config[0]) + ", bDescriptorType " + std::to_string(config[1]) + ")");
    // Little-endian: bytes 0x20, 0x01 give 0x0120, or 288.
    size_t total = static_cast<size_t>(config[2]) | (static_cast<size_t>(config[3]) << 8);
    if (total < kConfigurationHeaderBytes)
        return Fail("configuration wTotalLength " + std::to_string(total) + " is below 9");
    if (total > rest)
        return Fail("configuration wTotalLength " + std::to_string(total) + " runs past the end of the file (" +
                    std::to_string(rest) + " bytes present)");
    // Together with the check before it, this demands an exact match. A 50-byte file leaves 32
    // bytes, so a total of 33 runs past the end and 31 leaves one byte over.
    if (total < rest)
        return Fail(std::to_string(rest - total) + " bytes follow the configuration's wTotalLength of " +
                    std::to_string(total));

    DescriptorLoadResult r;
    r.Ok = true;
    r.Set.Device.assign(bytes.begin(), bytes.begin() + kDeviceDescriptorBytes);
    r.Set.Configuration.assign(bytes.begin() + kDeviceDescriptorBytes, bytes.end());
    r.Set.SetLanguageIds({kUsEnglish});
    return r;
}

DescriptorLoadResult LoadDescriptorFile(const std::string& path) {
    // Only a regular file has an end: a directory fails deep inside the stream, and a device
    // such as /dev/zero never stops answering.
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file passes the type check.
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return Fail("cannot open descriptor file " + path + ": " + ec.message());
    if (status.type() != std::filesystem::file_type::regular)
        return Fail("descriptor file " + path + " is not a regular file");
    std::vector<uint8_t> bytes(kMaxRawDescriptorBytes + 1);
    size_t read = 0;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Fail("cannot open descriptor file " + path);
        // One byte more than a framed set can hold tells a longer file from one that fits.
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A file shorter than the buffer sets the stream's eof and fail bits, which is the normal
        // case here, so only bad() counts as a read error.
        if (in.bad()) return Fail("cannot read descriptor file " + path);
        read = static_cast<size_t>(in.gcount());
    } catch (const std::exception& e) {
        return Fail("cannot read descriptor file " + path + ": " + e.what());
    }
    if (read > kMaxRawDescriptorBytes)
        return Fail(path + ": longer than " + std::to_string(kMaxRawDescriptorBytes) +
                    " bytes, the most an 18-byte device descriptor and one configuration can hold");
    // Drops the unread tail of the buffer; its zero bytes would otherwise count as data after the
    // configuration. An empty file shrinks to nothing and fails the parser's first size check.
    bytes.resize(read);
    DescriptorLoadResult r = ParseRawDescriptors(bytes);
    // The parser knows no file name, so the path is put in front of its reason here.
    if (!r.Ok) r.Error = path + ": " + r.Error;
    return r;
}

}  // namespace sim::usb
