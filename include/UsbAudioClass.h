// USB Audio Class 1.0 and 2.0 constants: class codes, descriptor types and subtypes, request
// codes, control selectors, terminal types and format codes, plus the request types this package
// sends. Shared by the kernel driver and the simulated devices, so it uses built-in types only
// (no platform header, no standard library) and holds no behaviour.
#pragma once

// Interface class, subclass and protocol codes.
inline constexpr unsigned char UAC_CLASS_AUDIO = 0x01;
inline constexpr unsigned char UAC_CLASS_VENDOR_SPECIFIC = 0xFF;  // some makers' devices
inline constexpr unsigned char UAC_SUBCLASS_UNDEFINED = 0x00;
inline constexpr unsigned char UAC_SUBCLASS_AUDIOCONTROL = 0x01;
inline constexpr unsigned char UAC_SUBCLASS_AUDIOSTREAMING = 0x02;
inline constexpr unsigned char UAC_SUBCLASS_MIDISTREAMING = 0x03;
inline constexpr unsigned char UAC_PROTOCOL_UNDEFINED = 0x00;  // UAC 1.0 interfaces
inline constexpr unsigned char UAC_PROTOCOL_IP_VERSION_02_00 = 0x20;  // UAC 2.0 interfaces
// Same number as the interface protocol above, but it is compared with bFunctionProtocol of the
// interface association descriptor, not with bInterfaceProtocol. The two names keep the source
// field visible.
inline constexpr unsigned char UAC_FUNCTION_PROTOCOL_AF_VERSION_02_00 = 0x20;  // association

// bcdADC of the AudioControl header.
inline constexpr unsigned short UAC_BCD_ADC_1_0 = 0x0100;
// A little-endian BCD field: the bytes 00 02 in the descriptor read as 0x0200, version 2.00.
inline constexpr unsigned short UAC_BCD_ADC_2_0 = 0x0200;

// Class-specific descriptor types.
inline constexpr unsigned char UAC_CS_UNDEFINED = 0x20;
// Each class-specific type is the standard descriptor type plus 0x20: device 1 gives 0x21,
// interface 4 gives 0x24, endpoint 5 gives 0x25.
inline constexpr unsigned char UAC_CS_DEVICE = 0x21;
inline constexpr unsigned char UAC_CS_CONFIGURATION = 0x22;
inline constexpr unsigned char UAC_CS_STRING = 0x23;
// The subtype byte after this type has a meaning only together with the subclass of the enclosing
// interface: subtype 0x02 is an input terminal under AudioControl but a format type under
// AudioStreaming.
inline constexpr unsigned char UAC_CS_INTERFACE = 0x24;
inline constexpr unsigned char UAC_CS_ENDPOINT = 0x25;

// AudioControl interface descriptor subtypes, both versions (1..6 are shared).
inline constexpr unsigned char UAC_AC_DESCRIPTOR_UNDEFINED = 0x00;
inline constexpr unsigned char UAC_AC_HEADER = 0x01;
inline constexpr unsigned char UAC_AC_INPUT_TERMINAL = 0x02;
inline constexpr unsigned char UAC_AC_OUTPUT_TERMINAL = 0x03;
inline constexpr unsigned char UAC_AC_MIXER_UNIT = 0x04;
inline constexpr unsigned char UAC_AC_SELECTOR_UNIT = 0x05;
inline constexpr unsigned char UAC_AC_FEATURE_UNIT = 0x06;
// UAC 1.0 only.
inline constexpr unsigned char UAC1_AC_PROCESSING_UNIT = 0x07;
// From 0x07 on, the class version must be known before a subtype is interpreted: 0x08 is an
// extension unit in 1.0 and a processing unit in 2.0, and the two have different layouts.
inline constexpr unsigned char UAC1_AC_EXTENSION_UNIT = 0x08;
// UAC 2.0 only.
inline constexpr unsigned char UAC2_AC_EFFECT_UNIT = 0x07;
inline constexpr unsigned char UAC2_AC_PROCESSING_UNIT = 0x08;
inline constexpr unsigned char UAC2_AC_EXTENSION_UNIT = 0x09;
// Clock entities exist in 2.0 only. They own the sampling rate there, whereas a 1.0 device takes
// its rate through a control of the streaming endpoint.
inline constexpr unsigned char UAC2_AC_CLOCK_SOURCE = 0x0A;
inline constexpr unsigned char UAC2_AC_CLOCK_SELECTOR = 0x0B;
inline constexpr unsigned char UAC2_AC_CLOCK_MULTIPLIER = 0x0C;
inline constexpr unsigned char UAC2_AC_SAMPLE_RATE_CONVERTER = 0x0D;

