// The per-user settings that the ASIO driver and the control panel share, as data: the key, the
// table of values read and written by id, and the defaults written when the key is created.
//
// Include after <windows.h>. Sizes of text rows are character counts times sizeof(WCHAR).
#pragma once

// Under HKEY_CURRENT_USER, always opened in the 64-bit view so the 32-bit ASIO driver and the
// 64-bit control panel see the same values.
inline constexpr WCHAR StdRegKeyPath[] = L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver";

enum StdRegId : LONG {
    StdRegIdDefault = 0,          // the key's default value; placeholder, nobody uses it
    StdRegIdBufferSizeIndex = 1,  // "buffer_size_index": 0..62
    StdRegIdSamplingRate = 2,     // "sampling_rate": Hz, a DSD rate while the driver runs DSD
    StdRegIdBitDepth = 3,         // "bit_depth"
    StdRegIdFormat = 4,           // "format": 0 PCM, 2 DSD
    // There is no row 5.
    StdRegIdSelected = 6,         // "selected": device instance id, stored without its NUL
    StdRegIdLock = 7,             // "lock"
    StdRegIdNotify = 8,           // "notify"
    StdRegIdActive = 9,           // "active": 1 while an ASIO driver object lives
};

#define STDREG_NAME_CHARS 128
#define STDREG_TEXT_CHARS 128

struct StdRegRow {
    LONG id;
    WCHAR name[STDREG_NAME_CHARS];
    ULONG type;  // REG_DWORD, REG_SZ, REG_BINARY
    ULONG size;  // bytes read (and, for fixed-size values, written as a default)
};

struct StdRegTextDefault {
    LONG id;
    WCHAR text[STDREG_TEXT_CHARS];  // written whole, zeros included
};

struct StdRegDwordDefault {
    LONG id;
    ULONG value;
};

struct StdRegByteDefault {
    LONG id;
    UCHAR value;
};

// Lookups scan from the top and take the first row with the id; the zero row ends the table.
inline constexpr StdRegRow StdRegTable[] = {
    {StdRegIdDefault, L"", REG_SZ, 64 * sizeof(WCHAR)},
    {StdRegIdBufferSizeIndex, L"buffer_size_index", REG_DWORD, 4},
    {StdRegIdSamplingRate, L"sampling_rate", REG_DWORD, 4},
    {StdRegIdBitDepth, L"bit_depth", REG_DWORD, 4},
    {StdRegIdFormat, L"format", REG_BINARY, 1},
    {StdRegIdSelected, L"selected", REG_SZ, 64 * sizeof(WCHAR)},
    {StdRegIdLock, L"lock", REG_BINARY, 1},
    {StdRegIdNotify, L"notify", REG_BINARY, 1},
    {StdRegIdActive, L"active", REG_DWORD, 4},
    {0, L"", 0, 0},
};

// Written in this order (texts, DWORDs, bytes) when the key is created, and only then.
inline constexpr StdRegTextDefault StdRegTextDefaults[] = {
    {StdRegIdSelected, L""},
};

inline constexpr StdRegDwordDefault StdRegDwordDefaults[] = {
    {StdRegIdBufferSizeIndex, 14},
    {StdRegIdSamplingRate, 44100},
    {StdRegIdBitDepth, 16},
};

inline constexpr StdRegByteDefault StdRegByteDefaults[] = {
    {StdRegIdFormat, 0},
    {StdRegIdLock, 0},
    {StdRegIdNotify, 0},
};
