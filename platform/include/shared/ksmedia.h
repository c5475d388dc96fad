// Kernel-streaming media definitions for audio: the audio format GUIDs, the audio data range and
// formats, categories, node types (the USB terminal types among them), and the audio, jack and
// signal-processing property sets, as kernel-mode and user-mode code both see them.
#pragma once

#include "_tessivo_base.h"
#include "ks.h"
#include "mmreg.h"

// ---- audio formats -------------------------------------------------------------------------

// The subformat GUID of a wave format tag: {0000tttt-0000-0010-8000-00AA00389B71}.
#define DEFINE_WAVEFORMATEX_GUID(x) \
    (USHORT)(x), 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
// Run-time counterpart of DEFINE_WAVEFORMATEX_GUID, for a GUID that already has storage. The
// argument guid is expanded once per assignment, so it must be a pointer expression without side
// effects. The USHORT cast keeps the upper half of Data1 zero, which IS_VALID_WAVEFORMATEX_GUID
// requires. The do/while (0) makes the whole a single statement, so it can stand in an unbraced
// if/else.
#define INIT_WAVEFORMATEX_GUID(guid, x)                                   \
    do {                                                                  \
        (guid)->Data1 = (USHORT)(x);                                      \
        (guid)->Data2 = 0x0000;                                           \
        (guid)->Data3 = 0x0010;                                           \
        (guid)->Data4[0] = 0x80;                                          \
        (guid)->Data4[1] = 0x00;                                          \
        (guid)->Data4[2] = 0x00;                                          \
        (guid)->Data4[3] = 0xAA;                                          \
        (guid)->Data4[4] = 0x00;                                          \
        (guid)->Data4[5] = 0x38;                                          \
        (guid)->Data4[6] = 0x9B;                                          \
        (guid)->Data4[7] = 0x71;                                          \
    } while (0)
// Takes the low 16 bits of Data1 and checks nothing else, so the result is a format tag only if
// IS_VALID_WAVEFORMATEX_GUID holds for the same GUID. KSDATAFORMAT_SUBTYPE_ANALOG, for instance,
// would yield 0x3190, which is just a piece of its first field.
#define EXTRACT_WAVEFORMATEX_ID(guid) (USHORT)((guid)->Data1)
// Bytes 2..15 are those of the wave-format-tag pattern (any 16-bit tag in the first two).
#define IS_VALID_WAVEFORMATEX_GUID(guid) \
    (((guid)->Data1 & 0xFFFF0000u) == 0 && (guid)->Data2 == 0x0000 && (guid)->Data3 == 0x0010 && \
     (guid)->Data4[0] == 0x80 && (guid)->Data4[1] == 0x00 && (guid)->Data4[2] == 0x00 &&           \
     (guid)->Data4[3] == 0xAA && (guid)->Data4[4] == 0x00 && (guid)->Data4[5] == 0x38 &&           \
     (guid)->Data4[6] == 0x9B && (guid)->Data4[7] == 0x71)

// Major format of audio data: 'auds'.
// {73647561-0000-0010-8000-00AA00389B71}
DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);

// DEFINE_GUID cannot be given DEFINE_WAVEFORMATEX_GUID directly: the preprocessor counts arguments
// before it expands them, and would see two where twelve are needed. With tag 1 the value is
// {00000001-0000-0010-8000-00AA00389B71}.
TESSIVO_KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_PCM));
// Differs from the PCM subformat in Data1 alone (3 instead of 1), so a comparison that skipped
// Data1 would take float samples for integers.
TESSIVO_KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_IEEE_FLOAT));
TESSIVO_KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ALAW, DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_ALAW));
TESSIVO_KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MULAW, DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_MULAW));

// The format of a bridge pin's physical (analog) connection.
// {6DBA3190-67BD-11CF-A0F7-0020AFD156E4}
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190L, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);

