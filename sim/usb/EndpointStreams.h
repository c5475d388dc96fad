// Where a simulated device's isochronous, bulk and interrupt data goes and comes from: an OUT
// sink per OUT endpoint and an IN source per IN endpoint. Both are hooks: the defaults record
// what arrived per (micro)frame and answer with a counter pattern; later models consume through
// a FIFO at their own clock or produce audio frames by it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "FrameCounter.h"

namespace sim::usb {

class OutSink {
public:
    virtual ~OutSink() = default;
    // One packet that reached the device in the (micro)frame `time` (length may be 0).
    virtual void Receive(const BusTime& time, const uint8_t* data, uint32_t length) = 0;
};

// Keeps every packet with the (micro)frame it arrived in.
class RecordingSink : public OutSink {
public:
    struct Packet {
        BusTime Time;
        std::vector<uint8_t> Bytes;
    };
    void Receive(const BusTime& time, const uint8_t* data, uint32_t length) override;
    std::vector<Packet> Packets() const;
    // Every byte received, in order.
    std::vector<uint8_t> Bytes() const;
    uint64_t TotalBytes() const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<Packet> packets_;
    uint64_t total_ = 0;
};

// What an IN endpoint answers in one (micro)frame.
struct InPacket {
    uint32_t Length = 0;        // bytes written into the buffer (at most its capacity)
    int32_t UsbdStatus = 0;     // USBD status of the packet (0 = success)
    bool Nak = false;           // interrupt/bulk: nothing to send yet, ask again later
};

class InSource {
public:
    virtual ~InSource() = default;
    virtual InPacket Produce(const BusTime& time, uint8_t* buffer, uint32_t capacity) = 0;
};

// The default signal: a running byte counter (0, 1, ... 255, 0, ...) across packets, so a test
// can tell every byte's place in the stream. `packetBytes` 0 fills each packet to its capacity.
class CounterSource : public InSource {
public:
    explicit CounterSource(uint32_t packetBytes = 0) : packetBytes_(packetBytes) {}
    InPacket Produce(const BusTime& time, uint8_t* buffer, uint32_t capacity) override;
    uint64_t Produced() const;

private:
    mutable std::mutex lock_;
    uint32_t packetBytes_;
    uint64_t counter_ = 0;
};

}  // namespace sim::usb
