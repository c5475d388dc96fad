// Reading a filter's pins with KSPROPSETID_Pin requests, for kernel-mode and user-mode code
// alike: include after <wdm.h> or <windows.h>. Requests and answers are the bytes a user-mode
// caller sends and gets back; `Get` sends one (a size of 0 asks for the size first).
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <ntstatus.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KsNames.h"
#include "PinView.h"

namespace tessivo_client {

using Getter = std::function<NTSTATUS(const std::vector<UCHAR>& request, std::vector<UCHAR>* value, ULONG size)>;

inline std::vector<UCHAR> Bytes(const void* p, size_t n) {
    const UCHAR* b = static_cast<const UCHAR*>(p);
    return std::vector<UCHAR>(b, b + n);
}

template <class T>
std::vector<UCHAR> Bytes(const T& v) {
    return Bytes(&v, sizeof(T));
}

inline std::vector<UCHAR> PropertyRequest(const GUID& set, ULONG id, ULONG flags = KSPROPERTY_TYPE_GET) {
    KSPROPERTY p = {set, id, flags};
    return Bytes(p);
}

inline std::vector<UCHAR> PinRequest(ULONG id, ULONG pin) {
    KSP_PIN p;
    std::memset(&p, 0, sizeof(p));
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = id;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = pin;
    return Bytes(p);
}

template <class T>
T Read(const std::vector<UCHAR>& bytes, size_t offset) {
    T v;
    std::memset(&v, 0, sizeof(v));
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

inline std::string SubFormatName(const GUID& g) {
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_PCM)) return "pcm";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) return "ieee_float";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_ALAW)) return "alaw";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_MULAW)) return "mulaw";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_ANALOG)) return "analog";
    if (IsEqualGUID(g, GUID_NULL)) return "none";
    return "other";
}

// The names describe prints for categories and node types.
inline std::string CategoryName(const GUID& g) { return FilterGuidName(g); }

// The number of pins, or 0 when the filter does not answer.
inline ULONG ReadPinCount(const Getter& get) {
    std::vector<UCHAR> v;
    if (get(PropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES), &v, sizeof(ULONG)) != STATUS_SUCCESS) return 0;
    return Read<ULONG>(v, 0);
}

// One pin; `audioRanges` (optional) receives its audio ranges as read.
inline PinView ReadPin(const Getter& get, ULONG pin, std::vector<KSDATARANGE_AUDIO>* audioRanges = nullptr) {
    PinView view;
    std::vector<UCHAR> v;
    if (get(PinRequest(KSPROPERTY_PIN_DATAFLOW, pin), &v, sizeof(ULONG)) == STATUS_SUCCESS) {
        view.DataFlow = Read<ULONG>(v, 0) == KSPIN_DATAFLOW_IN ? "in" : "out";
    }
    if (get(PinRequest(KSPROPERTY_PIN_COMMUNICATION, pin), &v, sizeof(ULONG)) == STATUS_SUCCESS) {
        const ULONG communication = Read<ULONG>(v, 0);
        view.Communication = communication == KSPIN_COMMUNICATION_SINK     ? "sink"
                             : communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge"
                                                                           : std::to_string(communication);
    }
    if (get(PinRequest(KSPROPERTY_PIN_CATEGORY, pin), &v, sizeof(GUID)) == STATUS_SUCCESS) {
        view.Category = CategoryName(Read<GUID>(v, 0));
    }
    if (get(PinRequest(KSPROPERTY_PIN_DATARANGES, pin), &v, 0) != STATUS_SUCCESS) return view;
    // A KSMULTIPLE_ITEM of ranges, each 8-byte aligned; a range flagged with attributes is
    // followed by its attribute list, a KSMULTIPLE_ITEM of KSATTRIBUTE records.
    const KSMULTIPLE_ITEM list = Read<KSMULTIPLE_ITEM>(v, 0);
    size_t offset = sizeof(KSMULTIPLE_ITEM);
    auto align = [](size_t n) { return (n + 7) & ~size_t(7); };
    for (ULONG i = 0; i < list.Count && offset < v.size(); ++i) {
        const KSDATARANGE header = Read<KSDATARANGE>(v, offset);
        if (header.FormatSize < sizeof(KSDATARANGE)) break;
        const bool audio = header.FormatSize >= sizeof(KSDATARANGE_AUDIO);
        const KSDATARANGE_AUDIO range = Read<KSDATARANGE_AUDIO>(v, offset);
        offset = align(offset + header.FormatSize);
        bool raw = false;
        if (header.Flags & KSDATARANGE_ATTRIBUTES) {
            const KSMULTIPLE_ITEM attributes = Read<KSMULTIPLE_ITEM>(v, offset);
            const KSATTRIBUTE first = Read<KSATTRIBUTE>(v, offset + sizeof(KSMULTIPLE_ITEM));
            raw = attributes.Count == 1 && IsEqualGUID(first.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
            offset = align(offset + (attributes.Size >= sizeof(KSMULTIPLE_ITEM) ? attributes.Size : v.size()));
        }
        if (audio && audioRanges != nullptr) audioRanges->push_back(range);
        view.Ranges.push_back(RangeText(audio, SubFormatName(header.SubFormat), range.MaximumChannels,
                                        range.MinimumBitsPerSample, range.MaximumBitsPerSample,
                                        range.MinimumSampleFrequency, range.MaximumSampleFrequency, raw));
    }
    return view;
}

}  // namespace tessivo_client