// Specifiers: what follows the KSDATAFORMAT header.
// {05589F81-C356-11CE-BF01-00AA0055595A}
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81L, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
// {518590A2-A184-11D0-8522-00C04FD9BAF3}
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2L, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);
// {0F6417D6-C318-11D0-A43F-00A0C9223196}
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6L, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// Ties the GUIDs to the tag constants at compile time. A changed tag or a mistake in the macro
// stops the build here instead of making format matching fail at run time. The check is possible
// because the GUIDs are compile-time constants.
static_assert(KSDATAFORMAT_SUBTYPE_PCM.Data1 == 1 && KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.Data1 == 3 &&
              KSDATAFORMAT_SUBTYPE_ALAW.Data1 == 6 && KSDATAFORMAT_SUBTYPE_MULAW.Data1 == 7,
              "subformats follow the wave format tags");

// The audio data range: the header, then the limits of channels, sample size and rate.
typedef struct {
    // The header must stay first: code that walks a list of ranges sees a KSDATARANGE and looks at
    // the fields behind it only once the header has told it that this is an audio range.
    KSDATARANGE DataRange;
    // Channels have an upper limit only; there is no field for a minimum, unlike sample size and
    // rate below.
    ULONG MaximumChannels;
    // Sample size is given in bits, not bytes. A range that supports exactly one size carries the
    // same number in both the minimum and the maximum.
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    // Rates are in samples per second. The pair states bounds only and cannot list separate rates:
    // 44100 to 48000 also covers the values in between.
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

// 84 bytes of fields; the header's 8-byte alignment rounds the record to 88, the FormatSize
// such a range carries.
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
              offsetof(KSDATARANGE_AUDIO, MinimumBitsPerSample) == 68 &&
              offsetof(KSDATARANGE_AUDIO, MaximumBitsPerSample) == 72 &&
              offsetof(KSDATARANGE_AUDIO, MinimumSampleFrequency) == 76 &&
              offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80,
              "KSDATARANGE_AUDIO layout");
// Checked apart from the total size because sizeof also counts the tail padding and so cannot show
// where the last field ends.
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG) == 84,
              "KSDATARANGE_AUDIO fields end at 84");
// Rounding 84 up to a multiple of 8 gives 88. A size added up by hand from the fields comes out
// four bytes short of sizeof, so use sizeof when filling in or checking such a range.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");

// A data format whose specifier is KSDATAFORMAT_SPECIFIER_WAVEFORMATEX: the wave format right
// after the 64-byte header.
typedef struct {
    // Its Specifier field says which structure follows, so it has to be read before the memory
    // behind the header is interpreted.
    KSDATAFORMAT DataFormat;
    // A WAVEFORMATEX can be followed by cbSize bytes of extra format data, so a real format may be
    // longer than this record. Copy by the size the format carries, not by sizeof.
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

// Only the offset is fixed here, since the data behind the wave format varies in length.
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64, "KSDATAFORMAT_WAVEFORMATEX layout");

// The variant with the extensible wave format. It uses the same WAVEFORMATEX specifier as the
// plain form; what tells them apart is the format tag in the wave format (WAVE_FORMAT_EXTENSIBLE)
// together with a large enough cbSize.
typedef struct {
    KSDATAFORMAT DataFormat;
    // Begins with an ordinary WAVEFORMATEX, so code that knows only the plain form can still read
    // the channels, rate and sample size at the same offsets.
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;

// The header's 64 bytes plus 40 for the extensible wave format make 104, already a multiple of 8,
// so no tail padding is added.
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) == 64 &&
              sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104,
              "KSDATAFORMAT_WAVEFORMATEXTENSIBLE is 104 bytes");

// A data format whose specifier is KSDATAFORMAT_SPECIFIER_DSOUND: the buffer description, whose
// wave format starts 72 bytes into the format.
typedef struct {
    // This field and Control take eight bytes and push the wave format from offset 64 to 72. Code
    // that assumed the plain WAVEFORMATEX layout would read these flags as the format tag and
    // channel count.
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;

// Selected by the DSOUND specifier. Both this record and KSDATAFORMAT_WAVEFORMATEX hold a wave
// format, at different offsets, so the specifier decides where to look for it.
typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;

// Adds the two nested offsets, 64 for the description and 8 for the wave format inside it, which
// is the distance a parser has to skip from the start of the format.
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) == 72,
              "KSDATAFORMAT_DSOUND layout");

