// A small user-mode driver of the private property set for the tests: opens the "Wave" filter
// with overlapped I/O (so that every request's NTSTATUS can be read back), creates a render or
// capture pin with the format the filter proposes, and sends raw property requests whose
// instance and value bytes the test builds. Runs in the simulated process of the calling thread.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <ntstatus.h>

#include <UsbAudioPrivate.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace asioprops {

struct Reply {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG returned = 0;
    std::vector<uint8_t> value;
};

// One request: the KSPROPERTY header of the private set, `instance` behind it, a value buffer
// of `valueBytes` (initialised with `value`, the rest 0xCD).
Reply SendProperty(HANDLE handle, const GUID& set, ULONG id, ULONG verb, const std::vector<uint8_t>& instance,
                   ULONG valueBytes, const std::vector<uint8_t>& value = {});
inline Reply Private(HANDLE handle, ULONG id, ULONG verb, const std::vector<uint8_t>& instance = {},
                     ULONG valueBytes = 0, const std::vector<uint8_t>& value = {}) {
    return SendProperty(handle, KSPROPSETID_UsbAudioPrivate, id, verb, instance, valueBytes, value);
}

template <class T>
std::vector<uint8_t> BytesOf(const T& v) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &v, sizeof(T));
    return out;
}
inline std::vector<uint8_t> U32(uint32_t v) { return BytesOf(v); }

// An AsioBufferRequest: {type, device channel} per channel.
std::vector<uint8_t> BuffersRequest(uint32_t channelCount, uint32_t bufferSamples,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& channels);

class PinClient {
public:
    // filterLink: "\??\..." as the I/O manager names it.
    PinClient(const std::wstring& filterLink, bool capture);
    ~PinClient();
    PinClient(const PinClient&) = delete;
    PinClient& operator=(const PinClient&) = delete;

    // "" when the pin is open, else what failed.
    const std::string& Error() const { return error_; }
    HANDLE Filter() const { return filter_; }
    HANDLE Pin() const { return pin_; }
    const WAVEFORMATEX& Format() const { return format_; }
    NTSTATUS SetState(KSSTATE state);
    void ClosePin();

private:
    HANDLE filter_ = NULL;
    HANDLE pin_ = NULL;
    WAVEFORMATEX format_{};
    std::string error_;
};

}  // namespace asioprops
