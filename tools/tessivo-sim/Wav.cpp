/*
 * Moves audio between sound files and PcmAudio through libsndfile, 4096 frames at a time. Integer
 * samples cross the library as full-range 32-bit values: reading keeps their top bytes in the
 * container width, and writing widens them again with zeros below. Float samples are copied
 * unchanged as 4-byte values. Both directions return false with a reason in *error when they fail.
 */
#include "Wav.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace tessivo_sim {

namespace {

// Closes the handle on every return path. For a written file the close also completes the header,
// so the file is finished only once the SoundFile is gone.
struct FileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, FileCloser>;

constexpr sf_count_t kChunkFrames = 4096;

// The top `bytes` bytes of a full-range 32-bit sample, little-endian; 8-bit made unsigned.
void StoreTop(int32_t sample, uint32_t bytes, uint8_t* out) {
    // Worked through for 0x12345678 and 2 bytes: the shifts are 16 and 24, giving 0x34, 0x12. The
    // low half is dropped without rounding.
    const uint32_t u = static_cast<uint32_t>(sample);
    for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(u >> (8 * (4 - bytes + i)));
    // WAV keeps 8-bit samples unsigned around 0x80, so flipping the top bit turns silence from
    // 0x00 into 0x80.
    if (bytes == 1) out[0] ^= 0x80;
}

// Inverse of StoreTop, with the missing low bytes zero: 0x34, 0x12 becomes 0x12340000. An 8-bit
// 0x80 comes back as 0.
int32_t LoadTop(const uint8_t* in, uint32_t bytes) {
    uint32_t u = 0;
    for (uint32_t i = 0; i < bytes; ++i) u |= static_cast<uint32_t>(in[i]) << (8 * (4 - bytes + i));
    if (bytes == 1) u ^= 0x80000000u;
    return static_cast<int32_t>(u);
}

}  // namespace

// Builds the result in a local and moves it out at the end, so *audio is untouched on failure.
bool ReadWav(const std::string& path, PcmAudio* audio, std::string* error) {
    SF_INFO info{};
    SoundFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    PcmAudio a;
    // Only the sample encoding is tested, not the container type. Signed and unsigned 8-bit both
    // end up unsigned through StoreTop, and doubles are narrowed to float by sf_readf_float.
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: a.ContainerBytes = 1; break;
        case SF_FORMAT_PCM_16: a.ContainerBytes = 2; break;
        case SF_FORMAT_PCM_24: a.ContainerBytes = 3; break;
        case SF_FORMAT_PCM_32: a.ContainerBytes = 4; break;
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            a.ContainerBytes = 4;
            a.Float = true;
            break;
        default: *error = path + ": only 8/16/24/32-bit PCM and float files can be played"; return false;
    }
    // Must come before the casts to unsigned and the buffer sizes, which rely on positive values.
    if (info.channels <= 0 || info.channels > 32 || info.samplerate <= 0) {
        *error = path + ": " + std::to_string(info.channels) + " channels at " + std::to_string(info.samplerate) +
                 " Hz cannot be played";
        return false;
    }
    a.Rate = static_cast<uint32_t>(info.samplerate);
    a.Channels = static_cast<uint32_t>(info.channels);
    const size_t samplesPerChunk = static_cast<size_t>(kChunkFrames) * a.Channels;
    std::vector<int32_t> ints(a.Float ? 0 : samplesPerChunk);
    std::vector<float> floats(a.Float ? samplesPerChunk : 0);
    for (;;) {
        // Counts frames, not samples: a last chunk of 100 stereo frames at 3 bytes appends 200
        // samples, or 600 bytes.
        const sf_count_t got = a.Float ? sf_readf_float(file.get(), floats.data(), kChunkFrames)
                                       : sf_readf_int(file.get(), ints.data(), kChunkFrames);
        if (got <= 0) break;
        const size_t samples = static_cast<size_t>(got) * a.Channels;
        const size_t at = a.Bytes.size();
        // Resized before data() is taken below, since growing may move the storage.
        a.Bytes.resize(at + samples * a.ContainerBytes);
        if (a.Float) {
            std::memcpy(a.Bytes.data() + at, floats.data(), samples * sizeof(float));
        } else {
            for (size_t i = 0; i < samples; ++i) StoreTop(ints[i], a.ContainerBytes, a.Bytes.data() + at + i * a.ContainerBytes);
        }
    }
    // The loop ends alike at end of file and on a read error; this tells them apart, so a partly
    // read file is not returned as complete.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        *error = "cannot read " + path + ": " + sf_strerror(file.get());
        return false;
    }
    *audio = std::move(a);
    return true;
}

bool WriteWav(const std::string& path, const PcmAudio& audio, std::string* error) {
    // Float is accepted only in 4 bytes, and ContainerBytes from 1 to 4 keeps the kSubformat index
    // within 0 to 3. The rate must fit the int that SF_INFO holds.
    if (audio.Channels == 0 || audio.Rate == 0 || audio.ContainerBytes == 0 || audio.ContainerBytes > 4 ||
        (audio.Float && audio.ContainerBytes != 4) || audio.Rate > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        *error = "cannot write " + path + ": not a format a WAV file holds";
        return false;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(audio.Rate);
    info.channels = static_cast<int>(audio.Channels);
    static const int kSubformat[] = {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32};
    info.format = SF_FORMAT_WAV | (audio.Float ? SF_FORMAT_FLOAT : kSubformat[audio.ContainerBytes - 1]);
    SoundFile file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    const uint64_t frames = audio.Frames();
    const uint32_t frameBytes = audio.FrameBytes();
    std::vector<int32_t> ints(static_cast<size_t>(kChunkFrames) * audio.Channels);
    std::vector<float> floats(audio.Float ? ints.size() : 0);
    // 10000 frames go out as 4096, 4096 and 1808. With no frames the loop is skipped and the call
    // succeeds with an empty file.
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = std::min<uint64_t>(frames - done, kChunkFrames);
        const uint8_t* p = audio.Bytes.data() + done * frameBytes;
        sf_count_t wrote;
        if (audio.Float) {
            std::memcpy(floats.data(), p, n * frameBytes);
            wrote = sf_writef_float(file.get(), floats.data(), static_cast<sf_count_t>(n));
        } else {
            // The library keeps the top bits for narrower formats, so samples stored by StoreTop
            // return to the same bytes.
            for (uint64_t i = 0; i < n * audio.Channels; ++i) ints[i] = LoadTop(p + i * audio.ContainerBytes, audio.ContainerBytes);
            wrote = sf_writef_int(file.get(), ints.data(), static_cast<sf_count_t>(n));
        }
        if (wrote != static_cast<sf_count_t>(n)) {
            *error = "cannot write " + path + ": " + sf_strerror(file.get());
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace tessivo_sim