// Speaker configurations.
#define KSAUDIO_SPEAKER_DIRECTOUT 0
// A configuration is a mask with one bit per speaker, and the number of set bits is the number of
// channels. Mono is the centre speaker (0x4), not front left, so it shares no bit with stereo.
#define KSAUDIO_SPEAKER_MONO      (SPEAKER_FRONT_CENTER)
// Front left is 0x1 and front right is 0x2, so the mask is 0x3. Interleaved channels follow the
// order of the bits, lowest first.
#define KSAUDIO_SPEAKER_STEREO    (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
// Four speakers without centre or low frequency: 0x1 | 0x2 | 0x10 | 0x20 = 0x33.
#define KSAUDIO_SPEAKER_QUAD      (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
// Six bits, 0x3F. The surround pair is the back pair here; a layout that uses the side pair has a
// different mask and will not compare equal.
#define KSAUDIO_SPEAKER_5POINT1   (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | \
                                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
// The 5.1 mask plus the side pair: 0x3F | 0x200 | 0x400 = 0x63F, eight channels. The mask has a
// gap between the back and side bits, so channel positions cannot be found by bit number alone;
// count the set bits below.
#define KSAUDIO_SPEAKER_7POINT1_SURROUND                                                          \
    (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY |     \
     SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT)

// ---- categories ----------------------------------------------------------------------------

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04L, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// {65E8773E-8F56-11D0-A3B9-00A0C9223196}
DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773EL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773DL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// {DDA54A40-1E4C-11D1-A050-405705C10000}
DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40L, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00);

// ---- node types ----------------------------------------------------------------------------

// {507AE360-C554-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360L, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {4D837FE0-C555-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0L, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {9DB7B9E0-C555-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_SRC, 0x9DB7B9E0L, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {E573ADC0-C555-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_SUPERMIX, 0xE573ADC0L, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {2CEAF780-C556-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_MUX, 0x2CEAF780L, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {DA441A60-C556-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_SUM, 0xDA441A60L, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {02B223C0-C557-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_MUTE, 0x02B223C0L, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00L, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {7607E580-C557-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_TONE, 0x7607E580L, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {9D41B4A0-C557-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_EQUALIZER, 0x9D41B4A0L, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {E88C9BA0-C557-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_AGC, 0xE88C9BA0L, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {144981E0-C558-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_DELAY, 0x144981E0L, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {41887440-C558-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_LOUDNESS, 0x41887440L, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// {941C7AC0-C559-11D0-8A2B-00A0C9255AC1}
DEFINE_GUID(KSNODETYPE_DEV_SPECIFIC, 0x941C7AC0L, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);

// Node types of the USB Audio terminal types: {DFF219E0 + type, F70F-11D0-B917-00A0C9223196}.
#define DEFINE_USB_TERMINAL_GUID(id) \
    0xDFF219E0 + (USHORT)(id), 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
// Run-time counterpart of DEFINE_USB_TERMINAL_GUID. The terminal type is added to the base, not
// ORed into it: 0x0301 gives 0xDFF219E0 + 0x0301 = 0xDFF21CE1. To get the type back, subtract the
// base; masking the low 16 bits would return 0x1CE1. Even type 0xFFFF gives 0xDFF319DF, so the sum
// stays within 32 bits. As guid is expanded repeatedly, it must have no side effects.
#define INIT_USB_TERMINAL_GUID(guid, id)                                  \
    do {                                                                  \
        (guid)->Data1 = 0xDFF219E0 + (USHORT)(id);                        \
        (guid)->Data2 = 0xF70F;                                           \
        (guid)->Data3 = 0x11D0;                                           \
        (guid)->Data4[0] = 0xB9;                                          \
        (guid)->Data4[1] = 0x17;                                          \
        (guid)->Data4[2] = 0x00;                                          \
        (guid)->Data4[3] = 0xA0;                                          \
        (guid)->Data4[4] = 0xC9;                                          \
        (guid)->Data4[5] = 0x22;                                          \
        (guid)->Data4[6] = 0x31;                                          \
        (guid)->Data4[7] = 0x96;                                          \
    } while (0)

