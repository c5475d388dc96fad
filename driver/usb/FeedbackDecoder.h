// Decoding of the render stream's feedback packets. A device reports how many samples it
// consumes as unsigned little-endian fixed point:
//   - 3 bytes: 10.14 samples per 1 ms frame (the full-speed format);
//   - 4 bytes: 16.16 samples per period: per 1 ms frame on full speed, per 125 us microframe on
//     high speed.
// Every value the driver hands on is 16.16 samples per packet interval of the render data
// endpoint (u periods), the unit render sizing steps in: a full-speed value is used as it is,
// a high-speed 16.16 value is multiplied by u, a 10.14 value on high speed is scaled from a
// millisecond to u microframes. Packets of other lengths, with an error status, outside the
// transfer buffer, or whose value does not fit 32 bits carry no value.
#pragma once

#include <wdm.h>
#include <usb.h>

// One packet; FALSE when it carries no usable value.
BOOLEAN DecodeFeedbackPacket(const UCHAR* data, ULONG length, BOOLEAN highSpeed, ULONG renderInterval, PULONG value);

struct FeedbackAverage {
    ULONG Good;       // packets that carried a value
    ULONG Average;    // their mean, truncated (0 without any)
    ULONG Last;       // the last good value (0 without any)
};

// The packets of one completed feedback transfer, in order. `data` holds `dataLength` bytes;
// packet lengths and offsets come from the bus and are checked against it.
FeedbackAverage AverageFeedbackPackets(const UCHAR* data, ULONG dataLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                                       ULONG count, BOOLEAN highSpeed, ULONG renderInterval);
