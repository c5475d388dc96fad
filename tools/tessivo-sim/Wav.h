// WAV files for tessivo-sim play (through libsndfile): what is played, what the device's OUT
// endpoint received and what the capture pin delivered, all as interleaved little-endian PCM in
// memory. Integer samples are aligned to the top of their container, 8-bit samples unsigned (as
// in a WAV file and in the driver's formats).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessivo_sim {

struct PcmAudio {
    uint32_t Rate = 0;
    uint32_t Channels = 0;
    uint32_t ContainerBytes = 0;   // bytes of one sample: 1, 2, 3 or 4
    bool Float = false;            // IEEE float samples (ContainerBytes 4)
    std::vector<uint8_t> Bytes;    // whole frames

    uint32_t FrameBytes() const { return Channels * ContainerBytes; }
    uint64_t Frames() const { return FrameBytes() == 0 ? 0 : Bytes.size() / FrameBytes(); }
};

// Reads 8/16/24/32-bit integer or 32/64-bit float WAV (a 64-bit float file is read as 32-bit
// float). False with a one-line reason.
bool ReadWav(const std::string& path, PcmAudio* audio, std::string* error);

// Writes the samples exactly: an n-byte integer container becomes an n-byte PCM WAV, float a
// 32-bit float WAV. False with a one-line reason.
bool WriteWav(const std::string& path, const PcmAudio& audio, std::string* error);

}  // namespace tessivo_sim