// Input terminal types.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_MICROPHONE, DEFINE_USB_TERMINAL_GUID(0x0201));
// Terminal types of one group differ only in Data1, here 0xDFF21BE2, one above the plain
// microphone. The remaining fields are shared by the whole USB terminal family, so matching must
// include Data1.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DESKTOP_MICROPHONE, DEFINE_USB_TERMINAL_GUID(0x0202));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_PERSONAL_MICROPHONE, DEFINE_USB_TERMINAL_GUID(0x0203));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_OMNI_DIRECTIONAL_MICROPHONE, DEFINE_USB_TERMINAL_GUID(0x0204));
// An array has its own type (0x0205) and does not compare equal to KSNODETYPE_MICROPHONE. Code
// looking for any microphone has to accept the whole group or list its members.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_MICROPHONE_ARRAY, DEFINE_USB_TERMINAL_GUID(0x0205));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_PROCESSING_MICROPHONE_ARRAY, DEFINE_USB_TERMINAL_GUID(0x0206));

// Output terminal types.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_SPEAKER, DEFINE_USB_TERMINAL_GUID(0x0301));
// The high byte of the type is the group and the low byte the member: 0x0302 is the second output
// type, with Data1 0xDFF21CE2.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_HEADPHONES, DEFINE_USB_TERMINAL_GUID(0x0302));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_HEAD_MOUNTED_DISPLAY_AUDIO, DEFINE_USB_TERMINAL_GUID(0x0303));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DESKTOP_SPEAKER, DEFINE_USB_TERMINAL_GUID(0x0304));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_ROOM_SPEAKER, DEFINE_USB_TERMINAL_GUID(0x0305));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_COMMUNICATION_SPEAKER, DEFINE_USB_TERMINAL_GUID(0x0306));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER, DEFINE_USB_TERMINAL_GUID(0x0307));

// Bidirectional terminal types.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_HANDSET, DEFINE_USB_TERMINAL_GUID(0x0401));
// Bidirectional types form a group of their own, so a test for output types 0x03xx does not find a
// headset, although it plays sound. Data1 is 0xDFF21DE2.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_HEADSET, DEFINE_USB_TERMINAL_GUID(0x0402));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, DEFINE_USB_TERMINAL_GUID(0x0403));
// The three speakerphone types differ by their echo handling and are separate GUIDs, 0x0403 to
// 0x0405, with no flag shared between them.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_ECHO_SUPPRESSING_SPEAKERPHONE, DEFINE_USB_TERMINAL_GUID(0x0404));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_ECHO_CANCELING_SPEAKERPHONE, DEFINE_USB_TERMINAL_GUID(0x0405));

// Telephony terminal types.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_PHONE_LINE, DEFINE_USB_TERMINAL_GUID(0x0501));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_TELEPHONE, DEFINE_USB_TERMINAL_GUID(0x0502));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DOWN_LINE_PHONE, DEFINE_USB_TERMINAL_GUID(0x0503));

// External terminal types.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_ANALOG_CONNECTOR, DEFINE_USB_TERMINAL_GUID(0x0601));
// Type 0x0602 gives Data1 0xDFF21FE2. External types describe a connector and not what is plugged
// into it.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DIGITAL_AUDIO_INTERFACE, DEFINE_USB_TERMINAL_GUID(0x0602));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_LINE_CONNECTOR, DEFINE_USB_TERMINAL_GUID(0x0603));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_LEGACY_AUDIO_CONNECTOR, DEFINE_USB_TERMINAL_GUID(0x0604));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_SPDIF_INTERFACE, DEFINE_USB_TERMINAL_GUID(0x0605));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_1394_DA_STREAM, DEFINE_USB_TERMINAL_GUID(0x0606));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_1394_DV_STREAM_SOUNDTRACK, DEFINE_USB_TERMINAL_GUID(0x0607));

