/*
 * Collects descriptors in one growing byte block and turns them into a finished set in Build. The
 * Add methods append at once and return offsets, which stay valid because nothing is inserted
 * before them later. Overrides and the cut are only recorded, and Build applies them to its own
 * copy after filling in the computed fields. Build changes nothing in the builder, so it can be
 * called again after more additions.
 */
#include "DescriptorBuilder.h"

#include <set>

namespace sim::usb {

namespace {

constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;

// Stores the low byte first, as USB descriptors require. Both bytes must already exist in the
// vector.
void PutWord(std::vector<uint8_t>& v, size_t at, uint16_t value) {
    v[at] = static_cast<uint8_t>(value & 0xFF);
    v[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// Nine zero bytes reserve the configuration header that Build fills in, so the first descriptor
// added gets offset 9.
DescriptorBuilder::DescriptorBuilder() : config_(9, 0) {
    strings_.SetLanguageIds({0x0409});
}

DescriptorBuilder& DescriptorBuilder::SetDevice(const DeviceFields& fields) {
    device_ = fields;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::SetConfiguration(uint8_t value, uint8_t attributes, uint8_t power,
                                                       uint8_t iConfiguration) {
    configValue_ = value;
    configAttributes_ = attributes;
    configPower_ = power;
    configString_ = iConfiguration;
    return *this;
}

size_t DescriptorBuilder::Append(const std::vector<uint8_t>& bytes) {
    size_t at = config_.size();
    config_.insert(config_.end(), bytes.begin(), bytes.end());
    return at;
}

size_t DescriptorBuilder::AddInterfaceAssociation(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub,
                                                  uint8_t proto, uint8_t iFunction) {
    return Append({8, 0x0B, first, count, cls, sub, proto, iFunction});
}

size_t DescriptorBuilder::AddInterface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t sub,
                                       uint8_t proto, uint8_t iInterface) {
    // The endpoint count starts at 0 and AddEndpoint raises it.
    size_t at = Append({9, kInterfaceType, number, alternate, 0, cls, sub, proto, iInterface});
    interfaceOffsets_.push_back(at);
    return at;
}

size_t DescriptorBuilder::AddEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                      uint8_t interval, const std::vector<uint8_t>& extra) {
    // Two extra bytes give a bLength of 9. The field is one byte, so up to 248 extra bytes fit.
    std::vector<uint8_t> d = {static_cast<uint8_t>(7 + extra.size()), kEndpointType, address, attributes,
                              static_cast<uint8_t>(maxPacketSize & 0xFF), static_cast<uint8_t>(maxPacketSize >> 8),
                              interval};
    d.insert(d.end(), extra.begin(), extra.end());
    size_t at = Append(d);
    // Offset 4 of an interface descriptor is bNumEndpoints. The endpoint counts for the interface
    // added last, and one added before any interface is counted nowhere.
    if (!interfaceOffsets_.empty()) config_[interfaceOffsets_.back() + 4]++;
    return at;
}

size_t DescriptorBuilder::AddDescriptor(uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + body.size()), type};
    d.insert(d.end(), body.begin(), body.end());
    return Append(d);
}

// An interface descriptor passed in here is not recorded: it does not add to bNumInterfaces, and
// later endpoints still count for the last AddInterface.
size_t DescriptorBuilder::AddRaw(const std::vector<uint8_t>& bytes) {
    return Append(bytes);
}

DescriptorBuilder& DescriptorBuilder::SetConfigByte(size_t offset, uint8_t value) {
    overrides_.push_back({false, offset, value});
    return *this;
}

// Split into two byte overrides, low byte first, so a later SetConfigByte can still replace one
// half.
DescriptorBuilder& DescriptorBuilder::SetConfigWord(size_t offset, uint16_t value) {
    overrides_.push_back({false, offset, static_cast<uint8_t>(value & 0xFF)});
    overrides_.push_back({false, offset + 1, static_cast<uint8_t>(value >> 8)});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::SetDeviceByte(size_t offset, uint8_t value) {
    overrides_.push_back({true, offset, value});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::TruncateConfiguration(size_t length) {
    truncateAt_ = length;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::SetLanguageIds(const std::vector<uint16_t>& languages) {
    strings_.SetLanguageIds(languages);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::SetString(uint8_t index, const std::u16string& text) {
    strings_.SetString(index, text);
    return *this;
}

// Stores the bytes as given, with no length or type byte added, unlike SetString.
DescriptorBuilder& DescriptorBuilder::SetStringBytes(uint8_t index, const std::vector<uint8_t>& bytes) {
    strings_.Strings[index] = bytes;
    return *this;
}

DescriptorSet DescriptorBuilder::Build() const {
    DescriptorSet set;
    set.Strings = strings_.Strings;

    std::vector<uint8_t>& dev = set.Device;
    dev.assign(18, 0);
    dev[0] = 18;
    dev[1] = 1;
    PutWord(dev, 2, device_.bcdUSB);
    dev[4] = device_.bDeviceClass;
    dev[5] = device_.bDeviceSubClass;
    dev[6] = device_.bDeviceProtocol;
    dev[7] = device_.bMaxPacketSize0;
    PutWord(dev, 8, device_.idVendor);
    PutWord(dev, 10, device_.idProduct);
    PutWord(dev, 12, device_.bcdDevice);
    dev[14] = device_.iManufacturer;
    dev[15] = device_.iProduct;
    dev[16] = device_.iSerialNumber;
    dev[17] = device_.bNumConfigurations;

    std::vector<uint8_t>& cfg = set.Configuration;
    cfg = config_;
    std::set<uint8_t> numbers;
    // A set counts each interface number once, so interface 0 with alternates 0 and 1 gives a
    // bNumInterfaces of 1.
    for (size_t at : interfaceOffsets_) numbers.insert(cfg[at + 2]);
    cfg[0] = 9;
    cfg[1] = 2;
    // wTotalLength has 16 bits, so a larger block reports 0xFFFF instead of a wrapped value.
    PutWord(cfg, 2, static_cast<uint16_t>(cfg.size() > 0xFFFF ? 0xFFFF : cfg.size()));
    cfg[4] = static_cast<uint8_t>(numbers.size());
    cfg[5] = configValue_;
    cfg[6] = configString_;
    cfg[7] = configAttributes_;
    cfg[8] = configPower_;

    for (const Override& o : overrides_) {
        std::vector<uint8_t>& target = o.device ? dev : cfg;
        // An override past the end grows the block with zeros. Setting device byte 20 makes that
        // descriptor 21 bytes long, while the length fields keep their values.
        if (o.offset >= target.size()) target.resize(o.offset + 1, 0);
        target[o.offset] = o.value;
    }
    // The cut comes last, so it also removes overridden bytes beyond it. The default of SIZE_MAX
    // cuts nothing.
    if (truncateAt_ < cfg.size()) cfg.resize(truncateAt_);
    return set;
}

}  // namespace sim::usb