// AudioStreaming interface descriptor subtypes.
inline constexpr unsigned char UAC_AS_DESCRIPTOR_UNDEFINED = 0x00;
// The body differs by version: 1.0 holds wFormatTag, a single 16-bit code, and 2.0 holds
// bmFormats, a 32-bit mask that can name several formats at once.
inline constexpr unsigned char UAC_AS_GENERAL = 0x01;
inline constexpr unsigned char UAC_AS_FORMAT_TYPE = 0x02;
inline constexpr unsigned char UAC1_AS_FORMAT_SPECIFIC = 0x03;
// Shares 0x03 with the 1.0 format-specific descriptor, so this too can be told apart only by
// version.
inline constexpr unsigned char UAC2_AS_ENCODER = 0x03;
inline constexpr unsigned char UAC2_AS_DECODER = 0x04;

// Class-specific endpoint descriptor subtypes.
inline constexpr unsigned char UAC_EP_DESCRIPTOR_UNDEFINED = 0x00;
inline constexpr unsigned char UAC_EP_GENERAL = 0x01;
// bmAttributes of a UAC 1.0 EP_GENERAL descriptor.
inline constexpr unsigned char UAC1_EP_ATTR_SAMPLING_FREQ = 0x01;
// These are independent bits, tested with AND: 0x81 means a sampling frequency control and full
// packets only, without a pitch control.
inline constexpr unsigned char UAC1_EP_ATTR_PITCH = 0x02;
inline constexpr unsigned char UAC1_EP_ATTR_MAX_PACKETS_ONLY = 0x80;

// Request codes. UAC 2.0 carries the direction in bmRequestType only.
inline constexpr unsigned char UAC2_REQUEST_CUR = 0x01;
// Replaces the separate MIN, MAX and RES requests of 1.0. The reply is a 16-bit count followed by
// that many min, max, res triples, so two subranges of 4-byte rates take 2 + 2 x 12 = 26 bytes.
inline constexpr unsigned char UAC2_REQUEST_RANGE = 0x02;
inline constexpr unsigned char UAC2_REQUEST_MEM = 0x03;
// UAC 1.0 carries the direction in bit 7 of bRequest.
inline constexpr unsigned char UAC1_REQUEST_GET_MASK = 0x80;
inline constexpr unsigned char UAC1_SET_CUR = 0x01;
// The same 0x02 is RANGE in 2.0, so a request code cannot be interpreted without the class
// version.
inline constexpr unsigned char UAC1_SET_MIN = 0x02;
inline constexpr unsigned char UAC1_SET_MAX = 0x03;
inline constexpr unsigned char UAC1_SET_RES = 0x04;
// A GET code is its SET code with the mask above added: 0x01 | 0x80 = 0x81. Bit 7 of bmRequestType
// has to say IN as well.
inline constexpr unsigned char UAC1_GET_CUR = 0x81;
inline constexpr unsigned char UAC1_GET_MIN = 0x82;
inline constexpr unsigned char UAC1_GET_MAX = 0x83;
inline constexpr unsigned char UAC1_GET_RES = 0x84;

