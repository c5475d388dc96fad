// A user-mode client of a kernel-streaming filter, as an application reaches it: CreateFileW on
// the interface path and DeviceIoControl(IOCTL_KS_PROPERTY). Kept free of platform headers so
// that kernel-side code can use it too (the two header sets never meet in one file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessivo_client {

class FilterClient {
public:
    // symbolicLink: the interface name as the I/O manager gives it ("\??\USB#...").
    explicit FilterClient(const std::wstring& symbolicLink);
    ~FilterClient();
    FilterClient(const FilterClient&) = delete;
    FilterClient& operator=(const FilterClient&) = delete;

    bool IsOpen() const { return handle_ != 0; }
    uint32_t OpenError() const { return openError_; }   // CreateFileW's error when not open

    struct Reply {
        uint32_t error = 0;              // 0 or the Win32 error of the request
        uint32_t returned = 0;           // bytes the driver reported
        std::vector<uint8_t> value;      // the value buffer after the request
    };
    // request: the property header and its instance data; valueBytes: the value buffer's size
    // (0: a size query without a buffer).
    Reply Property(const std::vector<uint8_t>& request, uint32_t valueBytes, const std::vector<uint8_t>& value = {});

    // Request builders (GUIDs in their memory layout, little-endian fields).
    enum Verb : uint32_t { Get = 1, Set = 2, BasicSupport = 0x200 };
    static std::vector<uint8_t> NodeChannelRequest(uint32_t id, uint32_t verb, uint32_t node, int32_t channel,
                                                   bool mute);
    static std::vector<uint8_t> JackRequest(uint32_t id, uint32_t verb, const std::vector<uint8_t>& instance);
    static std::vector<uint8_t> PinRequest(uint32_t id, uint32_t pin);   // KSPROPSETID_Pin GET
    static std::vector<uint8_t> TopologyNodesRequest();

private:
    uintptr_t handle_ = 0;
    uint32_t openError_ = 0;
};

// Win32 errors a filter request may end with.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorMoreData = 234;

}  // namespace tessivo_client
