// The host's known output signal and how it is laid out in each ASIO sample type. Kept apart
// from the session so that a driver-side checker (a test's fake driver) can link it alone.
#include "AsioHost.h"

#include <cstring>

namespace asiohost {

int32_t HostSignal(LONG channel, uint64_t frame)
{
    // A ramp per channel: the top byte names the channel, the next two count frames, so a lost,
    // repeated or swapped frame or channel shows at once. The low byte stays 0 (24-bit safe).
    uint32_t value = (static_cast<uint32_t>(channel + 1) & 0x7F) << 24 | (static_cast<uint32_t>(frame) & 0xFFFF) << 8;
    return static_cast<int32_t>(value);
}

size_t HalfBytes(ASIOSampleType type, LONG frames)
{
    size_t n = frames > 0 ? static_cast<size_t>(frames) : 0;
    switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt16MSB:
        return n * 2;
    case ASIOSTInt24LSB:
    case ASIOSTInt24MSB:
        return n * 3;
    case ASIOSTFloat64LSB:
    case ASIOSTFloat64MSB:
        return n * 8;
    case ASIOSTDSDInt8LSB1:
    case ASIOSTDSDInt8MSB1:
    case ASIOSTDSDInt8NER8:
        return n;
    default:
        return n * 4;
    }
}

namespace {

void PutLittle(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutBig(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

void FillHalf(void* half, ASIOSampleType type, LONG channel, uint64_t firstFrame, LONG frames)
{
    auto* out = static_cast<uint8_t*>(half);
    for (LONG i = 0; i < frames; ++i) {
        int32_t s = HostSignal(channel, firstFrame + static_cast<uint64_t>(i));
        uint32_t u = static_cast<uint32_t>(s);
        switch (type) {
        case ASIOSTInt16LSB: PutLittle(out + i * 2, u >> 16, 2); break;
        case ASIOSTInt16MSB: PutBig(out + i * 2, u >> 16, 2); break;
        case ASIOSTInt24LSB: PutLittle(out + i * 3, u >> 8, 3); break;
        case ASIOSTInt24MSB: PutBig(out + i * 3, u >> 8, 3); break;
        case ASIOSTInt32MSB: PutBig(out + i * 4, u, 4); break;
        case ASIOSTFloat32LSB: {
            float f = static_cast<float>(s / 2147483648.0);
            std::memcpy(out + i * 4, &f, 4);
            break;
        }
        case ASIOSTFloat64LSB: {
            double d = s / 2147483648.0;
            std::memcpy(out + i * 8, &d, 8);
            break;
        }
        case ASIOSTDSDInt8LSB1:
        case ASIOSTDSDInt8MSB1:
        case ASIOSTDSDInt8NER8:
            // One byte per step: the frame counter's low byte mixed with the channel, never 0.
            out[i] = static_cast<uint8_t>(((firstFrame + static_cast<uint64_t>(i)) * 2 + 1 + static_cast<uint64_t>(channel) * 0x40) & 0xFF);
            break;
        default:   // 32-bit LSB containers, the driver's usual type
            PutLittle(out + i * 4, u, 4);
            break;
        }
    }
}

}  // namespace asiohost
