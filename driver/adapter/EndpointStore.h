// The device instance id and the Windows audio endpoint store. The audio engine remembers a
// format per endpoint under MMDevices\Audio\{Render,Capture}\<endpoint>\Properties; a device
// whose two directions share one clock keeps its default rate there, so the driver finds its
// endpoints by the device instance id and reads and rewrites the stored rate directly.
#pragma once

#include <wdm.h>
#include <ksmedia.h>

// Buffer sizes, counted in characters so that the byte sizes follow sizeof(WCHAR).
constexpr USHORT DeviceInstanceIdChars = 201;   // the adapter's instance id buffer
constexpr USHORT EndpointKeyChars = 39;         // an endpoint key name ("{...}" and NUL)
constexpr USHORT InstanceWorkChars = 200;       // hardware id and instance part
constexpr USHORT RegistryPathChars = 255;       // a registry path built here
constexpr USHORT ContainerIdChars = 39;         // "{guid}" and NUL

#define ENUM_ROOT_PATH      L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum"
#define ENDPOINT_ROOT_PATH  L"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio"
#define ENDPOINT_DEVICE_VALUE L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2"

// The stored format values, read in this order; the first one present gives the rate.
extern const PCWSTR StoredFormatValues[5];

// Stored format value: an 8-byte header kept as it is, then the format.
constexpr ULONG StoredFormatHeaderBytes = 8;

// String routines.
NTSTATUS InitEmptyUnicodeString(PWCHAR buffer, ULONG byteSize, PUNICODE_STRING out);
// A string over the NUL-terminated text at the start of a byteCount-byte buffer; no NUL in it:
// STATUS_UNSUCCESSFUL.
NTSTATUS InitUnicodeStringFromBuffer(PUNICODE_STRING out, const VOID* buffer, ULONG byteCount);
// target += "\" element (no backslash when target is empty); STATUS_BUFFER_TOO_SMALL and no
// change when it does not fit. A NULL or empty element changes nothing.
NTSTATUS AppendRegistryPath(PUNICODE_STRING target, PCUNICODE_STRING element);
NTSTATUS RegistryKeyExists(PCUNICODE_STRING path);
// 0 for equal; the reference against a registry value.
typedef LONG (*RegistryCompareRoutine)(PCUNICODE_STRING reference, PCUNICODE_STRING value);
LONG CompareUnicodeStringNoCase(PCUNICODE_STRING reference, PCUNICODE_STRING value);
// A value "{n}.<instance id>" matches the instance id; "{..." without a dot never matches.
LONG CompareDevnodeId(PCUNICODE_STRING reference, PCUNICODE_STRING value);

// The subkey of keyPath whose string value valueName (read below subPath when given) equals
// reference by compare (NULL: case-insensitive). Its name goes to outKeyName. No such subkey:
// STATUS_NO_MATCH. Subkeys without subPath or without a string value do not match.
NTSTATUS FindRegistryRefKey(RegistryCompareRoutine compare, PCUNICODE_STRING valueName, PCUNICODE_STRING keyPath,
                            PCUNICODE_STRING subPath, PCUNICODE_STRING reference, PUNICODE_STRING outKeyName);

// Instance id routes: "<hardware id>\<instance>".
NTSTATUS GetDeviceInstanceId(PUNICODE_STRING out, PDEVICE_OBJECT pdo);
NTSTATUS FindHardwareIdKey(PUNICODE_STRING out, PDEVICE_OBJECT pdo);
NTSTATUS FindInstanceByContainerId(PDEVICE_OBJECT pdo, PUNICODE_STRING out, PCUNICODE_STRING hardwareId);
NTSTATUS FindInstanceFromKeyName(PCUNICODE_STRING hardwareId, PDEVICE_OBJECT pdo, PUNICODE_STRING out);

// Endpoints. No endpoint of the device in a direction: STATUS_INVALID_DEVICE_REQUEST from
// FindEndpointKey; FindEndpointKeys then succeeds with that key empty.
NTSTATUS FindEndpointKey(BOOLEAN capture, PUNICODE_STRING out, PCUNICODE_STRING instanceId);
NTSTATUS FindEndpointKeys(PUNICODE_STRING renderOut, PUNICODE_STRING captureOut, PCUNICODE_STRING instanceId);
NTSTATUS OpenEndpointPropertiesKey(BOOLEAN capture, PCUNICODE_STRING key, PHANDLE out);
// The first stored format present, as a WAVEFORMATEXTENSIBLE (bytes the value does not hold
// are zero); none present: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ReadEndpointFormat(BOOLEAN capture, PCUNICODE_STRING key, PWAVEFORMATEXTENSIBLE out);
// Rewrites the rate in every stored format present.
NTSTATUS WriteEndpointSampleRate(BOOLEAN capture, PCUNICODE_STRING key, ULONG rate);
NTSTATUS ReadFormatProperty(HANDLE key, PWAVEFORMATEXTENSIBLE out, PCWSTR valueName);
NTSTATUS WriteFormatPropertyRate(PCWSTR valueName, ULONG rate, HANDLE key);
