// The ASIO converter table: per direction and device container, one routine for every ASIO
// sample type 0..41. Cells the driver does not convert hold the unsupported routine of their
// direction; the float types are accepted and left alone (copy_ignore). Adding a conversion is a
// change of one cell here and one routine in AsioBuffer.cpp.
#include <wdm.h>

#include "wave/AsioBuffer.h"

// Shorthands, so that a row reads as the 42 columns it has: the unsupported routine of render
// (R_) and capture (C_), eight of them (R8, C8), and copy_ignore (IG).
#define R_ copy_from_unsupported
#define C_ copy_to_unsupported
#define IG copy_ignore
#define R8 R_, R_, R_, R_, R_, R_, R_, R_
#define C8 C_, C_, C_, C_, C_, C_, C_, C_

// Columns:  0..7 big-endian 16/24/32-bit, floats; 8..15 big-endian Int32MSB16..24 and reserved;
//          16 Int16LSB, 17 Int24LSB, 18 Int32LSB, 19 Float32LSB, 20 Float64LSB,
//          21..23 reserved, 24..27 Int32LSB16..24, 28..31 reserved;
//          32 DSDInt8LSB1, 33 DSDInt8MSB1, 34..41 reserved.
AsioConverter* const AsioConverterTable[ASIO_CONVERTER_ROWS][ASIO_SAMPLE_TYPE_COUNT] = {
    // render into 1-byte containers: nothing converts
    {R8, R8,
     R_, R_, R_, R_, R_, R_, R_, R_,
     R8,
     R_, R_, R8},
    // render into 2-byte containers
    {R8, R8,
     copy_from_ASIOSTInt16LSB_to_16LE, copy_from_ASIOSTInt24LSB_to_16LE, copy_from_ASIOSTInt32LSB_to_16LE,
     IG, IG, R_, R_, R_,
     R8,
     R_, R_, R8},
    // render into 3-byte containers
    {R8, R8,
     copy_from_ASIOSTInt16LSB_to_24LE, copy_from_ASIOSTInt24LSB_to_24LE, copy_from_ASIOSTInt32LSB_to_24LE,
     IG, IG, R_, R_, R_,
     R8,
     R_, R_, R8},
    // render into 4-byte containers, DSD as 32-bit words
    {R8, R8,
     copy_from_ASIOSTInt16LSB_to_32LE, copy_from_ASIOSTInt24LSB_to_32LE, copy_from_ASIOSTInt32LSB_to_32LE,
     IG, IG, R_, R_, R_,
     R8,
     R_, copy_from_ASIOSTDSDInt8MSB1_to_32LE, R8},
    // capture from 1-byte containers: nothing converts
    {C8, C8,
     C_, C_, C_, C_, C_, C_, C_, C_,
     C8,
     C_, C_, C8},
    // capture from 2-byte containers
    {C8, C8,
     copy_to_ASIOSTInt16LSB_from_16LE, copy_to_ASIOSTInt24LSB_from_16LE, copy_to_ASIOSTInt32LSB_from_16LE,
     IG, IG, C_, C_, C_,
     C8,
     C_, C_, C8},
    // capture from 3-byte containers
    {C8, C8,
     copy_to_ASIOSTInt16LSB_from_24LE, copy_to_ASIOSTInt24LSB_from_24LE, copy_to_ASIOSTInt32LSB_from_24LE,
     IG, IG, C_, C_, C_,
     C8,
     C_, C_, C8},
    // capture from 4-byte containers, DSD as 32-bit words
    {C8, C8,
     copy_to_ASIOSTInt16LSB_from_32LE, copy_to_ASIOSTInt24LSB_from_32LE, copy_to_ASIOSTInt32LSB_from_32LE,
     IG, IG, C_, C_, C_,
     C8,
     C_, copy_to_ASIOSTDSDInt8MSB1_from_32LE, C8},
};

// Every converting cell's whole-frame form, looked up from the routine the table gave.
const ASIO_FRAME_CONVERTER_ENTRY AsioFrameConverterTable[ASIO_FRAME_CONVERTERS] = {
    {copy_from_ASIOSTInt16LSB_to_16LE, frame_from_ASIOSTInt16LSB_to_16LE},
    {copy_from_ASIOSTInt24LSB_to_16LE, frame_from_ASIOSTInt24LSB_to_16LE},
    {copy_from_ASIOSTInt32LSB_to_16LE, frame_from_ASIOSTInt32LSB_to_16LE},
    {copy_from_ASIOSTInt16LSB_to_24LE, frame_from_ASIOSTInt16LSB_to_24LE},
    {copy_from_ASIOSTInt24LSB_to_24LE, frame_from_ASIOSTInt24LSB_to_24LE},
    {copy_from_ASIOSTInt32LSB_to_24LE, frame_from_ASIOSTInt32LSB_to_24LE},
    {copy_from_ASIOSTInt16LSB_to_32LE, frame_from_ASIOSTInt16LSB_to_32LE},
    {copy_from_ASIOSTInt24LSB_to_32LE, frame_from_ASIOSTInt24LSB_to_32LE},
    {copy_from_ASIOSTInt32LSB_to_32LE, frame_from_ASIOSTInt32LSB_to_32LE},
    {copy_from_ASIOSTDSDInt8MSB1_to_32LE, frame_from_ASIOSTDSDInt8MSB1_to_32LE},
    {copy_to_ASIOSTInt16LSB_from_16LE, frame_to_ASIOSTInt16LSB_from_16LE},
    {copy_to_ASIOSTInt24LSB_from_16LE, frame_to_ASIOSTInt24LSB_from_16LE},
    {copy_to_ASIOSTInt32LSB_from_16LE, frame_to_ASIOSTInt32LSB_from_16LE},
    {copy_to_ASIOSTInt16LSB_from_24LE, frame_to_ASIOSTInt16LSB_from_24LE},
    {copy_to_ASIOSTInt24LSB_from_24LE, frame_to_ASIOSTInt24LSB_from_24LE},
    {copy_to_ASIOSTInt32LSB_from_24LE, frame_to_ASIOSTInt32LSB_from_24LE},
    {copy_to_ASIOSTInt16LSB_from_32LE, frame_to_ASIOSTInt16LSB_from_32LE},
    {copy_to_ASIOSTInt24LSB_from_32LE, frame_to_ASIOSTInt24LSB_from_32LE},
    {copy_to_ASIOSTInt32LSB_from_32LE, frame_to_ASIOSTInt32LSB_from_32LE},
    {copy_to_ASIOSTDSDInt8MSB1_from_32LE, frame_to_ASIOSTDSDInt8MSB1_from_32LE},
};

#undef R8
#undef C8
#undef R_
#undef C_
#undef IG