// Embedded function terminal types.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_LEVEL_CALIBRATION_NOISE_SOURCE, DEFINE_USB_TERMINAL_GUID(0x0701));
// The embedded group starts at Data1 0xDFF220E1, and this second member is 0xDFF220E2.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_EQUALIZATION_NOISE, DEFINE_USB_TERMINAL_GUID(0x0702));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_CD_PLAYER, DEFINE_USB_TERMINAL_GUID(0x0703));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DAT_IO_DIGITAL_AUDIO_TAPE, DEFINE_USB_TERMINAL_GUID(0x0704));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DCC_IO_DIGITAL_COMPACT_CASSETTE, DEFINE_USB_TERMINAL_GUID(0x0705));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_MINIDISK, DEFINE_USB_TERMINAL_GUID(0x0706));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_ANALOG_TAPE, DEFINE_USB_TERMINAL_GUID(0x0707));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_PHONOGRAPH, DEFINE_USB_TERMINAL_GUID(0x0708));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_VCR_AUDIO, DEFINE_USB_TERMINAL_GUID(0x0709));
// Type numbers are hexadecimal, so 0x070A directly follows 0x0709; Data1 becomes 0xDFF220EA.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_VIDEO_DISC_AUDIO, DEFINE_USB_TERMINAL_GUID(0x070A));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DVD_AUDIO, DEFINE_USB_TERMINAL_GUID(0x070B));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_TV_TUNER_AUDIO, DEFINE_USB_TERMINAL_GUID(0x070C));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_SATELLITE_RECEIVER_AUDIO, DEFINE_USB_TERMINAL_GUID(0x070D));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_CABLE_TUNER_AUDIO, DEFINE_USB_TERMINAL_GUID(0x070E));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_DSS_AUDIO, DEFINE_USB_TERMINAL_GUID(0x070F));
// Follows 0x070F without a gap; Data1 goes from 0xDFF220EF to 0xDFF220F0.
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_RADIO_RECEIVER, DEFINE_USB_TERMINAL_GUID(0x0710));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_RADIO_TRANSMITTER, DEFINE_USB_TERMINAL_GUID(0x0711));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_MULTITRACK_RECORDER, DEFINE_USB_TERMINAL_GUID(0x0712));
TESSIVO_KS_DEFINE_GUID(KSNODETYPE_SYNTHESIZER, DEFINE_USB_TERMINAL_GUID(0x0713));

// Spot checks of the base-plus-type arithmetic: the first input type, the first output type and
// the highest type defined here, 0xDFF219E0 + 0x0713 = 0xDFF220F3. A wrong base or an OR in place
// of the addition would fail at least one of them.
static_assert(KSNODETYPE_MICROPHONE.Data1 == 0xDFF21BE1 && KSNODETYPE_SPEAKER.Data1 == 0xDFF21CE1 &&
              KSNODETYPE_SYNTHESIZER.Data1 == 0xDFF220F3,
              "USB terminal node types");

// ---- audio property set --------------------------------------------------------------------

// {45FFAAA0-6E1B-11D0-BCF2-444553540000}
DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0L, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
// KSPROPERTY_AUDIO_POSITION on a pin: byte offsets into the stream since the pin left STOP.
// Render: PlayOffset is what the device has played, WriteOffset what the client has written.
// Capture: PlayOffset is what the device has captured, WriteOffset what the client has read.
typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION is 16 bytes");

// Property ids within KSPROPSETID_Audio. They travel as plain numbers in requests between user
// mode and the driver, so both sides must agree on them: give a new property a new number and
// never renumber. Zero names no property here.
typedef enum {
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION = 2,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3,
    // Addressed to one channel of a node through KSNODEPROPERTY_AUDIO_CHANNEL. The level is a
    // signed number in steps of 1/65536 dB, so -6 dB is -6 * 65536 = -393216.
    KSPROPERTY_AUDIO_VOLUMELEVEL = 4,
    KSPROPERTY_AUDIO_POSITION = 5,
    KSPROPERTY_AUDIO_DYNAMIC_RANGE = 6,
    KSPROPERTY_AUDIO_QUALITY = 7,
    KSPROPERTY_AUDIO_SAMPLING_RATE = 8,
    KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE = 9,
    KSPROPERTY_AUDIO_MIX_LEVEL_TABLE = 10,
    KSPROPERTY_AUDIO_MIX_LEVEL_CAPS = 11,
    KSPROPERTY_AUDIO_MUX_SOURCE = 12,
    KSPROPERTY_AUDIO_MUTE = 13,
    KSPROPERTY_AUDIO_BASS = 14,
    KSPROPERTY_AUDIO_MID = 15,
    KSPROPERTY_AUDIO_TREBLE = 16,
    KSPROPERTY_AUDIO_BASS_BOOST = 17,
    KSPROPERTY_AUDIO_EQ_LEVEL = 18,
    KSPROPERTY_AUDIO_NUM_EQ_BANDS = 19,
    KSPROPERTY_AUDIO_EQ_BANDS = 20,
    KSPROPERTY_AUDIO_AGC = 21,
    KSPROPERTY_AUDIO_DELAY = 22,
    KSPROPERTY_AUDIO_LOUDNESS = 23,
} KSPROPERTY_AUDIO;