// bmRequestType values: direction (bit 7), type (bits 6..5), recipient (bits 4..0).
inline constexpr unsigned char UAC_RT_CLASS_INTERFACE_IN = 0xA1;
// 0x20 (class) + 0x01 (interface), with bit 7 clear for host to device. The IN form above is the
// same value plus 0x80.
inline constexpr unsigned char UAC_RT_CLASS_INTERFACE_OUT = 0x21;
inline constexpr unsigned char UAC_RT_CLASS_ENDPOINT_IN = 0xA2;
// Used for controls that belong to an endpoint, such as the 1.0 sampling frequency. Requests to
// units, terminals and clocks go to the interface instead, with the entity id in the high byte of
// wIndex.
inline constexpr unsigned char UAC_RT_CLASS_ENDPOINT_OUT = 0x22;
inline constexpr unsigned char UAC_RT_VENDOR_INTERFACE_OUT = 0x41;
// A mask for the direction bit, not a complete request type: 0xA1 & 0x80 is nonzero (IN), 0x21 &
// 0x80 is 0 (OUT).
inline constexpr unsigned char UAC_RT_DIRECTION_IN = 0x80;

// The device's vendor request that switches every streaming interface between PCM and DSD
// native mode: bmRequestType 0x41, bRequest 0, wValue = mode, wIndex = interface, no data.
inline constexpr unsigned char UAC_VENDOR_REQUEST_SET_MODE = 0x00;
inline constexpr unsigned short UAC_VENDOR_MODE_PCM = 0;
// Travels in the 16-bit wValue; as there is no data stage, the setup packet carries the whole
// setting.
inline constexpr unsigned short UAC_VENDOR_MODE_DSD_NATIVE = 1;

// Clock source control selectors (UAC 2.0).
inline constexpr unsigned char UAC2_CS_CONTROL_UNDEFINED = 0x00;
inline constexpr unsigned char UAC2_CS_SAM_FREQ_CONTROL = 0x01;
// The selector goes in the high byte of wValue, so this control is addressed as 0x0200 and the
// sampling frequency as 0x0100. This one is a one-byte flag; the frequency is a 4-byte value in
// Hz.
inline constexpr unsigned char UAC2_CS_CLOCK_VALID_CONTROL = 0x02;
// Clock selector control selector (UAC 2.0).
inline constexpr unsigned char UAC2_CX_CLOCK_SELECTOR_CONTROL = 0x01;
// Clock source bmAttributes, bits 1..0: clock type.
inline constexpr unsigned char UAC2_CLOCK_TYPE_EXTERNAL = 0x00;
// Compare only after masking with 0x03, because bit 2 is a separate flag: 0x05 & 0x03 gives 0x01,
// internal fixed.
inline constexpr unsigned char UAC2_CLOCK_TYPE_INTERNAL_FIXED = 0x01;
inline constexpr unsigned char UAC2_CLOCK_TYPE_INTERNAL_VARIABLE = 0x02;
inline constexpr unsigned char UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE = 0x03;

// Terminal control selectors (UAC 2.0).
inline constexpr unsigned char UAC2_TE_COPY_PROTECT_CONTROL = 0x01;
// Selector numbers restart for each entity kind: 0x02 is the connector here, volume in a feature
// unit and clock validity in a clock source.
inline constexpr unsigned char UAC2_TE_CONNECTOR_CONTROL = 0x02;
inline constexpr unsigned char UAC2_TE_OVERLOAD_CONTROL = 0x03;
inline constexpr unsigned char UAC2_TE_CLUSTER_CONTROL = 0x04;
inline constexpr unsigned char UAC2_TE_UNDERFLOW_CONTROL = 0x05;
inline constexpr unsigned char UAC2_TE_OVERFLOW_CONTROL = 0x06;
inline constexpr unsigned char UAC2_TE_LATENCY_CONTROL = 0x07;

