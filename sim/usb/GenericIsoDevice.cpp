/*
 * Describes a vendor-class device with an isochronous OUT and IN pair and an interrupt IN
 * endpoint, and answers its non-standard control requests from a memory: what an OUT request
 * wrote, the matching IN request reads back.
 */
#include "GenericIsoDevice.h"

#include "DescriptorBuilder.h"

namespace sim::usb {

namespace {

constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kIsoAsync = 0x05;   // isochronous, asynchronous, data
constexpr uint8_t kInterrupt = 0x03;

}  // namespace

DescriptorSet GenericIsoDevice::BuildDescriptors(const Options& o) {
    const bool high = o.Speed == UsbSpeed::High;
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = static_cast<uint16_t>(high ? 0x0200 : 0x0110),
                 .idVendor = kVendorId,
                 .idProduct = kProductId,
                 .iManufacturer = 1,
                 .iProduct = 2});
    // Alternate 0 has no endpoints, so the stream takes no bus bandwidth until the host selects
    // alternate 1.
    b.AddInterface(kStreamInterface, 0, kVendorClass, 0, 0);
    b.AddInterface(kStreamInterface, 1, kVendorClass, 0, 0);
    b.AddEndpoint(kIsoOut, kIsoAsync, o.OutMaxPacket, o.Interval);
    b.AddEndpoint(kIsoIn, kIsoAsync, o.InMaxPacket, o.Interval);
    b.AddInterface(kInterruptInterface, 0, kVendorClass, 0, 0);
    // At high speed the interval is an exponent: 4 means 2^3 = 8 microframes, the same 1 ms as 1
    // frame at full speed.
    uint8_t interruptInterval = o.InterruptInterval != 0 ? o.InterruptInterval : (high ? 4 : 1);
    b.AddEndpoint(kInterruptIn, kInterrupt, 8, interruptInterval);
    b.SetString(1, u"Aurvik");
    b.SetString(2, u"Generic isochronous test device");
    return b.Build();
}

GenericIsoDevice::GenericIsoDevice(const Options& options) : DeviceModel(BuildDescriptors(options), options.Speed) {}

ControlOutcome GenericIsoDevice::HandleRequest(ControlTransfer& t) {
    const SetupPacket& s = t.Setup;
    // Dropping the direction bit gives a write and its read one key: 0x21 and 0xA1 both become
    // 0x21.
    Key key{static_cast<uint8_t>(s.bmRequestType & 0x7F), s.bRequest, s.wValue, s.wIndex};
    std::lock_guard<std::mutex> guard(memoryLock_);
    if (!s.IsIn()) {
        memory_[key] = t.Out;
        return ControlOutcome::Ack;
    }
    auto it = memory_.find(key);
    // A value never written stalls.
    if (it == memory_.end()) return ControlOutcome::Stall;
    t.In = it->second;
    return ControlOutcome::Ack;
}

}  // namespace sim::usb
