#include "usb/FeedbackDecoder.h"

#include "common/Trace.h"
#include "usb/DescriptorCursor.h"

namespace {

const ULONG MicroframesPerMs = 8;

}  // namespace

BOOLEAN DecodeFeedbackPacket(const UCHAR* data, ULONG length, BOOLEAN highSpeed, ULONG renderInterval, PULONG value) {
    if (data == NULL || value == NULL) return FALSE;
    const ULONGLONG u = renderInterval == 0 ? 1 : renderInterval;
    ULONGLONG v;
    // Every value handed on counts samples per render packet interval, the unit of the nominal
    // value and of render sizing. On high speed a packet goes out every u microframes, so the
    // device's value is rescaled: a 10.14 value per millisecond by u / 8, a 16.16 value per
    // microframe by u. With u = 1 (the usual case) the 16.16 value is used as the device sent it.
    if (length == 3) {
        // 10.14 per millisecond, as 16.16.
        v = (ULONGLONG)ReadLe(data, 3) << 2;
        if (highSpeed) v = v * u / MicroframesPerMs;
    } else if (length == 4) {
        v = ReadLe(data, 4);
        if (highSpeed) v *= u;
    } else {
        return FALSE;
    }
    if (v > 0xFFFFFFFFull) return FALSE;
    *value = (ULONG)v;
    return TRUE;
}

FeedbackAverage AverageFeedbackPackets(const UCHAR* data, ULONG dataLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                                       ULONG count, BOOLEAN highSpeed, ULONG renderInterval) {
    FeedbackAverage result = {0, 0, 0};
    // 64 bits hold even a ULONG count of full 32-bit values.
    ULONGLONG sum = 0;
    for (ULONG i = 0; packets != NULL && i < count; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
        if ((LONG)p.Status < 0) {
            TRACE_ERROR("feedback packet %u: status 0x%08x", i, (ULONG)p.Status);
            continue;
        }
        if (p.Length == 0) {
            TRACE_WARNING("feedback packet %u is empty", i);
            continue;
        }
        // Checking the offset first keeps the subtraction from wrapping; Offset + Length could
        // overflow 32 bits.
        if (p.Offset > dataLength || p.Length > dataLength - p.Offset) {
            TRACE_ERROR("feedback packet %u of %u bytes at %u lies outside %u bytes", i, p.Length, p.Offset, dataLength);
            continue;
        }
        ULONG value = 0;
        if (!DecodeFeedbackPacket(data + p.Offset, p.Length, highSpeed, renderInterval, &value)) {
            TRACE_ERROR("feedback packet %u of %u bytes carries no value", i, p.Length);
            continue;
        }
        sum += value;
        ++result.Good;
        result.Last = value;
    }
    if (result.Good != 0) result.Average = (ULONG)(sum / result.Good);
    return result;
}