// Feature unit control selectors (both versions; 0x0B and above are UAC 2.0 only).
inline constexpr unsigned char UAC_FU_MUTE_CONTROL = 0x01;
// A signed 16-bit value in steps of 1/256 dB: 0xFF00 is -1 dB, and 0x8000 stands for silence. The
// low byte of wValue is the channel, 0 being the master, so 0x0201 addresses the volume of channel
// 1.
inline constexpr unsigned char UAC_FU_VOLUME_CONTROL = 0x02;
inline constexpr unsigned char UAC_FU_BASS_CONTROL = 0x03;
inline constexpr unsigned char UAC_FU_MID_CONTROL = 0x04;
inline constexpr unsigned char UAC_FU_TREBLE_CONTROL = 0x05;
inline constexpr unsigned char UAC_FU_GRAPHIC_EQUALIZER_CONTROL = 0x06;
inline constexpr unsigned char UAC_FU_AUTOMATIC_GAIN_CONTROL = 0x07;
inline constexpr unsigned char UAC_FU_DELAY_CONTROL = 0x08;
inline constexpr unsigned char UAC_FU_BASS_BOOST_CONTROL = 0x09;
inline constexpr unsigned char UAC_FU_LOUDNESS_CONTROL = 0x0A;
// In the unit's 2.0 control bitmap a selector occupies two bits starting at (selector - 1) x 2:
// here (11 - 1) x 2 = 20, bits 21..20. The 1.0 bitmap uses one bit at selector - 1.
inline constexpr unsigned char UAC2_FU_INPUT_GAIN_CONTROL = 0x0B;
inline constexpr unsigned char UAC2_FU_INPUT_GAIN_PAD_CONTROL = 0x0C;
inline constexpr unsigned char UAC2_FU_PHASE_INVERTER_CONTROL = 0x0D;
inline constexpr unsigned char UAC2_FU_UNDERFLOW_CONTROL = 0x0E;
inline constexpr unsigned char UAC2_FU_OVERFLOW_CONTROL = 0x0F;

// Endpoint control selectors.
inline constexpr unsigned char UAC1_EP_SAMPLING_FREQ_CONTROL = 0x01;
inline constexpr unsigned char UAC1_EP_PITCH_CONTROL = 0x02;
// Pitch moved from 0x02 to 0x01 in 2.0. Sending 0x01 to a 1.0 endpoint would address its sampling
// frequency instead.
inline constexpr unsigned char UAC2_EP_PITCH_CONTROL = 0x01;
inline constexpr unsigned char UAC2_EP_DATA_OVERRUN_CONTROL = 0x02;
inline constexpr unsigned char UAC2_EP_DATA_UNDERRUN_CONTROL = 0x03;

// Two-bit control fields of UAC 2.0 bmControls: 0b01 read-only, 0b11 host-programmable.
inline constexpr unsigned char UAC2_CONTROL_READABLE = 0x01;
// Shift the control's field down to bits 1..0 before testing. For a clock source with bmControls
// 0x07, the frequency field is 0b11, programmable, and the validity field is 0b01, read-only.
inline constexpr unsigned char UAC2_CONTROL_WRITABLE = 0x02;

