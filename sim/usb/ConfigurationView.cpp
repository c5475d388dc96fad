/*
 * Parses a configuration block once, in the constructor, into a list of alternate settings that
 * each own their endpoints. Descriptors are walked by their length byte, and an endpoint belongs
 * to the latest interface descriptor accepted before it. The lookups then search that list and
 * return pointers into it, which are valid only as long as the view.
 */
#include "ConfigurationView.h"

namespace sim::usb {

// Bits 0 to 10 hold the size and bits 11 and 12 the extra transactions. For example, 0x1400 gives
// 1024 bytes and 2 extra, so 3072.
uint32_t EndpointInfo::BytesPerInterval() const {
    uint32_t size = MaxPacketSize & 0x07FF;
    uint32_t extra = (MaxPacketSize >> 11) & 0x3;
    if (extra == 3) extra = 2;  // reserved value: never more than three transactions
    return size * (1 + extra);
}

ConfigurationView::ConfigurationView(const std::vector<uint8_t>& block) {
    const size_t size = block.size();
    // Without a full header the view stays empty and HasHeader reports false.
    if (size < 9 || block[0] < 9 || block[1] != 2) return;
    hasHeader_ = true;
    numInterfaces_ = block[4];
    configurationValue_ = block[5];
    // The device's own wTotalLength bounds the walk as well as the bytes it holds.
    size_t total = static_cast<size_t>(block[2]) | (static_cast<size_t>(block[3]) << 8);
    size_t end = total < size ? total : size;

    AlternateInfo* current = nullptr;
    size_t pos = block[0];
    while (pos + 2 <= end) {
        uint8_t length = block[pos];
        uint8_t type = block[pos + 1];
        // A length of 0 would keep the walk on the same spot for ever.
        if (length < 2 || pos + length > end) break;
        if (type == 4 && length >= 9) {
            AlternateInfo alt;
            alt.InterfaceNumber = block[pos + 2];
            alt.AlternateSetting = block[pos + 3];
            alt.DeclaredEndpoints = block[pos + 4];
            alt.Class = block[pos + 5];
            alt.SubClass = block[pos + 6];
            alt.Protocol = block[pos + 7];
            alt.Offset = pos;
            alternates_.push_back(alt);
            // Taken anew after each push_back, because growth of the vector may move the earlier
            // elements.
            current = &alternates_.back();
        } else if (type == 5 && length >= 7 && current != nullptr &&
                   current->Endpoints.size() < current->DeclaredEndpoints) {
            EndpointInfo ep;
            ep.Address = block[pos + 2];
            ep.Attributes = block[pos + 3];
            ep.MaxPacketSize = static_cast<uint16_t>(block[pos + 4] | (block[pos + 5] << 8));
            ep.Interval = block[pos + 6];
            ep.Offset = pos;
            current->Endpoints.push_back(ep);
        }
        pos += length;
    }
}

const AlternateInfo* ConfigurationView::Find(uint8_t interfaceNumber, uint8_t alternate) const {
    for (const AlternateInfo& a : alternates_)
        if (a.InterfaceNumber == interfaceNumber && a.AlternateSetting == alternate) return &a;
    return nullptr;
}

const EndpointInfo* ConfigurationView::FindEndpoint(uint8_t address) const {
    for (const AlternateInfo& a : alternates_)
        for (const EndpointInfo& e : a.Endpoints)
            if (e.Address == address) return &e;
    return nullptr;
}

}  // namespace sim::usb
