// The descriptor bytes a simulated device answers with: its device descriptor, its one
// configuration (all wTotalLength bytes, or whatever a malformed device really holds) and its
// string descriptors. The bytes are kept exactly as the device would send them; nothing here
// checks them, so tests can hand the driver any malformed set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::usb {

struct DescriptorSet {
    std::vector<uint8_t> Device;         // normally 18 bytes
    std::vector<uint8_t> Configuration;  // the whole configuration descriptor block
    // Raw string descriptors by index; index 0 holds the language ids.
    std::map<uint8_t, std::vector<uint8_t>> Strings;

    // String descriptor 0 listing `languages` (bLength = 2 + 2 * count).
    void SetLanguageIds(const std::vector<uint16_t>& languages);
    // A text string descriptor in UTF-16LE.
    void SetString(uint8_t index, const std::u16string& text);
};

// Outcome of reading a raw descriptor file: the set, or a one-line reason why not.
struct DescriptorLoadResult {
    bool Ok = false;
    std::string Error;
    DescriptorSet Set;
};

// The most raw descriptor bytes can hold: the 18-byte device descriptor and a configuration of
// the largest wTotalLength.
constexpr size_t kMaxRawDescriptorBytes = 18 + 65535;

// Splits raw bytes laid out as the 18-byte device descriptor followed by the whole
// configuration descriptor. Only the framing is checked (lengths, types, wTotalLength against
// the bytes present); the contents of the configuration are left for the driver to judge.
// String descriptor 0 gets US English unless the caller changes it.
DescriptorLoadResult ParseRawDescriptors(const std::vector<uint8_t>& bytes);
// Reads such bytes from a file. Never throws: a path that is no regular file, a file that cannot
// be read or one longer than kMaxRawDescriptorBytes gives a one-line reason naming the path.
DescriptorLoadResult LoadDescriptorFile(const std::string& path);

}  // namespace sim::usb