// Terminal types (wTerminalType).
inline constexpr unsigned short UAC_TT_USB_UNDEFINED = 0x0100;
// Marks the USB side of the signal path: playback enters the audio function at an input terminal
// of this type, and recording leaves it at an output terminal of this type.
inline constexpr unsigned short UAC_TT_USB_STREAMING = 0x0101;
inline constexpr unsigned short UAC_TT_USB_VENDOR_SPECIFIC = 0x01FF;
// The high byte is the group and the low byte the member, with 0x00 as the undefined member:
// 0x0206 >> 8 gives 0x02, the input group.
inline constexpr unsigned short UAC_TT_INPUT_UNDEFINED = 0x0200;
inline constexpr unsigned short UAC_TT_MICROPHONE = 0x0201;
inline constexpr unsigned short UAC_TT_DESKTOP_MICROPHONE = 0x0202;
inline constexpr unsigned short UAC_TT_PERSONAL_MICROPHONE = 0x0203;
inline constexpr unsigned short UAC_TT_OMNI_DIRECTIONAL_MICROPHONE = 0x0204;
inline constexpr unsigned short UAC_TT_MICROPHONE_ARRAY = 0x0205;
inline constexpr unsigned short UAC_TT_PROCESSING_MICROPHONE_ARRAY = 0x0206;
inline constexpr unsigned short UAC_TT_OUTPUT_UNDEFINED = 0x0300;
inline constexpr unsigned short UAC_TT_SPEAKER = 0x0301;
inline constexpr unsigned short UAC_TT_HEADPHONES = 0x0302;
inline constexpr unsigned short UAC_TT_HEAD_MOUNTED_DISPLAY_AUDIO = 0x0303;
inline constexpr unsigned short UAC_TT_DESKTOP_SPEAKER = 0x0304;
inline constexpr unsigned short UAC_TT_ROOM_SPEAKER = 0x0305;
inline constexpr unsigned short UAC_TT_COMMUNICATION_SPEAKER = 0x0306;
inline constexpr unsigned short UAC_TT_LOW_FREQUENCY_EFFECTS_SPEAKER = 0x0307;
// Types in this group describe a device with both directions, represented by an input and an
// output terminal that name each other through bAssocTerminal.
inline constexpr unsigned short UAC_TT_BIDIRECTIONAL_UNDEFINED = 0x0400;
inline constexpr unsigned short UAC_TT_HANDSET = 0x0401;
inline constexpr unsigned short UAC_TT_HEADSET = 0x0402;
inline constexpr unsigned short UAC_TT_SPEAKERPHONE = 0x0403;
inline constexpr unsigned short UAC_TT_ECHO_SUPPRESSING_SPEAKERPHONE = 0x0404;
inline constexpr unsigned short UAC_TT_ECHO_CANCELING_SPEAKERPHONE = 0x0405;
inline constexpr unsigned short UAC_TT_TELEPHONY_UNDEFINED = 0x0500;
inline constexpr unsigned short UAC_TT_PHONE_LINE = 0x0501;
inline constexpr unsigned short UAC_TT_TELEPHONE = 0x0502;
inline constexpr unsigned short UAC_TT_DOWN_LINE_PHONE = 0x0503;
inline constexpr unsigned short UAC_TT_EXTERNAL_UNDEFINED = 0x0600;
// External connectors can serve as input or output, so the direction comes from the terminal
// descriptor's subtype, not from this code.
inline constexpr unsigned short UAC_TT_ANALOG_CONNECTOR = 0x0601;
inline constexpr unsigned short UAC_TT_DIGITAL_AUDIO_INTERFACE = 0x0602;
inline constexpr unsigned short UAC_TT_LINE_CONNECTOR = 0x0603;
inline constexpr unsigned short UAC_TT_LEGACY_AUDIO_CONNECTOR = 0x0604;
inline constexpr unsigned short UAC_TT_SPDIF_INTERFACE = 0x0605;
inline constexpr unsigned short UAC_TT_1394_DA_STREAM = 0x0606;
inline constexpr unsigned short UAC_TT_1394_DV_STREAM_SOUNDTRACK = 0x0607;
inline constexpr unsigned short UAC_TT_EMBEDDED_UNDEFINED = 0x0700;
inline constexpr unsigned short UAC_TT_LEVEL_CALIBRATION_NOISE_SOURCE = 0x0701;
inline constexpr unsigned short UAC_TT_EQUALIZATION_NOISE = 0x0702;
inline constexpr unsigned short UAC_TT_CD_PLAYER = 0x0703;
inline constexpr unsigned short UAC_TT_DAT = 0x0704;
inline constexpr unsigned short UAC_TT_DCC = 0x0705;
inline constexpr unsigned short UAC_TT_MINIDISK = 0x0706;
inline constexpr unsigned short UAC_TT_ANALOG_TAPE = 0x0707;
inline constexpr unsigned short UAC_TT_PHONOGRAPH = 0x0708;
inline constexpr unsigned short UAC_TT_VCR_AUDIO = 0x0709;
inline constexpr unsigned short UAC_TT_VIDEO_DISC_AUDIO = 0x070A;
inline constexpr unsigned short UAC_TT_DVD_AUDIO = 0x070B;
inline constexpr unsigned short UAC_TT_TV_TUNER_AUDIO = 0x070C;
inline constexpr unsigned short UAC_TT_SATELLITE_RECEIVER_AUDIO = 0x070D;
inline constexpr unsigned short UAC_TT_CABLE_TUNER_AUDIO = 0x070E;
inline constexpr unsigned short UAC_TT_DSS_AUDIO = 0x070F;
inline constexpr unsigned short UAC_TT_RADIO_RECEIVER = 0x0710;
inline constexpr unsigned short UAC_TT_RADIO_TRANSMITTER = 0x0711;
inline constexpr unsigned short UAC_TT_MULTI_TRACK_RECORDER = 0x0712;
inline constexpr unsigned short UAC_TT_SYNTHESIZER = 0x0713;

