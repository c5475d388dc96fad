/*
 * Turns a format and its data endpoint into packet sizes. The endpoint's interval is first limited
 * to an exponent of 1 to 4, which gives the periods between packets, and the nominal packet and
 * the capacity per millisecond follow from that. The record is cleared before anything else, so an
 * incomplete format leaves zero sizes but a usable interval of 1.
 */
#include "usb/StreamPackets.h"

namespace {

const ULONG HighSpeedPeriodsPerSecond = 8000;   // microframes
const ULONG FullSpeedPeriodsPerSecond = 1000;   // frames
const ULONG MicroframesPerMs = 8;
const UCHAR MaxHighSpeedInterval = 4;

}  // namespace

UCHAR ScheduledIntervalExponent(BOOLEAN highSpeed, ULONG bInterval) {
    if (!highSpeed || bInterval <= 1) return 1;
    return bInterval > MaxHighSpeedInterval ? MaxHighSpeedInterval : (UCHAR)bInterval;
}

ULONG StreamFramesPerPacket(BOOLEAN highSpeed, ULONG bInterval) {
    return 1u << (ScheduledIntervalExponent(highSpeed, bInterval) - 1);
}

VOID ComputeStreamPackets(BOOLEAN highSpeed, const USB_ENDPOINT_DESCRIPTOR* endpoint, ULONG channels,
                          ULONG containerBits, ULONG rate, StreamPackets* packets) {
    if (packets == NULL) return;
    RtlZeroMemory(packets, sizeof(*packets));
    const BOOLEAN running = endpoint != NULL && channels != 0 && containerBits != 0 && rate != 0;
    const ULONG u = running ? StreamFramesPerPacket(highSpeed, endpoint->bInterval) : 1;
    packets->FramesPerPacket = u;
    packets->PacketsPerMs = highSpeed ? (u < MicroframesPerMs ? MicroframesPerMs / u : 1) : 1;
    if (!running) return;

    const ULONGLONG periods = highSpeed ? HighSpeedPeriodsPerSecond : FullSpeedPeriodsPerSecond;
    const ULONGLONG samples = (ULONGLONG)u * rate;
    packets->BytesPerFrame = (containerBits / 8) * channels;
    // 44100 Hz at one microframe is 5.5125 samples: 5 whole ones, so 20 bytes with 4-byte frames,
    // and ExactNominal becomes FALSE.
    packets->NominalPacketBytes = (ULONG)((samples / periods) * packets->BytesPerFrame);
    packets->ExactNominal = (samples % periods) == 0;

    const ULONG size = endpoint->wMaxPacketSize;
    if (highSpeed) {
        // Bits 11 and 12 hold the extra transactions per microframe: 0x1400 means 3 transactions
        // of 1024 bytes.
        const ULONG transactions = ((size >> 11) & 0x3) + 1;
        packets->MaxBytesPerMs = packets->PacketsPerMs * transactions * (size & 0x7FF);
    } else {
        packets->MaxBytesPerMs = size;
    }
}