// A property addressed to a node, and to one channel of a node. Channel -1 is the master.
typedef struct {
    // Comes first so that a node request starts like any other property request: a dispatcher can
    // read the set, id and flags before it knows that a node is addressed.
    KSPROPERTY Property;
    // Lies right behind the 24-byte KSPROPERTY. It is the node's index in the topology of the
    // filter, so it has meaning only for the filter that receives the request.
    ULONG NodeId;
    // Names the four bytes that bring the record from 28 to 32, a multiple of 8.
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY;

// Extends the node request by nesting it whole, so a pointer to this record also serves where a
// KSNODEPROPERTY is expected.
typedef struct {
    KSNODEPROPERTY NodeProperty;
    // Signed because of the master value -1; read as a ULONG it would be 0xFFFFFFFF and fail a
    // simple range check against the channel count.
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;

// 16 bytes of set GUID, 4 of id and 4 of flags put NodeId at 24.
static_assert(sizeof(KSNODEPROPERTY) == 32 && offsetof(KSNODEPROPERTY, NodeId) == 24, "KSNODEPROPERTY is 32 bytes");
// Channel starts exactly where a plain KSNODEPROPERTY ends. A handler therefore has to see at
// least 40 bytes of input before it reads Channel; a 32-byte request has none.
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40 && offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel) == 32,
              "KSNODEPROPERTY_AUDIO_CHANNEL is 40 bytes");

typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION is 16 bytes");

// ---- jack property set ---------------------------------------------------------------------