// Format type codes (bFormatType).
inline constexpr unsigned char UAC_FORMAT_TYPE_UNDEFINED = 0x00;
inline constexpr unsigned char UAC_FORMAT_TYPE_I = 0x01;
inline constexpr unsigned char UAC_FORMAT_TYPE_II = 0x02;
inline constexpr unsigned char UAC_FORMAT_TYPE_III = 0x03;
// For audio that reaches the function by some path other than a USB audio data endpoint.
inline constexpr unsigned char UAC2_FORMAT_TYPE_IV = 0x04;

// UAC 1.0 type I format tags (wFormatTag of AS_GENERAL).
inline constexpr unsigned short UAC1_FORMAT_TYPE_I_UNDEFINED = 0x0000;
inline constexpr unsigned short UAC1_FORMAT_PCM = 0x0001;
inline constexpr unsigned short UAC1_FORMAT_PCM8 = 0x0002;
// Tags are enumerated codes, not bits: 3 is float here, while 3 in the 2.0 mask below would mean
// PCM and PCM8 together.
inline constexpr unsigned short UAC1_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr unsigned short UAC1_FORMAT_ALAW = 0x0004;
inline constexpr unsigned short UAC1_FORMAT_MULAW = 0x0005;

// UAC 2.0 type I bmFormats bits (AS_GENERAL).
inline constexpr unsigned int UAC2_FORMAT_PCM = 0x00000001u;
inline constexpr unsigned int UAC2_FORMAT_PCM8 = 0x00000002u;
// For the PCM to mu-law formats the bit is 1 << (tag - 1): the 1.0 float tag 3 gives 1 << 2 = 4.
inline constexpr unsigned int UAC2_FORMAT_IEEE_FLOAT = 0x00000004u;
inline constexpr unsigned int UAC2_FORMAT_ALAW = 0x00000008u;
inline constexpr unsigned int UAC2_FORMAT_MULAW = 0x00000010u;
// Bit 31, so the mask must stay in an unsigned 32-bit value. It marks samples passed on without
// interpretation as PCM.
inline constexpr unsigned int UAC2_FORMAT_TYPE_I_RAW_DATA = 0x80000000u;

// Standard endpoint bmAttributes fields as audio endpoints use them.
inline constexpr unsigned char UAC_EP_TRANSFER_TYPE_MASK = 0x03;
inline constexpr unsigned char UAC_EP_TRANSFER_ISOCHRONOUS = 0x01;
// The field values below are already in position, so mask without shifting: 0x05 & 0x0C gives
// 0x04, asynchronous, and 0x05 & 0x03 gives isochronous.
inline constexpr unsigned char UAC_EP_SYNC_TYPE_MASK = 0x0C;
inline constexpr unsigned char UAC_EP_SYNC_NONE = 0x00;
inline constexpr unsigned char UAC_EP_SYNC_ASYNCHRONOUS = 0x04;
inline constexpr unsigned char UAC_EP_SYNC_ADAPTIVE = 0x08;
inline constexpr unsigned char UAC_EP_SYNC_SYNCHRONOUS = 0x0C;
inline constexpr unsigned char UAC_EP_USAGE_MASK = 0x30;
inline constexpr unsigned char UAC_EP_USAGE_DATA = 0x00;
inline constexpr unsigned char UAC_EP_USAGE_FEEDBACK = 0x10;
// The recording data itself paces playback, without a separate feedback endpoint: 0x25 is
// isochronous, asynchronous, implicit feedback.
inline constexpr unsigned char UAC_EP_USAGE_IMPLICIT_FEEDBACK_DATA = 0x20;
// This bit belongs to bEndpointAddress, not bmAttributes: 0x81 is IN endpoint 1, 0x01 is OUT
// endpoint 1.
inline constexpr unsigned char UAC_EP_DIRECTION_IN = 0x80;
