// Wave format records and tags, and the speaker positions of a channel mask. The records are
// byte-packed as on Windows: they travel inside kernel-streaming formats and registry values.
#pragma once

#include "_tessivo_base.h"

// Wave format tags.
#define WAVE_FORMAT_UNKNOWN      0x0000
#ifndef WAVE_FORMAT_PCM
// Fixes the byte layout in which audio formats are exchanged and the constants that fill it. A
// reader looks at wFormatTag first, then uses cbSize to learn how much data follows the base
// record; for the extensible tag that data is the rest of WAVEFORMATEXTENSIBLE, where SubFormat
// names the encoding and dwChannelMask places the channels. Size and offset assertions stop the
// build if the packing is lost.
#define WAVE_FORMAT_PCM          0x0001
#endif
#define WAVE_FORMAT_ADPCM        0x0002
#define WAVE_FORMAT_IEEE_FLOAT   0x0003
#define WAVE_FORMAT_ALAW         0x0006
#define WAVE_FORMAT_MULAW        0x0007
// Says that the encoding is given by SubFormat, not by the tag.
#define WAVE_FORMAT_EXTENSIBLE   0xFFFE

#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
#pragma pack(push, 1)
// Without byte packing the ULONG members would round the size from 18 up to 20, and Samples in the
// extensible record would move with it.
typedef struct tWAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    // For PCM this is nSamplesPerSec times nBlockAlign: 48000 times 4 gives 192000.
    ULONG nAvgBytesPerSec;
    // Bytes of one sample across all channels; for PCM, 2 channels of 16 bits give 2 * 16 / 8 = 4.
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;   // bytes of format-specific data after these 18
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX* PCWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
#pragma pack(pop)
#endif

// Stands outside the guard, so it also checks a definition that another header supplied first.
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(offsetof(WAVEFORMATEX, nChannels) == 2 && offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 &&
              offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8 && offsetof(WAVEFORMATEX, nBlockAlign) == 12 &&
              offsetof(WAVEFORMATEX, wBitsPerSample) == 14 && offsetof(WAVEFORMATEX, cbSize) == 16,
              "WAVEFORMATEX layout");

#ifndef _WAVEFORMATEXTENSIBLE_
#define _WAVEFORMATEXTENSIBLE_
#pragma pack(push, 1)
typedef struct {
    // Must stay first, so that a pointer to the whole record can be passed as a PWAVEFORMATEX. The
    // 22 is 40 bytes in total less these 18.
    WAVEFORMATEX Format;   // wFormatTag WAVE_FORMAT_EXTENSIBLE, cbSize 22
    union {
        // Significant bits within the container given by wBitsPerSample, for example 24 in a
        // 32-bit container.
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    // Channels are interleaved in ascending bit order: 0x3 is left then right, and 0x3F is 5.1
    // with back speakers.
    ULONG dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
typedef const WAVEFORMATEXTENSIBLE* PCWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
#endif

static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18 && offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20 &&
              offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24,
              "WAVEFORMATEXTENSIBLE layout");

// Speaker positions of dwChannelMask.
#define SPEAKER_FRONT_LEFT              0x00000001
#define SPEAKER_FRONT_RIGHT             0x00000002
#define SPEAKER_FRONT_CENTER            0x00000004
#define SPEAKER_LOW_FREQUENCY           0x00000008
#define SPEAKER_BACK_LEFT               0x00000010
#define SPEAKER_BACK_RIGHT              0x00000020
#define SPEAKER_FRONT_LEFT_OF_CENTER    0x00000040
#define SPEAKER_FRONT_RIGHT_OF_CENTER   0x00000080
#define SPEAKER_BACK_CENTER             0x00000100
// Side and back speakers are separate bits, so 5.1 with side speakers is 0x60F, not 0x3F.
#define SPEAKER_SIDE_LEFT               0x00000200
#define SPEAKER_SIDE_RIGHT              0x00000400
#define SPEAKER_TOP_CENTER              0x00000800
#define SPEAKER_TOP_FRONT_LEFT          0x00001000
#define SPEAKER_TOP_FRONT_CENTER        0x00002000
#define SPEAKER_TOP_FRONT_RIGHT         0x00004000
#define SPEAKER_TOP_BACK_LEFT           0x00008000
#define SPEAKER_TOP_BACK_CENTER         0x00010000
#define SPEAKER_TOP_BACK_RIGHT          0x00020000
// Covers bits 18 to 30, between the last named position and the top bit used by SPEAKER_ALL.
#define SPEAKER_RESERVED                0x7FFC0000
#define SPEAKER_ALL                     0x80000000

// Multimedia-registration manufacturer GUID of a manufacturer id.
#define INIT_MMREG_MID(guid, id)                                    \
    do {                                                            \
        (guid)->Data1 = 0xD5A47FA7 + (USHORT)(id);                  \
        (guid)->Data2 = 0x6D98;                                     \
        (guid)->Data3 = 0x11D1;                                     \
        (guid)->Data4[0] = 0xA2;                                    \
        (guid)->Data4[1] = 0x1A;                                    \
        (guid)->Data4[2] = 0x00;                                    \
        (guid)->Data4[3] = 0xA0;                                    \
        (guid)->Data4[4] = 0xC9;                                    \
        (guid)->Data4[5] = 0x22;                                    \
        (guid)->Data4[6] = 0x31;                                    \
        (guid)->Data4[7] = 0x96;                                    \
    } while (0)
