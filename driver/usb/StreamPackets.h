// The packet arithmetic of a streaming format on its data endpoint: how many (micro)frames one
// packet spans, the size of one audio frame, the nominal packet and the largest amount the
// endpoint moves per millisecond. Format selection stores these in the stream's record; the
// transfer engine sizes every packet from them.
#pragma once

#include <wdm.h>
#include <usb.h>

struct StreamPackets {
    ULONG FramesPerPacket;      // u: 1 ms frames (full speed) or 125 us microframes (high speed)
    ULONG PacketsPerMs;         // k
    ULONG BytesPerFrame;        // container bytes x channels
    ULONG NominalPacketBytes;   // whole audio frames of one packet interval
    BOOLEAN ExactNominal;       // the rate divides evenly into packets
    ULONG MaxBytesPerMs;        // what the endpoint can carry in one millisecond
};

// The bus schedules high-speed isochronous pipes with an interval exponent of 1..4 and
// full-speed ones every frame, whatever the endpoint declares. This is the one interval rule of
// the data path: pipe correction, the packet interval, render sizing and interval scaling all
// take the exponent from here, so they cannot disagree about a full-speed endpoint whose
// bInterval is above 1.
UCHAR ScheduledIntervalExponent(BOOLEAN highSpeed, ULONG bInterval);
// (Micro)frames between packets at that schedule: 2^(exponent - 1).
ULONG StreamFramesPerPacket(BOOLEAN highSpeed, ULONG bInterval);

// A format of `channels` x `containerBits` at `rate` on `endpoint`. With any of channels,
// containerBits, rate or the endpoint missing, every size is 0 (a stopped stream) and the packet
// interval is one (micro)frame.
VOID ComputeStreamPackets(BOOLEAN highSpeed, const USB_ENDPOINT_DESCRIPTOR* endpoint, ULONG channels,
                          ULONG containerBits, ULONG rate, StreamPackets* packets);