// {4509F757-2D46-4637-8E62-CE7DB944F57B}
DEFINE_GUID(KSPROPSETID_Jack, 0x4509F757L, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
// Ids within KSPROPSETID_Jack, a numbering separate from the audio set: id 1 is the jack
// description here and the latency there, so an id is meaningful only together with its set GUID.
typedef enum {
    KSPROPERTY_JACK_DESCRIPTION = 1,
    KSPROPERTY_JACK_DESCRIPTION2 = 2,
    KSPROPERTY_JACK_SINK_INFO = 3,
    KSPROPERTY_JACK_CONTAINERID = 4,
} KSPROPERTY_JACK;

// One value out of a list, not a bit mask, so compare with == and do not combine. Zero means
// unknown, which makes a zero-filled description say nothing about the connector.
typedef enum {
    eConnTypeUnknown = 0,
    eConnType3Point5mm = 1,
    eConnTypeQuarter = 2,
    eConnTypeAtapiInternal = 3,
    eConnTypeRCA = 4,
    eConnTypeOptical = 5,
    eConnTypeOtherDigital = 6,
    eConnTypeOtherAnalog = 7,
    eConnTypeMultichannelAnalogDIN = 8,
    eConnTypeXlrProfessional = 9,
    eConnTypeRJ11Modem = 10,
    eConnTypeCombination = 11,
} EPcxConnectionType;

// Numbering starts at 1, so a GeoLocation left at zero matches no enumerator. Where no location
// applies, eGeoLocNotApplicable (14) has to be set explicitly.
typedef enum {
    eGeoLocRear = 1,
    eGeoLocFront = 2,
    eGeoLocLeft = 3,
    eGeoLocRight = 4,
    eGeoLocTop = 5,
    eGeoLocBottom = 6,
    eGeoLocRearPanel = 7,
    eGeoLocRiser = 8,
    eGeoLocInsideMobileLid = 9,
    eGeoLocDrivebay = 10,
    eGeoLocHDMI = 11,
    eGeoLocOutsideMobileLid = 12,
    eGeoLocATAPI = 13,
    eGeoLocNotApplicable = 14,
} EPcxGeoLocation;

// Zero is a real answer here, the primary box, so a field left unset is indistinguishable from a
// deliberate one.
typedef enum {
    eGenLocPrimaryBox = 0,
    eGenLocInternal = 1,
    eGenLocSeparate = 2,
    eGenLocOther = 3,
} EPcxGenLocation;

// Unknown is 3, not 0 as in EPcxConnectionType. A zero-filled description therefore claims a jack,
// and a driver that does not know must say so explicitly.
typedef enum {
    ePortConnJack = 0,
    ePortConnIntegratedDevice = 1,
    ePortConnBothIntegratedAndJack = 2,
    ePortConnUnknown = 3,
} EPxcPortConnection;

// The record crosses between driver and client as raw bytes, so the order and width of its fields
// are fixed. The enum fields rely on enums being four bytes wide.
typedef struct {
    // A mask of SPEAKER_ bits for the channels this jack carries: a front stereo jack has 0x3,
    // while a jack for the back pair alone has 0x30.
    ULONG ChannelMapping;
    // The top byte stays zero; pure green, for example, is 0x0000FF00. Windows COLORREF values
    // hold red and blue the other way round, so they need a swap first.
    ULONG Color;   // 0x00RRGGBB
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    // Test for nonzero. It follows plugging and unplugging only on a jack that can detect
    // presence, which JACKDESC2_PRESENCE_DETECT_CAPABILITY in KSJACK_DESCRIPTION2 reports.
    ULONG IsConnected;   // a BOOL
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;

// Seven four-byte fields make 28, and six of them precede IsConnected, hence 24. A build option
// that shrinks enums would be caught here.
static_assert(sizeof(KSJACK_DESCRIPTION) == 28 && offsetof(KSJACK_DESCRIPTION, IsConnected) == 24,
              "KSJACK_DESCRIPTION is 28 bytes");

// Bits for JackCapabilities, to be combined with | and tested with &: a jack with both
// capabilities reports 0x3, so comparing for equality with one of them would miss it.
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY        0x00000001
#define JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY  0x00000002

// Answers its own property id, KSPROPERTY_JACK_DESCRIPTION2, and leaves the 28-byte layout of
// KSJACK_DESCRIPTION unchanged for clients that know only that one.
typedef struct {
    ULONG DeviceStateInfo;
    ULONG JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;

static_assert(sizeof(KSJACK_DESCRIPTION2) == 8, "KSJACK_DESCRIPTION2 is 8 bytes");

// ---- signal-processing modes ---------------------------------------------------------------

// {C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xC18E2F7EL, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3);
// {9E90EA20-B493-4FD1-A1A8-7E1361A956CF}
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20L, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);

// The data-range attribute naming a signal-processing mode.
// {E1F89EB5-5F46-419B-967B-FF6770B98401}
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5L, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01);

// One entry of an attribute list attached to a data range. A range that supports several modes
// carries one such entry per mode.
typedef struct {
    // Has to carry KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE as its attribute id and 40, the size
    // of the whole record and not of the header, as its size; the size leads a reader to the data
    // behind the header.
    KSATTRIBUTE AttributeHeader;
    // The mode itself, such as AUDIO_SIGNALPROCESSINGMODE_RAW. It is easily confused with the GUID
    // in the header, which only says what kind of attribute this is.
    GUID SignalProcessingMode;
} KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, *PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE;

// Size and flags (8 bytes) plus the attribute id (16) make the 24-byte header; the mode GUID adds
// 16 for a total of 40.
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40 &&
              offsetof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, SignalProcessingMode) == 24,
              "KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE is 40 bytes");

// The pin property set that lists the modes a pin supports.
// {4F67B528-30C9-40DE-B2FB-859DDD1F3470}
DEFINE_GUID(KSPROPSETID_AudioSignalProcessing, 0x4F67B528L, 0x30C9, 0x40DE, 0xB2, 0xFB, 0x85, 0x9D, 0xDD, 0x1F, 0x34, 0x70);
// Unlike the audio and jack sets, this one starts at 0, so an id of zero is a valid request and
// must not be treated as missing.
typedef enum {
    KSPROPERTY_AUDIOSIGNALPROCESSING_MODES = 0,
} KSPROPERTY_AUDIOSIGNALPROCESSING;
