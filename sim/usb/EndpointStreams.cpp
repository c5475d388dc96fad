/*
 * Records OUT packets and generates the IN counter pattern. Each object has its own mutex and
 * readers get copies, so a test can look while packets still arrive.
 */
#include "EndpointStreams.h"

namespace sim::usb {

void RecordingSink::Receive(const BusTime& time, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    Packet p;
    p.Time = time;
    // An empty packet is still stored, without bytes, so its (micro)frame shows up in the record.
    if (length > 0 && data != nullptr) p.Bytes.assign(data, data + length);
    total_ += p.Bytes.size();
    packets_.push_back(std::move(p));
}

std::vector<RecordingSink::Packet> RecordingSink::Packets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_;
}

std::vector<uint8_t> RecordingSink::Bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> all;
    all.reserve(total_);
    for (const Packet& p : packets_) all.insert(all.end(), p.Bytes.begin(), p.Bytes.end());
    return all;
}

uint64_t RecordingSink::TotalBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return total_;
}

void RecordingSink::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    packets_.clear();
    total_ = 0;
}

InPacket CounterSource::Produce(const BusTime&, uint8_t* buffer, uint32_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    // A fixed size above the slot is cut to it: 200 with a capacity of 64 writes 64 bytes. The
    // counter moves only by bytes written, so the next packet goes on at 64 without a gap.
    uint32_t n = packetBytes_ == 0 || packetBytes_ > capacity ? capacity : packetBytes_;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(counter_++);
    return InPacket{n, 0, false};
}

uint64_t CounterSource::Produced() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counter_;
}

}  // namespace sim::usb
