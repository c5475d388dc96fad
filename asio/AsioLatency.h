// The latency the driver reports: the input side from the rate and the buffer, the round trip
// from two measured tables interpolated over the buffer length.
#pragma once

#include <windows.h>

#include "RateTables.h"

// Latency table rows (key 0 ends each table): buffer-size indexes 0 to 29 and 30 to 62.
extern const RateInterpolationRow LatencyTableA[];
extern const RateInterpolationRow LatencyTableB[];

// n: samples per channel and half as the host counts them (DSD samples in DSD mode).
void ComputeAsioLatencies(ULONG rate, ULONG n, BOOL dsd, LONG* input, LONG* output);
