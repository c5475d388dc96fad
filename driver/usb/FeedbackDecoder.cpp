#include "usb/FeedbackDecoder.h"

#include "common/Trace.h"

namespace {

const ULONG MicroframesPerMs = 8;

}  // namespace

BOOLEAN DecodeFeedbackPacket(const UCHAR* data, ULONG length, BOOLEAN highSpeed, ULONG renderInterval, PULONG value) {
    if (data == NULL || value == NULL) return FALSE;
    const ULONGLONG u = renderInterval == 0 ? 1 : renderInterval;
    ULONGLONG v;
    if (length == 3) {
        // 10.14 per millisecond, as 16.16.
        v = ((ULONGLONG)data[0] | (ULONGLONG)data[1] << 8 | (ULONGLONG)data[2] << 16) << 2;
        if (highSpeed) v = v * u / MicroframesPerMs;
    } else if (length == 4) {
        v = (ULONGLONG)data[0] | (ULONGLONG)data[1] << 8 | (ULONGLONG)data[2] << 16 | (ULONGLONG)data[3] << 24;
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
